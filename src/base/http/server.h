// The HTTP/1.1 server loop: one task per connection, requests served one
// after another on it (keep-alive), with a limit on reading each request
// header and on waiting for the next request. A handler may take the
// connection over (CONNECT, protocol upgrades) and gets the socket together
// with the bytes the server had already read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/http/conn.h"
#include "base/http/handler.h"

namespace tavro::base::http {

struct ServerOptions {
  // From the start of a request (for the first request: from the accept)
  // until its header has been read.
  Duration readHeaderTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  Duration idleTimeout = std::chrono::seconds(60);
  // Larger request headers are answered with 431 and the connection closed.
  size_t maxHeaderBytes = 1 << 20;
  // Where Serve runs accepted connections, in turn; empty means a new strand
  // of the listener's executor for each. Each must run its handlers one at a
  // time (an io_context run by one thread, or a strand), and is used as it
  // is. Handing each connection to an io_context run by one thread keeps all
  // of its I/O (and the origin connections it opens) on that thread, which
  // saves a thread hand-over per I/O wait compared with one io_context run by
  // several threads, and the cost of a strand on every handler.
  std::vector<boost::asio::any_io_executor> connectionExecutors;
  // Asked for every accepted connection, on its own executor, before a byte
  // is read from it; false closes the connection at once. Empty admits all.
  std::function<bool(const tcp::socket&)> admit;
};

// The executor for the `i`-th accepted connection: the next of `pool`, or a
// new strand of `fallback` when the pool is empty.
boost::asio::any_io_executor ConnectionExecutor(const std::vector<boost::asio::any_io_executor>& pool, size_t i,
                                         const boost::asio::any_io_executor& fallback);

// Serves HTTP/1.1 on one connection until the client closes it, a limit
// passes, a request fails at the protocol level or a handler takes the
// connection over. Every request's context derives from `ctx`. Run it on a
// strand; the connection's I/O must use that strand.
boost::asio::awaitable<void> ServeConn(Context ctx, ConnPtr conn, HandlerPtr handler, ServerOptions opts = {});

// Accepts connections until `listener` is closed and serves each on a task
// of its own, on ConnectionExecutor(opts.connectionExecutors, ...). Returns ErrClosed
// once the listener has been closed, or the accept error that ended it.
// Connections already accepted go on until they end by themselves.
boost::asio::awaitable<Error> Serve(tcp::acceptor& listener, HandlerPtr handler, ServerOptions opts = {},
                             Context ctx = Context());

}  // namespace tavro::base::http
