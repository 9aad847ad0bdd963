// A connection's writing side: output kept, written directly or through the
// loop, files by sendfile, and the waits of senders for room.
#include "platform/khttp/connection.h"
#include "platform/khttp/connection_parts.h"
#include "platform/khttp/shelf.h"
#include "platform/win32/errors.h"
#include "platform/win32/time.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

namespace khttp {

namespace {

// Output waiting beyond this makes a sender wait for the client.
constexpr std::size_t send_backlog = 256 * 1024;
// A buffer-data send is kept back while less than this waits, so a head and a
// small body leave in one write...
constexpr std::size_t hold_limit = 32 * 1024;
// ...and for no longer than this when the sender pauses between pieces.
constexpr std::chrono::milliseconds hold_time{200};

// The batch the calling thread's short answers wait in, if any.
thread_local answer_batch* thread_batch = nullptr;

// The connections of the loop run by this thread whose short answers wait
// for the end of its turn: one handler ends the turn for all of them.
struct turn_batch {
    std::vector<std::shared_ptr<connection>> held;
    std::vector<std::shared_ptr<connection>> ending;
    bool posted = false;
};
thread_local turn_batch own_turn;

} // namespace

// A file goes out a turn at a time, one sendfile each, and the loop serves
// its other connections between turns. A turn takes up to 2 MiB, so a file of
// a megabyte goes in one call: the socket keeps what the client's window does
// not let out yet, and the client's acknowledgements send it on the client's
// side. Smaller turns send the rest from here, a push per window's worth, at
// nearly twice the server's time per file on the loopback.
constexpr uint64_t file_turn = 2 * 1024 * 1024;
// A file this long or longer is not joined by the head before it.
constexpr uint64_t head_alone_from = 256 * 1024;
// On TLS a head up to this long shares its record with the file after it.
constexpr std::size_t head_with_file = 16 * 1024;

int connection::out_piece::send_to(int socket) {
    while (left > 0) {
        off_t off = static_cast<off_t>(offset);
        const std::size_t turn = static_cast<std::size_t>(std::min(left, file_turn));
        const ssize_t n =
            memory ? win32::send_plain(socket, memory + offset, turn, MSG_NOSIGNAL | MSG_DONTWAIT)
                   : ::sendfile(socket, fd, &off, turn);
        if (n > 0) {
            offset += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
            // A socket that took less than asked may be full, or not: the
            // next turn finds out (a wait for room now might never end, as
            // the socket has not said it is full).
            return left > 0 ? 2 : 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1; // the file ended early or the connection failed
    }
    return 1;
}

void connection::drop_pieces() {
    for (auto& p : pieces_)
        p.release_fd();
    pieces_.clear();
}

// On a plain connection with nothing in flight a server thread writes at once
// (a non-blocking send on the descriptor, which touches no I/O object state);
// what the socket does not take goes out through the loop.
//
// With hold set (a buffer-data send that more pieces follow) small output is
// kept here rather than corked in the kernel: a corked socket sends only when
// more bytes come or after 200 ms, and an answer that ends with an empty send
// brings no more bytes. Kept here, the last send of the answer, empty or not,
// writes everything in one call.
void connection::send_now(lock& l, bool hold) {
    if (hold && phase_ != phase::closed && out_.size() < hold_limit) {
        if (!held_) {
            held_ = true;
            held_since_ = clock::now();
            hold_for_a_while();
        }
        return;
    }
    held_ = false;
    if (gather_for_turn()) {
        pump(l);
        return;
    }
    if (!write_pending_ && phase_ != phase::closed && phase_ != phase::lingering && has_output() &&
        !(tls_ ? write_sealed_directly() : write_directly())) {
        abort_from_outside();
        return;
    }
    pump(l);
}

// A short answer made on this connection's own loop (in its handler, or in
// that of an upstream connection the answer comes from) leaves when the loop
// has run the other handlers that were ready with it, together with their
// answers. A client that reads many connections on one thread then wakes once
// for a burst of answers, not once for each: on the loopback the wake-up of
// its thread costs more than sending a short answer, and answers sent one by
// one as the loop made them woke the client's threads nearly three times as
// often. A file, a long answer, and a send from another thread without an
// answer batch (a pool thread) go out at once, as before.
bool connection::gather_for_turn() {
    if (ending_turn_ || write_pending_ || phase_ == phase::handshake || phase_ == phase::closed ||
        phase_ == phase::lingering || !has_output())
        return false;
    const bool own_loop = current_loop() == &loop_.context();
    if (!own_loop && (!thread_batch || on_io_thread())) return false;
    for (const out_piece& p : pieces_)
        if (p.fd >= 0) return false;
    if (queued_output() >= hold_limit) return false;
    held_ = true;
    if (!own_loop) {
        std::lock_guard<std::mutex> g(thread_batch->m_);
        thread_batch->held_.push_back(shared_from_this());
    } else if (!turn_posted_) {
        turn_posted_ = true;
        turn_batch& t = own_turn;
        t.held.push_back(shared_from_this());
        if (!t.posted) {
            t.posted = true;
            // Posted on this loop, it runs after the handlers that are ready now.
            boost::asio::post(loop_, [] { end_turns(); });
        }
    }
    return true;
}

void connection::end_turns() {
    turn_batch& t = own_turn;
    t.posted = false;
    // A connection that keeps an answer while these are sent joins the next
    // turn's list, which a new handler ends.
    t.ending.swap(t.held);
    for (const std::shared_ptr<connection>& c : t.ending) {
        // Each as a handler of its own: a fault in one leaves the others'
        // answers to go, and that one to its timers, as its own handler would.
        try {
            in_handler h(c.get());
            c->end_turn();
        } catch (...) {
        }
    }
    t.ending.clear();
}

void connection::end_turn() {
    lock l(m_);
    turn_posted_ = false;
    release_held(l);
}

void connection::release_held(lock& l) {
    if (!held_ || phase_ == phase::closed) return;
    ending_turn_ = true;
    send_now(l, false);
    ending_turn_ = false;
}

void answer_batch::flush() {
    std::vector<std::shared_ptr<connection>> held;
    {
        std::lock_guard<std::mutex> g(m_);
        held.swap(held_);
    }
    for (const std::shared_ptr<connection>& c : held) {
        connection::lock l(c->m_);
        c->release_held(l);
    }
    // The list's room goes back for the next answers, which would otherwise
    // take it from the heap again, a batch after another.
    held.clear();
    std::lock_guard<std::mutex> g(m_);
    if (held_.empty() && held_.capacity() < held.capacity()) held_.swap(held);
}

void answer_batch::take_from(answer_batch& other) {
    std::vector<std::shared_ptr<connection>> moved;
    {
        std::lock_guard<std::mutex> g(other.m_);
        moved.swap(other.held_);
    }
    std::lock_guard<std::mutex> g(m_);
    held_.insert(held_.end(), moved.begin(), moved.end());
}

void gather_answers_in(answer_batch* batch) {
    thread_batch = batch;
}

bool connection::write_directly() {
    const int fd = socket_.native_handle();
    while (!pieces_.empty()) {
        out_piece& p = pieces_.front();
        if (!p.streamed()) {
            // The head before a short file goes out with its first pages, in
            // one segment. Before a long one it goes on its own: held for the
            // file (MSG_MORE), it makes the file's bytes leave from this call
            // instead of waiting in the socket for the client's
            // acknowledgements, which costs the server more. Sent alone, it
            // wakes the client's reader, which then takes its own side of
            // the file's segments as they come. On the loopback a megabyte
            // answer costs the server about twice the time with the head held
            // for the file, or with the head and a first short piece of the
            // file in one segment; letting the loop turn between the head and
            // the file costs a third more.
            const bool short_file_next =
                pieces_.size() > 1 && pieces_[1].fd >= 0 && pieces_[1].left < head_alone_from;
            const int more = short_file_next ? MSG_MORE : 0;
            std::size_t done = 0;
            while (done < p.bytes.size()) {
                ssize_t n = win32::send_plain(fd, p.bytes.data() + done, p.bytes.size() - done,
                                              MSG_NOSIGNAL | MSG_DONTWAIT | more);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
                break;
            }
            p.bytes.erase(0, done);
            if (!p.bytes.empty()) return true;
            pieces_.pop_front();
            continue;
        }
        const int sent = p.send_to(fd);
        if (sent == 2) {
            // The rest goes in the loop's turns.
            write_pending_ = true;
            next_file_turn();
            return true;
        }
        if (sent <= 0) return sent == 0;
        p.release_fd();
        pieces_.pop_front();
    }
    std::size_t done = 0;
    while (done < out_.size()) {
        ssize_t n = win32::send_plain(fd, out_.data() + done, out_.size() - done,
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            out_.clear();
            return false;
        }
        break;
    }
    out_.erase(0, done);
    shelve<output_texts>(out_);
    return true;
}

// One hold timer per connection, armed only when none is pending: a busy
// keep-alive connection whose answers are each complete long before the
// timer fires costs one timer call per hold_time, not one per answer.
void connection::hold_for_a_while() {
    if (hold_timer_pending_) return;
    hold_timer_pending_ = true;
    hold_timer_.expires_at(held_since_ + hold_time);
    auto self = shared_from_this();
    hold_timer_.async_wait(as_handler([self](const error_code& ec) { self->on_hold_timer(ec); }));
}

void connection::on_hold_timer(const error_code&) {
    lock l(m_);
    hold_timer_pending_ = false;
    if (!held_ || phase_ == phase::closed) return;
    if (clock::now() < held_since_ + hold_time) {
        hold_for_a_while(); // a later hold than the one this timer was set for
        return;
    }
    held_ = false;
    wake();
    pump(l);
}

void connection::start_write(lock& l) {
    if (tls_) {
        if (!write_sealed_directly()) {
            abort(l);
            return;
        }
        wake();
        if (write_off_ < writing_.size()) {
            write_pending_ = true;
            write_some();
        }
        return;
    }
    if (!pieces_.empty()) {
        out_piece& p = pieces_.front();
        if (!p.streamed()) {
            writing_.swap(p.bytes);
            pieces_.pop_front();
        } else {
            write_pending_ = true;
            write_file(l);
            return;
        }
    } else {
        writing_.swap(out_);
        out_.clear();
    }
    write_off_ = 0;
    write_pending_ = true;
    write_some();
}

bool connection::seal_some() {
    // Ciphertext waits in writing_ (not in flight: no write is pending) and
    // in sealed_; a file is read and encrypted no faster than the client takes it.
    constexpr std::size_t sealed_limit = 64 * 1024;
    auto waiting = [&] { return writing_.size() - write_off_ + tls_io_.sealed.size(); };
    auto seal = [&](const char* data, std::size_t length) {
        std::size_t done = 0;
        if (SSL_write_ex(tls_.get(), data, length, &done) == 1) return true;
        ERR_clear_error();
        return false;
    };
    // Every byte of it is read in before it is sealed.
    std::unique_ptr<char[]> chunk;
    clear_stale_errors();
    while (waiting() < sealed_limit && (!pieces_.empty() || !out_.empty())) {
        if (pieces_.empty()) {
            if (!seal(out_.data(), out_.size())) return false;
            out_.clear();
            continue;
        }
        out_piece& p = pieces_.front();
        // A head just before a file is sealed with the file's first bytes:
        // one record and one seal fewer than the head on its own.
        std::size_t head = 0;
        if (!p.streamed() && pieces_.size() > 1 && pieces_[1].fd >= 0 && pieces_[1].left > 0 &&
            p.bytes.size() <= head_with_file) {
            if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(sealed_limit);
            head = p.bytes.size();
            std::memcpy(chunk.get(), p.bytes.data(), head);
            pieces_.pop_front();
        } else if (!p.streamed()) {
            if (!p.bytes.empty() && !seal(p.bytes.data(), p.bytes.size())) return false;
            pieces_.pop_front();
            continue;
        }
        out_piece& f = pieces_.front();
        ssize_t n = -1;
        if (f.memory) {
            n = static_cast<ssize_t>(std::min<uint64_t>(f.left, sealed_limit));
            if (!seal(f.memory + f.offset, static_cast<std::size_t>(n))) return false;
        } else {
            // One read per round rather than per record.
            if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(sealed_limit);
            do {
                n = ::pread(f.fd, chunk.get() + head,
                            std::min<uint64_t>(f.left, sealed_limit - head),
                            static_cast<off_t>(f.offset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return false; // the file ended early or cannot be read
            if (!seal(chunk.get(), head + static_cast<std::size_t>(n))) return false;
        }
        f.offset += static_cast<uint64_t>(n);
        f.left -= static_cast<uint64_t>(n);
        if (f.left == 0) {
            f.release_fd();
            pieces_.pop_front();
        }
    }
    return true;
}

bool connection::write_sealed_directly() {
    const int fd = socket_.native_handle();
    for (;;) {
        if (!seal_some()) return false;
        if (write_off_ == writing_.size()) {
            writing_.clear();
            write_off_ = 0;
            writing_.swap(tls_io_.sealed);
        } else {
            writing_.append(tls_io_.sealed);
            tls_io_.sealed.clear();
        }
        while (write_off_ < writing_.size()) {
            ssize_t n =
                win32::send_plain(fd, writing_.data() + write_off_, writing_.size() - write_off_,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                write_off_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
        writing_.clear();
        write_off_ = 0;
        if (out_.empty() && pieces_.empty()) return true;
    }
}

// A write that waits for the client has the send time-out to make progress.
// One timer wait per connection, not one per write: a write moves the
// time-out on by noting when it started, and the wait, when it fires early,
// waits again for what is left. A connection that writes many answers in a
// second makes no timer call for each.
void connection::arm_write_timer() {
    write_started_ = win32::coarse_steady_now();
    if (write_timer_pending_) return;
    write_timer_pending_ = true;
    write_timer_.expires_at(write_started_ + opts_.timeouts.body);
    auto self = shared_from_this();
    write_timer_.async_wait(as_handler([self](const error_code& ec) { self->on_write_timer(ec); }));
}

void connection::on_write_timer(const error_code& ec) {
    lock l(m_);
    write_timer_pending_ = false;
    if (ec || phase_ == phase::closed || !write_pending_) return;
    const clock::time_point due = write_started_ + opts_.timeouts.body;
    if (win32::coarse_steady_now() < due) {
        write_timer_pending_ = true;
        write_timer_.expires_at(due);
        auto self = shared_from_this();
        write_timer_.async_wait(
            as_handler([self](const error_code& e) { self->on_write_timer(e); }));
        return;
    }
    abort(l);
}

void connection::next_file_turn() {
    auto self = shared_from_this();
    post_as_handler([self] { self->on_file_writable(error_code()); });
}

// A file on a plain connection: a turn of sendfile, then the next turn after
// the loop's other work, or a wait for room when the socket is full.
void connection::write_file(lock& l) {
    out_piece& p = pieces_.front();
    const int sent = p.send_to(socket_.native_handle());
    if (sent == 2) {
        next_file_turn();
        return;
    }
    if (sent == 0) {
        arm_write_timer();
        auto self = shared_from_this();
        socket_.async_wait(tcp::socket::wait_write, as_handler([self](const error_code& ec) {
                               self->on_file_writable(ec);
                           }));
        return;
    }
    if (sent < 0) {
        write_pending_ = false;
        abort(l);
        return;
    }
    p.release_fd();
    pieces_.pop_front();
    write_pending_ = false;
    wake();
    pump(l);
}

void connection::on_file_writable(const error_code& ec) {
    lock l(m_);
    if (phase_ == phase::closed || pieces_.empty() || !pieces_.front().streamed()) {
        write_pending_ = false;
        return;
    }
    if (ec) {
        write_pending_ = false;
        abort(l);
        return;
    }
    write_file(l);
}

// Writes in pieces so that the send time-out measures progress, not the
// whole backlog.
void connection::write_some() {
    auto self = shared_from_this();
    arm_write_timer();
    socket_.async_write_some(
        asio::buffer(writing_.data() + write_off_, writing_.size() - write_off_),
        as_handler([self](const error_code& ec, std::size_t n) { self->on_write(ec, n); }));
}

void connection::on_write(const error_code& ec, std::size_t n) {
    lock l(m_);
    if (phase_ == phase::closed) {
        write_pending_ = false;
        return;
    }
    if (ec) {
        write_pending_ = false;
        abort(l);
        return;
    }
    write_off_ += n;
    if (write_off_ < writing_.size()) {
        wake();
        write_some();
        return;
    }
    write_pending_ = false;
    writing_.clear();
    write_off_ = 0;
    wake();
    pump(l);
}

namespace {
std::atomic<void (*)()> before_send_wait{nullptr};
} // namespace

void set_before_send_wait(void (*hook)()) {
    before_send_wait.store(hook);
}

std::size_t connection::queued_output() const {
    std::size_t queued = out_.size() + (writing_.size() - write_off_) + tls_io_.sealed.size();
    for (const auto& p : pieces_)
        queued += p.bytes.size() + (p.memory ? p.left : 0);
    return queued;
}

void connection::check_output_ready() {
    if (!output_ready_) return;
    const bool open = phase_ != phase::closed;
    if (open && queued_output() >= output_limit_) return;
    // The sender's next sends may start socket work at once, as in any
    // handler of the connection, which the hold keeps alive till then.
    post_as_handler(
        [self = shared_from_this(), ready = std::move(output_ready_), open] { ready(open); });
    output_ready_ = nullptr;
}

uint32_t connection::when_output_below(uint64_t request_id, std::size_t limit,
                                       std::function<void(bool)> ready) {
    lock l(m_);
    if (!request_matches(request_id)) return error_connection_invalid;
    output_ready_ = std::move(ready);
    output_limit_ = limit;
    check_output_ready();
    return 0;
}

std::size_t connection::output_waiting(uint64_t request_id) {
    lock l(m_);
    return request_matches(request_id) ? queued_output() : 0;
}

void connection::wait_backlog(lock& l) {
    const auto taken = [&] { return phase_ == phase::closed || queued_output() < send_backlog; };
    // An event loop never waits: its own writes would be the ones to wait for.
    if (on_io_thread() || taken()) return;
    if (auto hook = before_send_wait.load()) {
        // The hook may start threads: not under the connection's lock.
        l.unlock();
        hook();
        l.lock();
    }
    wait_until(l, taken);
}

uint32_t connection::send_response(uint64_t request_id, uint32_t flags, const response& r,
                                   uint32_t* bytes_sent) {
    if (bytes_sent) *bytes_sent = 0;
    lock l(m_);
    if (!request_matches(request_id)) return error_connection_invalid;
    if (response_started_) return win32::error_invalid_parameter;
    const bool ends = !(flags & send_flag_more_data);
    head_context ctx;
    ctx.head_request = head_request_;
    ctx.client_keep_alive = client_keep_alive_ && !(read_closed_ && buffered() == 0);
    // A head that ends the answer with body bytes after it is no answer
    // without a body: its framing is the caller's.
    ctx.final = ends && r.body.empty();
    ctx.disconnect = flags & send_flag_disconnect;
    if (ends && !parser_->is_done()) {
        // The body will stay unread: say now whether draining it can keep the
        // connection, so the client is not surprised by the close.
        auto remaining = parser_->content_length_remaining();
        if ((expect_continue_ && !continue_sent_) || (remaining && *remaining > opts_.drain_limit))
            ctx.client_keep_alive = false;
    }
    framing f;
    unshelve<output_texts>(out_);
    const std::size_t before = out_.size();
    if (uint32_t e = render_response_head(r, ctx, out_, f)) return e;
    response_started_ = true;
    framing_ = f;
    if (bytes_sent) *bytes_sent = static_cast<uint32_t>(out_.size() - before);
    if (!r.body.empty()) {
        const std::size_t take = body_room(r.body.size());
        out_.append(r.body.data(), take);
        body_sent_ += take;
        if (bytes_sent) *bytes_sent += static_cast<uint32_t>(r.body.size());
        end_body(l, flags);
    } else if (ends) {
        finish_request(l);
    }
    send_now(l, (flags & send_flag_buffer_data) && !ends);
    wait_backlog(l);
    return 0;
}

std::size_t connection::body_room(std::size_t length) {
    std::size_t take = length;
    if (framing_.no_body) {
        take = 0;
    } else if (framing_.content_length >= 0) {
        uint64_t room =
            static_cast<uint64_t>(framing_.content_length) -
            std::min<uint64_t>(body_sent_, static_cast<uint64_t>(framing_.content_length));
        if (take > room) {
            // Bytes beyond the announced length would be read as the next
            // response; drop them and end the connection instead.
            take = static_cast<std::size_t>(room);
            framing_.close = true;
        }
    }
    return take;
}

void connection::end_body(lock& l, uint32_t flags) {
    if (flags & send_flag_more_data) return;
    if (flags & send_flag_disconnect) framing_.close = true;
    if (!framing_.no_body && framing_.content_length >= 0 &&
        body_sent_ != static_cast<uint64_t>(framing_.content_length))
        framing_.close = true;
    finish_request(l);
}

uint32_t connection::send_body(uint64_t request_id, uint32_t flags, const void* data,
                               std::size_t length, uint32_t* bytes_sent) {
    if (bytes_sent) *bytes_sent = 0;
    lock l(m_);
    if (!request_matches(request_id) || response_done_) return error_connection_invalid;
    if (!response_started_) return win32::error_invalid_parameter;
    const std::size_t take = body_room(length);
    if (take > 0) {
        unshelve<output_texts>(out_);
        out_.append(static_cast<const char*>(data), take);
    }
    body_sent_ += take;
    if (bytes_sent) *bytes_sent = static_cast<uint32_t>(length);
    end_body(l, flags);
    send_now(l, (flags & send_flag_buffer_data) && (flags & send_flag_more_data));
    wait_backlog(l);
    return 0;
}

uint32_t connection::send_file(uint64_t request_id, uint32_t flags, int fd, uint64_t offset,
                               uint64_t length, std::shared_ptr<const void> holder,
                               uint32_t* bytes_sent) {
    if (bytes_sent) *bytes_sent = 0;
    lock l(m_);
    if (!request_matches(request_id) || response_done_) return error_connection_invalid;
    if (!response_started_) return win32::error_invalid_parameter;
    const std::size_t take =
        body_room(static_cast<std::size_t>(std::min<uint64_t>(length, SIZE_MAX)));
    if (take > 0) {
        const int own = holder ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return win32::from_errno(errno);
        if (!out_.empty()) {
            pieces_.push_back(out_piece{std::move(out_), -1, 0, 0, nullptr});
            out_.clear();
        }
        pieces_.push_back(out_piece{std::string(), own, offset, take, std::move(holder)});
    }
    body_sent_ += take;
    if (bytes_sent) *bytes_sent = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    end_body(l, flags);
    send_now(l, false);
    wait_backlog(l);
    return 0;
}

uint32_t connection::send_held(uint64_t request_id, uint32_t flags, const void* data,
                               std::size_t length, std::shared_ptr<const void> holder,
                               uint32_t* bytes_sent) {
    if (bytes_sent) *bytes_sent = 0;
    lock l(m_);
    if (!request_matches(request_id) || response_done_) return error_connection_invalid;
    if (!response_started_) return win32::error_invalid_parameter;
    const std::size_t take = body_room(length);
    if (take > 0) {
        if (!out_.empty()) {
            pieces_.push_back(out_piece{std::move(out_), -1, 0, 0, nullptr});
            out_.clear();
        }
        out_piece p;
        p.left = take;
        p.holder = std::move(holder);
        p.memory = static_cast<const char*>(data);
        pieces_.push_back(std::move(p));
    }
    body_sent_ += take;
    if (bytes_sent) *bytes_sent = static_cast<uint32_t>(std::min<std::size_t>(length, UINT32_MAX));
    end_body(l, flags);
    send_now(l, false);
    wait_backlog(l);
    return 0;
}

} // namespace khttp
