// The site catalogue: every site the namespace currently holds, read from the
// registry's zone list and each live zone's records through the chain
// reader's agreement rule, with "www." twins folded into one entry, and
// cached by SiteCatalog.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "altls/lookup/chainpins.h"
#include "base/context.h"
#include "base/error.h"

namespace tavro::altls {

// A complete catalogue is served from the cache this long, an incomplete one
// (some zone unread) only for catalogIncompleteFresh.
inline constexpr std::chrono::seconds catalogFresh{600};
inline constexpr std::chrono::seconds catalogIncompleteFresh{60};
inline constexpr size_t maxCatalogZones = 2000;
// Zones read at the same time, and tries per contract read of a zone.
inline constexpr size_t catalogZoneParallelism = 2;
inline constexpr int catalogTries = 3;

// A name folded into another entry.
struct CatalogAlias {
  std::string Name;   // the folded entry's full name
  std::string Label;  // "www" for www.<entry>, else the folded full name
  bool operator==(const CatalogAlias&) const = default;
};

struct CatalogEntry {
  std::string Name;  // full site name, lower-case, no trailing dot
  bool HasKey = false;  // a TLSA record at _443._tcp.<Name>
  std::string Zone;  // the listing zone contract: "0x" + 40 lower-case hex
  std::vector<CatalogAlias> Also;
  bool operator==(const CatalogEntry&) const = default;
};

struct Catalog {
  std::vector<CatalogEntry> Sites;
  // When reading this catalogue from the chain began.
  std::chrono::system_clock::time_point At{};
  // Zones that could not be read; 0 means complete.
  int Unread = 0;

  // Whether an entry is named exactly `name` (aliases do not count).
  bool Has(std::string_view name) const;
};

// Sorts by the number of dots in Name, fewest first, then by Name bytewise.
void SortCatalog(std::vector<CatalogEntry>& sites);

// Folds each "www.<apex>" entry and its apex entry of the same zone contract
// into one (see catalog.cpp); `cname` maps a full name to its CNAME target.
std::vector<CatalogEntry> foldWWW(std::vector<CatalogEntry> sites, const std::map<std::string, std::string>& cname);

// <rel>.<zone>, lower-cased and without one trailing dot; the zone itself for
// an empty (or ".") relative name.
std::string fullName(std::string_view rel, std::string_view zone);

// Whether `name` is a host name: labels of ASCII letters, digits and hyphens,
// each 1 to 63 long and neither starting nor ending with a hyphen, joined by
// single dots, 253 characters at most. The catalogue lists nothing else: a
// zone's record keys are its owner's text and reach the pages.
bool hostName(std::string_view name);

// Whether the catalogue reads a registry zone: a host name that is one of
// `served` or lies under one of them; any host name when `served` is empty.
bool listedZone(std::string_view zone, const std::vector<std::string>& served);

// Whether record data (the text after its first comma) is exactly one address
// from the documentation ranges (192.0.2.0/24, 198.51.100.0/24,
// 203.0.113.0/24, 2001:db8::/32).
bool documentationAddress(std::string_view rdata);

// Called whenever a zone cannot be read (stage "lease" or "records"), for
// diagnostics. Does nothing by default; replace it before readers run.
using CatalogDebugHook = std::function<void(const std::string& zone, std::string_view stage, bool live,
                                            const base::Error& err)>;
extern CatalogDebugHook catalogDebug;

// A lock that a coroutine may hold across co_await: waiters queue up and are
// resumed one at a time, in order, on their own executors.
class catalogGate {
 public:
  boost::asio::awaitable<void> Lock();
  void Unlock();

 private:
  std::mutex mu_;
  bool held_ = false;
  struct waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> resume;
  };
  std::deque<waiter> waiters_;
};

// The cached catalogue. `reading` is held for a whole SiteCatalog::Read
// call, reading included, so concurrent callers wait for the read in
// progress and then find it fresh. `mu` guards the fields below it and is held
// only to look at or replace them.
struct catalogCache {
  catalogGate reading;
  std::mutex mu;
  Catalog last;
  bool ok = false;
  // The chain reader's provider generation `last` was read under: a cache of
  // other providers is forgotten, and a read that began before a change
  // never fills it.
  uint64_t generation = 0;
};

// The catalogue of the sites in the zones a bridge serves, read through one
// chain reader (which must outlive it) and cached. Safe for concurrent use.
class SiteCatalog {
 public:
  // `zones`: the zones the bridge serves; only the registry's zones that are
  // one of them or lie under one are read (any zone when empty).
  explicit SiteCatalog(ChainPins& chain, std::vector<std::string> zones = {});
  SiteCatalog(const SiteCatalog&) = delete;
  SiteCatalog& operator=(const SiteCatalog&) = delete;

  // The step of the retry waits (n-th wait = n × step).
  base::Duration RetryStep = std::chrono::milliseconds(700);

  // The catalogue, from the cache while it is fresh.
  boost::asio::awaitable<base::Result<Catalog>> Read(const base::Context& ctx);

 private:
  struct zoneSites;
  boost::asio::awaitable<base::Result<Catalog>> readAll(const base::Context& ctx, SystemTime now);
  boost::asio::awaitable<base::Result<bool>> leaseLive(const base::Context& ctx, const std::string& zone,
                                                       SystemTime now);
  boost::asio::awaitable<void> readZone(const base::Context& ctx, const std::string& zone,
                                        const std::string& contract, SystemTime now, zoneSites& out);

  ChainPins& chain_;
  const std::vector<std::string> zones_;
  catalogCache cache_;
};

}  // namespace tavro::altls
