#include "altls/lookup/catalog.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "altls/lookup/chaincalls.h"
#include "altls/lookup/chainpins.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "base/context_asio.h"
#include "base/ascii.h"

namespace asio = boost::asio;

namespace tavro::altls {

using base::Errorf;
using base::Fail;

CatalogDebugHook catalogDebug;

namespace {

// Releases a held gate when the holder's frame ends, on every path.
class gateHold {
 public:
  explicit gateHold(catalogGate& gate) : gate_(gate) {}
  ~gateHold() { gate_.Unlock(); }
  gateHold(const gateHold&) = delete;
  gateHold& operator=(const gateHold&) = delete;

 private:
  catalogGate& gate_;
};

bool fresh(const Catalog& c, SystemTime now) {
  auto age = now - c.At;
  return c.Unread > 0 ? age < catalogIncompleteFresh : age < catalogFresh;
}

// Calls read up to catalogTries times; after the n-th failure it waits
// n × step (also after the last, before giving up) unless the context ends
// first, in which case the last error is reported at once.
template <typename T, typename Read>
asio::awaitable<base::Result<T>> retry(const base::Context& ctx, Read read, base::Duration step) {
  base::Error last;
  for (int n = 1; n <= catalogTries; ++n) {
    base::Result<T> r = co_await read();
    if (r) co_return r;
    last = r.error();
    if (co_await base::Sleep(ctx, n * step)) break;
  }
  co_return Fail(last);
}

}  // namespace

// ---- gate ------------------------------------------------------------------

asio::awaitable<void> catalogGate::Lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::unique_lock lock(mu_);
        if (held_) {
          waiters_.push_back(waiter{ex, std::move(handler)});
          return;
        }
        held_ = true;
        lock.unlock();
        asio::post(ex, std::move(handler));
      },
      asio::use_awaitable);
}

void catalogGate::Unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The gate passes straight to the next waiter; it stays held.
  waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  asio::post(next.ex, [h = std::move(next.resume)]() mutable { std::move(h)(); });
}

// ---- pure helpers ----------------------------------------------------------

bool Catalog::Has(std::string_view name) const {
  return std::any_of(Sites.begin(), Sites.end(), [&](const CatalogEntry& e) { return e.Name == name; });
}

void SortCatalog(std::vector<CatalogEntry>& sites) {
  std::sort(sites.begin(), sites.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    auto dots = [](const std::string& s) { return std::count(s.begin(), s.end(), '.'); };
    auto da = dots(a.Name), db = dots(b.Name);
    if (da != db) return da < db;
    return a.Name < b.Name;
  });
}

std::string fullName(std::string_view rel, std::string_view zone) {
  std::string r = base::LowerASCII(rel);
  if (!r.empty() && r.back() == '.') r.pop_back();
  if (r.empty()) return std::string(zone);
  return r + "." + std::string(zone);
}

bool hostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool listedZone(std::string_view zone, const std::vector<std::string>& served) {
  if (!hostName(zone)) return false;
  if (served.empty()) return true;
  return std::any_of(served.begin(), served.end(), [&](const std::string& raw) {
    const std::string z = hostOnly(raw);
    return !z.empty() && (zone == z || (zone.size() > z.size() && zone.ends_with(z) &&
                                        zone[zone.size() - z.size() - 1] == '.'));
  });
}

bool documentationAddress(std::string_view rdata) {
  size_t comma = rdata.find(',');
  std::string text(base::TrimSpace(comma == std::string_view::npos ? rdata : rdata.substr(comma + 1)));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return false;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return (b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
           (b[0] == 203 && b[1] == 0 && b[2] == 113);
  }
  auto b = addr.to_v6().to_bytes();
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;
}

std::vector<CatalogEntry> foldWWW(std::vector<CatalogEntry> sites, const std::map<std::string, std::string>& cname) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < sites.size(); ++i) index.emplace(sites[i].Name, i);
  std::vector<char> folded(sites.size(), 0), dropped(sites.size(), 0);

  for (size_t w = 0; w < sites.size(); ++w) {
    std::string_view name = sites[w].Name;
    if (!name.starts_with("www.")) continue;
    auto apexIt = index.find(std::string(name.substr(4)));
    if (apexIt == index.end()) continue;
    size_t a = apexIt->second;
    if (sites[w].Zone != sites[a].Zone || folded[w] || folded[a]) continue;

    // The apex normally stays; a keyed www twin of an unkeyed apex stays instead.
    size_t keep = a, drop = w;
    if (sites[w].HasKey && !sites[a].HasKey) std::swap(keep, drop);
    folded[w] = folded[a] = 1;
    dropped[drop] = 1;

    auto target = cname.find(sites[drop].Name);
    if (target != cname.end() && target->second == sites[keep].Name) continue;  // a plain alias
    std::string label = sites[drop].Name == "www." + sites[keep].Name ? std::string("www") : sites[drop].Name;
    sites[keep].Also.push_back(CatalogAlias{sites[drop].Name, std::move(label)});
  }

  std::vector<CatalogEntry> out;
  out.reserve(sites.size());
  for (size_t i = 0; i < sites.size(); ++i) {
    if (!dropped[i]) out.push_back(std::move(sites[i]));
  }
  return out;
}

// ---- reading ---------------------------------------------------------------

struct SiteCatalog::zoneSites {
  std::vector<std::string> addressed;  // in record order, each once
  std::set<std::string> addressedSet;
  std::set<std::string> keyed;
  std::map<std::string, std::string> cname;
  std::string zone;  // the zone contract
  bool unread = false;

  void address(std::string name) {
    if (addressedSet.insert(name).second) addressed.push_back(std::move(name));
  }
};

SiteCatalog::SiteCatalog(ChainPins& chain, std::vector<std::string> zones)
    : chain_(chain), zones_(std::move(zones)) {}

asio::awaitable<base::Result<altls::Catalog>> SiteCatalog::Read(const base::Context& ctx) {
  co_await cache_.reading.Lock();
  gateHold hold(cache_.reading);

  SystemTime t = chain_.now();
  const uint64_t generation = chain_.generation();
  {
    std::lock_guard lock(cache_.mu);
    if (cache_.generation != generation) {
      // Read from other providers: nothing of it is kept.
      cache_.ok = false;
      cache_.last = {};
      cache_.generation = generation;
    }
    if (cache_.ok && fresh(cache_.last, t)) co_return cache_.last;
  }

  auto read = co_await readAll(ctx, t);

  std::lock_guard lock(cache_.mu);
  // The providers changed during the read: its answer is not theirs to cache.
  if (chain_.generation() != generation) {
    if (!read) co_return Fail(read.error());
    co_return std::move(*read);
  }
  if (!read) {
    // A cached catalogue is never thrown away because of a failed read.
    if (cache_.ok) co_return cache_.last;
    co_return Fail(read.error());
  }
  // An incomplete read never replaces a complete catalogue; it is retried on
  // every call until a read succeeds in full.
  if (read->Unread == 0 || !cache_.ok || cache_.last.Unread > 0) {
    cache_.last = *read;
    cache_.ok = true;
    co_return std::move(*read);
  }
  co_return cache_.last;
}

asio::awaitable<base::Result<altls::Catalog>> SiteCatalog::readAll(const base::Context& ctx, SystemTime now) {
  if (!chain_.configured()) co_return Fail(Errorf("%w: no RPC or registry configured", ErrChainUnavailable));

  auto list = co_await chain_.agreedRaw(ctx, chain_.Registry, encodeZoneListCall(), "the list of zones");
  if (!list) co_return Fail(list.error());
  auto names = abiStringArray(*list, 0);
  if (!names) co_return Fail(names.error());
  auto contracts = abiAddressArray(*list, 32);
  if (!contracts) co_return Fail(contracts.error());
  if (names->size() != contracts->size()) {
    co_return Fail(
        Errorf("%w: %d zone names but %d contracts", ErrChainUnavailable, names->size(), contracts->size()));
  }
  const size_t n = std::min(names->size(), maxCatalogZones);

  // catalogZoneParallelism workers take the zones in turn; each zone writes
  // only its own slot, and the merge below runs after both have finished.
  std::vector<zoneSites> found(n);
  size_t next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < n) {
      size_t i = next++;
      // A zone the bridge does not serve is not read: its sites could only
      // be visited around the bridge.
      std::string zone = base::LowerASCII((*names)[i]);
      if (!listedZone(zone, zones_)) continue;
      co_await readZone(ctx, zone, (*contracts)[i], now, found[i]);
    }
  };
  static_assert(catalogZoneParallelism == 2);
  using namespace asio::experimental::awaitable_operators;
  co_await (worker() && worker());

  // Merge in registry order: the last zone listing a name names its contract.
  altls::Catalog out;
  out.At = now;
  std::vector<std::string> order;
  std::map<std::string, std::string> zoneOf;
  std::set<std::string> keyed;
  std::map<std::string, std::string> cname;
  for (auto& z : found) {
    if (z.unread) ++out.Unread;
    for (auto& name : z.addressed) {
      auto [it, inserted] = zoneOf.insert_or_assign(name, z.zone);
      if (inserted) order.push_back(name);
    }
    keyed.insert(z.keyed.begin(), z.keyed.end());
    for (auto& [name, target] : z.cname) cname[name] = target;
  }
  out.Sites.reserve(order.size());
  for (auto& name : order) {
    out.Sites.push_back(CatalogEntry{name, keyed.contains(name), zoneOf[name], {}});
  }
  out.Sites = foldWWW(std::move(out.Sites), cname);
  SortCatalog(out.Sites);
  co_return out;
}

asio::awaitable<void> SiteCatalog::readZone(const base::Context& ctx, const std::string& zone,
                                            const std::string& contract, SystemTime now, zoneSites& out) {
  out.zone = contract;

  auto live = co_await retry<bool>(
      ctx, [&] { return leaseLive(ctx, zone, now); }, RetryStep);
  if (!live) {
    if (catalogDebug) catalogDebug(zone, "lease", false, live.error());
    out.unread = true;
    co_return;
  }
  if (!*live) co_return;  // an expired lease: the zone is simply not listed

  auto answer = co_await retry<std::string>(
      ctx, [&] { return chain_.agreedRaw(ctx, contract, encodeRecordsCall(), zone); }, RetryStep);
  if (!answer) {
    if (catalogDebug) catalogDebug(zone, "records", false, answer.error());
    out.unread = true;
    co_return;
  }

  // A malformed record list leaves the zone out without counting it unread.
  auto keys = abiStringArray(*answer, 0);
  auto datas = abiBytesArray(*answer, 32);
  if (!keys || !datas || keys->size() != datas->size()) co_return;

  static constexpr std::string_view kKeyPrefix = "_443._tcp.";
  for (size_t i = 0; i < keys->size(); ++i) {
    std::string_view key = (*keys)[i];
    std::string_view data = (*datas)[i];
    size_t comma = key.find(',');
    if (comma == std::string_view::npos) continue;
    std::string_view rel = key.substr(0, comma);
    std::string type = base::UpperASCII(key.substr(comma + 1));
    if (type == "A" || type == "AAAA") {
      std::string name = fullName(rel, zone);
      if (hostName(name) && !documentationAddress(data)) out.address(std::move(name));
    } else if (type == "CNAME") {
      std::string name = fullName(rel, zone);
      if (!hostName(name)) continue;
      if (auto target = cnameFromRdata(data)) out.cname[name] = base::LowerASCII(target->target);
      out.address(std::move(name));
    } else if (type == "TLSA") {
      if (!rel.starts_with(kKeyPrefix)) continue;
      std::string name = fullName(rel.substr(kKeyPrefix.size()), zone);
      if (hostName(name)) out.keyed.insert(std::move(name));
    }
  }
}

asio::awaitable<base::Result<bool>> SiteCatalog::leaseLive(const base::Context& ctx, const std::string& zone,
                                                         SystemTime now) {
  auto answer = co_await chain_.agreedRaw(ctx, chain_.Registry, encodeLeaseCall(zone), zone);
  if (!answer) co_return Fail(answer.error());
  if (answer->size() < 64) co_return Fail(Errorf("%w: a lease answer of %d bytes", ErrChainUnavailable, answer->size()));
  auto lease = decodeLeaseResult(*answer);
  if (!lease) co_return Fail(lease.error());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  uint64_t unixNow = secs < 0 ? 0 : static_cast<uint64_t>(secs);
  // A deadline equal to the current second still counts as live.
  bool expired = (lease->first != 0 && lease->first < unixNow) || (lease->second != 0 && lease->second < unixNow);
  co_return !expired;
}

}  // namespace tavro::altls
