#include "altls/front/proxyfront.h"

#include "altls/core/diagnosis.h"

#include <array>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "altls/core/hostonly.h"
#include "base/hex.h"
#include "base/hostport.h"

namespace asio = boost::asio;

namespace tavro::altls {

namespace bhttp = boost::beast::http;
using base::http::Request;
using base::http::ResponseWriter;
using base::http::WriteText;

namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kOnly443 = "this proxy serves only Tavro Internet sites on :443";
constexpr std::string_view kOnlyHTTP = "this proxy serves only Tavro Internet sites over http:// and https://";
constexpr std::string_view kNoHandover = "this server cannot hand over the connection";

// A request target taken apart the way a request line is read: an absolute
// target has a scheme (compared lower-cased, as schemes are case-insensitive)
// and, after "//", an authority; a fragment (from the first "#") is cut off
// before anything else, and the query is what follows the first "?".
struct Target {
  std::string scheme;  // empty: not an absolute target
  std::optional<std::string_view> userinfo;
  std::string_view hostport;
  std::string_view path;
  std::optional<std::string_view> query;
};

Target ParseTarget(std::string_view t) {
  Target out;
  // A fragment is never part of a request; cut first, an "@" in it cannot
  // pass for userinfo.
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  std::string_view rest = t;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0)) continue;
    if (c == ':' && i > 0) {
      out.scheme.assign(t.substr(0, i));
      for (char& ch : out.scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      rest = t.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!out.scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash == std::string_view::npos ? authority.size() : slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    out.hostport = authority;
  }
  out.path = rest;
  return out;
}

// The decoded path of an origin-form target; empty for anything that is not
// one (so it matches none of the proxy's own paths).
std::string RequestPath(const Target& t) {
  if (!t.scheme.empty() || !t.path.starts_with('/')) return {};
  std::string out;
  for (size_t i = 0; i < t.path.size(); ++i) {
    if (t.path[i] != '%') {
      out += t.path[i];
      continue;
    }
    int hi = i + 2 < t.path.size() ? base::HexValue(t.path[i + 1]) : -1;
    int lo = hi >= 0 ? base::HexValue(t.path[i + 2]) : -1;
    if (lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Serves an absolute-form request: a zone name on port 80 over http is
// redirected to https or handed to the plain-http handler.
asio::awaitable<void> Absolute(const ProxyFront& pf, const base::Context& ctx, ResponseWriter& w, Request& req,
                               const Target& t) {
  auto [host, port] = splitHostPortDefault(t.hostport, "80");
  // https travels only through CONNECT, where the TLS front checks the pins.
  if (t.scheme != "http" || port != "80" || !inZones(host, pf.Zones)) {
    co_await WriteText(w, 403, kOnlyHTTP);
    co_return;
  }
  if (pf.UpgradeHTTP) {
    // Neither userinfo nor a fragment travels on in the redirect.
    std::string location = "https://";
    location.append(host).append(t.path);
    if (t.query) location.append("?").append(*t.query);
    const std::string body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n";
    w.Header().set(bhttp::field::location, location);
    co_await base::http::WriteResponse(w, 307, "text/html; charset=utf-8", body);
    co_return;
  }
  // The handlers behind the proxy route by Host and read an origin-form
  // target, as on a direct connection.
  std::string originForm = t.path.empty() ? std::string("/") : std::string(t.path);
  if (t.query) originForm.append("?").append(*t.query);
  req.header.target(originForm);  // `t` points into the old target: not used below
  req.header.set(bhttp::field::host, host);
  req.host = host;
  if (!pf.HTTP) {
    co_await WriteText(w, 502, "no handler serves plain http here");
    co_return;
  }
  co_await pf.HTTP->ServeHTTP(ctx, w, req);
}

}  // namespace

bool inZones(std::string_view name, const std::vector<std::string>& zones) {
  const std::string n = hostOnly(name);
  if (n.empty()) return false;
  for (const auto& raw : zones) {
    const std::string z = hostOnly(raw);
    if (z.empty()) continue;
    if (n == z) return true;
    if (n.size() > z.size() && n.ends_with(z) && n[n.size() - z.size() - 1] == '.') return true;
  }
  return false;
}

std::pair<std::string, std::string> splitHostPortDefault(std::string_view hostport, std::string_view defaultPort) {
  std::string_view host, port;
  if (base::SplitHostPort(hostport, &host, &port)) return {hostOnly(host), std::string(port)};
  return {hostOnly(hostport), std::string(defaultPort)};
}

asio::awaitable<void> ProxyFront::ServeHTTP(const base::Context& ctx, ResponseWriter& w, Request& req) const {
  const bool isConnect = req.header.method_string() == "CONNECT";
  // CONNECT targets are authority-form and never carry a scheme.
  const Target target = isConnect ? Target{} : ParseTarget(req.header.target());
  const bool isAbsolute = !target.scheme.empty();

  // Only work for the network needs credentials; the PAC file and the check
  // page are fetched by the browser before it could know them.
  if (Auth && (isConnect || isAbsolute) && !Auth->allows(req.header)) {
    w.Header().set(bhttp::field::proxy_authenticate, "Basic realm=\"Tavro\"");
    co_await WriteText(w, 407, "proxy authentication required");
    co_return;
  }
  if (isConnect) {
    co_await connect(ctx, w, req);
    co_return;
  }
  if (isAbsolute) {
    co_await Absolute(*this, ctx, w, req, target);
    co_return;
  }
  const std::string path = RequestPath(target);
  if (Status && !StatusPath.empty() && path == StatusPath) {
    co_await Status->ServeHTTP(ctx, w, req);
    co_return;
  }
  if (path == "/proxy.pac" && PAC) {
    w.Header().set(bhttp::field::content_type, "application/x-ns-proxy-autoconfig");
    w.Header().set(bhttp::field::cache_control, "no-store");
    w.Header().set(bhttp::field::content_length, std::to_string(PAC->size()));
    w.WriteHeader(200);
    co_await w.Write(asio::buffer(*PAC));
    co_return;
  }
  co_await WriteText(w, 400, "not a proxy request");
}

asio::awaitable<void> ProxyFront::connect(const base::Context&, ResponseWriter& w, Request& req) const {
  // The authority-form target names the tunnel's end; a CONNECT with an
  // origin-form target falls back to its Host field.
  std::string_view hostport = req.header.target();
  if (hostport.starts_with('/')) hostport = base::http::HostOf(req);
  auto [host, port] = splitHostPortDefault(hostport, "");
  if (port != "443" || !inZones(host, Zones)) {
    co_await WriteText(w, 403, kOnly443);
    co_return;
  }
  if (!TLS) {
    co_await WriteText(w, 500, kNoHandover);
    co_return;
  }
  // From here the server no longer serves (or times) the connection; the
  // bytes it had read past the request come back in front of the socket.
  auto taken = co_await w.TakeOver();
  if (!taken) co_return;
  base::http::ConnPtr conn = std::move(*taken);
  std::optional<base::http::PrefixedSocket> raw = conn->Release();
  if (!raw) {
    // Only a plain TCP connection can be handed on to the TLS front.
    std::string msg = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n";
    msg += "Connection: close\r\nContent-Length: " + std::to_string(kNoHandover.size() + 1) + "\r\n\r\n";
    msg.append(kNoHandover).append("\n");
    // The buffer array lives in this frame until the write is done.
    const std::array<asio::const_buffer, 1> bufs{asio::buffer(msg)};
    co_await conn->Write(std::span<const asio::const_buffer>(bufs));
    conn->Close();
    co_return;
  }
  conn.reset();
  // The 200 line goes out raw, with no header lines, straight on the socket:
  // the bytes behind it belong to the tunnel.
  auto [ec, n] = co_await asio::async_write(raw->next_layer(), asio::buffer(kEstablished),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    boost::system::error_code ignored;
    raw->next_layer().close(ignored);
    co_return;
  }
  co_await TLS->handle(std::move(*raw), std::move(host));
}

}  // namespace tavro::altls
