// The plain keep-alive transport: HTTP/1.1 over connections opened through a
// dial hook, kept idle per scheme+host+port after a response has been read to
// its end and reused by the next request to the same place.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/conn.h"
#include "base/http/transport.h"

namespace tavro::base::http {

// Opens a connection ready for HTTP to `address` (host:port) on `network`
// ("tcp"), bounded by the context; for https the TLS handshake, and whatever
// check of the peer the caller wants, is done. The connection must use the
// calling task's executor.
using ConnDialFunc =
    std::function<boost::asio::awaitable<Result<ConnPtr>>(const Context& ctx, std::string network, std::string address)>;

struct PoolOptions {
  // Opens https connections. Without it https requests fail.
  ConnDialFunc dialTLS;
  // Opens http connections; when empty, a plain TCP connection is made
  // through the system resolver.
  ConnDialFunc dial;
  // Idle connections kept per scheme+host+port; 0 or less keeps none.
  int maxIdlePerHost = 4;
  // Every request gets a connection of its own, closed after its response.
  bool disableKeepAlives = false;
  // A larger response header fails the request.
  size_t maxResponseHeaderBytes = 1 << 20;
};

// Safe for concurrent use. There is no overall time limit: the request's
// context bounds the exchange, including reading the body, and cancelling it
// aborts whatever is pending. Read a response body on the task that called
// RoundTrip (the cancellation runs there). The request body is sent in full
// before the response is read; when the origin answers early and stops
// reading, its answer is still returned. A request that meets a kept
// connection the origin had closed goes again on a new one when that is
// safe: nothing was taken from its body yet, or it is idempotent and has no
// body and not a byte of an answer came. A request that brings a connection
// of its own (one that Open made) goes on that one, unless the origin has
// closed it meanwhile. A request's watch (ExchangeWatch) is shown the
// connection while the head is awaited, and keeps it when asked to.
class PoolTransport final : public RoundTripper, public ConnOpener {
 public:
  explicit PoolTransport(PoolOptions opts);
  ~PoolTransport() override;
  PoolTransport(const PoolTransport&) = delete;
  PoolTransport& operator=(const PoolTransport&) = delete;

  boost::asio::awaitable<Result<Response>> RoundTrip(const Context& ctx, Request req) override;
  void CloseIdleConnections() override;
  // A new connection through the dial hook, never an idle one.
  boost::asio::awaitable<Result<ConnPtr>> Open(const Context& ctx, const Request& req) override;
  // Keeps `conn`, opened for `scheme`://`host` (the port defaulted as a
  // request's is), idle for the next request there, as though a request had
  // just finished on it. It is closed instead when keep-alives are off or
  // that place already keeps its most idle connections.
  void AddIdle(std::string_view scheme, std::string_view host, ConnPtr conn);
  // Idle connections kept for "scheme://host:port", or for every place when
  // the key is empty.
  size_t IdleCount(const std::string& key = {}) const;

  // The idle connections; shared with the bodies that hand connections back.
  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// The origin connections that one client connection holds between its
// requests. An HTTP/1.1 client (a browser) sends a page's requests over a
// few connections of its own in bursts; when the connections that served
// a burst went back to the pool, all but its few idle places were closed and
// the next burst dialled new ones. Held here, each stays with the client
// connection it served, as the client's own connection stays open, and goes
// back to its pool (where the limit of idle connections applies) once the
// client connection ends.
class KeptConns;

// `parent` carrying a new holder of kept connections: every PoolTransport
// request under the returned context takes a connection the holder keeps
// for its place first, and a connection that finished a request under it
// stays with the holder (up to kMaxKeptConns, one place or several) instead
// of going back to the pool. The connections go back to their pools when
// the last context that carries the holder is gone. Use one per client
// connection, whose requests run one after another.
Context WithKeptConns(const Context& parent);
inline constexpr size_t kMaxKeptConns = 4;

// "host:port" of a request host, with `defaultPort` when it carries none
// (bare IPv6 addresses are bracketed).
std::string JoinHostPort(std::string_view host, std::string_view defaultPort);

}  // namespace tavro::base::http
