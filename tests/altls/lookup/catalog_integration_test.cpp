// The site catalogue read from three real providers (anvil nodes with the
// registry and zone contracts): zones with live and expired leases, a zone
// whose records call fails, a zone whose records answer is malformed, and
// the cache rules around them.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "altls/lookup/catalog.h"
#include "altls/lookup/chaincalls.h"
#include "altls/lookup/chainpins.h"
#include "altls/core/diagnosis.h"
#include "base/httpclient.h"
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

const std::string kPin(64, 'a');
const std::string kTLSA = "300,3 1 1 " + kPin;
// The "edge" zone's lease ends at this second.
constexpr int64_t kEdgeDeadline = 2000000000;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

json zone(const std::string& name, json records, json lease = json::array({0, 0})) {
  return {{"name", name}, {"lease", lease}, {"records", records}};
}

json catalogueSeed() {
  return {{"zones",
           {zone("tavro", {{".,A", "300,10.0.0.1"},
                           {"_443._tcp.,TLSA", kTLSA},  // the zone's own name has a key
                           {"x,A", "300,10.0.0.2"},
                           {"www.x,A", "300,10.0.0.2"},
                           {"y,A", "300,10.0.0.3"},
                           {"www.y,CNAME", "300,Y.Tavro."},
                           {"k,A", "300,10.0.0.4"},
                           {"www.k,A", "300,10.0.0.4"},
                           {"_443._tcp.www.k,TLSA", kTLSA},
                           {"doc,A", "300,192.0.2.10"},
                           {"six,AAAA", "300,fd00::6"},
                           {"_443._tcp.keyonly,TLSA", kTLSA},
                           {"Mixed,A", "300,10.0.0.5"},
                           {"nocomma", "300,10.0.0.6"},
                           {"_25._tcp.mail,TLSA", kTLSA},
                           {"mail,MX", "300,10 mx.tavro"},
                           {"shop,A", "300,10.0.0.7"},
                           {"www.shop,A", "300,10.0.0.8"},
                           {"xn--caf-dma,A", "300,10.0.0.10"},
                           // Keys that are no host names are not listed.
                           {"https://evil.example/phish?q=,A", "300,10.0.0.11"},
                           {"evil.example/x,CNAME", "300,x.tavro"},
                           {"bell\a,A", "300,10.0.0.12"},
                           {"esc\x1b[31m,A", "300,10.0.0.12"},
                           {std::string("nul\0byte,A", 10), "300,10.0.0.12"},
                           {"caf\xc3\xa9,A", "300,10.0.0.12"},
                           {"under_score,A", "300,10.0.0.12"},
                           {"-x,A", "300,10.0.0.12"},
                           {"_443._tcp.bell\a,TLSA", kTLSA}}),
            zone("shop.tavro", {{"www,A", "300,10.0.0.9"}}),
            zone("ulvo", {{"a,A", "300,10.1.0.1"}, {"_443._tcp.a,TLSA", kTLSA}, {"deep.b,A", "300,10.1.0.2"}}),
            zone("gone", {{"g,A", "300,10.2.0.1"}}, json::array({1, 0})),
            zone("edge", {{"e,A", "300,10.3.0.1"}}, json::array({kEdgeDeadline, 0})),
            zone("bad", {{"w,A", "300,10.4.0.1"}}),
            zone("empty", {{"z,A", "300,10.5.0.1"}}),
            // A zone named with what is no host name is not read at all.
            zone("evil.example/x", {{"p,A", "300,10.6.0.1"}})}}};
}

class CatalogDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::Devnet::Options opts;
    opts.nodes = 3;
    opts.seed = catalogueSeed().dump();
    devnet.Start([&] { return testing::Devnet::Start(opts); });
    if (!devnet) return;
    // The "empty" zone points at an account without code: its records call
    // answers with nothing, which does not decode.
    base::Error err = pointZoneAt("empty", devnet->accounts()[3]);
    if (err) devnet.Fail(err.text());
  }
  static void TearDownTestSuite() { devnet.Stop(); }
  void SetUp() override { devnet.Require(); }
  void TearDown() override { catalogDebug = nullptr; }

  // A chain reader on the fixture's clock and the catalogue read through it.
  struct Reader {
    std::unique_ptr<ChainPins> chain;
    std::unique_ptr<SiteCatalog> catalog;
    ChainPins* operator->() const { return chain.get(); }
  };
  Reader reader(std::vector<std::string> providers, std::vector<std::string> zones = {}) {
    auto chain = std::make_unique<ChainPins>(std::move(providers), devnet->registry());
    chain->Now = [this] { return t0 + std::chrono::seconds(clock.load()); };
    auto catalog = std::make_unique<SiteCatalog>(*chain, std::move(zones));
    catalog->RetryStep = 1ms;
    return {std::move(chain), std::move(catalog)};
  }
  Reader reader() { return reader(devnet->rpcUrls()); }

  static base::Result<Catalog> read(SiteCatalog& catalog) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
    return testing::RunCo(catalog.Read(ctx));
  }
  static base::Result<Catalog> read(const Reader& r) { return read(*r.catalog); }
  static std::string contract(const std::string& zone) { return lower(devnet->zones().at(zone)); }

  // Makes the registry send a zone's records call to another address, on
  // every node (through the registry's own setZone, as its owner).
  static base::Error pointZoneAt(const std::string& zone, const std::string& address) {
    auto hash = rpc(devnet->rpcUrls()[0], "web3_sha3", json::array({"0x" + hex("setZone(string,address)")}));
    if (!hash) return hash.error();
    std::string data = hash->get<std::string>().substr(0, 10) + hex(word(64)) + std::string(24, '0') +
                       lower(address).substr(2) + hex(word(zone.size())) + hex(padRight(zone));
    for (const auto& url : devnet->rpcUrls()) {
      json tx = {{"from", devnet->accounts()[0]}, {"to", devnet->registry()}, {"data", data}};
      auto sent = rpc(url, "eth_sendTransaction", json::array({tx}));
      if (!sent) return sent.error();
    }
    return {};
  }
  static std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  }
  static base::Result<json> rpc(const std::string& url, const std::string& method, const json& params) {
    const std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
    base::HttpClient client;
    auto resp = testing::RunCo(client.Post(base::Context(), url, "application/json", body));
    if (!resp) return base::Fail(resp.error());
    auto answer = json::parse(resp->body, nullptr, false);
    if (answer.is_discarded() || answer.contains("error")) {
      return base::Fail(base::Error::New("rpc " + method + " failed: " + resp->body));
    }
    return answer["result"];
  }
  // Breaks the "bad" zone's records call until the guard ends.
  struct BrokenZone {
    BrokenZone() { EXPECT_FALSE(pointZoneAt("bad", devnet->registry())); }
    ~BrokenZone() { restore(); }
    void restore() {
      if (broken) {
        EXPECT_FALSE(pointZoneAt("bad", contract("bad")));
      }
      broken = false;
    }
    bool broken = true;
  };

  const SystemTime t0 = SystemTime() + std::chrono::seconds(kEdgeDeadline - 1000);
  std::atomic<int64_t> clock{0};  // seconds after t0

  static inline testing::SuiteShared<testing::Devnet> devnet;
};

TEST_F(CatalogDevnet, ReadsEveryLiveZone) {
  auto chain = reader();
  auto got = read(chain);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Unread, 0);
  EXPECT_EQ(got->At, t0);

  const std::string tavro = contract("tavro"), ulvo = contract("ulvo");
  const std::vector<CatalogEntry> want{
      {"tavro", true, tavro, {}},
      {"a.ulvo", true, ulvo, {}},
      {"e.edge", false, contract("edge"), {}},
      {"mixed.tavro", false, tavro, {}},
      {"shop.tavro", false, tavro, {}},
      {"six.tavro", false, tavro, {}},   // an AAAA record alone is an address
      {"w.bad", false, contract("bad"), {}},
      {"x.tavro", false, tavro, {{"www.x.tavro", "www"}}},
      {"xn--caf-dma.tavro", false, tavro, {}},
      {"y.tavro", false, tavro, {}},     // www.y is a CNAME to it: no alias
      {"deep.b.ulvo", false, ulvo, {}},
      {"www.k.tavro", true, tavro, {{"k.tavro", "k.tavro"}}},
      // Listed by both tavro and shop.tavro: the later zone names the contract,
      // so it is not folded into shop.tavro.
      {"www.shop.tavro", false, contract("shop.tavro"), {}},
  };
  EXPECT_EQ(got->Sites, want);
  // Not listed: a documentation address (doc), a key without an address
  // (keyonly), other types (mail), the expired zone and the zone whose
  // records answer does not decode.
  for (const char* name : {"doc.tavro", "keyonly.tavro", "mail.tavro", "g.gone", "z.empty", "www.x.tavro"}) {
    EXPECT_FALSE(got->Has(name)) << name;
  }
}

TEST_F(CatalogDevnet, OnlyTheZonesTheBridgeServesAreListed) {
  auto chain = reader(devnet->rpcUrls(), {"Tavro.", "ulvo"});
  // The broken zone is not one of them: it is not read, so not unread.
  BrokenZone broken;
  auto got = read(chain);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Unread, 0);
  std::vector<std::string> names;
  for (const auto& e : got->Sites) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"tavro", "a.ulvo", "mixed.tavro", "shop.tavro", "six.tavro", "x.tavro",
                                             "xn--caf-dma.tavro", "y.tavro", "deep.b.ulvo", "www.k.tavro",
                                             "www.shop.tavro"}));
}

TEST_F(CatalogDevnet, LeaseEndsAfterItsLastSecond) {
  clock = 1000;  // exactly the edge zone's deadline: still live
  auto atDeadline = read(reader());
  ASSERT_TRUE(atDeadline) << atDeadline.error().text();
  EXPECT_TRUE(atDeadline->Has("e.edge"));

  clock = 1001;
  auto after = read(reader());
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->Has("e.edge"));
  EXPECT_EQ(after->Unread, 0);  // an expired zone is left out, not unread
}

TEST_F(CatalogDevnet, UnreadZonesAndTheCacheRules) {
  struct Call {
    std::string zone, stage;
    bool live;
  };
  std::vector<Call> debug;
  catalogDebug = [&](const std::string& zone, std::string_view stage, bool live, const base::Error&) {
    debug.push_back({zone, std::string(stage), live});
  };
  auto chain = reader();
  BrokenZone broken;

  // An incomplete catalogue is served from the cache for 60 s.
  auto first = read(chain);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Unread, 1);
  EXPECT_FALSE(first->Has("w.bad"));
  EXPECT_TRUE(first->Has("x.tavro"));  // the rest stands
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].zone, "bad");
  EXPECT_EQ(debug[0].stage, "records");

  broken.restore();
  clock = 59;
  auto cached = read(chain);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->At, t0);
  EXPECT_EQ(cached->Unread, 1);

  clock = 61;
  auto complete = read(chain);
  ASSERT_TRUE(complete) << complete.error().text();
  EXPECT_EQ(complete->At, t0 + 61s);
  EXPECT_EQ(complete->Unread, 0);
  EXPECT_TRUE(complete->Has("w.bad"));

  // A complete catalogue is served for 600 s without a read …
  BrokenZone brokenAgain;
  clock = 61 + 599;
  EXPECT_EQ(read(chain)->At, t0 + 61s);
  EXPECT_EQ(debug.size(), 1u);
  // … and once stale, an incomplete read does not replace it; every call
  // reads again until a read is complete.
  clock = 61 + 601;
  auto kept = read(chain);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->At, t0 + 61s);
  EXPECT_EQ(kept->Unread, 0);
  EXPECT_EQ(debug.size(), 2u);
  clock = 61 + 602;
  EXPECT_EQ(read(chain)->At, t0 + 61s);
  EXPECT_EQ(debug.size(), 3u);

  brokenAgain.restore();
  clock = 61 + 603;
  auto again = read(chain);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->At, t0 + 664s);  // read afresh
  EXPECT_EQ(again->Unread, 0);
}

TEST_F(CatalogDevnet, AFailedReadKeepsTheCachedCatalogue) {
  // Two providers behind relays that can be taken away.
  auto r0 = std::make_unique<testing::Relay>(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                    static_cast<unsigned short>(std::stoi(devnet->rpcUrls()[0].substr(17)))));
  auto r1 = std::make_unique<testing::Relay>(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                    static_cast<unsigned short>(std::stoi(devnet->rpcUrls()[1].substr(17)))));
  auto chain = reader({r0->url(), r1->url(), devnet->rpcUrls()[2]});
  auto first = read(chain);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Unread, 0);

  r0.reset();
  r1.reset();
  clock = 601;
  auto kept = read(chain);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->At, t0);
  EXPECT_EQ(kept->Sites, first->Sites);

  // Without a cached catalogue the failure comes through.
  auto fresh = reader({devnet->rpcUrls()[2], "http://127.0.0.1:1", "http://127.0.0.1:1"});
  auto failed = read(fresh);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrChainUnavailable));
}

TEST_F(CatalogDevnet, ConcurrentCallersShareOneRead) {
  // Every look at the clock moves it on a second, so a second read would
  // carry a later time than the first.
  std::atomic<int64_t> ticks{0};
  auto chain = reader();
  chain->Now = [&] { return t0 + std::chrono::seconds(ticks++); };
  auto [a, b] = testing::RunCo([&]() -> asio::awaitable<std::pair<base::Result<Catalog>, base::Result<Catalog>>> {
    using namespace asio::experimental::awaitable_operators;
    base::Context ctx;
    auto [x, y] = co_await (chain.catalog->Read(ctx) && chain.catalog->Read(ctx));
    co_return std::pair(std::move(x), std::move(y));
  }());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(a->At, b->At);
}

TEST_F(CatalogDevnet, SetProvidersDropsTheCachedCatalogue) {
  auto chain = reader();
  ASSERT_EQ(read(chain)->At, t0);
  clock = 10;
  EXPECT_EQ(read(chain)->At, t0);
  chain->SetProviders(devnet->rpcUrls(), 0);
  EXPECT_EQ(read(chain)->At, t0 + 10s);
}

TEST_F(CatalogDevnet, ARegistryWithoutZones) {
  auto bare = testing::Devnet::Start({.nodes = 1, .seed = "{}"});
  ASSERT_TRUE(bare) << bare.error().text();
  ChainPins chain((*bare)->rpcUrls(), (*bare)->registry());
  SiteCatalog catalog(chain);
  auto got = read(catalog);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Sites.empty());
  EXPECT_EQ(got->Unread, 0);
}

}  // namespace
}  // namespace tavro::altls
