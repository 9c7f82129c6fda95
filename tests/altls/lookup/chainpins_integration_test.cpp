// The chain reader against three real providers: anvil nodes seeded with the
// registry and zone contracts (tests/support/devnet.h), some seeded apart so
// that they disagree, one behind a relay that holds its answers back, and
// addresses where no provider listens.
#include <algorithm>
#include <cstdio>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "altls/lookup/chainpins.h"
#include "altls/core/diagnosis.h"
#include "support/devnet.h"
#include "support/relay.h"
#include "support/testsupport.h"
#include "support/suiteshared.h"

namespace asio = boost::asio;

namespace tavro::altls {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tcp = asio::ip::tcp;

const std::string kPinA(64, 'a');
const std::string kPinB(64, 'b');
const std::string kPinC(64, 'c');

std::string tlsa(int ttl, const std::string& pin) { return std::to_string(ttl) + ",3 1 1 " + pin; }

json seedNames() {
  json names = {
      {"_443._tcp.site.tavro", {{"TLSA", tlsa(3600, kPinA)}}},
      {"site.tavro", {{"A", "300,127.0.0.2"}}},
      {"nokey.tavro", {{"A", "300,127.0.0.3"}}},
      {"both.tavro", {{"A", "300,127.0.0.4"}, {"CNAME", "300,site.tavro"}}},
      {"alias.tavro", {{"CNAME", "60,site.tavro"}}},
      {"la.tavro", {{"CNAME", "300,lb.tavro"}}},
      {"lb.tavro", {{"CNAME", "300,la.tavro"}}},
      {"self.tavro", {{"CNAME", "300,self.tavro"}}},
      {"bada.tavro", {{"A", "300,2001:db8::1"}}},
      {"_443._tcp.odd.tavro", {{"TLSA", tlsa(300, kPinA)}}},
      {"_443._tcp.split.tavro", {{"TLSA", tlsa(300, kPinA)}}},
      // Names whose records the cache tests change.
      {"_443._tcp.c3600.tavro", {{"TLSA", tlsa(3600, kPinA)}}},
      {"_443._tcp.c30.tavro", {{"TLSA", tlsa(30, kPinA)}}},
      {"_443._tcp.c0.tavro", {{"TLSA", tlsa(0, kPinA)}}},
      {"_443._tcp.reset.tavro", {{"TLSA", tlsa(300, kPinA)}}},
      {"calias.tavro", {{"CNAME", "60,ctarget.tavro"}}},
      {"ctarget.tavro", {{"A", "300,127.0.0.20"}}},
      // Registered (it has an address) but without a key until a test seeds one.
      {"cnew.tavro", {{"A", "300,127.0.0.21"}}},
  };
  // h0 → h1 → … → h9: nine CNAME records in a row, h9 has the address.
  for (int i = 0; i < 9; ++i) {
    names["h" + std::to_string(i) + ".tavro"] = {{"CNAME", "300,h" + std::to_string(i + 1) + ".tavro"}};
  }
  names["h9.tavro"] = {{"A", "120,127.0.0.9"}};
  // o0 → … → o8 inside the namespace, then o8 → an ordinary internet name.
  for (int i = 0; i < 8; ++i) {
    names["o" + std::to_string(i) + ".tavro"] = {{"CNAME", "300,o" + std::to_string(i + 1) + ".tavro"}};
  }
  names["o8.tavro"] = {{"CNAME", "45,Origin.Example.COM."}};
  return names;
}

// One local network for the whole suite; node 1 and node 2 differ on a few names.
class ChainDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::Devnet::Options opts;
    opts.nodes = 3;
    opts.seed = json{{"zones", {{{"name", "tavro"}, {"lease", {0, 0}}}}}, {"names", seedNames()}}.dump();
    opts.overlays = {
        {1, json{{"names", {{"_443._tcp.split.tavro", {{"TLSA", tlsa(300, kPinB)}}}}}}.dump()},
        {2,
         json{{"names",
               {{"_443._tcp.split.tavro", {{"TLSA", tlsa(300, kPinC)}}},
                {"_443._tcp.odd.tavro", {{"TLSA", tlsa(300, kPinB)}}}}}}
             .dump()},
    };
    devnet.Start([&] { return testing::Devnet::Start(opts); });
  }
  static void TearDownTestSuite() { devnet.Stop(); }
  void SetUp() override { devnet.Require(); }

  static std::vector<std::string> urls() { return devnet->rpcUrls(); }
  std::unique_ptr<ChainPins> reader(std::vector<std::string> providers, int agree = 0) {
    auto chain = std::make_unique<ChainPins>(std::move(providers), devnet->registry(), agree);
    chain->Now = [this] { return t0 + std::chrono::seconds(clock.load()); };
    return chain;
  }
  std::unique_ptr<ChainPins> reader() { return reader(urls()); }

  // Runs a lookup with a generous bound, so a fault shows as a failure, not a hang.
  template <typename T>
  static T run(std::function<asio::awaitable<T>(const base::Context&)> fn) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    return testing::RunCo(fn(ctx));
  }
  static base::Result<PinSet> pins(ChainPins& chain, const std::string& name) {
    return run<base::Result<PinSet>>([&](const base::Context& ctx) { return chain.PinsFor(ctx, name); });
  }
  static base::Result<std::string> addr(ChainPins& chain, const std::string& name) {
    return run<base::Result<std::string>>([&](const base::Context& ctx) { return chain.AddrFor(ctx, name); });
  }
  static std::string zoneContract(const std::string& zone) {
    std::string z = devnet->zones().at(zone);
    std::transform(z.begin(), z.end(), z.begin(), [](unsigned char c) { return std::tolower(c); });
    return z;
  }
  static void seed(const json& names) {
    base::Error err = devnet->Seed(json{{"names", names}}.dump());
    ASSERT_FALSE(err) << err.text();
  }

  // An address where nothing listens.
  static std::string downURL() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = a.local_endpoint().port();
    return "http://127.0.0.1:" + std::to_string(port);
  }
  static tcp::endpoint endpointOf(const std::string& url) {
    auto colon = url.rfind(':');
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(std::stoi(url.substr(colon + 1))));
  }

  const SystemTime t0 = SystemTime() + std::chrono::hours(24 * 365 * 56);
  std::atomic<int64_t> clock{0};  // seconds after t0

  static inline testing::SuiteShared<testing::Devnet> devnet;
};

TEST_F(ChainDevnet, ThreeProvidersAgree) {
  auto chain = reader();
  auto got = pins(*chain, "Site.Tavro.");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Digests, std::vector<std::string>{kPinA});
  EXPECT_EQ(got->ttl, 3600s);

  // What the chain said is remembered under the normalised name.
  EXPECT_EQ(chain->RecordOf("site.tavro"), tlsa(3600, kPinA));
  EXPECT_EQ(chain->ZoneOf("SITE.tavro"), zoneContract("tavro"));
  EXPECT_EQ(chain->RecordOf("other.tavro"), std::nullopt);

  // No TLSA record: an empty set, no error, and nothing remembered.
  auto none = pins(*chain, "nokey.tavro");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(chain->RecordOf("nokey.tavro"), std::nullopt);
  EXPECT_EQ(chain->ZoneOf("nokey.tavro"), "");
}

TEST_F(ChainDevnet, TwoOfThreeWinAndThreeDifferentAnswersFail) {
  auto chain = reader();
  auto odd = pins(*chain, "odd.tavro");  // node 2 says otherwise
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(odd->Digests, std::vector<std::string>{kPinA});

  auto split = pins(*chain, "split.tavro");  // every node says something else
  ASSERT_FALSE(split);
  EXPECT_TRUE(split.error().Is(ErrChainUnavailable));
  EXPECT_EQ(split.error().text(),
            std::string(ErrChainUnavailable.text()) + ": 3 providers answered about split.tavro and did not agree");
  EXPECT_EQ(chain->RecordOf("split.tavro"), std::nullopt);

  // Requiring all three makes the one dissenter decisive.
  auto strict = reader(urls(), 3);
  auto oddStrict = pins(*strict, "odd.tavro");
  ASSERT_FALSE(oddStrict);
  EXPECT_EQ(oddStrict.error().text(),
            std::string(ErrChainUnavailable.text()) + ": 3 providers answered about odd.tavro and did not agree");
}

TEST_F(ChainDevnet, ProvidersThatAreDown) {
  const std::string down1 = downURL(), down2 = downURL();

  auto lonely = reader({urls()[0], down1, down2});
  auto got = pins(*lonely, "site.tavro");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrChainUnavailable));
  const std::string prefix =
      std::string(ErrChainUnavailable.text()) + ": only 1 of 3 providers answered, and 2 must agree: ";
  EXPECT_EQ(got.error().text().substr(0, prefix.size()), prefix) << got.error().text();
  EXPECT_GT(got.error().text().size(), prefix.size());  // ends with the provider's own failure

  auto enough = reader({urls()[0], urls()[1], down1});
  auto ok = pins(*enough, "site.tavro");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Digests, std::vector<std::string>{kPinA});

  // A URL listed twice is asked twice, and both answers count.
  auto twice = reader({urls()[2], urls()[2], down1});
  auto dup = pins(*twice, "site.tavro");
  ASSERT_TRUE(dup) << dup.error().text();

  auto single = reader({down1});  // agreement 0 with one provider: one answer would do
  auto none = pins(*single, "site.tavro");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("only 0 of 1 providers answered, and 1 must agree: "), std::string::npos)
      << none.error().text();
}

TEST_F(ChainDevnet, ASlowProviderIsNotWaitedFor) {
  // Node 0 behind a relay that holds every answer for a minute. The other two
  // agree, so the lookup ends with their answer and the slow call is dropped.
  // They answer after 300 ms, so the slow provider has surely been asked by
  // then even though the others' connections may be warm and its is new.
  testing::Relay slow(endpointOf(urls()[0]), {.answerDelay = 60s});
  testing::Relay fast1(endpointOf(urls()[1]), {.answerDelay = 300ms});
  testing::Relay fast2(endpointOf(urls()[2]), {.answerDelay = 300ms});
  auto chain = reader({slow.url(), fast1.url(), fast2.url()});
  auto got = pins(*chain, "site.tavro");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Digests, std::vector<std::string>{kPinA});

  // The relay may count the connection a moment after the lookup ended.
  testing::WaitFor([&] { return slow.accepted() > 0; });
  EXPECT_GE(slow.accepted(), 1u);          // the slow provider was asked …
  EXPECT_EQ(slow.bytesToClients(), 0u);    // … and had not answered
  EXPECT_TRUE(slow.WaitIdle(30s));         // its call was cancelled, not left running
  EXPECT_EQ(slow.bytesToClients(), 0u);
}

// An io_context on a thread of its own that a reader runs its provider calls
// on, as the service has them on one of its threads, while every lookup comes
// from an io_context that ends with the lookup.
class ProviderThread {
 public:
  explicit ProviderThread(ChainPins& chain) : chain_(chain), work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    chain_.RunProvidersOn(io_.get_executor());
  }
  ~ProviderThread() {
    chain_.StopRunningProvidersOn(io_.get_executor());
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  ChainPins& chain_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(ChainDevnet, WarmedConnectionsServeTheFirstLookupsAndADeadProviderChangesNothing) {
  std::vector<std::unique_ptr<testing::Relay>> relays;
  std::vector<std::string> providers;
  for (const auto& u : urls()) {
    relays.push_back(std::make_unique<testing::Relay>(endpointOf(u)));
    providers.push_back(relays.back()->url());
  }
  // Where nothing listens: its warm-up fails, and that is all.
  providers.push_back("http://127.0.0.1:9");
  auto chain = reader(providers);
  ProviderThread providerThread(*chain);

  run<bool>([&](const base::Context& ctx) -> asio::awaitable<bool> {
    co_await chain->WarmProviders(ctx);
    co_return true;
  });
  // The relays count a connection a moment after the reader has it.
  testing::WaitFor([&] {
    return std::all_of(relays.begin(), relays.end(), [](auto& r) { return r->accepted() >= warmProviderConns; });
  });
  for (auto& r : relays) EXPECT_EQ(r->accepted(), warmProviderConns);

  // A name's pins and address at once, as a first visit asks: no provider
  // is dialed again.
  auto both = run<std::pair<base::Result<PinSet>, base::Result<std::string>>>(
      [&](const base::Context& ctx) -> asio::awaitable<std::pair<base::Result<PinSet>, base::Result<std::string>>> {
        using namespace asio::experimental::awaitable_operators;
        auto lookups = chain->PinsFor(ctx, "site.tavro") && chain->AddrFor(ctx, "site.tavro");
        auto [p, a] = co_await std::move(lookups);
        co_return std::pair{std::move(p), std::move(a)};
      });
  ASSERT_TRUE(both.first) << both.first.error().text();
  EXPECT_EQ(both.first->Digests, std::vector<std::string>{kPinA});
  EXPECT_EQ(both.second.value_or(""), "127.0.0.2:443");
  std::this_thread::sleep_for(200ms);
  for (auto& r : relays) EXPECT_EQ(r->accepted(), warmProviderConns);
}

TEST_F(ChainDevnet, AProviderStillAskedWhenTheLookupEndsIsLetGoCleanly) {
  // Two providers agree at once; the third holds its answer back. The lookup
  // returns, its context ends and the io_context that asked is gone, and only
  // then does the third call end, on the providers' thread, which goes on
  // serving the lookups after it.
  testing::Relay late(endpointOf(urls()[0]), {.answerDelay = 2s});
  auto chain = reader({late.url(), urls()[1], urls()[2]});
  ProviderThread providerThread(*chain);
  uint64_t asked = 0;
  for (const char* name : {"site.tavro", "ctarget.tavro"}) {
    auto got = addr(*chain, name);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    // The relay counts the held call's connection a moment after the reader
    // dialed it; only then can its being dropped be seen.
    ++asked;
    EXPECT_TRUE(testing::WaitFor([&] { return late.accepted() >= asked; })) << name;
    EXPECT_TRUE(late.WaitIdle(10s)) << name;  // the held call was dropped with its lookup
  }
  EXPECT_EQ(late.bytesToClients(), 0u);
  EXPECT_EQ(late.accepted(), 2u);
}

TEST_F(ChainDevnet, PinCacheLifetimes) {
  auto chain = reader();
  for (const char* name : {"c3600.tavro", "c30.tavro", "c0.tavro", "cnew.tavro"}) {
    auto got = pins(*chain, name);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
  }
  EXPECT_TRUE(pins(*chain, "cnew.tavro")->Empty());

  seed({{"_443._tcp.c3600.tavro", {{"TLSA", tlsa(3600, kPinB)}}},
        {"_443._tcp.c30.tavro", {{"TLSA", tlsa(30, kPinB)}}},
        {"_443._tcp.c0.tavro", {{"TLSA", tlsa(0, kPinB)}}},
        {"_443._tcp.cnew.tavro", {{"TLSA", tlsa(300, kPinB)}}}});

  const std::vector<std::string> before{kPinA}, after{kPinB}, none{};
  struct Step {
    int at;  // seconds after the first reads
    const char* name;
    const std::vector<std::string>& want;
  };
  const Step steps[] = {
      {19, "cnew.tavro", none},      {21, "cnew.tavro", after},  // a missing pin is asked again after 20 s
      {29, "c30.tavro", before},     {31, "c30.tavro", after},   // ttl 30 s
      {299, "c3600.tavro", before},  {299, "c0.tavro", before},  // 3600 s and 0 are both capped at 300 s
      {301, "c3600.tavro", after},   {301, "c0.tavro", after},
  };
  for (const auto& s : steps) {
    clock = s.at;
    auto got = pins(*chain, s.name);
    ASSERT_TRUE(got) << s.name << ": " << got.error().text();
    EXPECT_EQ(got->Digests, s.want) << s.name << " at " << s.at;
  }
}

TEST_F(ChainDevnet, ANameWithNoRecordAtAllIsNotRegistered) {
  auto chain = reader();
  // No key, but an address or an alias: registered, its owner published no key.
  for (const char* name : {"nokey.tavro", "alias.tavro"}) {
    auto got = pins(*chain, name);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_TRUE(got->Empty()) << name;
  }
  auto ghost = pins(*chain, "Ghost.Tavro.");
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(ghost.error().Is(ErrNotRegistered)) << ghost.error().text();
  EXPECT_FALSE(ghost.error().Is(ErrNoPin)) << ghost.error().text();
  EXPECT_EQ(ghost.error().text(), std::string(ErrNotRegistered.text()) + ": ghost.tavro");
  EXPECT_EQ(Diagnose("ghost.tavro", ghost.error(), true).Kind, "not_registered");

  // Registered a moment later: the answer is kept as long as a missing pin.
  seed({{"ghost.tavro", {{"A", "300,127.0.0.22"}}}});
  clock = 19;
  EXPECT_FALSE(pins(*chain, "ghost.tavro"));
  clock = 21;
  auto registered = pins(*chain, "ghost.tavro");
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_TRUE(registered->Empty());

  // A new provider list forgets the answer at once.
  EXPECT_TRUE(pins(*chain, "ghost3.tavro").error().Is(ErrNotRegistered));
  seed({{"ghost3.tavro", {{"A", "300,127.0.0.23"}}}});
  EXPECT_FALSE(pins(*chain, "ghost3.tavro"));
  chain->SetProviders(urls(), 0);
  EXPECT_TRUE(pins(*chain, "ghost3.tavro"));
}

TEST_F(ChainDevnet, SetProvidersForgetsEverything) {
  auto chain = reader();
  ASSERT_TRUE(pins(*chain, "reset.tavro"));
  ASSERT_TRUE(addr(*chain, "site.tavro"));
  ASSERT_TRUE(chain->RecordOf("reset.tavro"));
  ASSERT_TRUE(chain->AddrRecordOf("site.tavro"));

  seed({{"_443._tcp.reset.tavro", {{"TLSA", tlsa(300, kPinB)}}}});
  EXPECT_EQ(pins(*chain, "reset.tavro")->Digests, std::vector<std::string>{kPinA});  // cached

  chain->SetProviders(urls(), 0);  // the same list still forgets
  EXPECT_EQ(chain->RecordOf("reset.tavro"), std::nullopt);
  EXPECT_EQ(chain->ZoneOf("reset.tavro"), "");
  EXPECT_EQ(chain->AddrRecordOf("site.tavro"), std::nullopt);
  EXPECT_EQ(pins(*chain, "reset.tavro")->Digests, std::vector<std::string>{kPinB});
}

TEST_F(ChainDevnet, ALookupFromBeforeSetProvidersKeepsNothing) {
  // The old providers answer late; by then the list has been replaced and the
  // name's key changed. What they said is returned to the lookup that asked,
  // but neither cached nor remembered.
  seed({{"_443._tcp.late.tavro", {{"TLSA", tlsa(300, kPinA)}}}, {"late.tavro", {{"A", "300,127.0.0.30"}}}});
  std::vector<std::unique_ptr<testing::Relay>> relays;
  std::vector<std::string> slowURLs;
  for (const auto& u : urls()) {
    relays.push_back(std::make_unique<testing::Relay>(endpointOf(u), testing::RelaySettings{.answerDelay = 3s}));
    slowURLs.push_back(relays.back()->url());
  }
  auto chain = reader(slowURLs);
  std::thread oldPins([&] {
    auto got = pins(*chain, "late.tavro");
    EXPECT_TRUE(got) << got.error().text();
  });
  std::thread oldAddr([&] {
    auto where = addr(*chain, "late.tavro");
    EXPECT_TRUE(where) << where.error().text();
  });
  std::this_thread::sleep_for(300ms);
  chain->SetProviders(urls(), 0);
  seed({{"_443._tcp.late.tavro", {{"TLSA", tlsa(300, kPinB)}}}, {"late.tavro", {{"A", "300,127.0.0.31"}}}});
  oldPins.join();
  oldAddr.join();

  EXPECT_EQ(chain->RecordOf("late.tavro"), std::nullopt);
  EXPECT_EQ(chain->AddrRecordOf("late.tavro"), std::nullopt);
  auto fresh = pins(*chain, "late.tavro");
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->Digests, std::vector<std::string>{kPinB});
  EXPECT_EQ(addr(*chain, "late.tavro").value_or(""), "127.0.0.31:443");
}

TEST_F(ChainDevnet, WhatOneNameMayCostIsBounded) {
  auto manyPins = [](int n) {
    std::string data = "300";
    for (int i = 0; i < n; ++i) {
      char pin[65];
      std::snprintf(pin, sizeof pin, "%064x", i + 1);
      data += ",3 1 1 ";
      data += pin;
    }
    return data;
  };
  seed({{"_443._tcp.p32.tavro", {{"TLSA", manyPins(32)}}},
        {"_443._tcp.p33.tavro", {{"TLSA", manyPins(33)}}},
        {"_443._tcp.huge.tavro", {{"TLSA", manyPins(150)}}}});
  auto chain = reader();
  auto ok = pins(*chain, "p32.tavro");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Digests.size(), 32u);

  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"p33.tavro", "p33.tavro publishes 33 keys, more than the 32 a name may have"},
      {"huge.tavro", "the chain's TLSA answer about huge.tavro is "},
  };
  for (const auto& c : cases) {
    auto got = pins(*chain, c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrChainUnavailable)) << got.error().text();
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    EXPECT_EQ(chain->RecordOf(c.name), std::nullopt);
  }
}

TEST_F(ChainDevnet, AddressesAndCNAMEChains) {
  auto chain = reader();
  EXPECT_EQ(addr(*chain, "site.tavro").value_or("?"), "127.0.0.2:443");
  EXPECT_EQ(chain->AddrRecordOf("Site.Tavro"), (AddrRecord{"site.tavro", "300,127.0.0.2"}));
  EXPECT_EQ(addr(*chain, "both.tavro").value_or("?"), "127.0.0.4:443");  // A beats CNAME
  EXPECT_EQ(addr(*chain, "alias.tavro").value_or("?"), "127.0.0.2:443");
  EXPECT_EQ(chain->AddrRecordOf("alias.tavro"), (AddrRecord{"site.tavro", "300,127.0.0.2"}));
  // Eight CNAME hops inside the namespace are followed …
  EXPECT_EQ(addr(*chain, "h1.tavro").value_or("?"), "127.0.0.9:443");

  const std::string unreachable = std::string(ErrOriginUnreachable.text()) + ": ";
  struct Failure {
    const char* name;
    std::string text;
  };
  const Failure failures[] = {
      // … the ninth is refused.
      {"h0.tavro", "the CNAME chain from h0.tavro is longer than 8 hops"},
      {"la.tavro", "the CNAME chain from la.tavro loops back to la.tavro"},
      {"self.tavro", "the CNAME chain from self.tavro loops back to self.tavro"},
      {"bada.tavro", "bada.tavro: the A record on the chain holds no usable IPv4 address"},
      {"nothing.tavro", "no address is published on the chain for nothing.tavro"},
  };
  for (const auto& f : failures) {
    auto got = addr(*chain, f.name);
    ASSERT_FALSE(got) << f.name << " gave " << *got;
    EXPECT_TRUE(got.error().Is(ErrOriginUnreachable)) << f.name;
    EXPECT_EQ(got.error().text(), unreachable + f.text);
  }
}

TEST_F(ChainDevnet, AddressCacheKeepsTheShortestTTLOfTheChain) {
  auto chain = reader();
  EXPECT_EQ(addr(*chain, "calias.tavro").value_or("?"), "127.0.0.20:443");
  seed({{"ctarget.tavro", {{"A", "300,127.0.0.21"}}}});
  clock = 59;
  EXPECT_EQ(addr(*chain, "calias.tavro").value_or("?"), "127.0.0.20:443");
  clock = 61;  // the CNAME's 60 s, not the A record's 300 s
  EXPECT_EQ(addr(*chain, "calias.tavro").value_or("?"), "127.0.0.21:443");
}

TEST_F(ChainDevnet, CNAMELeavingTheNamespace) {
  std::vector<std::string> asked;
  std::vector<asio::ip::address> answer{asio::ip::make_address("::1"), asio::ip::make_address("::ffff:127.0.0.8"),
                                        asio::ip::make_address("127.0.0.7")};
  auto chain = reader();
  chain->LookupIP = [&](const base::Context&, std::string host)
      -> asio::awaitable<base::Result<std::vector<asio::ip::address>>> {
    asked.push_back(host);
    co_return answer;
  };
  // Eight hops inside, and the ninth CNAME points outside: still followed.
  EXPECT_EQ(addr(*chain, "o0.tavro").value_or("?"), "127.0.0.8:443");
  EXPECT_EQ(asked, std::vector<std::string>{"origin.example.com"});
  clock = 44;
  EXPECT_EQ(addr(*chain, "o0.tavro").value_or("?"), "127.0.0.8:443");
  EXPECT_EQ(asked.size(), 1u);  // cached for the CNAME's 45 s
  clock = 46;
  answer = {asio::ip::make_address("::1")};
  auto noV4 = addr(*chain, "o0.tavro");
  ASSERT_FALSE(noV4);
  EXPECT_EQ(noV4.error().text(), std::string(ErrOriginUnreachable.text()) +
                                     ": o0.tavro points at origin.example.com, which has no IPv4 address");

  chain->LookupIP = [](const base::Context&, std::string) -> asio::awaitable<base::Result<std::vector<asio::ip::address>>> {
    co_return base::Fail(base::Error::New("no such host"));
  };
  auto failed = addr(*chain, "o3.tavro");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrOriginUnreachable));
  EXPECT_EQ(failed.error().text(), std::string(ErrOriginUnreachable.text()) +
                                       ": o3.tavro points at origin.example.com, which did not resolve: no such host");
}

TEST_F(ChainDevnet, OnTheTunnelOutsideNamesAreRefused) {
  std::atomic<int> dials{0};
  auto chain = reader();
  chain->Dial = [&](const base::Context& ctx, std::string network,
                    std::string address) -> asio::awaitable<base::Result<tcp::socket>> {
    ++dials;
    co_return co_await DefaultDialer().DialContext(ctx, network, address);
  };
  EXPECT_EQ(addr(*chain, "site.tavro").value_or("?"), "127.0.0.2:443");
  EXPECT_GT(dials.load(), 0);  // the providers were reached through Dial

  auto got = addr(*chain, "o0.tavro");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrOriginUnreachable));
  EXPECT_EQ(got.error().text(),
            std::string(ErrOriginUnreachable.text()) +
                ": o0.tavro points at origin.example.com, outside our namespace, and this reader is on the tunnel");
}

}  // namespace
}  // namespace tavro::altls
