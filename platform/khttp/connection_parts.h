// What the three files of a connection share: the input they read ahead,
// the TLS error queue they clear, and the connection's one read.
#pragma once
#include "platform/khttp/connection.h"
#include "platform/win32/socket_calls.h"

#include <boost/asio/detail/reactor.hpp>
#include <openssl/err.h>

#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace khttp {

namespace asio = boost::asio;
using boost::system::error_code;

// Input read ahead while a request runs (pipelined requests, disconnect notice).
inline constexpr std::size_t read_ahead = 64 * 1024;

// SSL_get_error reads this thread's error queue, so an error some other
// caller left there would turn "would block" into a failure. Clearing an
// empty queue costs several times a look.
inline void clear_stale_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// The connection's one read, kept with it and queued with the loop's reactor
// directly. A read that leaves the socket empty, its end not come either
// (the kernel tells so beside the bytes, see service::open_listener), says
// so to the reactor: the next read then waits for the loop to hear of more
// instead of trying first, which would only meet "would block". Any input
// or end after that read wakes the loop, which lets reads try again.
class connection::read_op : public asio::detail::reactor_op {
  public:
    read_op() : reactor_op(error_code(), &perform, &complete) {}
    std::shared_ptr<connection> holder; // while queued
    int fd = -1;
    char* buffer = nullptr;
    std::size_t size = 0;

  private:
    static status perform(reactor_op* base) {
        auto* o = static_cast<read_op*>(base);
        iovec iov{o->buffer, o->size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        for (;;) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = win32::recvmsg_plain(o->fd, &m, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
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
    static void complete(void* owner, asio::detail::operation* base, const error_code&,
                         std::size_t) {
        auto* o = static_cast<read_op*>(base);
        std::shared_ptr<connection> c = std::move(o->holder);
        // Without an owner the loop is ending: only the hold goes.
        if (owner == nullptr || !c) return;
        const error_code ec = o->ec_;
        const std::size_t n = o->bytes_transferred_;
        in_handler h(c.get());
        c->on_read(ec, n);
    }
};

} // namespace khttp
