// The client side of HTTP inside the bridge: a request goes in, a response with
// a streaming body comes out. Implementations: the keep-alive pool of verified
// origin connections, the pieced transport and the automatic mode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/conn.h"
#include "base/http/fieldalloc.h"

namespace tavro::base::http {
// A streaming body. Read fills at most buf.size() bytes and returns how many;
// at the end of the body it returns the error ErrEOF (with no bytes). A body
// must be closed by its owner (Close is idempotent and stops whatever produces
// it); destroying an unclosed body closes it. Close may be called while a
// Read waits (from the reading task's executor): that read then fails, and
// nothing it uses goes away before it has returned. A body is never
// destroyed while a Read is under way.
class Body {
 public:
  virtual ~Body() = default;
  virtual boost::asio::awaitable<Result<size_t>> Read(boost::asio::mutable_buffer buf) = 0;
  virtual void Close() = 0;
  // What Read would return when it can answer without waiting (bytes already
  // received, or the end of the body); nothing when it would wait or cannot
  // tell. Saves a task and a timer where most bodies arrive with their head.
  virtual std::optional<Result<size_t>> TryRead(boost::asio::mutable_buffer) { return std::nullopt; }
  // While a read waits: how the bytes of the connection underneath are
  // arriving (Conn::Arriving); empty when there is none or it cannot tell.
  virtual std::optional<Arrival> Arriving() { return std::nullopt; }
  // Whether the body needs nothing but itself (its bytes are in memory), so
  // it may outlive whatever made it.
  virtual bool SelfContained() const { return false; }
  // The bytes left to read, when the body holds them in memory: a caller
  // may send them from there and close the body instead of reading it (they
  // stay valid while the body lives, closed or not).
  virtual std::optional<std::string_view> InMemory() const { return std::nullopt; }
};
using BodyPtr = std::unique_ptr<Body>;

// A body held in memory (error pages, small answers, tests).
BodyPtr StringBody(std::string data);
// A body that is empty.
BodyPtr EmptyBody();
// Reads a whole body into memory, failing with "http: body exceeds %d bytes"
// once more than `limit` bytes arrive. Closes the body.
boost::asio::awaitable<Result<std::string>> ReadAll(Body& body, size_t limit);

// Where a transport shows its caller the connection on which an exchange
// awaits its answer's head, so that the caller can ask how the answer is
// arriving (Conn::Arriving). Used on the exchange's own thread only.
struct ExchangeWatch {
  // The connection, while the head is awaited; null otherwise.
  Conn* conn = nullptr;
  // Set before the caller ends the exchange through its context: the
  // connection then goes into `kept` instead of being closed.
  bool keepOnCancel = false;
  ConnPtr kept;
};

struct Request {
  // Method, target in origin form ("/path?query"), version and header fields
  // (including Host).
  RequestHeader header;
  // Where the request goes: "https" or "http", and host[:port].
  std::string scheme = "https";
  std::string host;
  // The request body; null when there is none.
  BodyPtr body;
  // Known length of the body; empty when unknown (sent chunked).
  std::optional<uint64_t> content_length;
  // A connection that the transport opened ahead for this request (see
  // ConnOpener); the request goes on it instead of on one the transport
  // takes or dials. Usually empty.
  ConnPtr conn;
  // Shown the connection its head is awaited on; usually null. It must
  // outlive the exchange.
  ExchangeWatch* watch = nullptr;
  // Where a transport that says so (PoolTransport) leaves the head it sends,
  // in its wire form, before it sends it; the caller keeps the string for as
  // long as the exchange runs. Usually null.
  std::string* sentHead = nullptr;
};

struct Response {
  ResponseHeader header;
  // Never null; a response without a body has an EmptyBody.
  BodyPtr body;
  // Declared length of the body; empty when unknown (chunked or to close).
  std::optional<uint64_t> content_length;
  // Only in a 101 answer to an upgrade request: the connection to the origin,
  // now carrying the new protocol (bytes the origin sent after the 101 come
  // first on its reads). Transports that wrap another pass it on unchanged.
  ConnPtr conn;
};

// Sends one request and returns its response. The context bounds the whole
// exchange including reading the body; cancelling it aborts a pending read.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual boost::asio::awaitable<Result<Response>> RoundTrip(const Context& ctx, Request req) = 0;
  // Closes connections that are idle in this transport's pool, if any.
  virtual void CloseIdleConnections() {}
};

// A transport that can open the connection of a request before the request
// goes, so that the opening (a handshake of several round trips) overlaps
// with other work.
class ConnOpener {
 public:
  virtual ~ConnOpener() = default;
  // A new connection to where `req` goes, opened and checked exactly as the
  // transport opens its own, with nothing sent on it. It is meant for a
  // request to the same place, in that request's `conn`.
  virtual boost::asio::awaitable<Result<ConnPtr>> Open(const Context& ctx, const Request& req) = 0;
};

}  // namespace tavro::base::http
