/*
 * Holds the steps shared by DAV requests: a prologue that settles access and preconditions, a
 * reader that loads a request body up to dav_body_limit, and the senders of answers. An answer is
 * sent one of three ways: as a simple response when it fits one piece, as pieces under a
 * Content-Length head, or through dav_answer_stream. The stream sends its head on the first send
 * and then writes each text as a chunk, or without chunks on HTTP/1.0, where closing the
 * connection ends the answer.
 */
#include "dav/dav_prologue.h"

#include "core/format.h"
#include "core/text.h"
#include "core/trace.h"
#include "server/access/access_checker.h"
#include "server/access/access_decision.h"
#include "server/access/blocklist.h"
#include "server/config_info.h"
#include "server/http_request.h"
#include "server/req_info.h"
#include "server/request_body.h"
#include "server/response_files.h"
#include "server/server_dirs.h"
#include "server/server_services.h"

#include <algorithm>
#include <limits>

std::optional<handler_result> dav_prologue(http_get_request& request, auth_info& auth) {
    config_info* cfg = request.config();
    if (!cfg || !request.data) return 500;
    const http_request_data& d = *request.data;
    const std::string& encoding = d.header(http_header_content_encoding);
    // read_dav_body takes the body bytes as they come, so a partial body or one under a content
    // coding gets 501.
    if (!d.header(http_header_content_range).empty() ||
        (!encoding.empty() && !cl::iequals(cl::trimmed(encoding), "identity")))
        return 501;
    const access_answer a = decide_access_config(access_client_of(request), d.method,
                                                 cl::sh_ptr<config_info>(cfg), access_use::request);
    // auth is filled before the refusal is checked, so the caller has it in both cases.
    auth = a.auth;
    if (!a.granted()) return answer_refusal(request, a);
    record_login(request, a, cfg->local_path);
    const int pre = request.check_preconditions(0, cfg->local_path, true);
    // Only 412 and 304 end the request here; any other result lets the handler go on.
    if (pre == 412 || pre == 304) return pre;
    return std::nullopt;
}

int read_dav_body(http_get_request& request, std::string& body) {
    body.clear();
    if (!request.data) return 0;
    const std::string& length = request.data->header(http_header_content_length);
    if (!length.empty()) {
        uint64_t n = 0;
        for (char c : cl::trimmed(length)) {
            // Stops on a non-digit, or before n * 10 could leave the uint64 range.
            if (c < '0' || c > '9' || n > std::numeric_limits<uint64_t>::max() / 10) return 400;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        // A declared length above the limit is refused before any body is read.
        if (n > dav_body_limit) return 413;
    }
    // One byte more than the limit tells a body that is too long from one
    // that just fits.
    auto file = std::make_unique<writeable_string_file>(dav_body_limit + 1);
    writeable_string_file* target = file.get();
    // The request now owns the file; target stays usable until set_file(nullptr) drops it.
    request.set_file(std::move(file));
    if (request.data->flags & khttp::request_flag_more_entity_body) read_request_body(request);
    const int64_t size = target->size();
    // With limit L the file takes at most L + 1 bytes: a body of exactly L passes, while any
    // longer one stops at L + 1 and gets 413.
    if (size > static_cast<int64_t>(dav_body_limit)) {
        request.set_file(nullptr);
        return 413;
    }
    body.resize(static_cast<std::size_t>(size));
    if (size > 0) target->read(body.data(), size);
    request.set_file(nullptr);
    return 0;
}

namespace {

// Sends the head of an answer whose body follows; false, with the refusal
// answered, when the head could not go out.
bool send_head_before_body(http_request& request) {
    // Marked before sending, so no other path sends the head a second time.
    request.headers_sent = true;
    const uint64_t id = request.data ? request.data->request_id : 0;
    // send_flag_more_data keeps the response open for the body that follows.
    const uint32_t err = request.transport->send_response(
        request.queue, id, send_flag_more_data | http_request::server_send_flags(),
        request.build_http_response_headers());
    if (err == 0) return true;
    request.head_refused(err);
    return false;
}

} // namespace

namespace {

// Answers up to 256 KiB go as one simple response; longer ones get a Content-Length head and a
// body sent in pieces.
constexpr std::size_t answer_piece = 256 * 1024;

// The head of a long answer of the length given; false when no body is to
// follow (it could not go out, or the answer has none and is over).
bool send_long_answer_head(http_get_request& request, int status, std::size_t length) {
    request.headers->add("Content-Length", cl::format_str("%?", length));
    request.set_response_status(status);
    if (trace_level() > 1)
        cl::trace_out.write(cl::format_str("   %? %?\n", request.status_code, request.reason));
    if (!send_head_before_body(request)) return false;
    // When the answer may carry no body, an empty send with body_done ends it, and false keeps the
    // caller from sending the body.
    if (request.body_forbidden()) {
        request.body_done = true;
        request.do_send(nullptr, 0);
        return false;
    }
    return true;
}

} // namespace

void send_dav_answer(http_get_request& request, int status,
                     const std::shared_ptr<const std::string>& body) {
    if (body->size() <= answer_piece) {
        send_dav_answer(request, status, *body);
        return;
    }
    if (!send_long_answer_head(request, status, body->size())) return;
    request.body_done = true;
    // The shared pointer is passed along so the text stays alive for as long as it is being sent.
    request.do_send_held(body->data(), body->size(), body);
}

void send_dav_answer(http_get_request& request, int status, const std::string& body) {
    constexpr std::size_t piece = answer_piece;
    if (body.size() <= piece) {
        request.text_body = body;
        request.send_simple_response(status);
        return;
    }
    if (!send_long_answer_head(request, status, body.size())) return;
    // For 600 KiB the pieces are 256, 256 and 88 KiB; body_done is set before the last one goes
    // out.
    for (std::size_t at = 0; at < body.size() && !request.body_done; at += piece) {
        const std::size_t n = std::min(piece, body.size() - at);
        request.body_done = at + n == body.size();
        request.do_send(body.data() + at, n);
    }
}

bool dav_answer_stream::failed() const {
    return request_.send_failed;
}

void dav_answer_stream::finish() {
    // When nothing was sent yet, the whole text goes as one answer of known length.
    if (!started_) {
        send_dav_answer(request_, status_, text_);
        sent_ += text_.size();
        text_.clear();
        return;
    }
    send(true);
}

void dav_answer_stream::send(bool last) {
    if (!started_) {
        started_ = true;
        request_.set_response_status(status_);
        if (trace_level() > 1)
            cl::trace_out.write(cl::format_str("   %? %? (sent as written)\n", request_.status_code,
                                               request_.reason));
        // HTTP/1.0 knows no chunks: the end of the answer is the end of the
        // connection.
        chunked_ = !request_.data || request_.data->version >= 101;
        if (chunked_)
            request_.headers->add("Transfer-Encoding", "chunked");
        else
            request_.close_connection = true;
        if (!send_head_before_body(request_)) request_.send_failed = true;
    }
    // Once the body is over or sending failed, the text is only counted and dropped.
    if (request_.body_done || request_.send_failed) {
        sent_ += text_.size();
        text_.clear();
        return;
    }
    // The text goes out as it stands, between its chunk head and tail: an
    // object of megabytes is not copied once more to frame it.
    const bool had_text = !text_.empty();
    if (had_text) {
        if (chunked_) {
            // The chunk head is the length in hex: 4096 bytes give "1000\r\n".
            const std::string head = cl::format_str("%x\r\n", text_.size());
            request_.do_send(head.data(), head.size());
        }
        if (!request_.send_failed) request_.do_send(text_.data(), text_.size());
    }
    sent_ += text_.size();
    text_.clear();
    if (request_.send_failed) return;
    std::string tail;
    if (chunked_ && had_text) tail = "\r\n";
    // The zero-length chunk ends a chunked body; without chunks, the last send is empty and only
    // carries body_done.
    if (chunked_ && last) tail += "0\r\n\r\n";
    request_.body_done = last;
    if (!tail.empty() || last) request_.do_send(tail.data(), tail.size());
}
