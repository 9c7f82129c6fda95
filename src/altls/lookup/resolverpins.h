// The resolver pin source: pins (TLSA) and addresses (A) of names asked of
// the ulvo resolver over DNS on TCP, one fresh connection per question. Pins
// are cached like the chain reader's; addresses are not cached.
//
// The resolver's word is taken as it comes: the answers carry no proof of
// their own, so the resolver must be a validating one that the bridge reaches
// over a path it trusts (on the device or through the tunnel), holding the
// trust anchors of the zones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "altls/lookup/chainpins.h"
#include "altls/core/pin.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"

namespace tavro::altls {
// One whole exchange: connect, send, receive.
inline constexpr std::chrono::seconds dnsTimeout{5};
// The largest answer a 2-byte length prefix can announce.
inline constexpr size_t maxDNSResponse = 65535;

class ResolverPins : public PinSource, public AddrSource {
 public:
  // The resolver's host:port; empty means not configured.
  std::string Addr;
  // How the resolver is reached (the tunnel); empty means a plain TCP dial.
  base::DialFunc Dial;
  // Clock for the pin cache; empty means the system clock.
  std::function<SystemTime()> Now;

  boost::asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context& ctx, std::string_view name) override;
  // "<IPv4>:443".
  boost::asio::awaitable<base::Result<std::string>> AddrFor(const base::Context& ctx, std::string_view name) override;

  std::optional<PinSet> cached(const std::string& name) const;
  void store(const std::string& name, const PinSet& pins);
  boost::asio::awaitable<base::Result<PinSet>> query(const base::Context& ctx, const std::string& name);
  boost::asio::awaitable<base::Result<std::string>> queryAddr(const base::Context& ctx, const std::string& name);
  // Sends one packed query and returns the answer's bytes.
  boost::asio::awaitable<base::Result<std::string>> exchange(const base::Context& ctx, std::string packed);

 private:
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dial(const base::Context& ctx);
  SystemTime now() const;

  pinCache cache_;
};

// The resolver factory of the service (resolver mode): a ResolverPins asking
// `addr`, reached through `dial` when set.
std::shared_ptr<PinSource> NewResolverPins(const std::string& addr, base::DialFunc dial);

// Packs a query for `qname` (absolute, ending in ".") of type `qtype`, class
// IN, recursion desired, no other records, with message ID `id`. Fails on a
// name that cannot be packed (an empty or over-long label).
base::Result<std::string> packQuery(const std::string& qname, uint16_t qtype, uint16_t id);

}  // namespace tavro::altls
