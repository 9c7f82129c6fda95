// A reverse proxy handler: the client's request goes out through a transport
// with its hop-by-hop fields removed and a rewrite applied, and the answer
// streams back as it arrives, in both directions without holding bodies.
// Protocol upgrades (WebSocket) become a raw tunnel after the 101.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/transport.h"

namespace tavro::base::http {

struct ReverseProxy {
  // Rewrites the outgoing request: where it goes (scheme, host) and its
  // fields. Runs after the hop-by-hop fields and the forwarding fields
  // ("Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto")
  // have been removed and the target has been put in origin form. `in` is
  // the client's request; its body has moved to `out`.
  std::function<void(Request& out, const Request& in)> rewrite;
  // Sends the outgoing request.
  std::shared_ptr<RoundTripper> transport;
  // When set, picks the transport for each request instead (one that may be
  // replaced while requests run); the one picked is held until the response
  // has been passed on.
  std::function<std::shared_ptr<RoundTripper>()> transportFor;
  // Edits every response's fields, before modifyResponse sees it.
  std::function<void(Response& res)> editResponse;
  // Sees every response before it is passed on (it may replace the body); an
  // error goes to errorHandler instead.
  std::function<boost::asio::awaitable<Error>(Response& res, const Request& out)> modifyResponse;
  // Answers the client when the transport or modifyResponse failed, before
  // anything was sent; without it the answer is an empty 502.
  std::function<boost::asio::awaitable<void>(const Context& ctx, ResponseWriter& w, const Request& in, Error err)>
      errorHandler;
  // Size of the buffer that carries the response body.
  size_t bufferSize = 64 * 1024;
};

HandlerPtr NewReverseProxy(ReverseProxy proxy);

// Removes the fields that concern one connection only: those named in
// "Connection" and "Connection", "Proxy-Connection", "Keep-Alive",
// "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailer",
// "Transfer-Encoding" and "Upgrade"; and those named in `alsoRemove`.
void RemoveHopByHop(Fields& f, std::span<const std::string_view> alsoRemove = {});

// The protocol asked for by "Connection: upgrade" and "Upgrade"; empty when
// the message asks for none.
std::string UpgradeType(const Fields& f);

// The origin form ("/path?query") of a request target that may be absolute
// ("http://host/path?query").
std::string OriginForm(std::string_view target);

}  // namespace tavro::base::http
