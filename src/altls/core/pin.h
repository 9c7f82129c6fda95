// Key pins: the pin text syntax ("3 1 1 <sha256 hex>"), the pin set a name
// publishes and its matching rule, the text form of raw TLSA record data, and
// the three seams through which the request path asks for pins, addresses and
// connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"

namespace tavro::altls {
// The only TLSA combination accepted anywhere: DANE-EE, SubjectPublicKeyInfo,
// SHA-256.
inline constexpr int PinUsage = 3;
inline constexpr int PinSelector = 1;
inline constexpr int PinMatching = 1;

// The pins a name publishes. A plain immutable value once built: share and
// copy freely. An empty set is the normal answer for a name without a key.
struct PinSet {
  // Accepted pins (64 lower-case hex characters each), in published order;
  // duplicates remain.
  std::vector<std::string> Digests;
  // Published time to live of the record the set came from; zero when none.
  // Read only by the pin caches.
  base::Duration ttl{0};

  bool Empty() const { return Digests.empty(); }
  // Whether SHA-256 of the DER SubjectPublicKeyInfo equals one of the pins.
  // Every pin is compared in constant time, with no early exit.
  bool Matches(std::string_view spkiDER) const;
  bool Matches(std::span<const uint8_t> spkiDER) const;
  // The pins joined by ", "; empty for an empty set.
  std::string String() const;
};

// Parses one pin text ("3 1 1 <64 hex>", any white space between fields) and
// returns the lower-case digest. Errors wrap ErrNotAPin.
base::Result<std::string> ParsePin(std::string_view value);

// The pin of a DER SubjectPublicKeyInfo: SHA-256, lower-case hex.
std::string SpkiDigest(std::string_view spkiDER);
std::string SpkiDigest(std::span<const uint8_t> spkiDER);

// A pin set of the values that parse, in order; the others are dropped
// silently. ttl is zero.
PinSet NewPinSet(const std::vector<std::string>& values);

// The text form "%d %d %d %s" of raw TLSA record data (usage, selector,
// matching type, lower-case hex of the rest); empty when shorter than 4 bytes.
std::optional<std::string> tlsaPresentation(std::span<const uint8_t> rdata);
std::optional<std::string> tlsaPresentation(std::string_view rdata);

// The pins of a name (normalised with hostOnly by the implementation). An
// empty set means no published key. The context bounds the lookup.
class PinSource {
 public:
  virtual ~PinSource() = default;
  virtual boost::asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context& ctx, std::string_view name) = 0;
};

// The dialable address ("host:port", IPv6 hosts bracketed) of a name.
class AddrSource {
 public:
  virtual ~AddrSource() = default;
  virtual boost::asio::awaitable<base::Result<std::string>> AddrFor(const base::Context& ctx, std::string_view name) = 0;
};

// Opens a stream connection ("tcp") to an address, bounded by the context.
// The returned socket uses the calling coroutine's executor.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> DialContext(const base::Context& ctx,
                                                                          std::string_view network,
                                                                          std::string_view address) = 0;
};

// The platform's dialer for the network "tcp": splits host:port (bracketed
// IPv6 allowed), resolves a host that is not numeric with the system resolver,
// and connects to the addresses in turn until one answers. Stateless, so one
// instance serves every caller.
class TCPDialer final : public Dialer {
 public:
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> DialContext(const base::Context& ctx,
                                                                  std::string_view network,
                                                                  std::string_view address) override;
};

// A process-wide TCPDialer.
Dialer& DefaultDialer();

// A Dialer that calls a plain dial function with the same three arguments.
class dialFunc final : public Dialer {
 public:
  using Func = std::function<boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>>(
      const base::Context& ctx, std::string_view network, std::string_view address)>;
  explicit dialFunc(Func fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> DialContext(const base::Context& ctx,
                                                                  std::string_view network,
                                                                  std::string_view address) override {
    return fn_(ctx, network, address);
  }

 private:
  Func fn_;
};

}  // namespace tavro::altls
