#include "altls/core/pin.h"

#include "base/context_asio.h"
#include "base/hex.h"
#include "base/platform.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "altls/core/diagnosis.h"
#include "base/context.h"
#include "base/hostport.h"

namespace asio = boost::asio;

namespace tavro::altls {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}


std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Result<std::string> ParsePin(std::string_view value) {
  auto fields = Fields(value);
  if (fields.size() != 4) {
    return base::Fail(base::Errorf("%w: expected 4 fields, got %d", ErrNotAPin, fields.size()));
  }
  auto usage = base::ScanInt(fields[0]);
  if (!usage) return base::Fail(base::Errorf("%w: non-numeric usage %q", ErrNotAPin, fields[0]));
  auto selector = base::ScanInt(fields[1]);
  if (!selector) return base::Fail(base::Errorf("%w: non-numeric selector %q", ErrNotAPin, fields[1]));
  auto matching = base::ScanInt(fields[2]);
  if (!matching) return base::Fail(base::Errorf("%w: non-numeric matching type %q", ErrNotAPin, fields[2]));
  if (*usage != PinUsage || *selector != PinSelector || *matching != PinMatching) {
    return base::Fail(base::Errorf("%w: expected %d %d %d, got %d %d %d", ErrNotAPin, PinUsage, PinSelector,
                                   PinMatching, *usage, *selector, *matching));
  }
  std::string digest(fields[3]);
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (digest.size() % 2 != 0) return base::Fail(base::Errorf("%w: digest is not hex", ErrNotAPin));
  for (char c : digest) {
    if (base::HexValue(c) < 0) return base::Fail(base::Errorf("%w: digest is not hex", ErrNotAPin));
  }
  if (digest.size() / 2 != SHA256_DIGEST_LENGTH) {
    return base::Fail(
        base::Errorf("%w: digest is %d bytes, want %d", ErrNotAPin, digest.size() / 2, SHA256_DIGEST_LENGTH));
  }
  return digest;
}

std::string SpkiDigest(std::span<const uint8_t> spkiDER) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> sum{};
  SHA256(spkiDER.data(), spkiDER.size(), sum.data());
  return base::HexLower(sum);
}

std::string SpkiDigest(std::string_view spkiDER) { return SpkiDigest(Bytes(spkiDER)); }

bool PinSet::Matches(std::span<const uint8_t> spkiDER) const {
  std::string got = SpkiDigest(spkiDER);
  // Every pin is examined and compared in constant time, so the time taken
  // says nothing about which pin (if any) matched.
  bool any = false;
  for (const std::string& pin : Digests) {
    bool eq = pin.size() == got.size() && CRYPTO_memcmp(pin.data(), got.data(), got.size()) == 0;
    any = any | eq;
  }
  return any;
}

bool PinSet::Matches(std::string_view spkiDER) const { return Matches(Bytes(spkiDER)); }

std::string PinSet::String() const {
  std::string out;
  for (size_t i = 0; i < Digests.size(); ++i) {
    if (i) out += ", ";
    out += Digests[i];
  }
  return out;
}

PinSet NewPinSet(const std::vector<std::string>& values) {
  PinSet set;
  for (const std::string& v : values) {
    if (auto pin = ParsePin(v)) set.Digests.push_back(std::move(*pin));
  }
  return set;
}

std::optional<std::string> tlsaPresentation(std::span<const uint8_t> rdata) {
  if (rdata.size() < 4) return std::nullopt;
  return base::Sprintf("%d %d %d %s", rdata[0], rdata[1], rdata[2], base::HexLower(rdata.subspan(3)));
}

std::optional<std::string> tlsaPresentation(std::string_view rdata) { return tlsaPresentation(Bytes(rdata)); }

// ---- default TCP dialer ----

namespace {

// System error texts in the lower-case style of every other message.
std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() == 1 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  }
  return text;
}

// Resolves a host that is not an IP literal with the system resolver.
asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> Resolve(const base::Context& ctx,
                                                                           std::string host, std::string port) {
  using asio::ip::tcp;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  base::AbortOnDone guard(ctx, resolver.get_executor(), [&resolver] { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ctx.Done()) co_return base::Fail(ctx.Err());
  if (ec) co_return base::Fail(base::Errorf("lookup %s: %v", host, ErrorText(ec)));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return base::Fail(base::Errorf("lookup %s: no suitable address found", host));
  co_return endpoints;
}

// Connects to the endpoints in turn until one answers.
asio::awaitable<base::Result<asio::ip::tcp::socket>> ConnectAny(const base::Context& ctx,
                                                               std::vector<asio::ip::tcp::endpoint> endpoints) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  base::AbortOnDone guard(ctx, sock.get_executor(), [&sock] {
    boost::system::error_code ignored;
    sock.cancel(ignored);
  });
  boost::system::error_code last;
  for (const auto& ep : endpoints) {
    if (ctx.Done()) break;
    boost::system::error_code ignored;
    sock.close(ignored);
    boost::system::error_code openErr;
    sock.open(ep.protocol(), openErr);
    if (openErr) {
      last = openErr;
      continue;
    }
    base::SetCloseOnExec(sock.native_handle());
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec && !ctx.Done()) co_return std::move(sock);
    last = ec;
  }
  if (ctx.Done()) co_return base::Fail(ctx.Err());
  co_return base::Fail(base::Errorf("connect: %v", ErrorText(last)));
}

// The endpoints of host:port: the literal address, or what the resolver says.
asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> Endpoints(const base::Context& ctx,
                                                                             std::string net, std::string addr) {
  if (net != "tcp") co_return base::Fail(base::Errorf("unknown network %s", net));
  std::string_view hostPart, portPart;
  if (!base::SplitHostPort(addr, &hostPart, &portPart)) {
    co_return base::Fail(base::Error::New("missing port in address"));
  }
  const std::string host(hostPart), port(portPart);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  auto portNum = base::ScanInt(port);
  if (!ec && portNum && *portNum >= 0 && *portNum <= 65535 && std::to_string(*portNum) == port) {
    co_return std::vector<asio::ip::tcp::endpoint>{{ip, static_cast<uint16_t>(*portNum)}};
  }
  co_return co_await Resolve(ctx, host, port);
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> DialTCP(const base::Context& ctx, std::string net,
                                                            std::string addr) {
  auto endpoints = co_await Endpoints(ctx, net, addr);
  if (!endpoints) co_return base::Fail(base::Errorf("dial %s %s: %v", net, addr, endpoints.error()));
  auto sock = co_await ConnectAny(ctx, std::move(*endpoints));
  if (!sock) co_return base::Fail(base::Errorf("dial %s %s: %v", net, addr, sock.error()));
  co_return sock;
}

}  // namespace

asio::awaitable<base::Result<asio::ip::tcp::socket>> TCPDialer::DialContext(const base::Context& ctx,
                                                                           std::string_view network,
                                                                           std::string_view address) {
  return DialTCP(ctx, std::string(network), std::string(address));
}

Dialer& DefaultDialer() {
  static TCPDialer dialer;
  return dialer;
}

}  // namespace tavro::altls
