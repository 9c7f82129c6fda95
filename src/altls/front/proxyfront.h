// The proxy front: the browser's only way into the bridge. A small HTTP proxy
// on a loopback port that takes CONNECT tunnels to zone names on port 443 and
// plain http:// requests for zone names on port 80, serves the PAC file and
// the check page at its secret path, and refuses everything else with a
// plain-text reason.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "altls/front/proxycreds.h"
#include "base/context.h"
#include "base/http/conn.h"
#include "base/http/handler.h"

namespace tavro::altls {
// Where accepted CONNECT tunnels go: the TLS front (or a stand-in).
class TunnelHandler {
 public:
  virtual ~TunnelHandler() = default;
  // Owns `client` from here on and closes it before returning. Its pending
  // prefix holds the bytes the browser sent right behind the CONNECT request;
  // `name` is the tunnel's end as the request named it, normalised. Runs on
  // the client's strand.
  virtual boost::asio::awaitable<void> handle(base::http::PrefixedSocket client, std::string name) = 0;
};

// Adapts any front with a matching `handle` (the TLS front) to TunnelHandler;
// the adapter keeps the front alive.
template <typename Front>
std::shared_ptr<TunnelHandler> TunnelTo(std::shared_ptr<Front> front) {
  class Adapter final : public TunnelHandler {
   public:
    explicit Adapter(std::shared_ptr<Front> f) : f_(std::move(f)) {}
    boost::asio::awaitable<void> handle(base::http::PrefixedSocket client, std::string name) override {
      co_await f_->handle(std::move(client), std::move(name));
    }

   private:
    std::shared_ptr<Front> f_;
  };
  return std::make_shared<Adapter>(std::move(front));
}

// The handler served on the proxy listener. Every field is set before serving
// starts and never changes afterwards, so requests read them without a lock.
class ProxyFront final : public base::http::Handler {
 public:
  // Zones served: a name belongs to a zone when it is the zone or ends with
  // "." + zone.
  std::vector<std::string> Zones;
  // Receives every accepted CONNECT tunnel.
  std::shared_ptr<TunnelHandler> TLS;
  // Serves accepted plain-http requests (the bridge, or the reserved-name
  // dispatcher in front of it).
  base::http::HandlerPtr HTTP;
  // The PAC file; when absent "/proxy.pac" is not served.
  std::optional<std::string> PAC;
  // Answer accepted plain-http requests with a redirect to https:// instead of
  // bridging them.
  bool UpgradeHTTP = false;
  // The check page, served only at exactly StatusPath (empty: not served).
  base::http::HandlerPtr Status;
  std::string StatusPath;
  // Credentials demanded of proxy requests; null: none are asked for.
  std::shared_ptr<const ProxyCreds> Auth;

  boost::asio::awaitable<void> ServeHTTP(const base::Context& ctx, base::http::ResponseWriter& w,
                                  base::http::Request& req) const override;

 private:
  boost::asio::awaitable<void> connect(const base::Context& ctx, base::http::ResponseWriter& w,
                                base::http::Request& req) const;
};

// Whether `name` (normalised with hostOnly) is one of `zones` or below one.
// Empty names and empty zones never match.
bool inZones(std::string_view name, const std::vector<std::string>& zones);

// Splits host:port (bracketed IPv6 hosts allowed) into hostOnly(host) and the
// port as written; text that does not split gives hostOnly(text) and
// `defaultPort`.
std::pair<std::string, std::string> splitHostPortDefault(std::string_view hostport, std::string_view defaultPort);

}  // namespace tavro::altls
