// The server side of HTTP inside the bridge: a handler gets one request and a
// writer for its response. The proxy front, the HTTP bridge, the local pages
// and their dispatcher all are handlers; the server loop (server.h) calls them.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/conn.h"
#include "base/http/fieldalloc.h"
#include "base/http/transport.h"

namespace tavro::base::http {

// Writes one response. The header goes out together with the first body
// bytes (or at Flush, or when the handler returns), so a small answer leaves
// in one packet.
//
// Framing follows the header fields: a "Content-Length" field makes a sized
// body (the server closes the connection when fewer bytes were written);
// without one the body is chunked (close-delimited for an HTTP/1.0 client).
// HEAD answers and 1xx, 204 and 304 statuses carry no body; their fields are
// sent as set.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response's header fields; changes after the header went out are lost.
  virtual Fields& Header() = 0;
  // Fixes the status (200 when body bytes come first). Later calls are ignored.
  virtual void WriteHeader(unsigned status) = 0;
  // Writes body bytes; fails once the client is gone.
  virtual boost::asio::awaitable<Error> Write(boost::asio::const_buffer data) = 0;
  // Sends the pending header now.
  virtual boost::asio::awaitable<Error> Flush() = 0;
  // Whether the status is fixed (WriteHeader or Write was called).
  virtual bool Started() const = 0;
  // Ends the exchange abnormally: the server closes the connection without
  // finishing the response, so the client sees a cut body rather than a
  // complete wrong one.
  virtual void Abort() = 0;
  // Takes the connection over (CONNECT tunnels, protocol upgrades). The
  // server stops serving it and the caller owns it; bytes the server had
  // already read beyond this request come first on its reads. Fails once the
  // header was sent.
  virtual boost::asio::awaitable<Result<ConnPtr>> TakeOver() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves one request. `ctx` ends when the client goes away (noticed once
  // the request body has been read) or when the handler returns. The body in
  // `req` streams from the client and must be read on this task.
  virtual boost::asio::awaitable<void> ServeHTTP(const Context& ctx, ResponseWriter& w, Request& req) const = 0;
};
using HandlerPtr = std::shared_ptr<const Handler>;

using HandlerFn = std::function<boost::asio::awaitable<void>(const Context& ctx, ResponseWriter& w, Request& req)>;
// A handler that calls `fn`, which lives as long as the handler.
HandlerPtr HandlerFunc(HandlerFn fn);

// Answers with a whole body: sets "Content-Type" and "Content-Length", then
// writes the status and the body.
boost::asio::awaitable<Error> WriteResponse(ResponseWriter& w, unsigned status, std::string_view contentType,
                                     std::string_view body);

// A plain-text answer: "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", and the message followed by one line feed as the body.
boost::asio::awaitable<Error> WriteText(ResponseWriter& w, unsigned status, std::string_view message);

// The request's Host field (empty when absent).
std::string_view HostOf(const Request& req);

}  // namespace tavro::base::http
