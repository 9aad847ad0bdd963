// A whole client connection of the HTTP service: a first request head made
// from the fuzzer's choices (method, routed or not, version, framing), cut
// where the fuzzer says, then the fuzzer's bytes in pieces (a body, more
// requests, anything), then the client's end. What comes back must be
// answers one after the other, each whole: a body exactly when the request
// was no HEAD, one answer per request handed on and in order, every answer
// the handler gave sent before the close, nothing after a closing answer;
// the first request gets the answer its head calls for. A request whose
// client waits for 100 Continue has its body gathered first: at most one
// interim answer before its final one.
#include "platform/khttp/khttp.h"
#include "tests/common/loopback.h"
#include "tests/fuzz/fuzz_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr std::string_view handler_body = "answer";

struct world {
    khttp::queue_handle queue;
    uint16_t port = 0;
    std::atomic<int> running{0};
    std::atomic<int> sent{0}; // answers the handler gave whole
};

world& the_world();

// The handler's answer: its method and place in line go back as fields.
void answer(uint64_t request_id, bool head) {
    world& w = the_world();
    const std::string seq = std::to_string(w.sent + 1);
    const std::string length = std::to_string(handler_body.size());
    khttp::response a;
    a.known_headers[khttp::header_content_length] = length;
    a.unknown_headers = {{"X-Method", head ? "HEAD" : "OTHER"}, {"X-Seq", seq}};
    if (khttp::send_response(w.queue, request_id, khttp::send_flag_more_data, a) == 0 &&
        khttp::send_body(w.queue, request_id, 0, handler_body.data(), handler_body.size()) == 0)
        ++w.sent;
}

world& the_world() {
    static world w;
    static const bool ready = [] {
        khttp::service_options o;
        o.listen_address = "127.0.0.1";
        o.io_threads = 1;
        o.timeouts.head = o.timeouts.body = o.timeouts.idle = std::chrono::milliseconds(3000);
        o.timeouts.close_linger = std::chrono::milliseconds(500);
        khttp::configure(o);
        FUZZ_CHECK(khttp::initialize(khttp::initialize_server | khttp::initialize_config) == 0);
        FUZZ_CHECK(khttp::create_request_queue(w.queue) == 0);
        // Every request under /r/ is answered on the loop without reading
        // its body, once its body is gathered where the client waits for
        // 100 Continue.
        khttp::set_request_handler(w.queue, [](const std::shared_ptr<khttp::request>& r) {
            world& w = the_world();
            ++w.running;
            const uint64_t id = r->request_id;
            const bool head = r->verb == khttp::verb::head;
            if ((r->flags & khttp::request_flag_awaits_continue) &&
                khttp::gather_body(w.queue, id, [id, head](bool whole) {
                    if (whole) answer(id, head);
                    --the_world().running;
                }) == 0)
                return true;
            answer(id, head);
            --w.running;
            return true;
        });
        for (int i = 0; i < 20 && w.port == 0; ++i) {
            const uint16_t p = tq_test::free_port();
            if (khttp::add_url(w.queue, L"http://+:" + std::to_wstring(p) + L"/r/") == 0)
                w.port = p;
        }
        FUZZ_CHECK(w.port != 0);
        // The I/O thread ends before the service object does.
        std::atexit([] {
            khttp::close_request_queue(the_world().queue);
            khttp::terminate(khttp::initialize_server | khttp::initialize_config);
        });
        return true;
    }();
    (void)ready;
    return w;
}

// The first request, as the fuzzer chose it, and what it must be answered.
struct first_request {
    std::string head;
    bool head_method = false;
    unsigned status = 0; // 0: 200 from the handler, or none, or a refusal of its body
    bool body_framed = false;
    bool expect = false; // asks for 100 Continue
};

first_request make_first(unsigned choice, unsigned length) {
    first_request f;
    static constexpr const char* methods[] = {"GET", "HEAD", "POST", "HEAD"};
    const std::string method = methods[choice & 3];
    f.head_method = method == "HEAD";
    const bool routed = choice & 4;
    const unsigned version = choice >> 3 & 3, framing = choice >> 5 & 3;
    static constexpr const char* versions[] = {"HTTP/1.1\r\nHost: h", "HTTP/1.0", "HTTP/2.0",
                                               "HTTP/1.1"};
    f.head = method + (routed ? " /r/x " : " /n/x ") + versions[version] + "\r\n";
    if (framing == 1) f.head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (framing == 2) f.head += "Transfer-Encoding: chunked\r\n";
    if (framing == 3) f.head += "Connection: close\r\n";
    f.expect = choice & 128;
    if (f.expect) f.head += "Expect: 100-continue\r\n";
    f.head += "\r\n";
    f.body_framed = framing == 1 || framing == 2;
    if (version == 2)
        f.status = 505;
    else if (version == 3 || (version == 1 && framing == 2))
        f.status = 400;
    else if (!routed)
        f.status = 404;
    return f;
}

std::string_view field(std::string_view head, std::string_view name) {
    const auto at = head.find("\r\n" + std::string(name) + ": ");
    if (at == head.npos) return {};
    const auto start = at + 4 + name.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// Checks the answers in out; the first is that of `first`.
void check_answers(std::string_view out, const first_request& first, int sent) {
    int seq = 0;
    bool first_answer = true;
    while (!out.empty()) {
        FUZZ_CHECK(out.starts_with("HTTP/1.1 ") && out.size() > 12);
        const unsigned status = static_cast<unsigned>(std::stoi(std::string(out.substr(9, 3))));
        const auto end = out.find("\r\n\r\n");
        FUZZ_CHECK(end != out.npos); // no answer cut short
        const std::string_view head = out.substr(0, end + 2);
        out.remove_prefix(end + 4);
        if (status == 100) {
            // Interim, once before a final answer; for the first request
            // only when it asked and reached its handler.
            FUZZ_CHECK(head == "HTTP/1.1 100 Continue\r\n" && !out.starts_with("HTTP/1.1 100 "));
            if (first_answer) FUZZ_CHECK(first.expect && first.status == 0);
            continue;
        }
        const std::string_view length = field(head, "Content-Length");
        FUZZ_CHECK(!length.empty());
        const std::size_t n = static_cast<std::size_t>(std::stoul(std::string(length)));
        const std::string_view method = field(head, "X-Method");
        bool body;
        if (!method.empty()) {
            // The handler's: in line, a body unless it answered a HEAD.
            FUZZ_CHECK(field(head, "X-Seq") == std::to_string(++seq));
            body = method != "HEAD";
        } else if (first_answer) {
            body = !first.head_method;
        } else {
            body = out.starts_with("<html>");
        }
        if (first_answer) {
            if (first.status != 0)
                FUZZ_CHECK(status == first.status);
            else if (!first.body_framed)
                FUZZ_CHECK(status == 200);
            else
                FUZZ_CHECK(status == 200 || status == 400 || status == 413);
            FUZZ_CHECK(body == !first.head_method);
            first_answer = false;
        }
        if (body) {
            FUZZ_CHECK(out.size() >= n);
            if (!method.empty()) FUZZ_CHECK(out.substr(0, n) == handler_body);
            out.remove_prefix(n);
        }
        // A closing answer is the last.
        if (field(head, "Connection") == "close") FUZZ_CHECK(out.empty());
    }
    // Whatever the handler gave went out, once each.
    FUZZ_CHECK(seq == sent);
    // A head the service answers itself, whatever follows it: the answer
    // is never dropped.
    if (first.status != 0) FUZZ_CHECK(!first_answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    const unsigned choice = fuzz::take_choice(input, 256);
    const unsigned length = fuzz::take_choice(input, 256);
    const unsigned cut = fuzz::take_choice(input, 16);
    const first_request first = make_first(choice, length);
    std::vector<std::string_view> pieces;
    // The head alone or cut in two (early, where the method is).
    if (cut == 0 || cut >= first.head.size()) {
        pieces.push_back(first.head);
    } else {
        pieces.push_back(std::string_view(first.head).substr(0, cut));
        pieces.push_back(std::string_view(first.head).substr(cut));
    }
    for (auto p : fuzz::cut_in_pieces(input))
        pieces.push_back(p);

    world& w = the_world();
    w.sent = 0;
    const int fd = tq_test::connect_to(w.port, 8);
    // A machine out of ports for a moment is no finding.
    if (fd < 0) return 0;
    for (auto p : pieces) {
        if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size())) break;
        // A moment for the loop to read the piece on its own.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue; // the fuzzer's own timer
        if (n < 0 && errno == ECONNRESET) break;
        if (n < 0) std::perror("recv");
        FUZZ_CHECK(n >= 0); // the service ends every connection whose client ended
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Ended with a reset, after the server's end: no port waits in
    // TIME_WAIT for the next runs.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    // The handler may still be returning from its last send.
    for (int i = 0; i < 2000 && w.running > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    check_answers(out, first, w.sent);
    return 0;
}
