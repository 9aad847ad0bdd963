// What the three files of a connection share: the input they read ahead
// and the TLS error queue they clear.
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

} // namespace khttp
