// A connection's reading side: the socket's input, request heads and bodies,
// the body gate and spill files, and handing requests to their queues.
#include "platform/khttp/connection.h"
#include "platform/khttp/connection_parts.h"
#include "platform/khttp/shelf.h"
#include "platform/win32/errors.h"
#include "platform/win32/time.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace khttp {

namespace http = boost::beast::http;

namespace {

// What a refused client may still send before the connection is cut.
constexpr uint64_t linger_limit = 256 * 1024;
// Bodies gathered in files (service_options::spill_limit) take no more than
// this of the disk together, so that clients cannot fill it with bodies
// nobody has asked for yet. Beyond it a request is handed on with what came
// so far and its reader takes the rest.
constexpr uint64_t spill_total_limit = 1024ull * 1024 * 1024;
std::atomic<uint64_t> spilled_total{0};

// An unnamed file for a body's bytes: it goes with its last descriptor.
int open_spill_file() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    // A file system without unnamed files: a named one, removed at once.
    std::string name = std::string(dir) + "/tq-body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// The host of a Host header, without its port, in lower case (in place).
void lower_host(std::string& host_port) {
    std::string_view h = host_port;
    if (!h.empty() && h[0] == '[') {
        auto end = h.find(']');
        h = end == h.npos ? h : h.substr(0, end + 1);
    } else {
        h = h.substr(0, h.find(':'));
    }
    host_port.resize(h.size());
    for (auto& c : host_port)
        if (c >= 'A' && c <= 'Z') c += 32;
}

// True when the request line (at the start of buf) is a method, a target
// and a syntactically sound "HTTP/x.y", one blank apart, so a version the
// parser refused is one we do not speak rather than garbage.
bool well_formed_version(std::string_view buf) {
    auto eol = buf.find("\r\n");
    if (eol == buf.npos) return false;
    auto line = buf.substr(0, eol);
    auto sp = line.rfind(' ');
    const auto first_sp = line.find(' ');
    if (sp == line.npos || first_sp == 0 || line.find(' ', first_sp + 1) != sp) return false;
    auto v = line.substr(sp + 1);
    if (v.size() < 8 || v.substr(0, 5) != "HTTP/") return false;
    v.remove_prefix(5);
    auto dot = v.find('.');
    if (dot == 0 || dot == v.npos || dot + 1 == v.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
    return true;
}

// The socket's state as the loop's reactor knows it.
auto& reactor_state(asio::ip::tcp::socket& s) {
    struct access : asio::ip::tcp::socket {
        static constexpr auto member() { return &access::impl_; }
    };
    return (s.*access::member()).get_implementation();
}

} // namespace

// A read that leaves the socket empty, its end not come either (the kernel
// tells so beside the bytes, see service::open_listener), says so to the
// reactor: the next read then waits for the loop to hear of more instead of
// trying first, which would only meet "would block". Any input or end after
// that read wakes the loop, which lets reads try again.
connection::read_op::read_op() : reactor_op(error_code(), &perform, &complete) {}

connection::read_op::status connection::read_op::perform(reactor_op* base) {
    auto* o = static_cast<read_op*>(base);
    if (!o->block) o->block = take_read_block();
    iovec iov{o->block.get(), read_block_size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    for (;;) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = win32::recvmsg_plain(o->fd, &m, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            give_read_block(o->block);
            return not_done;
        }
        if (n < 0) {
            o->ec_ = error_code(errno, asio::error::get_system_category());
            o->bytes_transferred_ = 0;
            return done;
        }
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        if (n == 0) {
            o->ec_ = asio::error::eof;
            return done_and_exhausted;
        }
        int left = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ)
                std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left == 0 ? done_and_exhausted : done;
    }
}

void connection::read_op::complete(void* owner, asio::detail::operation* base, const error_code&,
                                   std::size_t) {
    auto* o = static_cast<read_op*>(base);
    // The hold may be the connection's last: the read is a part of it, so
    // nothing of it is touched once the hold is gone.
    std::shared_ptr<connection> c = std::move(o->holder);
    // Without an owner the loop is ending: only the hold goes.
    if (owner == nullptr || !c) return;
    const error_code ec = o->ec_;
    const std::size_t n = o->bytes_transferred_;
    in_handler h(c.get());
    c->on_read(ec, n);
}

void connection::drop_spill() {
    if (spill_fd_ >= 0) ::close(spill_fd_);
    spill_fd_ = -1;
    spilled_total.fetch_sub(spill_size_);
    spill_size_ = spill_pos_ = 0;
    spill_failed_ = false;
}

bool connection::spill(lock& l, const char* data, std::size_t length) {
    if (spill_fd_ < 0 && (spill_fd_ = open_spill_file()) < 0) {
        // No file to be had: these bytes stay in memory, and the request is
        // handed on with them.
        spill_failed_ = true;
        spool_.append(data, length);
        return true;
    }
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pwrite(spill_fd_, data + done, length - done, static_cast<off_t>(spill_size_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Taken from the input already, the bytes cannot go on to the
            // reader: the request fails rather than lose part of its body.
            refuse(l, 500);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    spill_size_ += length;
    spilled_total.fetch_add(length);
    return true;
}

uint64_t connection::spill_room() {
    const uint64_t spill_limit = opts_.spill_limit;
    if (spill_failed_ || spill_size_ >= spill_limit) return 0;
    const uint64_t total = spilled_total.load();
    if (total >= spill_total_limit) return 0;
    return std::min(spill_limit - spill_size_, spill_total_limit - total);
}

void connection::start_read(lock&) {
    reading_ = true;
    auto self = shared_from_this();
    if (tls_ && (SSL_get_shutdown(tls_.get()) & SSL_RECEIVED_SHUTDOWN)) {
        // The client's close_notify came with its last records: now that they
        // are taken, its stream has ended.
        post_as_handler([self] { self->on_read(asio::error::eof, 0); });
        return;
    }
    read_op& r = read_op_;
    r.ec_ = error_code();
    r.bytes_transferred_ = 0;
    r.holder = std::move(self);
    auto& state = reactor_state(socket_);
    reactor_->start_op(asio::detail::reactor::read_op, state.socket_, state.reactor_data_, &r,
                       false, true);
}

void connection::on_handshake_read(lock& l, const error_code& ec, const char* data, std::size_t n) {
    if (ec) {
        close_now(l);
        return;
    }
    tls_io_.feed = {data, n};
    clear_stale_errors();
    const int r = SSL_do_handshake(tls_.get());
    if (r != 1) {
        const int e = SSL_get_error(tls_.get(), r);
        tls_io_.feed = {};
        if (e != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            // The alert tells the client why; it goes if the socket takes it.
            if (!write_pending_) write_sealed_directly();
            close_now(l);
            return;
        }
        pump(l);
        return;
    }
    // The client's first request may have come with its last handshake message.
    open_records(nullptr, 0);
    new_head(l);
    pump(l);
    dispatch(l);
}

// A close_notify ends the client's sending like the end of the stream; one
// that came with records is taken after them, at the next read, as a plain
// stream's end comes after its last bytes. A socket that ends without one (a
// truncated stream) is no failure either: HTTP framing tells whether a body
// is whole.
void connection::open_records(const char* data, std::size_t n) {
    if (n > 0) tls_io_.feed = {data, n};
    char plain[16384];
    bool got_any = false;
    clear_stale_errors();
    for (;;) {
        std::size_t got = 0;
        const int r = SSL_read_ex(tls_.get(), plain, sizeof plain, &got);
        if (r == 1) {
            in_.append(plain, got);
            got_any = true;
            // Nothing left to decrypt: spare the call that would say so.
            if (tls_io_.feed.empty() && !SSL_has_pending(tls_.get())) break;
            continue;
        }
        const int e = SSL_get_error(tls_.get(), r);
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_ZERO_RETURN) {
            if (!got_any) read_closed_ = true;
            break;
        }
        ERR_clear_error();
        read_closed_ = read_failed_ = true;
        break;
    }
    tls_io_.feed = {};
}

void connection::on_read(const error_code& ec, std::size_t n) {
    lock l(m_);
    reading_ = false;
    // The read's bytes are taken within this call; their block goes back to
    // the shelf when it ends, whatever road it takes, or to the next read if
    // the shelf is full and that read has none.
    struct block_hold {
        std::unique_ptr<char[]> block;
        read_op& op;
        ~block_hold() {
            give_read_block(block);
            if (block && !op.block) op.block = std::move(block);
        }
    } hold{std::move(read_op_.block), read_op_};
    const char* data = hold.block.get();
    if (phase_ == phase::closed) return;
    if (phase_ == phase::handshake) {
        on_handshake_read(l, ec, data, n);
        return;
    }
    if (ec) {
        read_closed_ = true;
        read_failed_ = ec != asio::error::eof;
    } else if (phase_ == phase::lingering) {
        lingered_ += n;
    } else {
        if (phase_ == phase::in_request) body_in_ += n;
        // Taken input goes once all of it is taken, or once it is a good
        // part of the buffer: a body whose reads each end inside a chunk's
        // line would otherwise keep all of itself.
        if (in_pos_ > 0 && (in_pos_ == in_.size() || in_pos_ >= read_ahead)) {
            in_.erase(0, in_pos_);
            in_pos_ = 0;
        }
        unshelve<input_texts>(in_);
        if (tls_)
            open_records(data, n);
        else
            in_.append(data, n);
    }
    wake();
    switch (phase_) {
    case phase::waiting_head:
        if (read_closed_) {
            client_ended_between(l);
            return;
        }
        try_parse_head(l);
        break;
    case phase::in_request:
        // A client that goes away before its body is complete is gone; one
        // that only ended its sending side still gets its answer.
        if (read_closed_ && (read_failed_ || !body_complete_in_hand())) {
            abort(l);
            return;
        }
        if (gathering()) spool_step(l);
        break;
    case phase::draining:
        // The rest of an answered request's body will not come: the answers
        // given go out before the end, as after a body whose framing broke,
        // unless the read failed.
        if (read_closed_ && read_failed_) {
            abort(l);
            return;
        }
        if (read_closed_) {
            close_after_write_ = true;
            phase_ = phase::closing;
            disarm();
            pump(l);
            return;
        }
        drain_step(l);
        break;
    case phase::lingering:
        if (read_closed_ || lingered_ > linger_limit) {
            close_now(l);
            return;
        }
        break;
    case phase::closing:
        if (read_failed_) {
            abort(l);
            return;
        }
        break;
    default:
        break;
    }
    pump(l);
    dispatch(l);
}

void connection::new_head(lock& l) {
    parser_.reset();
    parser_.emplace(head_);
    parser_->header_limit(static_cast<std::uint32_t>(max_request_head));
    // Beast 1.74 compares a length against an empty limit as "exceeded", so
    // the bound is given as the largest value instead of none.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    queue_ = nullptr;
    request_id_ = 0;
    head_request_ = false;
    client_keep_alive_ = true;
    expect_continue_ = continue_sent_ = want_data_ = false;
    response_started_ = response_done_ = false;
    framing_ = framing{};
    body_sent_ = drained_ = 0;
    gated_.reset();
    gated_queue_.reset();
    end_gathering(false);
    // A large body's room is not kept for a connection that may idle long.
    if (spool_.capacity() > 4096) std::string().swap(spool_);
    spool_.clear();
    spool_pos_ = 0;
    drop_spill();
    if (in_pos_ > 0) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
    }
    shelve<input_texts>(in_);
    phase_ = phase::waiting_head;
    head_started_ = false;
    head_bytes_ = 0;
    head_prefix_.clear();
    if (buffered() > 0) try_parse_head(l);
    if (phase_ == phase::waiting_head && !head_started_ && read_closed_) {
        // The client ended its side with this request (its body was in hand
        // and has been drained): no other comes, so the answer goes out and
        // the connection ends, instead of idling until its time-out.
        close_after_write_ = true;
        phase_ = phase::closing;
        disarm();
        pump(l);
        return;
    }
    // Nothing of a head yet (or empty lines only): the connection idles.
    if (phase_ == phase::waiting_head && !head_started_) {
        // The time-out is checked at the shorter of the two bounds so that
        // the first byte of a head needs no timer call.
        auto now = win32::coarse_steady_now();
        idle_until_ = now + opts_.timeouts.idle;
        set_deadline(now + std::min(opts_.timeouts.idle, opts_.timeouts.head));
    }
}

// The rest of the body is read already (waiting in the input for its
// reader): a client that then ends its sending side is still answered.
bool connection::body_complete_in_hand() const {
    if (!parser_) return false;
    if (parser_->is_done()) return true;
    const auto remaining = parser_->content_length_remaining();
    return remaining && *remaining <= buffered();
}

namespace {

// What the parser of a chunked body waits on in rest, the input it left: a
// chunk-size line, or the last one and the trailer section after it. The
// parser waits for their ends however far off, so they are bounded here:
// bad_chunk for a line too long, header_limit for a trailer over the head
// limit, need_more while both are within.
error_code chunk_wait(std::string_view rest) {
    if (rest.starts_with("\r\n")) rest.remove_prefix(2); // the end of the chunk before
    const auto eol = rest.find("\r\n");
    const std::size_t line = eol != rest.npos ? eol : rest.size() - rest.ends_with('\r');
    if (line > max_chunk_line) return http::error::bad_chunk;
    if (eol != rest.npos && rest.size() - eol - 2 > max_request_head)
        return http::error::header_limit;
    return http::error::need_more;
}

// The status that refuses a chunked body whose framing failed with ec.
unsigned framing_refusal(const error_code& ec) {
    return ec == http::error::header_limit ? 413 : 400;
}

} // namespace

void connection::try_parse_head(lock& l) {
    if (head_bytes_ == 0) {
        // Empty lines before a request line (after a body, say) are ignored.
        while (buffered() > 0 && (in_[in_pos_] == '\r' || in_[in_pos_] == '\n'))
            ++in_pos_;
    }
    if (buffered() == 0) {
        if (read_closed_) client_ended_between(l);
        return;
    }
    // The method's first bytes, kept for the refusal of a head the parser
    // gives up on (a HEAD request's refusal carries no body). Until the
    // parser takes the request line they lie at in_pos_, and what an
    // earlier piece gave is kept already.
    if (head_bytes_ == 0)
        for (std::size_t i = in_pos_ + head_prefix_.size();
             i < in_.size() && head_prefix_.size() < 5; ++i)
            head_prefix_ += in_[i];
    // The head's clock starts with its first bytes; a head that is complete
    // in them never needs it.
    const bool first_bytes = !head_started_;
    head_started_ = true;
    if (!head_.into) {
        if (!head_record_) head_record_ = take_record();
        head_.start(*head_record_);
    }
    error_code ec;
    std::size_t n = 0;
    try {
        n = parser_->put(asio::buffer(in_.data() + in_pos_, buffered()), ec);
    } catch (const std::length_error&) {
        // The parser stores a field of 64 KiB or more nowhere: too large.
        refuse(l, 431);
        return;
    } catch (const std::exception&) {
        refuse(l, 400);
        return;
    }
    in_pos_ += n;
    head_bytes_ += n;
    if (ec == http::error::need_more) {
        if (first_bytes) arm(opts_.timeouts.head);
        // The parser waits for a whole line; a head already over the limit
        // is refused now rather than when its line ends.
        if (head_bytes_ + buffered() > max_request_head) {
            refuse(l, 431);
        } else if (read_closed_) {
            client_ended_between(l);
        }
        return;
    }
    if (ec == http::error::bad_version &&
        well_formed_version(std::string_view(in_).substr(in_pos_))) {
        refuse(l, 505);
        return;
    }
    if (ec) {
        refuse(l, ec == http::error::header_limit ? 431 : 400);
        return;
    }
    if (parser_->is_header_done()) on_head(l);
}

namespace {

// Request records the connections of a loop gave back, the latest on top.
// The next head of any connection of the loop is written into one still in
// the cache; its connection's own spare, on a loop of hundreds of
// connections, was pushed out of the cache long ago.
constexpr std::size_t shelf_size = 16;
thread_local std::vector<std::shared_ptr<request>> request_shelf;

} // namespace

std::shared_ptr<request> connection::take_record() {
    std::shared_ptr<request> r;
    if (!request_shelf.empty()) {
        r = std::move(request_shelf.back());
        request_shelf.pop_back();
    } else {
        r = std::move(spare_);
    }
    // A request the handler still holds somewhere stays as it is.
    if (!r || r.use_count() != 1) r = std::make_shared<request>();
    return r;
}

void connection::give_back(std::shared_ptr<request> r) {
    // A connection keeps its spare while it idles, and a loop serves
    // thousands of them: a record that took a large head is let go. A
    // handler that still holds it only reads it, so its room may be read.
    if (!r || record_room(*r, false) > kept_record_room) {
        spare_.reset();
        return;
    }
    // Only a loop's own heads take records from its shelf.
    if (r.use_count() == 1 && on_io_thread() && request_shelf.size() < shelf_size) {
        request_shelf.push_back(std::move(r));
        return;
    }
    spare_ = std::move(r);
}

void connection::on_head(lock& l) {
    const head_store& h = head_;
    const int version = h.version;
    if (version != 10 && version != 11) {
        refuse(l, 505);
        return;
    }
    // An HTTP/1.0 peer in front knows no chunked framing: it would take the
    // body for requests of their own.
    if (h.codings > 0 && version == 10) {
        refuse(l, 400);
        return;
    }
    if (h.codings > 0 && !h.only_chunked) {
        refuse(l, 501);
        return;
    }
    if ((version == 11 && h.hosts == 0) || h.hosts > 1) {
        refuse(l, 400);
        return;
    }
    const std::string_view target = h.target_string();
    // The record the fields went into.
    head_.finish();
    head_.into = nullptr;
    std::shared_ptr<request> reuse = std::move(head_record_);
    request& req = *reuse;
    if (!split_target(target, host_, path_, req.query)) {
        refuse(l, 400);
        return;
    }
    if (!canonicalize_path(path_, req.abs_path_utf8, req.abs_path)) {
        refuse(l, 400);
        return;
    }
    if (host_.empty()) host_.assign(req.known_headers[header_host]);
    lower_host(host_);

    disarm();
    const std::string_view method = h.method_string();
    head_request_ = method == "HEAD";
    client_keep_alive_ = parser_->keep_alive();
    phase_ = phase::in_request;
    bool more_body = !parser_->is_done();
    expect_continue_ = version == 11 && more_body && h.expect_continue;

    auto r = service::get().find_route(secure_, port_, host_, req.abs_path);
    if (!r) {
        give_back(std::move(reuse));
        response_started_ = true;
        framing_.close = !client_keep_alive_;
        out_ += render_service_answer(404, framing_.close, head_request_);
        finish_request(l);
        return;
    }

    req.connection_id = id_;
    req.url_context = r->context;
    req.flags = more_body ? request_flag_more_entity_body : 0;
    if (expect_continue_) req.flags |= request_flag_awaits_continue;
    req.verb = verb_from_method(method);
    if (req.verb == verb::unknown)
        req.unknown_verb.assign(method);
    else
        req.unknown_verb.clear();
    req.version_major = static_cast<uint16_t>(version / 10);
    req.version_minor = static_cast<uint16_t>(version % 10);
    req.raw_url.assign(target);
    utf8_to_wide(host_, req.host);
    if (req.filled_addresses != id_) {
        req.remote_address = remote_;
        req.local_address = local_;
        req.remote_text = remote_text_;
        req.local_text = local_text_;
        req.filled_addresses = id_;
    }
    req.secure = secure_;
    req.handler_mark = 0;
    req.sequence = ++requests_;

    request_id_ = service::get().next_request_id();
    req.request_id = request_id_;
    queue_ = r->queue.get();
    service::get().add_request(request_id_, shared_from_this(), request_node_);
    body_start_ = win32::coarse_steady_now();
    stalled_since_ = clock::time_point::max();
    body_in_ = buffered(); // what came with the head
    // A client that waits for 100 Continue sends nothing before a reader
    // asks for the body: its request goes on at once.
    if (more_body && !expect_continue_) {
        gated_ = std::move(reuse);
        gated_queue_ = std::move(r->queue);
        spool_step(l);
        return;
    }
    hand_on(l, std::move(reuse), std::move(r->queue));
}

void connection::hand_on(lock& l, std::shared_ptr<request> req, std::shared_ptr<request_queue> q) {
    if (q->handler_) {
        // Run outside the lock by the dispatch loop: at the end of the
        // connection's current handler, or posted from any other caller.
        ready_ = std::move(req);
        ready_queue_ = std::move(q);
        if (!mine()) post_dispatch();
        return;
    }
    enqueue(l, *req, *q);
    give_back(std::move(req));
}

void connection::spool_step(lock& l) {
    char piece[16384];
    bool full = false;
    while (gathering() && buffered() > 0 && !parser_->is_done()) {
        // The first bytes stay in memory, the rest go to the spill file.
        const bool in_memory = spool_.size() < read_ahead;
        const uint64_t room = in_memory ? read_ahead - spool_.size() : spill_room();
        // With no room left the parser still takes framing (the end of a
        // chunked body), so a body that ends at the bound is whole.
        auto& body = parser_->body();
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(sizeof piece, room));
        body.data = piece;
        body.size = take;
        body.more = true;
        error_code ec;
        const std::size_t n = safe_put(ec);
        in_pos_ += n;
        const std::size_t got = take - body.size;
        body.data = nullptr;
        body.size = 0;
        if (in_memory)
            spool_.append(piece, got);
        else if (got > 0 && !spill(l, piece, got))
            return;
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
            refuse(l, framing_refusal(ec)); // broken chunk framing
            return;
        }
        if (room == 0) {
            // Body bytes wait that there is no room for: on it goes.
            full = ec == http::error::need_buffer;
            break;
        }
        if (n == 0) break; // a chunk header still in pieces
    }
    if (!gathering()) return;
    if (body_ready_ && full && !parser_->is_done()) {
        // Its handler asked for the body whole, and there is no room for it.
        refuse(l, spill_failed_ ? 500 : 413);
        return;
    }
    if (parser_->is_done() || full)
        open_gate(l);
    else
        arm_body_wait();
}

void connection::open_gate(lock& l) {
    disarm();
    if (body_ready_) {
        end_gathering(true);
        return;
    }
    std::shared_ptr<request> req = std::move(gated_);
    std::shared_ptr<request_queue> q = std::move(gated_queue_);
    if (parser_->is_done()) req->flags |= request_flag_body_in_hand;
    hand_on(l, std::move(req), std::move(q));
}

connection::clock::time_point connection::rate_deadline() const {
    const uint32_t rate = opts_.timeouts.body_min_rate;
    if (rate == 0) return clock::time_point::max();
    // Each byte buys the time it takes at the lowest rate allowed.
    const uint64_t ms = std::min<uint64_t>(body_in_, uint64_t{1} << 40) * 1000 / rate;
    return body_start_ + opts_.timeouts.body_grace + std::chrono::milliseconds(ms);
}

void connection::end_hold() {
    if (stalled_since_ == clock::time_point::max()) return;
    body_start_ += win32::coarse_steady_now() - stalled_since_;
    stalled_since_ = clock::time_point::max();
}

void connection::arm_body_wait() {
    set_deadline(std::min(win32::coarse_steady_now() + opts_.timeouts.body, rate_deadline()));
}

namespace {
std::atomic<void (*)(const slow_body&)> slow_body_notice{nullptr};
} // namespace

void set_slow_body_notice(void (*notice)(const slow_body&)) {
    slow_body_notice.store(notice);
}

void connection::body_too_slow(lock& l) {
    const auto length = parser_->content_length();
    const std::string method(head_.method_string()), target(head_.target_string());
    slow_body what{remote_text_};
    what.method = method;
    what.target = target;
    what.received = body_in_;
    what.content_length = length ? static_cast<int64_t>(*length) : int64_t{-1};
    what.after = std::chrono::duration_cast<std::chrono::milliseconds>(win32::coarse_steady_now() -
                                                                       body_start_);
    gated_.reset();
    gated_queue_.reset();
    if (response_started_)
        abort(l);
    else
        refuse(l, 408);
    l.unlock();
    if (auto notice = slow_body_notice.load()) notice(what);
    l.lock();
}

void connection::enqueue(lock& l, const request& req, request_queue& q) {
    std::size_t limit = opts_.max_queued_requests;
    std::unique_lock<std::mutex> ql(q.m_);
    if (q.closed_ || q.pending_.size() >= limit) {
        ql.unlock();
        refuse(l, 503);
        return;
    }
    if (q.spare_.empty())
        q.pending_.emplace_back();
    else
        q.pending_.splice(q.pending_.end(), q.spare_, q.spare_.begin());
    // A copy into the entry's strings: both keep their room.
    q.pending_.back().r = req;
    q.pending_.back().c = shared_from_this();
    // Woken after the unlock, the receiver finds the queue free instead of
    // going back to sleep on its lock at once.
    ql.unlock();
    q.cv_.notify_one();
}

void connection::post_dispatch() {
    post_locked(&connection::dispatch);
}

// Hands ready requests to their queue's handler, one after the other: a
// handler that answers at once lets the next pipelined request be parsed,
// which the loop then takes too.
void connection::dispatch(lock& l) {
    if (dispatching_) return;
    dispatching_ = true;
    while (ready_) {
        std::shared_ptr<request> req = std::move(ready_);
        std::shared_ptr<request_queue> q = std::move(ready_queue_);
        if (phase_ == phase::closed || !request_matches(req->request_id)) continue;
        l.unlock();
        set_current_request(req->request_id, shared_from_this());
        bool taken = true;
        bool failed = false;
        try {
            taken = q->handler_(req);
        } catch (...) {
            failed = true;
        }
        set_current_request(0, nullptr);
        l.lock();
        if (failed)
            abort(l);
        else if (!taken && request_matches(req->request_id))
            enqueue(l, *req, *q);
        // Its room serves the next request unless the handler kept it.
        give_back(std::move(req));
    }
    dispatching_ = false;
    pump(l);
}

// Answers a request the service will not pass on, and ends the connection.
void connection::refuse(lock& l, unsigned status) {
    disarm();
    bool head = head_request_ || head_prefix_ == "HEAD ";
    out_ += render_service_answer(status, true, head);
    close_after_write_ = true;
    phase_ = phase::closing;
    gated_.reset();
    gated_queue_.reset();
    end_gathering(false);
    if (request_id_) service::get().remove_request(request_id_, &request_node_);
    request_id_ = 0;
    response_done_ = response_started_ = true;
    wake();
    pump(l);
}

// The parser throws on a trailer field too large to store; that is broken
// framing like any other.
std::size_t connection::safe_put(error_code& ec) {
    std::size_t n = 0;
    try {
        n = parser_->put(asio::buffer(in_.data() + in_pos_, buffered()), ec);
    } catch (const std::exception&) {
        ec = http::error::bad_field;
        return 0;
    }
    if (ec == http::error::need_more && parser_->chunked())
        ec = chunk_wait(std::string_view(in_).substr(in_pos_ + n));
    return n;
}

void connection::drain_step(lock& l) {
    char scratch[8192];
    while (buffered() > 0 && !parser_->is_done()) {
        parser_->body().data = scratch;
        parser_->body().size = sizeof scratch;
        parser_->body().more = true;
        error_code ec;
        std::size_t n = safe_put(ec);
        in_pos_ += n;
        drained_ += sizeof scratch - parser_->body().size;
        if (ec == http::error::need_more) break;
        // Broken framing ends the connection, but only after the answer
        // already given, as a body too large to drain does.
        if ((ec && ec != http::error::need_buffer) || drained_ > opts_.drain_limit) {
            close_after_write_ = true;
            phase_ = phase::closing;
            disarm();
            pump(l);
            return;
        }
        if (n == 0 && ec != http::error::need_buffer) break;
    }
    if (parser_->is_done()) {
        disarm();
        new_head(l);
    } else {
        arm(opts_.timeouts.body);
    }
}

uint32_t connection::receive_body(uint64_t request_id, void* buffer, uint32_t length,
                                  uint32_t& got) {
    got = 0;
    lock l(m_);
    if (!request_matches(request_id)) return error_connection_invalid;
    if (spool_pos_ < spool_.size() && length > 0) {
        got = static_cast<uint32_t>(std::min<std::size_t>(length, spool_.size() - spool_pos_));
        std::memcpy(buffer, spool_.data() + spool_pos_, got);
        spool_pos_ += got;
        return 0;
    }
    if (spill_pos_ < spill_size_ && length > 0) {
        const uint64_t want = std::min<uint64_t>(length, spill_size_ - spill_pos_);
        ssize_t n = -1;
        do {
            n = ::pread(spill_fd_, buffer, want, static_cast<off_t>(spill_pos_));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n < 0 ? win32::from_errno(errno) : win32::error_handle_eof;
        got = static_cast<uint32_t>(n);
        spill_pos_ += got;
        // Read whole, the file and its room on the disk go at once.
        if (spill_pos_ == spill_size_) drop_spill();
        return 0;
    }
    if (parser_->is_done()) return win32::error_handle_eof;
    if (length == 0) return win32::error_invalid_parameter;
    if (expect_continue_ && !continue_sent_ && !response_started_) {
        continue_sent_ = true;
        out_ += "HTTP/1.1 100 Continue\r\n\r\n";
        // Such a client sends nothing before this: however long the handler
        // took to ask, the body's grace starts now.
        body_start_ = win32::coarse_steady_now();
        stalled_since_ = clock::time_point::max();
        post_pump();
    }
    auto& body = parser_->body();
    for (;;) {
        if (!request_matches(request_id)) return error_connection_invalid;
        if (buffered() > 0) {
            body.data = buffer;
            body.size = length;
            body.more = true;
            error_code ec;
            std::size_t n = safe_put(ec);
            in_pos_ += n;
            got = length - static_cast<uint32_t>(body.size);
            body.data = nullptr;
            body.size = 0;
            if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
                // Broken chunk framing: the request cannot go on.
                got = 0;
                if (!response_started_)
                    refuse(l, framing_refusal(ec));
                else
                    abort(l);
                return error_connection_invalid;
            }
            if (got > 0) break;
            if (parser_->is_done()) return win32::error_handle_eof;
            if (n > 0) continue; // framing only (a chunk header); look again
        }
        if (read_closed_) return error_connection_invalid;
        // An event loop that waited here would stop the very reads it waits for.
        if (on_io_thread()) return error_connection_invalid;
        want_data_ = true;
        std::size_t before = buffered();
        // The time this thread kept the client waiting (the input full) is
        // credited before the clock is read, not when the loop next looks.
        end_hold();
        arm_body_wait();
        pump(l);
        wait_until(l, [&] {
            return !request_matches(request_id) || buffered() != before || read_closed_;
        });
        want_data_ = false;
    }
    disarm(); // the body clock runs again with the next wait
    return 0;
}

void connection::end_gathering(bool whole) {
    if (!body_ready_) return;
    // On the loop, never under the lock: the handler goes on from there.
    asio::post(loop_, [ready = std::move(body_ready_), whole] { ready(whole); });
    body_ready_ = nullptr;
}

uint32_t connection::gather_body(uint64_t request_id, std::function<void(bool)> ready) {
    lock l(m_);
    if (!request_matches(request_id)) return error_connection_invalid;
    if (!ready || !expect_continue_ || continue_sent_ || response_started_ || gathering() ||
        parser_->is_done())
        return win32::error_invalid_parameter;
    body_ready_ = std::move(ready);
    // A length announced beyond what can be held is refused before the
    // client sends any of it.
    const auto remaining = parser_->content_length_remaining();
    if (remaining && *remaining > read_ahead + spill_room()) {
        refuse(l, 413);
        return 0;
    }
    continue_sent_ = true;
    out_ += "HTTP/1.1 100 Continue\r\n\r\n";
    // The body's grace starts now, however long the server took to ask.
    body_start_ = win32::coarse_steady_now();
    stalled_since_ = clock::time_point::max();
    spool_step(l); // what came with the head
    pump(l);
    return 0;
}

} // namespace khttp
