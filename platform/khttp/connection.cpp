#include "platform/khttp/connection.h"
#include "platform/khttp/connection_parts.h"
#include "platform/win32/errors.h"
#include "platform/win32/time.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace khttp {

namespace {

void to_sockaddr(const asio::ip::tcp::endpoint& ep, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(ep.port());
        auto bytes = addr.to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, bytes.data(), 4);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(ep.port());
        auto bytes = addr.to_v6().to_bytes();
        std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
        sin6->sin6_scope_id = addr.to_v6().scope_id();
    }
}

} // namespace

thread_local connection::in_handler* connection::handler_chain_ = nullptr;

connection::in_handler::in_handler(const connection* x) : c(x), up(handler_chain_) {
    handler_chain_ = this;
}

connection::in_handler::~in_handler() {
    handler_chain_ = up;
}

bool connection::mine() const {
    for (const in_handler* h = handler_chain_; h != nullptr; h = h->up)
        if (h->c == this) return true;
    return false;
}

connection::connection(loop_type loop, tcp::socket socket, asio::ssl::context* tls, uint16_t port)
    : id_(service::get().next_connection_id()), port_(port), secure_(tls != nullptr),
      socket_(std::move(socket)), opts_(service::get().options()), loop_(loop), timer_(loop_),
      write_timer_(loop_), hold_timer_(loop_) {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Direct writes and sendfile on any thread must never wait.
    socket_.native_non_blocking(true, ec);
    auto r = socket_.remote_endpoint(ec);
    if (!ec) to_sockaddr(r, remote_);
    auto l = socket_.local_endpoint(ec);
    if (!ec) to_sockaddr(l, local_);
    remote_text_.error = numeric_address(remote_, remote_text_.host, remote_text_.port);
    local_text_.error = numeric_address(local_, local_text_.host, local_text_.port);
    read_op_.fd = socket_.native_handle();
    reactor_ = &asio::use_service<asio::detail::reactor>(loop_.context());
    // Without a session the handshake fails at once and the connection ends.
    if (tls) tls_ = new_tls_session(tls->native_handle(), tls_io_);
}

connection::~connection() {
    drop_pieces();
    drop_spill();
    // A handler still waiting for a body never hears of it otherwise.
    if (body_ready_) body_ready_(false);
}

void connection::start() {
    auto self = shared_from_this();
    post_as_handler([self] {
        lock l(self->m_);
        if (self->secure_) {
            if (!self->tls_) {
                self->close_now(l);
                return;
            }
            self->arm(self->opts_.timeouts.head);
            self->start_read(l);
        } else {
            self->new_head(l);
            self->pump(l);
            self->dispatch(l);
        }
    });
}

void connection::post_locked(void (connection::*step)(lock&)) {
    auto self = shared_from_this();
    post_as_handler([self, step] {
        lock l(self->m_);
        ((*self).*step)(l);
    });
}

void connection::post_pump() {
    post_locked(&connection::pump);
}

// Starts whatever socket work the state calls for. Socket operations start
// only in the connection's handlers, so any other caller hands over.
void connection::pump(lock& l) {
    if (!mine()) {
        if (needs_pump()) post_pump();
        return;
    }
    if (phase_ == phase::closed) return;
    if (phase_ == phase::handshake) {
        if (!write_pending_ && has_output()) start_write(l);
        if (phase_ == phase::handshake && !reading_ && !read_closed_) start_read(l);
        return;
    }
    if (!write_pending_ && has_output() && !held_) start_write(l);
    if (!write_pending_ && !has_output() && close_after_write_ && phase_ == phase::closing) {
        // Everything is out: end our side and read what the client still
        // sends for a while, so that it sees the answer rather than a reset.
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        phase_ = phase::lingering;
        lingered_ = 0;
        arm(opts_.timeouts.close_linger);
        if (read_closed_) {
            close_now(l);
            return;
        }
    }
    check_output_ready();
    bool need_read = false;
    switch (phase_) {
    case phase::waiting_head:
    case phase::draining:
    case phase::lingering:
        need_read = true;
        break;
    case phase::in_request:
        need_read = want_data_ || gathering() || buffered() < read_ahead;
        // While the input is full the client is held back by us, not slow:
        // its body's clock stops meanwhile.
        if (!need_read) {
            if (stalled_since_ == clock::time_point::max())
                stalled_since_ = win32::coarse_steady_now();
        } else {
            end_hold();
        }
        break;
    case phase::closing:
        need_read = buffered() < read_ahead;
        break;
    default:
        break;
    }
    if (need_read && !reading_ && !read_closed_) start_read(l);
}

bool connection::needs_pump() const {
    if (phase_ == phase::closed || phase_ == phase::handshake) return false;
    if (!write_pending_ && has_output() && !held_) return true;
    if (close_after_write_ && phase_ == phase::closing) return true;
    if (reading_ || read_closed_) return false;
    return phase_ != phase::in_request || want_data_ || gathering() || buffered() < read_ahead;
}

void connection::arm(std::chrono::milliseconds d) {
    // Deadlines lie seconds ahead: a few milliseconds early do no harm.
    set_deadline(win32::coarse_steady_now() + d);
}

// One deadline per connection. Moving it later costs nothing: the pending
// wait fires early and waits again; only an earlier deadline re-arms the
// timer, so a busy keep-alive connection makes no timer call per request.
void connection::set_deadline(clock::time_point t) {
    deadline_ = t;
    if (timer_pending_ && armed_ <= t) return;
    armed_ = t;
    timer_pending_ = true;
    timer_.expires_at(t);
    auto self = shared_from_this();
    timer_.async_wait(as_handler([self](const error_code& ec) { self->on_timer(ec); }));
}

void connection::disarm() {
    deadline_ = clock::time_point::max();
}

void connection::on_timer(const error_code& ec) {
    lock l(m_);
    if (ec == asio::error::operation_aborted) return; // replaced by an earlier one
    timer_pending_ = false;
    if (phase_ == phase::closed || deadline_ == clock::time_point::max()) return;
    auto now = clock::now();
    if (now < deadline_) {
        set_deadline(deadline_);
        return;
    }
    deadline_ = clock::time_point::max();
    switch (phase_) {
    case phase::waiting_head:
        if (!head_started_ && now < idle_until_) {
            set_deadline(idle_until_);
            return;
        }
        abort(l);
        break;
    case phase::in_request:
        // The body clock runs only while someone waits for the body.
        if (!want_data_ && !gathering()) return;
        if (now >= rate_deadline())
            body_too_slow(l);
        else
            abort(l);
        break;
    case phase::lingering:
        close_now(l);
        break;
    default:
        abort(l);
        break;
    }
}

// The response is complete: decide between the next request and the end.
void connection::finish_request(lock& l) {
    response_done_ = true;
    want_data_ = false;
    if (request_id_) service::get().remove_request(request_id_, &request_node_);
    wake();
    bool body_left = parser_ && !parser_->is_done();
    // A client that ended its side after sending more requests gets those
    // answered before the connection closes.
    bool close = framing_.close || (read_closed_ && (read_failed_ || buffered() == 0));
    if (!close && body_left) {
        // The client may hold its body back until told to go on.
        if (expect_continue_ && !continue_sent_) close = true;
        auto remaining = parser_->content_length_remaining();
        if (remaining && *remaining > opts_.drain_limit) close = true;
    }
    if (close) {
        close_after_write_ = true;
        phase_ = phase::closing;
        disarm();
        return;
    }
    if (body_left) {
        phase_ = phase::draining;
        arm(opts_.timeouts.body);
        drain_step(l);
        return;
    }
    new_head(l);
}

// The client ended its side where no request of it is open: the answers it
// was given and that still wait (a write under way, or output behind it) go
// out before the end, unless its connection failed.
void connection::client_ended_between(lock& l) {
    if (read_failed_ || (!write_pending_ && !has_output())) {
        close_now(l);
        return;
    }
    close_after_write_ = true;
    phase_ = phase::closing;
    disarm();
    pump(l);
}

void connection::abort(lock& l) {
    if (phase_ == phase::closed) return;
    if (!mine()) {
        // The socket (and a TLS stream's state) is closed in a handler only.
        abort_from_outside();
        return;
    }
    close_now(l);
}

void connection::close_now(lock&) {
    if (phase_ == phase::closed) return;
    phase_ = phase::closed;
    disarm();
    timer_.cancel();
    write_timer_.cancel();
    hold_timer_.cancel();
    held_ = false;
    drop_pieces();
    ready_.reset();
    ready_queue_.reset();
    gated_.reset();
    gated_queue_.reset();
    end_gathering(false);
    drop_spill();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (request_id_) service::get().remove_request(request_id_, &request_node_);
    request_id_ = 0;
    service::get().remove_connection(id_);
    for (auto& w : watchers_)
        w->status.store(0);
    watchers_.clear();
    out_.clear();
    check_output_ready();
    wake();
}

void connection::abort_if_queue(request_queue* q) {
    auto self = shared_from_this();
    post_as_handler([self, q] {
        lock l(self->m_);
        if (self->queue_ == q) self->abort(l);
    });
}

void connection::abort_from_outside() {
    auto self = shared_from_this();
    post_as_handler([self] {
        lock l(self->m_);
        self->abort(l);
    });
}

void connection::close_after_stop() {
    lock l(m_);
    close_now(l);
}

bool connection::request_matches(uint64_t request_id) const {
    return request_id != 0 && request_id == request_id_ && phase_ == phase::in_request;
}

bool connection::client_ended(uint64_t request_id) {
    lock l(m_);
    return !request_matches(request_id) || read_closed_;
}

uint32_t connection::watch(const std::shared_ptr<overlapped::state>& s) {
    lock l(m_);
    if (phase_ == phase::closed) {
        s->status.store(0);
        return 0;
    }
    s->status.store(status_pending);
    watchers_.push_back(s);
    return win32::error_io_pending;
}

} // namespace khttp
