// Who is at the other end of a loopback TCP connection: the uid that owns the
// peer's socket, read from the kernel's socket table. Used to serve local
// listeners only to processes of the user who runs them.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace tavro::base {

// The owner of the TCP socket whose own address is `remote` and whose peer is
// `local`, i.e. the other end of the connection (local, remote) as seen from
// our side. Fails when it cannot be told: the socket is not (or no longer) in
// this network namespace's table, it is only a TIME_WAIT remnant, or the
// lookup is not available on this system. IPv4-mapped IPv6 addresses are
// looked up as IPv4.
Result<uint32_t> PeerUID(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

// PeerUID of a connected socket's two endpoints.
Result<uint32_t> PeerUID(const boost::asio::ip::tcp::socket& conn);

// Whether PeerUID can tell owners on this system at all (Linux only).
constexpr bool PeerOwnersKnown() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

// The uid whose sockets this process creates.
uint32_t OwnUID();

}  // namespace tavro::base
