// What a CGI program or a script writes, in the pieces its pipe delivers:
// the header block as the CGI file reads it (then turned into the answer's
// headers), or a whole message with its framing (length, chunks, multipart
// byte ranges), as an upstream or a mail reader meets it. No bound is
// passed, no header holds a line break, and no more body is kept than came.
// A complete program head is then answered as the server answers it, the
// rest of the input being the program's body: the status line sent is a
// final status (the one asked for when it is one, else 502), and an answer
// without a body sends none and no framing field for one.
#include "core/rfc822.h"
#include "platform/khttp/wire.h"
#include "scripting/cgi_file.h"
#include "server/http_request.h"
#include "server/http_response.h"
#include "server/response_files.h"
#include "server/response_headers.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct header_only : cl::rfc822_body_test {
    bool no_body(const cl::rfc822_msg&) const override { return true; }
};

// Renders each head as the connection writes it and counts the body bytes.
struct wire_transport : http_transport {
    int heads = 0;
    std::string head;
    khttp::framing framing;
    std::size_t body_bytes = 0;

    uint32_t send_response(const request_queue_handle&, uint64_t, uint32_t flags,
                           const kernel_response& r) override {
        ++heads;
        khttp::head_context ctx;
        ctx.final = (flags & send_flag_more_data) == 0 && r.body.empty();
        ctx.disconnect = (flags & send_flag_disconnect) != 0;
        head.clear();
        const uint32_t e = khttp::render_response_head(r, ctx, head, framing);
        // Body bytes handed over with a head go out only with it.
        if (e == 0) body_bytes += r.body.size();
        return e;
    }
    uint32_t send_body(const request_queue_handle&, uint64_t, uint32_t, const void*,
                       std::size_t length) override {
        body_bytes += length;
        return 0;
    }
    uint32_t receive_body(const request_queue_handle&, uint64_t, uint32_t, void*, uint32_t,
                          uint32_t& received) override {
        received = 0;
        return 38;
    }
};

// What the program writes after its head, of a length never told.
class program_output : public string_file {
  public:
    using string_file::string_file;
    int64_t size() override { return -1; }
};

// The status a Status value asks for, worked out here on its own: 0 when it
// starts with no digit but zeros, -1 for a number outside 200-599.
int asked_status(std::string_view v) {
    std::size_t zeros = 0;
    while (zeros < v.size() && v[zeros] == '0')
        ++zeros;
    std::size_t end = zeros;
    while (end < v.size() && v[end] >= '0' && v[end] <= '9')
        ++end;
    if (end == zeros) return 0;
    if (end - zeros > 3) return -1;
    const int n = std::atoi(std::string(v.substr(zeros, end - zeros)).c_str());
    return n >= 200 && n <= 599 ? n : -1;
}

// The program's head and body answered as a GET or HEAD request is.
void check_answer(const std::vector<cl::rfc822_header>& lines, std::string_view body, bool head) {
    auto headers = cl::make_sh<response_headers>();
    scripting::cgi_file::parse_cgi_status(lines, *headers);
    const std::string field = headers->get("Status");
    const int asked = asked_status(field);
    wire_transport wire;
    {
        http_get_request r(headers, head ? mode_head : mode_get);
        r.transport = &wire;
        r.data = std::make_shared<http_request_data>();
        r.data->method = head ? "HEAD" : "GET";
        r.set_file(std::make_unique<program_output>(std::string(body)));
        r.send_body();
    }
    FUZZ_CHECK(wire.heads == 1 || wire.heads == 2);
    FUZZ_CHECK(wire.head.rfind("HTTP/1.1 ", 0) == 0 && wire.head.size() > 12);
    const int sent = std::atoi(wire.head.substr(9, 3).c_str());
    // A second head is the 500 of a head the wire refused.
    const int expected = wire.heads == 2 ? 500 : asked > 0 ? asked : asked < 0 ? 502 : 200;
    FUZZ_CHECK(sent == expected);
    FUZZ_CHECK(sent >= 200 && sent <= 599);
    if (status_has_no_body(sent)) {
        FUZZ_CHECK(!wire.framing.chunked);
        FUZZ_CHECK(wire.framing.content_length == -1);
    }
    if (head || status_has_no_body(sent) || wire.heads == 2) FUZZ_CHECK(wire.body_bytes == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::as_text(data, size);
    const unsigned mode = fuzz::take_choice(in, 2);
    const std::vector<std::string_view> pieces = fuzz::cut_in_pieces(in);
    cl::rfc822_msg msg;
    msg.set_max_header_bytes(mode == 0 ? cl::rfc822_msg::default_max_header_bytes : 4096);
    msg.set_max_body_bytes(64 * 1024);
    const header_only test;
    std::size_t fed = 0;
    for (const std::string_view p : pieces) {
        const std::size_t used = msg.feed(p.data(), p.size(), mode == 0 ? &test : nullptr);
        FUZZ_CHECK(used <= p.size());
        fed += used;
        if (msg.failed() || msg.complete()) break;
    }
    FUZZ_CHECK(msg.header_bytes() <= (mode == 0 ? cl::rfc822_msg::default_max_header_bytes : 4096));
    FUZZ_CHECK(msg.length() <= fed);
    FUZZ_CHECK(msg.body_bytes() <= fed);
    for (const cl::rfc822_header& h : msg.headers()) {
        FUZZ_CHECK(h.name.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(h.value.find_first_of("\r\n") == std::string::npos);
        (void)cl::rfc822_msg::param(h.value, "boundary");
    }
    for (std::size_t i = 0; i < msg.header_count() && i < 16; ++i)
        (void)msg.header_value(i, true);
    if (mode == 0 && msg.complete() && !msg.failed()) {
        response_headers headers;
        scripting::cgi_file::parse_cgi_status(msg.headers(), headers);
        for (const auto& f : headers.fields())
            for (const unsigned char c : f.value)
                FUZZ_CHECK(c != '\r' && c != '\n');
        std::string whole;
        for (const std::string_view p : pieces)
            whole += p;
        const std::string_view rest = std::string_view(whole).substr(std::min(fed, whole.size()));
        check_answer(msg.headers(), rest.substr(0, 64 * 1024), (data[0] & 0x80) != 0);
    }
    return 0;
}
