/*
 * Answers two questions about a name, which keys it publishes and where it can be reached, by
 * asking several chain providers the same contract call and counting equal answers. PinsFor and
 * AddrFor share one path: check the configuration and the caches, note the provider generation, go
 * through agreed and agreedRaw, then store the result under that generation. SetProviders raises
 * the generation and clears the stores, so an answer still on its way from the old list is dropped
 * when it arrives. Provider calls run as detached tasks that report through a channel and may
 * outlast the lookup that started them. The URL helpers decide which provider entries count as
 * one.
 */
#include "altls/lookup/chainpins.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "altls/lookup/chaincalls.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "altls/core/psl.h"
#include "base/context_asio.h"

namespace asio = boost::asio;

namespace tavro::altls {

using base::Errorf;
using base::Fail;

namespace {

using Answer = base::Result<std::string>;
using AnswerQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

// One provider's part of an agreedRaw call. Everything it uses is its own or
// shared-owned, so it may outlive the call that started it; the queue has room
// for every answer, so sending never waits. The queue belongs to the
// io_context this task runs on: the task may drop the last reference to it
// after the caller's io_context is gone.
asio::awaitable<void> askProvider(base::Context ctx, std::shared_ptr<base::HttpClient> client, std::string url,
                                  std::string to, std::string call, std::shared_ptr<AnswerQueue> queue) {
  // Exactly one answer must reach the queue, whatever happens in the call. agreedRaw waits for up
  // to one per provider, and an exception that escaped into a detached task would be dropped
  // silently and leave it waiting.
  Answer answer;
  try {
    answer = co_await ethCallTo(ctx, *client, url, to, call);
  } catch (const std::exception& e) {
    answer = Fail(base::Error::New(e.what()));
  }
  queue->try_send(boost::system::error_code(), std::move(answer));
}

// Cancels the calls that `cancel` ends once stragglerGrace has passed.
void cancelLater(const asio::any_io_executor& ex, base::CancelFunc cancel) {
  // The lambda is passed to co_spawn uncalled, so its capture is kept for as long as the coroutine
  // runs. Calling it here and passing the awaitable would leave `c` dangling after the first
  // suspension.
  asio::co_spawn(
      asio::make_strand(ex),
      [c = std::move(cancel)]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, stragglerGrace);
        // The outcome of the wait is ignored, so the calls are cancelled even if the timer ends
        // with an error.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        c();
      },
      asio::detached);
}

// Both lookups return this before they consult a cache.
base::Error notConfigured() {
  return Errorf("%w: the in-app chain reader has no RPC or registry configured", ErrChainUnavailable);
}

}  // namespace

// Zero or less means "no ttl known" and loses to a positive value. With a running 0 and a record
// of 60 s the result is 60 s; 60 s followed by 300 s, or by 0, stays 60 s. When neither is
// positive, b comes back and addrLifetime turns it into its maximum.
base::Duration shorterTTL(base::Duration a, base::Duration b) {
  if (a > base::Duration::zero() && (b <= base::Duration::zero() || a < b)) return a;
  return b;
}

// An empty set gets 20 s whatever its ttl says, so a newly published key is noticed soon.
// Otherwise 60 s stays 60 s, while 0 and 600 s both become 300 s.
base::Duration pinLifetime(const PinSet& pins) {
  if (pins.Empty()) return negativePinTTL;
  if (pins.ttl > base::Duration::zero() && pins.ttl <= maxPinTTL) return pins.ttl;
  return maxPinTTL;
}

// There is no short negative case as in pinLifetime, because AddrFor returns on failure before it
// stores anything.
base::Duration addrLifetime(base::Duration ttl) {
  if (ttl > base::Duration::zero() && ttl <= maxPinTTL) return ttl;
  return maxPinTTL;
}

// The cap keeps a short list usable: the default of 2 becomes 1 with a single provider, and a
// configured 4 becomes 3 with three. With no endpoints the result is 0, so callers check
// configured() first.
int Agreement(int configured, int endpoints) {
  int need = configured <= 0 ? defaultAgreement : configured;
  return std::min(need, endpoints);
}

// Integer division makes both 4 and 5 give 3. Two separate groups of providers can't both reach
// that number.
int MajorityOf(int n) { return n / 2 + 1; }

std::string providerKey(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return "";
  std::string scheme(url->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });

  // IP addresses are written back from their parsed form, so two spellings of one address, such as
  // ::1 and 0:0:0:0:0:0:0:1, give the same key.
  std::string host;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
      host = url->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = url->host_ipv6_address().to_string();
      break;
    default:
      host = hostOnly(url->host_address());
  }
  // This has to follow the address rewriting above, which brings the loopback addresses to the
  // exact forms compared here.
  if (host == "127.0.0.1" || host == "::1") host = "localhost";

  std::string port;
  // A colon with nothing after it counts as no port and takes the scheme's default.
  if (url->has_port() && !url->port().empty()) {
    port = std::to_string(url->port_number());
  } else {
    port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  }

  // A view into the caller's text; trimming it changes no memory, and it is copied into the key
  // before the function returns.
  std::string_view path = url->encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A host that contains a colon is an IPv6 address and needs brackets, or its end could not be
  // told from the port.
  std::string key = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  key += path;
  if (url->has_query()) key += "?" + std::string(url->encoded_query());
  return key;
}

DistinctProviders distinctProviders(const std::vector<std::string>& urls, size_t limit) {
  DistinctProviders out;
  std::unordered_set<std::string> seen;
  for (const auto& url : urls) {
    // The insert is also the test: it succeeds just for the first entry with a given key, so the
    // earliest spelling is the one kept.
    if (seen.insert(providerKey(url)).second) {
      out.urls.push_back(url);
      // The entry past the limit is kept on purpose. With a limit of 10 the result can hold 11
      // urls, and that size is how a caller sees that the list is too long.
      if (out.urls.size() > limit) break;
    } else {
      out.repeated.push_back(url);
    }
  }
  return out;
}

// Text without entries gives an empty list, not an error. The entries come back as typed, not in
// their providerKey form.
base::Result<std::vector<std::string>> ParseProviders(std::string_view text) {
  std::vector<std::string> out;
  // What the entries so far reach; past maxProviders of them the list fails,
  // but every entry is still checked, so a bad one is named first.
  std::unordered_set<std::string> seen;
  bool tooMany = false;
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    // Separators at the end of the text leave an empty entry here, with `i` already at the end, so
    // the loop then stops.
    if (start == i) continue;
    std::string entry(text.substr(start, i - start));

    auto url = boost::urls::parse_uri(entry);
    if (!url || (url->encoded_host().empty() && !url->has_port())) return Fail(base::Error::New(entry));
    std::string scheme(url->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // host_address gives an IPv6 host without its brackets, which is why the comparison below is
    // with "::1" and not "[::1]".
    std::string host = url->host_address();
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (!(scheme == "https" || (scheme == "http" && loopback))) return Fail(base::Error::New(entry));

    // Repeats are dropped before the size test, so ten distinct entries plus a repeat still pass.
    // Once the list is too long, entries reach this point just to have been validated, and `seen`
    // stops growing.
    if (tooMany || !seen.insert(providerKey(entry)).second) continue;
    if (out.size() == maxProviders) {
      tooMany = true;
      out.clear();
      continue;
    }
    out.push_back(std::move(entry));
  }
  if (tooMany) return Fail(Errorf("more than %d", maxProviders));
  return out;
}

asio::awaitable<base::Result<std::vector<asio::ip::address>>> systemLookupIPv4(const base::Context& ctx,
                                                                               std::string host) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // Declared after the resolver so that it is destroyed first and never refers to a dead one.
  base::CancelOnDone guard(ctx, resolver);
  auto [ec, results] = co_await resolver.async_resolve(asio::ip::tcp::v4(), host, "",
                                                       asio::as_tuple(asio::use_awaitable));
  // Tested before `ec`, so a lookup that was cancelled reports the context's error and not the
  // resolver's own message about being aborted.
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (ec) co_return Fail(Errorf("lookup %s: %s", host, ec.message()));
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  co_return out;
}

// ---- ChainPins -------------------------------------------------------------

ChainPins::ChainPins(std::vector<std::string> rpcURLs, std::string registry, int agreement)
    : Registry(std::move(registry)), rpcURLs_(std::move(rpcURLs)), agreement_(agreement) {}

ChainPins::~ChainPins() = default;

// List and count are read under one lock, so they belong together even while SetProviders runs.
// Callers work on the copy and don't notice later changes.
std::pair<std::vector<std::string>, int> ChainPins::Providers() const {
  std::shared_lock lock(provMu_);
  return {rpcURLs_, Agreement(agreement_, static_cast<int>(rpcURLs_.size()))};
}

void ChainPins::SetProviders(std::vector<std::string> urls, int agree) {
  uint64_t gen = 0;
  {
    std::unique_lock lock(provMu_);
    rpcURLs_ = std::move(urls);
    agreement_ = agree;
    // Raised under the same lock as the list changes. A lookup that picks up the new number before
    // a cache has been cleared below is simply not stored, since Put wants equal numbers; the next
    // lookup asks again.
    gen = ++generation_;
  }
  // Lookups still asking the old providers find their generation gone and
  // keep nothing of what they learn.
  cache_.Clear(gen);
  addrs_.Clear(gen);
  unregistered_.Clear(gen);
  // Names, records and their generation change under one lock, so a late rememberTLSA or
  // rememberAddr sees either the old state, which is about to be wiped, or the new number, which
  // refuses it.
  std::lock_guard lock(zoneMu_);
  zones_.clear();
  records_.clear();
  addrRecords_.clear();
  recordsGeneration_ = gen;
}

uint64_t ChainPins::generation() const {
  std::shared_lock lock(provMu_);
  return generation_;
}

std::string ChainPins::Describe() const {
  auto [urls, need] = Providers();
  return base::Sprintf("%d of %d chain providers must agree", need, urls.size());
}

// Registry is read without a lock because it must not change once the reader is in use; the
// provider list can, so it needs one.
bool ChainPins::configured() const {
  if (Registry.empty()) return false;
  std::shared_lock lock(provMu_);
  return !rpcURLs_.empty();
}

SystemTime ChainPins::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

// Dial and ClientOptions are read at the first successful call, and changes after that have no
// effect. If building the client throws, call_once stays open and the next caller tries again.
// SetProviders keeps the same client.
std::shared_ptr<base::HttpClient> ChainPins::httpClient() {
  std::call_once(clientOnce_, [this] {
    base::HttpClientOptions opts = ClientOptions;
    if (Dial) opts.dial = Dial;
    client_ = std::make_shared<base::HttpClient>(std::move(opts));
  });
  return client_;
}

// Affects calls started from now on; those under way keep the executor they began with.
void ChainPins::RunProvidersOn(asio::any_io_executor ex) {
  std::unique_lock lock(provMu_);
  providerEx_ = std::move(ex);
}

void ChainPins::StopRunningProvidersOn(const asio::any_io_executor& ex) {
  std::unique_lock lock(provMu_);
  // The comparison keeps a late stop for an old executor from removing one that has been set
  // since.
  if (providerEx_ && *providerEx_ == ex) providerEx_.reset();
}

std::optional<asio::any_io_executor> ChainPins::providerExecutor() const {
  std::shared_lock lock(provMu_);
  return providerEx_;
}

namespace {

using DoneQueue = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> preconnect(base::Context ctx, std::shared_ptr<base::HttpClient> client, std::string url,
                                 std::shared_ptr<DoneQueue> done) {
  // A run stopped before this task's turn opens nothing.
  if (!ctx.Done()) {
    try {
      co_await client->Preconnect(ctx, url, warmProviderConns);
    } catch (const std::exception&) {
      // a warm-up that fails changes nothing
    }
  }
  // Sent after success, failure or a skipped attempt alike, because WarmProviders waits for one
  // message per task.
  done->try_send(boost::system::error_code());
}

}  // namespace

// Returns when every attempt has ended, well or badly. Three providers with 2 connections each
// make 6 tasks and 6 messages to wait for.
asio::awaitable<void> ChainPins::WarmProviders(base::Context ctx) {
  auto urls = Providers().first;
  if (urls.empty()) co_return;
  auto client = httpClient();
  auto own = co_await asio::this_coro::executor;
  asio::any_io_executor ex = providerExecutor().value_or(own);
  // Every connection on a task of its own, so they all open at once.
  const size_t n = urls.size() * warmProviderConns;
  // On the tasks' own io_context, which outlives them (see askProvider).
  auto done = std::make_shared<DoneQueue>(ex, n);
  for (const auto& url : urls) {
    for (size_t i = 0; i < warmProviderConns; ++i) {
      asio::co_spawn(asio::make_strand(ex), preconnect(ctx, client, url, done), asio::detached);
    }
  }
  for (size_t i = 0; i < n; ++i) co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

// Works on one snapshot of the providers, which fixes the queue's capacity, the number of tasks
// and the number of answers awaited. Answers are compared as raw bytes, before any decoding.
asio::awaitable<base::Result<std::string>> ChainPins::agreedRaw(const base::Context& ctx, std::string to,
                                                               std::string call, std::string about) {
  auto [urls, need] = Providers();
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor callEx = providerExecutor().value_or(ex);
  auto queue = std::make_shared<AnswerQueue>(callEx, urls.size());
  // The providers' calls end with this one, except that whoever has not
  // answered when the agreement is reached gets stragglerGrace to finish (so
  // its connection stays open for the next lookup) before it is cancelled.
  auto [callCtx, cancel] = base::WithCancel(ctx);
  auto client = httpClient();
  for (const auto& url : urls) {
    asio::co_spawn(asio::make_strand(callEx), askProvider(callCtx, client, url, to, call, queue), asio::detached);
  }

  // Keyed by the whole answer, with the number of providers that gave it.
  std::map<std::string, int> counts;
  int responders = 0;
  base::Error last;
  for (size_t i = 0; i < urls.size(); ++i) {
    // Answers arrive in the order the providers finish, not in list order. A failed one is
    // remembered for the error text and doesn't end the wait, as the others may still agree.
    auto [ec, answer] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      last = base::Error::New(ec.message());
      continue;
    }
    if (!answer) {
      last = std::move(answer).error();
      continue;
    }
    ++responders;
    auto [it, inserted] = counts.try_emplace(std::move(*answer), 0);
    if (++it->second >= need) {
      // `i + 1` answers have been taken, so a smaller number than the list's size means some are
      // still out. With three providers and a need of 2, the answers X, X end the wait with one
      // call left to cancel later; X, Y, X use up all three and leave none.
      if (i + 1 < urls.size()) cancelLater(callEx, std::move(cancel));
      co_return it->first;
    }
  }
  // Tells two failures apart. With three providers and a need of 2, one answer and two errors is
  // too few answers; X, Y and one error is enough answers without agreement.
  if (responders < need) {
    co_return Fail(Errorf("%w: only %d of %d providers answered, and %d must agree: %v", ErrChainUnavailable,
                          responders, urls.size(), need, last));
  }
  co_return Fail(Errorf("%w: %d providers answered about %s and did not agree", ErrChainUnavailable, responders,
                        about));
}

// Turns the agreed bytes into a record. A name without such a record is a success with empty
// `data`, while a failed call, an oversized answer or undecodable bytes are errors.
asio::awaitable<base::Result<ChainPins::agreedRecord>> ChainPins::agreed(const base::Context& ctx,
                                                                         std::string fullName, std::string rtype,
                                                                         std::string about) {
  auto call = encodeResolveCall(fullName, rtype);
  if (!call) co_return Fail(call.error());
  auto out = co_await agreedRaw(ctx, Registry, std::move(*call), about);
  if (!out) co_return Fail(out.error());
  // An answer is decoded only up to what one name may cost.
  constexpr size_t maxAnswer = maxRecordBytes + 256;
  // The bound is 8192 + 256 = 8448 bytes for the whole encoded answer. One of 8300 bytes gets past
  // this and can still fail the check on the record data below.
  if (out->size() > maxAnswer) {
    co_return Fail(Errorf("%w: the chain's %s answer about %s is %d bytes, more than the %d a name may take",
                          ErrChainUnavailable, rtype, about, out->size(), maxAnswer));
  }
  auto rdata = decodeResolveResult(*out);
  if (!rdata) co_return Fail(rdata.error());
  // Two levels: `!rdata` above meant that decoding failed, while an empty `*rdata` means the chain
  // has no such record.
  if (*rdata && (*rdata)->size() > maxRecordBytes) {
    co_return Fail(Errorf("%w: the %s record of %s holds %d bytes, more than the %d a name may publish",
                          ErrChainUnavailable, rtype, about, (*rdata)->size(), maxRecordBytes));
  }
  agreedRecord rec;
  rec.zone = zoneFromResult(*out, *rdata);
  // Left unset when there is no record; PinsFor relies on telling that from a record that is
  // present but empty.
  if (*rdata) rec.data = std::string(**rdata);
  co_return rec;
}

// `rawName` is a view and has to stay valid until this coroutine first runs; from then on the
// owned `name` is used. Apart from "not registered", failures are not cached, so the next lookup
// asks the chain again.
asio::awaitable<base::Result<PinSet>> ChainPins::PinsFor(const base::Context& ctx, std::string_view rawName) {
  std::string name = hostOnly(rawName);
  if (name.empty()) co_return Fail(Errorf("%w: empty name", ErrNoPin));
  if (!configured()) co_return Fail(notConfigured());
  if (auto hit = cache_.Get(name, now())) co_return *hit;
  if (unregistered_.Get(name, now())) co_return Fail(Errorf("%w: %s", ErrNotRegistered, name));

  // Must be read before the providers are asked. If the list changes in between, the answer
  // carries the old number and is dropped; read afterwards, an answer from the old providers could
  // be stored as one from the new.
  const uint64_t gen = generation();
  auto rec = co_await agreed(ctx, "_443._tcp." + name, "TLSA", name);
  if (!rec) co_return Fail(rec.error());
  if (!rec->data) {
    // Without a key record, a name that has no address record either is not
    // a site whose owner skipped the key: nobody registered it at all.
    auto known = co_await hasAddressRecord(ctx, name);
    // A failed check is passed on and not taken as "no address", otherwise a provider outage would
    // mark a registered name as unregistered for negativePinTTL.
    if (!known) co_return Fail(known.error());
    if (!*known) {
      unregistered_.Put(name, true, negativePinTTL, now(), gen);
      co_return Fail(Errorf("%w: %s", ErrNotRegistered, name));
    }
  }
  PinSet pins = pinSetFromRdata(rec->data.value_or(""));
  // Comes before both stores, so a refused name leaves neither a cached pin set nor a remembered
  // record.
  if (pins.Digests.size() > maxPinsPerName) {
    co_return Fail(Errorf("%w: %s publishes %d keys, more than the %d a name may have", ErrChainUnavailable, name,
                          pins.Digests.size(), maxPinsPerName));
  }
  rememberTLSA(name, rec->zone, rec->data.value_or(""), gen);
  cache_.Put(name, pins, pinLifetime(pins), now(), gen);
  co_return pins;
}

// Follows the same order as PinsFor, including the generation read before the first question.
asio::awaitable<base::Result<std::string>> ChainPins::AddrFor(const base::Context& ctx, std::string_view rawName) {
  std::string name = hostOnly(rawName);
  if (name.empty()) co_return Fail(Errorf("%w: empty name", ErrOriginUnreachable));
  if (!configured()) co_return Fail(notConfigured());
  if (auto hit = addrs_.Get(name, now())) co_return *hit;

  const uint64_t gen = generation();
  auto found = co_await chaseAddr(ctx, name, gen);
  if (!found) co_return Fail(found.error());
  std::string addr = found->ip.find(':') == std::string::npos ? found->ip + ":443" : "[" + found->ip + "]:443";
  addrs_.Put(name, addr, addrLifetime(found->ttl), now(), gen);
  co_return addr;
}

// CNAME is asked for only when there is no A record. Presence alone counts here, even with empty
// data, whereas chaseAddr needs data it can use.
asio::awaitable<base::Result<bool>> ChainPins::hasAddressRecord(const base::Context& ctx, const std::string& name) {
  for (const char* rtype : {"A", "CNAME"}) {
    auto rec = co_await agreed(ctx, name, rtype, name);
    if (!rec) co_return Fail(rec.error());
    if (rec->data) co_return true;
  }
  co_return false;
}

// Walks from name to name, asking for A and then CNAME at each, while `ttl` keeps the shortest
// positive value met. CNAMEs of 300 s and 60 s before an A record of 120 s give 60 s.
asio::awaitable<base::Result<ChainPins::chased>> ChainPins::chaseAddr(const base::Context& ctx,
                                                                      const std::string& name, uint64_t gen) {
  std::vector<std::string> seen{name};
  int hops = 0;
  base::Duration ttl{0};
  std::string current = name;
  while (true) {
    // `hops` counts the CNAMEs already followed, so eight may be followed and the name at the end
    // of the eighth is still asked for its records.
    if (hops > maxCNAMEHops) {
      co_return Fail(Errorf("%w: the CNAME chain from %s is longer than %d hops", ErrOriginUnreachable, name,
                            maxCNAMEHops));
    }
    auto a = co_await agreed(ctx, current, "A", name);
    if (!a) co_return Fail(a.error());
    // An A record wins over a CNAME at the same name.
    if (a->data && !a->data->empty()) {
      auto addr = addrFromRdata(*a->data);
      if (!addr) co_return Fail(Errorf("%w: %s: %v", ErrOriginUnreachable, current, addr.error()));
      // Stored under the name first asked for, with `current` as the owner, so the check page can
      // show where a CNAME chain ended.
      rememberAddr(name, current, *a->data, gen);
      co_return chased{addr->ip, shorterTTL(ttl, addr->ttl)};
    }

    auto c = co_await agreed(ctx, current, "CNAME", name);
    if (!c) co_return Fail(c.error());
    auto target = cnameFromRdata(c->data.value_or(""));
    if (!target) {
      co_return Fail(Errorf("%w: no address is published on the chain for %s", ErrOriginUnreachable, current));
    }
    ttl = shorterTTL(ttl, target->ttl);
    // `seen` starts with the name itself, so a CNAME that points back to its own name is caught at
    // the first step.
    if (std::find(seen.begin(), seen.end(), target->target) != seen.end()) {
      co_return Fail(Errorf("%w: the CNAME chain from %s loops back to %s", ErrOriginUnreachable, name,
                            target->target));
    }
    seen.push_back(target->target);
    // A target under a public suffix is an ordinary internet name.
    if (PublicSuffixCollision(target->target)) co_return co_await lookupOutside(ctx, name, target->target, ttl);
    ++hops;
    current = target->target;
  }
}

asio::awaitable<base::Result<ChainPins::chased>> ChainPins::lookupOutside(const base::Context& ctx,
                                                                          const std::string& name,
                                                                          const std::string& target,
                                                                          base::Duration ttl) {
  // The resolvers below are not reached through Dial, so with a tunnel set the name is refused
  // before any of them is asked.
  if (Dial) {
    co_return Fail(Errorf("%w: %s points at %s, outside our namespace, and this reader is on the tunnel",
                          ErrOriginUnreachable, name, target));
  }
  base::Result<std::vector<asio::ip::address>> ips;
  if (LookupIP) {
    ips = co_await LookupIP(ctx, target);
  } else {
    ips = co_await systemLookupIPv4(ctx, target);
  }
  if (!ips) {
    co_return Fail(Errorf("%w: %s points at %s, which did not resolve: %v", ErrOriginUnreachable, name, target,
                          ips.error()));
  }
  for (const auto& ip : *ips) {
    // The first usable address wins. The resolver returns no time to live, so the address takes
    // the one gathered along the CNAME chain.
    if (ip.is_v4()) co_return chased{ip.to_v4().to_string(), ttl};
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      co_return chased{asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string(), ttl};
    }
  }
  co_return Fail(
      Errorf("%w: %s points at %s, which has no IPv4 address", ErrOriginUnreachable, name, target));
}

// ---- record memory ---------------------------------------------------------

void ChainPins::rememberTLSA(const std::string& name, const std::string& zone, const std::string& rdata,
                             uint64_t generation) {
  if (zone.empty()) return;  // no record, or no zone contract named
  std::lock_guard lock(zoneMu_);
  // Checked under the lock SetProviders holds while clearing, so an answer from replaced providers
  // can't slip in after the wipe.
  if (generation != recordsGeneration_) return;
  // Both maps are cleared together to keep the same set of names. With 256 names held, the next
  // store empties them first, even when it is for a name already there.
  if (zones_.size() >= maxRecordNames) {
    zones_.clear();
    records_.clear();
  }
  zones_[name] = zone;
  records_[name] = rdata;
}

void ChainPins::rememberAddr(const std::string& name, const std::string& owner, const std::string& rdata,
                             uint64_t generation) {
  std::lock_guard lock(zoneMu_);
  // Same rule as in rememberTLSA: what was asked under an older provider list is not kept.
  if (generation != recordsGeneration_) return;
  if (addrRecords_.size() >= maxRecordNames) addrRecords_.clear();
  addrRecords_[hostOnly(name)] = AddrRecord{hostOnly(owner), rdata};
}

// These entries have no expiry, so a record can still be shown after the cached pins for its name
// have run out.
std::optional<std::string> ChainPins::RecordOf(std::string_view name) const {
  std::string key = hostOnly(name);
  std::lock_guard lock(zoneMu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// An empty result means that no zone is remembered for the name.
std::string ChainPins::ZoneOf(std::string_view name) const {
  std::string key = hostOnly(name);
  std::lock_guard lock(zoneMu_);
  auto it = zones_.find(key);
  return it == zones_.end() ? std::string() : it->second;
}

// Filled only when an A record on the chain gave the address; a name resolved through
// lookupOutside adds nothing here.
std::optional<AddrRecord> ChainPins::AddrRecordOf(std::string_view name) const {
  std::string key = hostOnly(name);
  std::lock_guard lock(zoneMu_);
  auto it = addrRecords_.find(key);
  if (it == addrRecords_.end()) return std::nullopt;
  return it->second;
}

// ---- ChainFirst ------------------------------------------------------------

asio::awaitable<base::Result<PinSet>> ChainFirst::PinsFor(const base::Context& ctx, std::string_view name) {
  // Hands on the chain's awaitable without being a coroutine itself, so `ctx` and `name` must
  // outlive the await. Chain must be set, as it is not checked.
  return Chain->PinsFor(ctx, name);
}

asio::awaitable<base::Result<std::string>> ChainFirst::AddrFor(const base::Context& ctx, std::string_view name) {
  // Unlike Chain, Addr may be null; pins still work then, and address lookups fail with
  // ErrOriginUnreachable.
  if (!Addr) {
    co_return Fail(Errorf("%w: nothing can resolve %s to an address", ErrOriginUnreachable, std::string(name)));
  }
  co_return co_await Addr->AddrFor(ctx, name);
}

std::string ChainFirst::Describe() const { return Chain->Describe(); }

}  // namespace tavro::altls
