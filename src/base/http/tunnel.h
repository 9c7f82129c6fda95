// Raw byte tunnels between two connections (protocol upgrades, passed-through
// TLS): both directions are copied at once with large buffers.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "base/http/conn.h"

namespace tavro::base::http {

// Copies a→b and b→a until both directions have ended. The end of one
// direction is passed on as a half-close; a failure in either closes both
// connections. Both must use the calling task's strand. Does not close the
// connections otherwise; their owners do.
boost::asio::awaitable<void> Splice(Conn& a, Conn& b, size_t bufferSize = 64 * 1024);

}  // namespace tavro::base::http
