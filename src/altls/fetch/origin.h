// Verified dialing of origins: every connection the bridge makes to a site of
// the naming network is opened here, and the TLS connection is accepted only
// when the key of the site's leaf certificate matches one of its published
// pins. Chains, issuers, validity dates and host names play no part.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "altls/core/pin.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/tls.h"

namespace tavro::altls {

// Bound on dialing plus handshake when the caller's context has no deadline.
inline constexpr base::Duration originTimeout = std::chrono::seconds(15);

// A verified TLS client connection to an origin. The stream is bound to a
// process-wide client SSL context that is never destroyed (and OpenSSL counts
// references to it anyway), so the connection can be moved and kept freely.
// Its executor is the executor of the socket the Dialer returned.
using OriginConn = base::http::TlsStream;

// Dials `addr` (host:port) with `dialer` (the default TCP dialer when null),
// runs a TLS handshake with SNI `serverName` and accepts it only when the leaf
// key matches `pins`. No ALPN, no session resumption: every connection makes a
// full handshake and a fresh pin check. Errors: bare ErrNoPin for an empty set
// (nothing dialed), ErrPinMismatch for a wrong or missing key, otherwise
// ErrOriginUnreachable. Arguments must stay alive until the result is ready.
boost::asio::awaitable<base::Result<OriginConn>> DialOrigin(const base::Context& ctx, Dialer* dialer,
                                                     std::string_view addr, std::string_view serverName,
                                                     const PinSet& pins);

// The configurable address lookup (host:port of a name) that replaces the
// pin source's own.
using OriginAddrFunc =
    std::function<boost::asio::awaitable<base::Result<std::string>>(const base::Context& ctx, std::string_view name)>;

// Where to dial `name`: the override when given (its failure wrapped as
// ErrOriginUnreachable), else the pin source's AddrFor when it is also an
// AddrSource (result unchanged), else name + ":443".
boost::asio::awaitable<base::Result<std::string>> originAddr(const base::Context& ctx, const OriginAddrFunc& overrideFn,
                                                      PinSource* pins, std::string_view name);

// What a connection already learned of a name's origin, handed on so that it
// is not asked for again.
struct KnownOrigin {
  std::optional<PinSet> pins;
  std::optional<std::string> addr;
};

// The pins and the address of a name, asked for at once.
struct OriginLookup {
  base::Result<PinSet> pins;
  base::Result<std::string> addr;
};

// Asks `pins` for the pins of `name` and originAddr for its address at once
// (both usually come from the same providers). Without pins (a failure, or
// none published) nothing will be dialled, so the address lookup is called
// off and its result is an error. Arguments must stay alive until the result
// is ready.
boost::asio::awaitable<OriginLookup> lookUpOrigin(const base::Context& ctx, PinSource* pins,
                                           const OriginAddrFunc& overrideFn, std::string_view name);

}  // namespace tavro::altls
