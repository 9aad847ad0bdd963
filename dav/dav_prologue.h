// What every DAV handler does first, and the request body of the methods that
// carry XML.
#pragma once
#include "server/access/access_decision.h" // is_access_file

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class http_get_request;
class config_info;
struct auth_info;

// Content-Range or a content coding (501), the access check with its logins
// (a 401 answer is sent here), the CGI authentication variables and the
// connection's user, the blocklist (403), then the conditional headers of the
// target (412 or 304). Empty when the handler may go on, else what the
// handler returns.
std::optional<handler_result> dav_prologue(http_get_request& request, auth_info& auth);

// The largest XML request body taken: a multiget of thousands of hrefs fits.
inline constexpr std::size_t dav_body_limit = 8 * 1024 * 1024;

// Receives the whole request body into `body`: 0, or 413 when it is larger
// than the limit (a declared length over it is refused before any byte is
// read), or 400 when the body could not be received whole.
int read_dav_body(http_get_request& request, std::string& body);

// Sends a complete answer of the status with the text as its body, in pieces:
// a listing of thousands of entries is never copied whole into the
// connection's buffer.
void send_dav_answer(http_get_request& request, int status, const std::string& body);
// The same for a text the connection may keep: a long one goes out from
// where it lies, never copied, and the connection holds it till it is sent.
void send_dav_answer(http_get_request& request, int status,
                     const std::shared_ptr<const std::string>& body);

// An answer sent while it is written: once the text holds a piece, the head
// goes out without a length and the text follows in chunks, so an answer of
// any size costs the memory of about one piece and one object, not of the
// whole. An answer that stays below a piece goes out whole with its length.
class dav_answer_stream {
  public:
    static constexpr std::size_t piece = 256 * 1024;

    dav_answer_stream(http_get_request& request, int status, std::string& text)
        : request_(request), status_(status), text_(text) {}
    dav_answer_stream(const dav_answer_stream&) = delete;
    dav_answer_stream& operator=(const dav_answer_stream&) = delete;

    // Sends the text written so far once it holds a piece or more.
    void flush() {
        if (text_.size() >= piece) send(false);
    }
    // Sends the rest and ends the answer.
    void finish();
    // Bytes of text written so far, sent or not.
    std::size_t written() const { return sent_ + text_.size(); }
    // The client is gone: what is written from now on is never read.
    bool failed() const;

  private:
    void send(bool last);

    http_get_request& request_;
    int status_;
    std::string& text_;
    std::size_t sent_ = 0;
    bool started_ = false;
    bool chunked_ = false;
};
