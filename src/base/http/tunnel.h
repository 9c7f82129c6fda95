// Raw byte tunnels between two connections (protocol upgrades, passed-through
// TLS): both directions are copied at once with large buffers.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/http/conn.h"

namespace tavro::base::http {

// Copies a→b and b→a until both directions have ended. The end of one
// direction is passed on as a half-close; a failure in either closes both
// connections. Both must use the calling task's strand. Does not close the
// connections otherwise; their owners do.
boost::asio::awaitable<void> Splice(Conn& a, Conn& b, size_t bufferSize = 64 * 1024);

// Moves bytes a→b and b→a between two TCP sockets until both directions have
// ended. When a direction ends (or fails: a reset), its destination's
// sending side is shut down (a's only with `halfCloseA`), so the peer sees
// the end while the other direction runs on. Reads are copied through a
// buffer until one shows that its direction carries bulk; from then on that
// direction's bytes go from socket to socket through a kernel pipe
// (splice(2)), never through user space. Each direction holds at most a
// buffer or a pipe of bytes: a peer that stops reading stops its sender.
// Both sockets must use the calling task's strand; their owner closes them.
// The calling thread keeps SIGPIPE blocked from then on (a splice into a
// socket that cannot send any more raises it; the tunnel takes it back).
boost::asio::awaitable<void> Relay(tcp::socket& a, bool halfCloseA, tcp::socket& b);

}  // namespace tavro::base::http
