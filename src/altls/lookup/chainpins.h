// The chain reader: pins (PinsFor) and addresses (AddrFor) of names, read from
// the registry contract through several JSON-RPC providers at once. An answer
// counts only when `need` providers return byte-identical bytes, so no single
// provider can change it. Answers are cached briefly, CNAME records are
// followed with a hop limit and loop detection, and the last raw records are
// kept for the check page.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "altls/core/pin.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/httpclient.h"

namespace tavro::altls {
inline constexpr int defaultAgreement = 2;
inline constexpr int maxCNAMEHops = 8;
inline constexpr std::chrono::seconds maxPinTTL{300};
inline constexpr std::chrono::seconds negativePinTTL{20};
inline constexpr size_t maxCacheEntries = 512;
inline constexpr size_t maxProviders = 10;
// Connections opened to each provider ahead of the first lookups: a name's
// pins and address are asked for at the same time.
inline constexpr size_t warmProviderConns = 2;
// How long the providers that have not answered when a lookup's agreement is
// reached may still finish their call, keeping their connection for the next
// lookup, before it is cancelled.
inline constexpr std::chrono::seconds stragglerGrace{1};
// What one name may cost: the bytes of record data decoded from an agreed
// answer, and the key digests kept for it. Beyond them the name is refused.
inline constexpr size_t maxRecordBytes = 8192;
inline constexpr size_t maxPinsPerName = 32;
// Each record map is started afresh once it holds this many names.
inline constexpr size_t maxRecordNames = 256;

// The number of agreeing providers needed: defaultAgreement when configured is
// 0 or less, else configured; at most the number of endpoints.
int Agreement(int configured, int endpoints);
// n / 2 + 1: the proposal for a new list of n providers.
int MajorityOf(int n);

// What a provider URL reaches, the one test of whether two entries name the
// same provider: the scheme and the host lower-cased, "localhost",
// "127.0.0.1" and "::1" as one host, the port written out (443 for https, 80
// for http), and the path without trailing slashes (the query kept, the user
// part and the fragment dropped). Empty when the text is not a URL with a
// host.
std::string providerKey(std::string_view url);

// `urls` with every entry that reaches what an earlier one reaches
// (providerKey) left out, in order; `repeated` holds the entries left out.
// Stops once more than `limit` distinct providers are found: a longer list
// is refused whole, so nothing after that point matters.
struct DistinctProviders {
  std::vector<std::string> urls;
  std::vector<std::string> repeated;
};
DistinctProviders distinctProviders(const std::vector<std::string>& urls, size_t limit = maxProviders);

// Validates a provider list as typed on the settings page: entries separated
// by blanks, tabs, line ends or commas; https URLs, or http to localhost,
// 127.0.0.1 or ::1. A bad entry is the error text itself; an entry that
// reaches the same provider as an earlier one is dropped; more than
// maxProviders distinct entries fail with "more than 10".
base::Result<std::vector<std::string>> ParseProviders(std::string_view text);

// The A record that answered for a name.
struct AddrRecord {
  std::string Owner;  // the name holding the record (differs when CNAMEs were followed)
  std::string Raw;    // its record data as stored on chain
  bool operator==(const AddrRecord&) const = default;
};

using SystemTime = std::chrono::system_clock::time_point;

// The smallest positive time to live along a CNAME chain: a is the running
// value, b the newest record's.
base::Duration shorterTTL(base::Duration a, base::Duration b);
// How long a pin set is cached: negativePinTTL when empty, else its ttl when
// in (0, maxPinTTL], else maxPinTTL.
base::Duration pinLifetime(const PinSet& pins);
// How long an address is cached: its chased ttl when in (0, maxPinTTL], else
// maxPinTTL.
base::Duration addrLifetime(base::Duration ttl);

// A bounded cache with per-entry expiry: first-inserted, first-evicted once it
// holds more than maxCacheEntries names. Reading neither refreshes nor removes.
template <typename V>
class expiringCache {
 public:
  std::optional<V> Get(const std::string& name, SystemTime now) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || !(it->second.expires > now)) return std::nullopt;
    return it->second.value;
  }
  // `generation` is the one the value was asked under; a value asked before
  // the latest Clear is not stored.
  void Put(const std::string& name, V value, base::Duration lifetime, SystemTime now, uint64_t generation = 0) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    auto [it, inserted] = entries_.try_emplace(name);
    if (inserted) order_.push_back(name);
    it->second.value = std::move(value);
    it->second.expires = now + std::chrono::duration_cast<SystemTime::duration>(lifetime);
    while (order_.size() > maxCacheEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Empties the cache; values asked under an older generation than
  // `generation` are not stored afterwards.
  void Clear(uint64_t generation = 0) {
    std::lock_guard lock(mu_);
    entries_.clear();
    order_.clear();
    generation_ = generation;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value{};
    SystemTime expires{};
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;
  uint64_t generation_ = 0;
};
using pinCache = expiringCache<PinSet>;
using addrCache = expiringCache<std::string>;

// Resolves a host to its addresses (CNAME targets outside the namespace).
using LookupIPFunc = std::function<boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>>(
    const base::Context& ctx, std::string host)>;
// The system resolver, asked for IPv4 addresses only.
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> systemLookupIPv4(const base::Context& ctx,
                                                                               std::string host);

// One per bridge, shared by every request task. Registry, Dial, Now, LookupIP
// and ClientOptions are set before the reader is first used and not changed
// afterwards; the providers change only through SetProviders.
class ChainPins : public PinSource, public AddrSource {
 public:
  ChainPins(std::vector<std::string> rpcURLs, std::string registry, int agreement = 0);
  ~ChainPins() override;
  ChainPins(const ChainPins&) = delete;
  ChainPins& operator=(const ChainPins&) = delete;

  // Registry contract address ("to" of the resolve, zone-list and lease
  // calls); empty means not configured.
  std::string Registry;
  // When set, providers are dialed through it (the tunnel) and CNAME targets
  // outside the namespace are refused.
  base::DialFunc Dial;
  // Clock for the caches and leases; empty means the system clock.
  std::function<SystemTime()> Now;
  // Resolver for CNAME targets outside the namespace; empty means
  // systemLookupIPv4.
  LookupIPFunc LookupIP;
  // Further settings of the provider client (tests hand in their own TLS
  // roots); Dial, when set, replaces its dial function.
  base::HttpClientOptions ClientOptions;

  // A copy of the provider URLs and the number that must agree.
  std::pair<std::vector<std::string>, int> Providers() const;
  // Replaces the providers and the configured agreement, and forgets
  // everything learned: both caches and the record memory; a new generation
  // begins.
  void SetProviders(std::vector<std::string> urls, int agree);
  // "<need> of <n> chain providers must agree".
  std::string Describe() const;

  boost::asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context& ctx, std::string_view name) override;
  // "<IPv4>:443".
  boost::asio::awaitable<base::Result<std::string>> AddrFor(const base::Context& ctx, std::string_view name) override;

  // What the chain said last (for the check page); never queries the chain.
  std::optional<std::string> RecordOf(std::string_view name) const;
  std::string ZoneOf(std::string_view name) const;
  std::optional<AddrRecord> AddrRecordOf(std::string_view name) const;

  // One contract call under the agreement rule: every provider is asked at
  // once, and the first byte string that `need` providers return is the
  // answer; the other calls are cancelled stragglerGrace later. `about`
  // names the subject in error texts.
  boost::asio::awaitable<base::Result<std::string>> agreedRaw(const base::Context& ctx, std::string to, std::string call,
                                                       std::string about);

  struct agreedRecord {
    std::optional<std::string> data;  // nullopt: no such record
    std::string zone;                 // zone contract holding it, or empty
  };
  // The resolve call for (fullName, rtype) under the agreement rule, decoded.
  boost::asio::awaitable<base::Result<agreedRecord>> agreed(const base::Context& ctx, std::string fullName,
                                                     std::string rtype, std::string about);

  // The generation of the provider list: every SetProviders starts a new
  // one, and what was learnt under an older one is not kept.
  uint64_t generation() const;
  // Whether a registry and at least one provider are configured.
  bool configured() const;
  // The reader's clock (Now, else the system clock).
  SystemTime now() const;

  // The shared provider client, created on first use.
  std::shared_ptr<base::HttpClient> httpClient();

  // Makes every provider call run on `ex` (the calls' answers still come
  // back to the caller's executor), so the connections to the providers are
  // kept in one place and any caller finds them open. Without it each call
  // runs on its caller's executor.
  void RunProvidersOn(boost::asio::any_io_executor ex);
  // Forgets `ex` again, when it is the one in use (its io_context is about to
  // go away).
  void StopRunningProvidersOn(const boost::asio::any_io_executor& ex);
  // Opens warmProviderConns connections to every provider, on the executor
  // of RunProvidersOn or the caller's, so the first lookups find them open.
  // Failures are dropped: a provider that cannot be reached now is dialed
  // again by the lookup that needs it.
  boost::asio::awaitable<void> WarmProviders(base::Context ctx);

 private:
  struct chased {
    std::string ip;
    base::Duration ttl{0};
  };
  boost::asio::awaitable<base::Result<chased>> chaseAddr(const base::Context& ctx, const std::string& name, uint64_t gen);
  // Whether the chain holds an A or a CNAME record at the name itself.
  boost::asio::awaitable<base::Result<bool>> hasAddressRecord(const base::Context& ctx, const std::string& name);
  boost::asio::awaitable<base::Result<chased>> lookupOutside(const base::Context& ctx, const std::string& name,
                                                      const std::string& target, base::Duration ttl);
  void rememberTLSA(const std::string& name, const std::string& zone, const std::string& rdata, uint64_t generation);
  void rememberAddr(const std::string& name, const std::string& owner, const std::string& rdata,
                    uint64_t generation);
  // Where provider calls run, when set (guarded by provMu_).
  std::optional<boost::asio::any_io_executor> providerEx_;
  std::optional<boost::asio::any_io_executor> providerExecutor() const;

  mutable std::shared_mutex provMu_;
  std::vector<std::string> rpcURLs_;
  int agreement_ = 0;
  uint64_t generation_ = 0;  // guarded by provMu_

  pinCache cache_;
  addrCache addrs_;
  // Names the chain holds no record of, kept as long as a missing pin.
  expiringCache<bool> unregistered_;

  std::once_flag clientOnce_;
  std::shared_ptr<base::HttpClient> client_;

  mutable std::mutex zoneMu_;
  std::unordered_map<std::string, std::string> zones_;
  std::unordered_map<std::string, std::string> records_;
  std::unordered_map<std::string, AddrRecord> addrRecords_;
  uint64_t recordsGeneration_ = 0;  // guarded by zoneMu_
};

// The chain's pins with another source's addresses.
class ChainFirst : public PinSource, public AddrSource {
 public:
  ChainFirst(std::shared_ptr<ChainPins> chain, std::shared_ptr<AddrSource> addr)
      : Chain(std::move(chain)), Addr(std::move(addr)) {}

  std::shared_ptr<ChainPins> Chain;
  std::shared_ptr<AddrSource> Addr;

  boost::asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context& ctx, std::string_view name) override;
  // Asks Addr only, never the chain.
  boost::asio::awaitable<base::Result<std::string>> AddrFor(const base::Context& ctx, std::string_view name) override;
  std::string Describe() const;
};

}  // namespace tavro::altls
