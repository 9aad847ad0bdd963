/*
 * Writes HTTP/1.1 response heads and the server's own short answers, and maps header names, Beast
 * field codes and method names to their indices and verbs. render_response_head rejects a bad
 * status, reason, header name or value, decides the framing (no body, Content-Length, chunked) and
 * whether the connection closes, then measures the whole head and writes it into out in one pass.
 * Both writers take the Date text from http_date_now, which keeps one text per thread for the
 * current second.
 */
#include "platform/khttp/wire.h"
#include "platform/khttp/request_parser.h"

#include "core/name_index.h"
#include "core/short_copy.h"
#include "core/text.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <ctime>

namespace khttp {

namespace {

// "Name: " of every response header, as the head is written.
const std::array<std::string, response_header_count> response_header_text = [] {
    // Built once at static initialisation; entry i is response_header_names[i] followed by ": ",
    // so writing a known header needs no lookup of its name.
    std::array<std::string, response_header_count> t;
    for (std::size_t i = 0; i < response_header_count; ++i)
        t[i].append(response_header_names[i]).append(": ");
    return t;
}();

// Nearly every text is plain: eight bytes a step tell so; a byte loop
// (find_first_of looks each byte up in the set with a call) finds what else.
bool clean(std::string_view s) {
    // Text with no control byte passes at once; otherwise only CR, LF and NUL reject it, so a tab
    // or another control byte still passes.
    if (!cl::has_control(s)) return true;
    for (const char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool clean_name(std::string_view s) {
    // The same fast check for names; the slow path also rejects ':', space and tab, and an empty
    // name fails only there.
    if (cl::is_field_name(s)) return true;
    for (const char c : s)
        if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ' || c == '\t') return false;
    return !s.empty();
}

// Any status not listed gets the reason "Error".
const char* reason_of(unsigned status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 413:
        return "Request Entity Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

} // namespace

const char* request_header_name(std::size_t index) {
    // An index out of range gives an empty text rather than reading past the table.
    return index < request_header_count ? request_header_names[index].data() : "";
}

const char* response_header_name(std::size_t index) {
    return index < response_header_count ? response_header_names[index].data() : "";
}

int find_request_header(std::string_view name) {
    static constexpr cl::name_index index(request_header_names);
    return index.find(name);
}

int request_header_slot(boost::beast::http::field code, std::string_view name) {
    using boost::beast::http::field;
    // Beast has named the field already: its code picks the slot, with no
    // second look at the name's text.
    static const auto slots = [] {
        // One entry per Beast field code, -1 where no slot has that field; a slot name Beast does
        // not know is never entered and is reached only through the name search below.
        std::array<int8_t, static_cast<std::size_t>(field::xref) + 1> t;
        t.fill(-1);
        for (std::size_t i = 0; i < request_header_count; ++i) {
            const std::string_view n = request_header_names[i];
            const field f = boost::beast::http::string_to_field({n.data(), n.size()});
            if (f != field::unknown) t[static_cast<std::size_t>(f)] = static_cast<int8_t>(i);
        }
        return t;
    }();
    const auto c = static_cast<std::size_t>(code);
    // An unknown code, or one beyond the table, falls back to searching by the name's text.
    if (code == field::unknown || c >= slots.size()) return find_request_header(name);
    return slots[c];
}

int find_response_header(std::string_view name) {
    static constexpr cl::name_index index(response_header_names);
    return index.find(name);
}

khttp::verb verb_from_method(std::string_view m) {
    static constexpr std::pair<std::string_view, khttp::verb> table[] = {
        {"OPTIONS", verb::options},     {"GET", verb::get},         {"HEAD", verb::head},
        {"POST", verb::post},           {"PUT", verb::put},         {"DELETE", verb::del},
        {"TRACE", verb::trace},         {"CONNECT", verb::connect}, {"TRACK", verb::track},
        {"MOVE", verb::move},           {"COPY", verb::copy},       {"PROPFIND", verb::propfind},
        {"PROPPATCH", verb::proppatch}, {"MKCOL", verb::mkcol},     {"LOCK", verb::lock},
        {"UNLOCK", verb::unlock},       {"SEARCH", verb::search}};
    // A linear, case-sensitive comparison: "get" or "Get" gives verb::unknown.
    for (auto& [name, v] : table)
        if (name == m) return v;
    return verb::unknown;
}

const std::string& http_date_now() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::time(nullptr);
    // One text per second and thread is enough.
    thread_local std::time_t cached_time = 0;
    thread_local std::string cached_text;
    // The cache stays valid only within one second on one thread; the reference returned is
    // overwritten by this thread's next call in a later second.
    if (t == cached_time) return cached_text;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // The fixed-width form is 29 characters, well within buf.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached_time = t;
    cached_text = buf;
    return cached_text;
}

uint32_t render_response_head(const response& r, const head_context& ctx, std::string& out,
                              framing& f) {
    // The status must have exactly three digits, since the status line below writes three digit
    // characters without a length check; 87 is returned for every rejected text.
    if (r.status < 100 || r.status > 999 || !clean(r.reason)) return 87;
    // The slots that hold a value, in order: the loops below visit only those.
    std::array<uint8_t, response_header_count> present;
    std::size_t present_count = 0;
    static_assert(response_header_count < 64);
    uint64_t slots = r.written_slots;
    // No written slots recorded means every slot is looked at; bits at or above
    // response_header_count are ignored by the break below.
    if (slots == 0) slots = (uint64_t{1} << response_header_count) - 1;
    for (; slots != 0; slots &= slots - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(slots));
        if (i >= response_header_count) break;
        const std::string_view v = r.known_headers[i];
        if (v.empty()) continue;
        // A value whose checked_slots bit is set was validated already and is not scanned again.
        if (!(r.checked_slots >> i & 1u) && !clean(v)) return 87;
        present[present_count++] = static_cast<uint8_t>(i);
    }
    for (auto& [name, value] : r.unknown_headers) {
        if (!clean_name(name) || !clean(value)) return 87;
    }
    f = framing{};
    f.no_body = ctx.head_request || r.status < 200 || r.status == 204 || r.status == 304;
    auto cl = cl::trimmed_blanks(r.known_headers[header_content_length]);
    if (!cl.empty()) {
        uint64_t n = 0;
        for (char c : cl) {
            // A non-digit rejects the value, and the bound stops n before n * 10 + 9 could pass
            // UINT64_MAX.
            if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return 87;
            n = n * 10 + (c - '0');
        }
        f.content_length = static_cast<int64_t>(n);
    }
    auto te = cl::trimmed_blanks(r.known_headers[header_transfer_encoding]);
    // Only a whole trimmed value of "chunked", in any case, counts; "gzip, chunked" leaves chunked
    // false.
    f.chunked = cl::iequals(te, "chunked");
    bool add_zero_length = false;
    bool framed = f.no_body || f.content_length >= 0 || f.chunked;
    // A final answer with no length, no chunking and no transfer coding gets "Content-Length: 0";
    // any other unframed answer forces the connection to close.
    if (!framed && te.empty() && ctx.final) {
        // A complete answer without a body: say so, so the connection can stay.
        add_zero_length = true;
        framed = true;
    }
    f.close = ctx.disconnect || !ctx.client_keep_alive || !framed;

    // The head is measured first, then written in one go into room made once.
    const auto sent = [&](std::size_t i) {
        // When closing, the response's own Connection and Keep-Alive values are left out, so the
        // only connection header sent is "Connection: close".
        return !(f.close && (i == header_connection || i == header_keep_alive));
    };
    const auto sent_other = [&](std::string_view name) {
        return !(f.close && (cl::iequals(name, "Connection") || cl::iequals(name, "Keep-Alive")));
    };
    const bool own_date = r.known_headers[header_date].empty();
    const std::string_view date = own_date ? std::string_view(http_date_now()) : std::string_view();
    constexpr std::string_view zero_length = "Content-Length: 0\r\n";
    constexpr std::string_view closing = "Connection: close\r\n";
    // 13 covers "HTTP/1.1 ", three digits and a space; the two 2s are the status line's CRLF and
    // the blank line ending the head. For "200 OK" that is 13 + 2 + 2 + 2 = 19 bytes.
    std::size_t size = 13 + r.reason.size() + 2 + 2;
    for (std::size_t k = 0; k < present_count; ++k) {
        const std::size_t i = present[k];
        if (sent(i)) size += response_header_text[i].size() + r.known_headers[i].size() + 2;
    }
    // 6 is the length of "Date: ".
    if (own_date) size += 6 + date.size() + 2;
    if (add_zero_length) size += zero_length.size();
    if (f.close) size += closing.size();
    for (auto& [name, value] : r.unknown_headers)
        if (sent_other(name)) size += name.size() + 2 + value.size() + 2;

    // The head is appended after whatever out already holds; the resize is the only allocation.
    const std::size_t start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    const auto put = [&p](std::string_view t) {
        cl::copy_short(p, t.data(), t.size()); // touches nothing when empty
        p += t.size();
    };
    const auto end_line = [&p] {
        p[0] = '\r';
        p[1] = '\n';
        p += 2;
    };
    put("HTTP/1.1 ");
    // Digits are written directly, e.g. 404 gives '4', '0', '4'.
    p[0] = static_cast<char>('0' + r.status / 100);
    p[1] = static_cast<char>('0' + r.status / 10 % 10);
    p[2] = static_cast<char>('0' + r.status % 10);
    p[3] = ' ';
    p += 4;
    put(r.reason);
    end_line();
    for (std::size_t k = 0; k < present_count; ++k) {
        const std::size_t i = present[k];
        if (!sent(i)) continue;
        put(response_header_text[i]);
        put(r.known_headers[i]);
        end_line();
    }
    if (own_date) {
        put("Date: ");
        put(date);
        end_line();
    }
    if (add_zero_length) put(zero_length);
    if (f.close) put(closing);
    for (auto& [name, value] : r.unknown_headers) {
        if (!sent_other(name)) continue;
        put(name);
        put(": ");
        put(value);
        end_line();
    }
    end_line();
    // Checks that the measuring pass and the writing pass agree byte for byte.
    assert(p == out.data() + out.size());
    return 0;
}

// A small HTML page naming the reason; for a HEAD request the body is left out, but Content-Length
// still gives the body's size.
std::string render_service_answer(unsigned status, bool close, bool head_request) {
    std::string reason = reason_of(status);
    std::string body = "<html><body><h1>" + reason + "</h1></body></html>\r\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    // The same text type as every other answer the server writes itself.
    out += "Content-Type: text/html; charset=utf-8\r\n";
    out += "Date: " + http_date_now() + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_request) out += body;
    return out;
}

} // namespace khttp
