// Response transmission: the status, the body encoding (fixed length,
// chunks, gzip or deflate), the policy headers, the head and the body pieces
// with the server's own chunk framing.
#include "server/http_response.h"

#include "core/format.h"
#include "core/simple_file.h"
#include "core/text.h"
#include "core/trace.h"
#include "server/config_info.h"
#include "server/http_request.h"
#include "server/http_server.h"
#include "server/req_info.h"
#include "server/response_headers.h"
#include "server/script_file.h"
#include "server/server_dirs.h"
#include "server/server_services.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

int body_encoding_case(int64_t size, bool has_transfer_encoding, bool has_content_length) {
    return (size >= 0 ? 1 : 0) + (has_transfer_encoding ? 2 : 0) + (has_content_length ? 4 : 0);
}

bool body_case_allows_compression(int body_case, std::string_view te_value) {
    switch (body_case) {
    case 0:
    case 1:
    case 4:
    case 5:
        return true;
    case 2:
        return cl::iequals(cl::trimmed(te_value), "chunked");
    default:
        return false;
    }
}

bool is_old_internet_explorer(std::string_view ua) {
    if (ua.find("MSIE") == std::string_view::npos) return false;
    const std::size_t t = ua.find("Trident/");
    if (t == std::string_view::npos) return true;
    const std::size_t d = t + 8;
    return d < ua.size() && ua[d] >= '0' && ua[d] <= '4';
}

void accepted_codings(std::string_view accept_encoding, bool& gzip, bool& deflate) {
    gzip = deflate = false;
    std::size_t pos = 0;
    while (pos <= accept_encoding.size()) {
        std::size_t comma = accept_encoding.find(',', pos);
        if (comma == std::string_view::npos) comma = accept_encoding.size();
        // Tokens are compared as they stand between the commas: "gzip, deflate"
        // accepts gzip alone, which every client decodes alike.
        const std::string_view token = accept_encoding.substr(pos, comma - pos);
        if (cl::iequals(token, "gzip"))
            gzip = true;
        else if (cl::iequals(token, "deflate"))
            deflate = true;
        pos = comma + 1;
    }
}

bool wildcard_match(std::string_view p, std::string_view t) {
    std::size_t pi = 0, ti = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

deflate_parameters clamp_deflate_parameters(int level, int mem_level, int window_bits) {
    deflate_parameters d;
    d.level = std::clamp(level, -1, 9);
    d.mem_level = std::clamp(mem_level, 1, 9);
    d.window_bits = std::clamp(window_bits, 8, 15);
    return d;
}

namespace {

// Frames `length` bytes at `at` as one chunk, in the 7 bytes left free before
// them and the 2 after. Bodies go in pieces far below 0xFFFFF bytes, so the
// head (five hex digits and CRLF) always takes exactly those 7.
void frame_chunk(char* at, std::size_t length) {
    char* head = at - 7;
    std::size_t v = length;
    for (int k = 4; k >= 0; --k, v >>= 4)
        head[k] = "0123456789abcdef"[v & 0xF];
    head[5] = '\r';
    head[6] = '\n';
    at[length] = '\r';
    at[length + 1] = '\n';
}

using cl::decimal;

} // namespace

void http_request::set_response_status(int s) {
    status_code = static_cast<uint16_t>(s);
    status = s;
    if (const status_texts_of_code* texts = lasting_status_texts(s)) {
        reason.assign(texts->reason);
        if (info) {
            info->borrow_lasting(req_info::slot::tskqvl_response_code, texts->digits);
            info->borrow_lasting(req_info::slot::tskqvl_response_text, texts->reason);
        }
        return;
    }
    reason.assign(status_text(s));
    if (info) {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, s).ptr;
        info->set(req_info::slot::tskqvl_response_code, std::string_view(digits, end - digits));
        info->set(req_info::slot::tskqvl_response_text, reason);
    }
}

bool status_has_no_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 205 || status == 304;
}

int status_field_number(std::string_view value) {
    std::size_t i = 0;
    int n = 0;
    // Read whole: a longer number is no status at all, never the status its
    // low bits happen to spell.
    for (; i < value.size() && cl::is_digit(value[i]); ++i)
        n = n >= 1000 ? 1000 : n * 10 + (value[i] - '0');
    if (n == 0) return 0;
    return n >= 200 && n <= 599 ? n : -1;
}

bool http_request::body_forbidden() const {
    if (status_has_no_body(status_code)) return true;
    if (data && data->method == "HEAD") return true;
    return false;
}

void http_request::choose_body_encoding() {
    compressing = false;
    const int64_t size = file_->size();
    length_known = size != -2;
    chunked = false;
    if (size == 0) body_done = true;
    // A HEAD answer, a 304 and the like end with their head; they still get
    // the Content-Length of the body they stand for.
    if (body_forbidden()) body_done = true;
    if (size == 0) return;

    const bool has_te = headers->has(http_header_transfer_encoding);
    const bool has_cl = headers->has(http_header_content_length);
    const int body_case = body_encoding_case(size, has_te, has_cl);
    bool allowed =
        body_case_allows_compression(body_case, headers->view(http_header_transfer_encoding));
    if (body_case == 0 && !body_done) {
        headers->add("Transfer-Encoding", "Chunked");
        chunked = true;
    } else if (body_case == 1) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, size).ptr;
        headers->add_checked(http_header_content_length, "Content-Length",
                             std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    // A partial answer stays as it is: compressing it would give a
    // Content-Range that counts bytes of a body the client never sees.
    if (status_code == 206 || headers->has(http_header_content_range)) allowed = false;

    bool use_gzip = false;
    int level = -1, mem_level = 9, window_bits = 15;
    if (allowed && !body_done && plan_compression(size, use_gzip, level, mem_level, window_bits)) {
        const int bits = use_gzip ? window_bits + 16 : -window_bits;
        const coded_body::parameters params{use_gzip, level, mem_level, window_bits};
        served_file_memo* memo = coded_memo(size);
        const void* source = memo ? file_->snapshot_address() : nullptr;
        coded = memo ? memo->coded(params, source) : nullptr;
        // A compressor that cannot start (zlib not bound, parameters
        // refused) means a plain body: announcing a coding that no byte
        // follows would leave the client with an empty body.
        if (coded || deflate_init(compressor, level, bits, mem_level) == Z_OK) {
            chunked = true;
            // A kept body goes out as it is, as a plain one would.
            compressing = !coded;
            if (memo && !coded && memo->claim_coding())
                capture.reset(new coded_capture{
                    params, source, static_cast<uint64_t>(size), {}, memo, false});
            headers->add("Content-Encoding", use_gzip ? "gzip" : "deflate");
            headers->add("Vary", "Accept-Encoding, User-Agent");
            headers->remove(std::string_view("Content-Length"));
            headers->add("Transfer-Encoding", "Chunked");
            const std::string etag = headers->get("etag");
            if (!etag.empty()) headers->add("ETag", coded_etag(etag, size));
        }
    }

    // HTTP/1.0 knows no chunks: the end of the body is the end of the
    // connection.
    if (data && data->version == 100 && chunked) {
        headers->remove(std::string_view("Transfer-Encoding"));
        chunked = false;
        close_connection = true;
    }
}

served_file_memo* http_request::coded_memo(int64_t size) {
    if (status_code != 200 || !length_known || size <= 0 ||
        static_cast<uint64_t>(size) > coded_body::input_limit)
        return nullptr;
    if (!cl::is_plain_file(*file_) || file_->has_range()) return nullptr;
    const cl::file_snapshot* s = file_->snapshot_address();
    config_info* cfg = config();
    if (!s || !cfg || cfg->served_file.snapshot_address() != s) return nullptr;
    return &cfg->served_file;
}

void http_request::keep_coded() {
    std::unique_ptr<coded_capture> c = std::move(capture);
    config_info* cfg = config();
    if (!c || !cfg || cfg->served_file.snapshot_address() != c->source) return;
    c->bytes.shrink_to_fit();
    auto kept = coded_body::make(c->params, c->source, std::move(c->bytes));
    c->kept = kept != nullptr;
    cfg->served_file.set_coded(std::move(kept));
}

bool http_request::plan_compression(int64_t size, bool& use_gzip, int& level, int& mem_level,
                                    int& window_bits) const {
    const config_info* cfg = config();
    if (!cfg || size == 0) return false;
    if (size > 0 && size < (int64_t(1) << 32) &&
        static_cast<uint64_t>(size) < cfg->deflate_minimum_size)
        return false;
    if (!cfg->deflate_output && !compression) return false;
    bool gzip = false, deflate = false;
    deflate_parameters p;
    accepted_codings(data ? std::string_view(data->header(http_header_accept_encoding))
                          : std::string_view(),
                     gzip, deflate);
    if (compression) {
        // The request's own switches pick among the codings the client
        // takes: a body in a coding it never asked for is unreadable to it.
        gzip = gzip && compression->gzip;
        deflate = deflate && compression->deflate;
        p = clamp_deflate_parameters(compression->level, compression->mem_level,
                                     compression->window_bits);
    } else {
        p = clamp_deflate_parameters(cfg->deflate_compression_level,
                                     static_cast<int>(cfg->deflate_mem_level),
                                     static_cast<int>(cfg->deflate_window_size));
    }
    if (!gzip && !deflate) return false;
    const bool old_ie = data && is_old_internet_explorer(data->header(http_header_user_agent));
    use_gzip = !deflate || (old_ie && gzip);
    level = p.level;
    mem_level = p.mem_level;
    window_bits = p.window_bits;
    return true;
}

std::string http_request::coded_etag(const std::string& etag, int64_t size) const {
    bool use_gzip = false;
    int level = -1, mem_level = 9, window_bits = 15;
    if (etag.empty() || !plan_compression(size, use_gzip, level, mem_level, window_bits))
        return etag;
    return etag_with_suffix(etag, cl::format_str("%?%?%?%?", use_gzip ? "CG" : "CD", level,
                                                 mem_level, window_bits % 16));
}

std::string etag_with_suffix(std::string_view etag, std::string_view suffix) {
    std::string out(etag);
    // The suffix belongs inside the quotes: after them the tag is no valid
    // entity tag and a client could never send it back.
    if (out.size() >= 2 && out.back() == '"')
        out.insert(out.size() - 1, suffix);
    else
        out += suffix;
    return out;
}

void http_request::add_policy_headers() {
    const config_info* cfg = config();
    if (!cfg || !data) return;
    if (!cfg->allowed_origins.empty()) {
        const std::string origin = data->get_header("Origin");
        if (!origin.empty()) {
            bool match = cfg->allowed_origins.front() == "*";
            for (std::size_t i = 0; !match && i < cfg->allowed_origins.size(); ++i)
                match = wildcard_match(cfg->allowed_origins[i], origin);
            if (match) headers->add("Access-Control-Allow-Origin", origin);
        }
    }
    if (!cfg->expires_active) return;
    const std::string type = headers->get("content-type");
    int32_t rule = cfg->expires_default;
    const auto it = cfg->expires_by_type.find(type);
    if (it != cfg->expires_by_type.end()) rule = it->second;
    if (rule == expiry_unset || headers->view("last-modified").empty()) return;

    constexpr int64_t second = 10000000; // FILETIME units
    win32::filetime request_time = 0;
    win32::systemtime_to_filetime(data->received, request_time);
    win32::filetime expiry = 0;
    int64_t max_age = 0;
    if (rule >= 0) {
        expiry = request_time + static_cast<win32::filetime>(rule) * second;
        max_age = rule;
    } else {
        const win32::filetime written = file_->last_write_filetime();
        const int64_t m = rule == expiry_modification_zero ? 0 : -static_cast<int64_t>(rule);
        expiry = written + static_cast<win32::filetime>(m) * second;
        const int64_t age =
            (static_cast<int64_t>(request_time) - static_cast<int64_t>(written)) / second;
        max_age = m - age;
    }
    win32::systemtime st{};
    if (win32::filetime_to_systemtime(expiry, st)) headers->add("Expires", format_http_date(st));
    headers->add("Cache-Control", "max-age=" + (max_age > 0 ? decimal(max_age) : std::string("0")));
}

void http_request::send_header(bool last, first_piece* piece) {
    headers_sent = true;
    if (headers->view(http_header_content_type).empty() && status_code != 304 && !forwarded_head)
        headers->add("Content-Type", "text/plain; charset=utf-8");
    if (data && data->get_header("getcontentFeatures.dlna.org") == "1")
        headers->add(
            "contentFeatures.dlna.org",
            cl::utf16_to_utf8(get_content_features(headers->get("Content-Type"), transfer_path())));
    // A script's "Status" field sets the answer's status. Only a final
    // status is one: a 1xx would make the client wait for another answer
    // and take the next request's as this one's.
    const std::string status_header(headers->has_other_names() ? headers->view("status") : "");
    const int asked = status_header.empty() ? 0 : status_field_number(status_header);
    if (asked > 0) {
        set_response_status(asked);
    } else if (asked < 0) {
        const bool page = page_ != nullptr;
        cl::trace_out.write(cl::format_str("%? status \"%?\" is no final status\n",
                                           page ? "page" : "program",
                                           std::string_view(status_header).substr(0, 40)));
        set_response_status(page ? 500 : 502);
    }
    // An answer that has no body carries no framing for one either, however
    // its body was planned: a chunked 204 leaves the client reading a body
    // that never comes. A 304 keeps the length of the body it stands for,
    // unless a program said it (its length describes nothing).
    if (status_has_no_body(status_code)) {
        headers->remove(std::string_view("Transfer-Encoding"));
        if (compressing || coded) headers->remove(std::string_view("Content-Encoding"));
        if (status_code != 304 || asked != 0) headers->remove(std::string_view("Content-Length"));
        chunked = compressing = false;
        coded = nullptr;
    }
    if (cl::iequals(headers->view(http_header_connection), "Close")) close_connection = true;
    if (last && close_connection) body_done = true;
    bool defaulted = false;
    if (status_code == 0) {
        set_response_status(200);
        defaulted = true;
    }
    if (body_forbidden()) body_done = true;
    if (trace_level() > 1)
        cl::trace_out.write(
            cl::format_str("   %? %?%?\n", status_code, reason, defaulted ? " (default)" : ""));
    kernel_response head = build_http_response_headers();
    if (piece && piece->length > 0 && !body_done && !compressing) {
        head.body = framed_piece(piece->at, piece->length, piece->ends_body);
        piece->taken = true;
    }
    uint32_t flags = server_send_flags();
    if (!body_done) flags |= send_flag_more_data;
    if (body_done && close_connection) flags |= send_flag_disconnect;
    const uint32_t err = transport->send_response(queue, data ? data->request_id : 0, flags, head);
    if (err != 0) {
        send_failed = true;
        head_refused(err);
        return;
    }
    counted_sent(head.body.size());
}

void http_request::counted_sent(std::size_t length) {
    bytes_sent += length;
    if (length) the_transfer_registry().add_bytes_sent(info ? info->connection_id : 0, length);
}

void http_request::head_refused(uint32_t err) {
    cl::trace_out.write(cl::format_str("send_header error %x\n", err));
    body_done = true;
    // A head that cannot be written (a field the wire refuses) sent nothing:
    // the client gets an error answer and the connection ends, rather than
    // waiting for an answer that never comes.
    kernel_response failed;
    failed.status = static_cast<uint16_t>(forwarded_head ? 502 : 500);
    failed.reason = forwarded_head ? "Bad Gateway" : "Internal Server Error";
    failed.known_headers[http_header_content_length] = "0";
    failed.written_slots = uint64_t{1} << http_header_content_length;
    transport->send_response(queue, data ? data->request_id : 0, send_flag_disconnect, failed);
    status_code = failed.status;
}

kernel_response http_request::build_http_response_headers() const {
    kernel_response response;
    response.status = status_code;
    response.reason = reason;
    headers->for_each_known([&](const response_headers::field& f) {
        // A connection about to close must not be announced as kept alive.
        if (close_connection && (f.id == http_header_connection || f.id == http_header_keep_alive))
            return;
        response.known_headers[static_cast<std::size_t>(f.id)] = f.value;
        response.written_slots |= uint64_t{1} << f.id;
    });
    response.checked_slots = headers->checked_slots();
    for (const response_headers::field& f : headers->other_fields())
        if (!cl::iequals(f.name, "Status")) response.unknown_headers.emplace_back(f.name, f.value);
    for (const auto& cookie : headers->cookies())
        response.unknown_headers.emplace_back("Set-Cookie", cookie);
    if (close_connection) {
        response.known_headers[http_header_connection] = "close";
        response.written_slots |= uint64_t{1} << http_header_connection;
    }
    return response;
}

void http_request::send_deflated(std::string_view input, bool finish) {
    // zlib writes straight into the chunk that is sent: 7 bytes before it for
    // the chunk's head (five hex digits cover the room), 7 after it for its
    // CRLF and, at the end, the last chunk. An HTTP/1.0 answer has no chunks:
    // its end is the connection's.
    constexpr std::size_t room = 64 * 1024;
    std::unique_ptr<char[]> chunk(new char[7 + room + 7]);
    char* const data = chunk.get() + 7;
    for (;;) {
        const std::size_t n = deflate_into(compressor, input, data, room, finish);
        const int result = compressor.result();
        if (capture && n > 0) {
            if (capture->bytes.size() + n > coded_body::input_limit)
                capture.reset();
            else
                capture->bytes.append(data, n);
        }
        // Output that filled the room may have more behind it; a finished
        // stream calls until zlib says it ended.
        const bool more = result == Z_OK && (finish || !input.empty() || n == room);
        std::size_t begin = 7, end = 7 + n;
        if (n > 0 && chunked) {
            frame_chunk(data, n);
            begin = 0;
            end = 7 + n + 2;
        }
        if (!more && finish) {
            if (capture && result == Z_STREAM_END && compressor.total_in() == capture->input_size)
                keep_coded();
            capture.reset();
            // Ended, or failed: either way the body's framing ends here.
            if (chunked) {
                std::memcpy(chunk.get() + end, "0\r\n\r\n", 5);
                end += 5;
            }
            if (!body_done) {
                body_done = true;
                if (trace_level() > 1)
                    cl::trace_out.write(
                        cl::format_str("finished (%x)\n", bytes_sent + end - begin));
            }
        }
        if (end > begin)
            do_send(chunk.get() + begin, end - begin);
        else if (!more && finish)
            do_send(nullptr, 0); // the end of an answer without chunks
        if (!more || send_failed) return;
    }
}

void http_request::send_piece(char* buffer, std::size_t offset, std::size_t length, bool last) {
    if (length > 0) {
        char* at = buffer + offset;
        if (compressing) {
            // The last piece of a body of known length ends the stream in the
            // same go: one pass through zlib and one send for the rest.
            send_deflated(std::string_view(at, length), last && length_known);
        } else {
            const std::string_view out = framed_piece(at, length, last);
            do_send(out.data(), out.size());
        }
        return;
    }

    body_done = true;
    if (trace_level() > 1) cl::trace_out.write(cl::format_str("finished (%x)\n", bytes_sent));
    if (!length_known) {
        std::wstring text = file_->error_text();
        if (text.empty()) text = L"No script output?";
        const std::string body = "Script Execution Error:\n\n" + cl::utf16_to_utf8(text);
        if (compressing) {
            send_deflated(body, true);
        } else if (chunked) {
            const std::string out = cl::format_str("%x\r\n%?\r\n0\r\n\r\n", body.size(), body);
            do_send(out.data(), out.size());
        } else {
            do_send(body.data(), body.size());
        }
        return;
    }
    if (compressing) {
        send_deflated(std::string_view(), true);
    } else if (chunked) {
        do_send("0\r\n\r\n", 5);
    } else {
        do_send(nullptr, 0);
    }
}

std::string_view http_request::framed_piece(char* at, std::size_t length, bool last) {
    if (chunked) {
        frame_chunk(at, length);
        if (!last) return std::string_view(at - 7, length + 9);
        // The body's last piece carries the last chunk: one send ends it.
        std::memcpy(at + length + 2, "0\r\n\r\n", 5);
        body_done = true;
        return std::string_view(at - 7, length + 14);
    }
    if (last && length_known) {
        body_done = true;
        if (trace_level() > 1)
            cl::trace_out.write(cl::format_str("finished (%x)\n", bytes_sent + length));
    }
    return std::string_view(at, length);
}

void http_request::do_send(const void* bytes, std::size_t length) {
    do_send_held(bytes, length, nullptr);
}

void http_request::do_send_held(const void* bytes, std::size_t length,
                                std::shared_ptr<const void> holder) {
    if (trace_level() > 1)
        cl::trace_out.write(cl::format_str("do_send %? %?\n", length, body_done));
    uint32_t flags = server_send_flags();
    if (!body_done) flags |= send_flag_more_data;
    if (body_done && close_connection) flags |= send_flag_disconnect;
    const void* at = length ? bytes : nullptr;
    const uint64_t id = data ? data->request_id : 0;
    const uint32_t err =
        holder ? transport->send_body_held(queue, id, flags, at, length, std::move(holder))
               : transport->send_body(queue, id, flags, at, length);
    if (err != 0) {
        cl::trace_out.write(cl::format_str("do_send error %x\n", err));
        body_done = true;
        send_failed = true;
        return;
    }
    counted_sent(length);
}

void http_request::send_body() {
    // A script page sets the answer's headers and its compression until its
    // first output: the coding is chosen once that (or the end) is there.
    bool coding_due = !headers_sent && !body_done && page_;
    if (!headers_sent && !coding_due) {
        choose_body_encoding();
        add_policy_headers();
    }
    if (body_done) {
        if (!headers_sent) send_header(false);
        return;
    }
    // A body of unknown length (a script's output) can keep this thread
    // waiting for its producer; a send that has to wait for the client makes
    // sure of another receiver itself.
    const int64_t body_size = file_->size();
    if (body_size < 0) the_http_server().before_blocking();
    const uint64_t connection = info ? info->connection_id : 0;
    connection_entry none;
    connection_entry& held = info ? info->connection : none;
    // The first 8 KiB go through the stack: a small file needs no buffer
    // of its own; a larger body grows into a heap one.
    std::size_t size = 8192;
    char first[8192];
    // A piece is read in behind room for its chunk's head, with room after
    // it for the chunk's end and the body's last chunk.
    constexpr std::size_t frame_room = 7 + 7;
    // Left uninitialized: every byte sent is read in first.
    std::unique_ptr<char[]> grown;
    char* buffer = first;
    // A longer body of known length is read in as few pieces as the buffer's
    // bound allows, not in pieces that double from 8 KiB.
    if (body_size > static_cast<int64_t>(size - frame_room)) {
        while (size < 131072 && static_cast<int64_t>(size - frame_room) < body_size)
            size *= 2;
        grown.reset(new char[size]);
        buffer = grown.get();
    }
    uint64_t read_total = 0;
    // Progress goes to the registry after the first piece and then at most
    // every 250 ms (a coarse clock is plenty for that, and costs less).
    constexpr std::chrono::milliseconds progress_interval{250};
    auto last_progress = win32::coarse_steady_now() - progress_interval;
    // Where no send waits (an event loop), a body that goes with its first
    // piece has come and gone before a listing could see it, and is not
    // reported at all. Elsewhere the first piece may wait for the client.
    bool reported = false;
    const auto report_start = [&] {
        if (reported) return;
        reported = true;
        the_transfer_registry().report_transfer(connection, held, transfer_path(), 0);
    };
    if (!transport || transport->sends_may_wait()) report_start();
    if (coded) {
        // A kept compressed body: one piece, framed as a plain body's last.
        const std::size_t n = coded->bytes.size();
        if (n + frame_room > size) {
            grown.reset(new char[n + frame_room]);
            buffer = grown.get();
        }
        std::memcpy(buffer + 7, coded->bytes.data(), n);
        first_piece piece{buffer + 7, n, true};
        if (!headers_sent) send_header(false, &piece);
        if (!piece.taken && !body_done) send_piece(buffer, 7, n, true);
        if (trace_level() > 1 && chunked && !send_failed)
            cl::trace_out.write(cl::format_str("finished (%x)\n", bytes_sent));
        if (reported)
            the_transfer_registry().report_transfer(connection, held, transfer_path(), -1);
        return;
    }
    // One piece at at + 7 (with 2 bytes free after it): the head once it is
    // due, then the piece. False once the answer is over.
    auto deliver = [&](char* at, int64_t n) {
        read_total += static_cast<uint64_t>(n);
        if (!length_known) length_known = file_->size() != -2;
        if (coding_due) {
            coding_due = false;
            take_script_compression(*this);
            choose_body_encoding();
            add_policy_headers();
        }
        // A page run on this thread tells when its output is all read.
        const bool whole =
            n > 0 && ((body_size > 0 && read_total == static_cast<uint64_t>(body_size)) ||
                      (page_ && page_->output_over()));
        if (!headers_sent) {
            // The first piece goes out with the head where it can.
            first_piece piece{at + 7, static_cast<std::size_t>(n), whole};
            send_header(n == 0, &piece);
            if (piece.taken) return !body_done;
        }
        if (body_done) return false; // the head failed, or it ended the answer
        // The last piece ends the answer with it: a compressed stream is
        // finished in the same pass, a chunked one carries its last chunk.
        send_piece(at, 7, static_cast<std::size_t>(n), whole);
        return !body_done;
    };
    // A page that runs on this thread hands its pieces over as it writes,
    // while the read that runs it is not back yet.
    script_response* page = page_;
    std::vector<char> handed;
    struct sink_guard {
        script_response* page;
        ~sink_guard() {
            if (page) page->set_output_sink(nullptr);
        }
    } guard{page};
    if (page)
        // Two references fit in the function's own room: no allocation. A
        // failed send ends the answer, which deliver tells.
        page->set_output_sink([&handed, &deliver](const char* data, std::size_t count) {
            if (handed.size() < count + frame_room) handed.resize(count + frame_room);
            std::memcpy(handed.data() + 7, data, count);
            return deliver(handed.data(), static_cast<int64_t>(count));
        });
    while (!body_done) {
        int64_t n = file_->read(buffer + 7, static_cast<int64_t>(size - frame_room));
        if (n < 0) n = 0;
        if (!deliver(buffer, n)) break;
        // A file of known length ends with its last byte: no read to see
        // the end of the file.
        if (n > 0 && !body_done && body_size > 0 && read_total == static_cast<uint64_t>(body_size))
            send_piece(buffer, 7, 0);
        // An answer that is over reports its end instead, just below.
        if (body_done) break;
        report_start();
        if (static_cast<std::size_t>(n) == size - frame_room && size < 131072) {
            // What the old buffer holds was sent already.
            size *= 2;
            grown.reset(new char[size]);
            buffer = grown.get();
        }
        const auto now = win32::coarse_steady_now();
        if (now - last_progress >= progress_interval) {
            // Of the whole body: a body held in memory tells only what is
            // left to read as its size.
            const int64_t total = body_size > 0 ? body_size : file_->size();
            if (total > 0)
                the_transfer_registry().report_transfer(
                    connection, held, transfer_path(),
                    static_cast<int>(read_total * 100 / static_cast<uint64_t>(total)));
            last_progress = now;
        }
    }
    if (reported) the_transfer_registry().report_transfer(connection, held, transfer_path(), -1);
}

void http_request::send_simple_response(int s) {
    if (!text_body.empty())
        headers->add("Content-Length", decimal(static_cast<int64_t>(text_body.size())));
    set_response_status(s);
    if (trace_level() > 1) cl::trace_out.write(cl::format_str("   %? %?\n", status_code, reason));
    headers_sent = true;
    body_done = true;
    // Head and text in one send.
    kernel_response head = build_http_response_headers();
    if (!body_forbidden()) head.body = text_body;
    uint32_t flags = server_send_flags();
    if (close_connection) flags |= send_flag_disconnect;
    const uint32_t err = transport->send_response(queue, data ? data->request_id : 0, flags, head);
    if (err != 0) {
        head_refused(err);
        return;
    }
    counted_sent(head.body.size());
}

int http_request::transmit_string(int s, const std::string& type) {
    if (trace_level() > 1)
        cl::trace_out.write(cl::format_str("transmitting string %? (%x)\n", s, file_->size()));
    set_response_status(s);
    headers->add("Content-Type", type);
    if (file_->size() == 0) body_done = true;
    hand_headers_to_file();
    return s;
}
