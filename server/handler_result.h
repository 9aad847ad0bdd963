// What a handler did with its request, as the one who called it acts on it:
// the answer is sent, an error answer of a status is still to be sent, or the
// request goes on elsewhere (its event loop, or a thread that takes it later).
#pragma once
#include <stdexcept>

class handler_result {
  public:
    // Answer with this status: the caller sends its error answer. 0 is the
    // answer sent (`answered`), so a helper's "0 or a status" passes on as it
    // stands. Anything else is a fault of the handler, never a status.
    constexpr handler_result(int status) : code_(checked(status)) {} // NOLINT: a status converts

    // The handler sent the answer; nothing is left to do.
    static const handler_result answered;
    // The exchange goes on on the event loop that read the request: the
    // caller hands the request over with proxy_request::go_on.
    static const handler_result continues_on_loop;
    // The request goes on later on another thread: a page's own thread
    // takes it from an event loop, or a pool thread once its body is
    // gathered. The caller gives take_runner() a job that calls
    // resume_request unless body_lost().
    static const handler_result continues_on_runner;

    // The status of the error answer still to be sent; 0 when none is (the
    // answer went out, or the request goes on elsewhere).
    constexpr int status() const { return code_ > 0 ? code_ : 0; }
    constexpr bool operator==(const handler_result&) const = default;

  private:
    struct going_on {};
    constexpr handler_result(going_on, int code) : code_(code) {}
    static constexpr int checked(int status) {
        if (status != 0 && (status < 100 || status > 999))
            throw std::invalid_argument("a handler's result is no status");
        return status;
    }

    int code_;
};

inline constexpr handler_result handler_result::answered{0};
inline constexpr handler_result handler_result::continues_on_loop{going_on{}, -1};
inline constexpr handler_result handler_result::continues_on_runner{going_on{}, -2};
