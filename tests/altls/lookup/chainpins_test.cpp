// The chain reader's pure parts: the agreement numbers, the provider list
// check, cache lifetimes and the bounded expiring caches. The reader against
// real providers is in chainpins_integration_test.cpp.
#include "altls/lookup/catalog.h"
#include "altls/lookup/chainpins.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altls/core/diagnosis.h"
#include "support/testsupport.h"

namespace tavro::altls {
namespace {

using namespace std::chrono_literals;

TEST(Agreement, DefaultsAndBounds) {
  struct Case {
    int configured, endpoints, want;
  };
  const Case cases[] = {
      {0, 3, 2}, {-1, 3, 2}, {0, 1, 1},  // the default, lowered to a single endpoint
      {5, 3, 3}, {1, 3, 1},  {3, 3, 3}, {2, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Agreement(c.configured, c.endpoints), c.want) << c.configured << " of " << c.endpoints;
  }
  EXPECT_EQ(MajorityOf(1), 1);
  EXPECT_EQ(MajorityOf(2), 2);
  EXPECT_EQ(MajorityOf(3), 2);
  EXPECT_EQ(MajorityOf(4), 3);
  EXPECT_EQ(MajorityOf(10), 6);
}

TEST(ChainPins, DescribeAndProviders) {
  ChainPins chain({"https://a.example", "https://b.example", "https://c.example"}, "0xabc", 0);
  EXPECT_EQ(chain.Describe(), "2 of 3 chain providers must agree");
  chain.SetProviders({"https://a.example"}, 0);
  EXPECT_EQ(chain.Describe(), "1 of 1 chain providers must agree");
  chain.SetProviders({"https://a.example", "https://b.example", "https://c.example"}, 5);
  auto [urls, need] = chain.Providers();
  EXPECT_EQ(urls.size(), 3u);
  EXPECT_EQ(need, 3);

  ChainFirst first(std::make_shared<ChainPins>(std::vector<std::string>{"https://a.example"}, "0xabc"), nullptr);
  EXPECT_EQ(first.Describe(), "1 of 1 chain providers must agree");
}

TEST(ChainPins, RefusesEmptyNamesAndMissingConfiguration) {
  const base::Context ctx;
  ChainPins noRegistry({"http://127.0.0.1:1"}, "");
  auto pins = testing::RunCo(noRegistry.PinsFor(ctx, "  "));
  ASSERT_FALSE(pins);
  EXPECT_TRUE(pins.error().Is(ErrNoPin));
  EXPECT_EQ(pins.error().text(), std::string(ErrNoPin.text()) + ": empty name");
  auto addr = testing::RunCo(noRegistry.AddrFor(ctx, ""));
  ASSERT_FALSE(addr);
  EXPECT_TRUE(addr.error().Is(ErrOriginUnreachable));

  ChainPins noProviders({}, "0xabc");
  for (ChainPins* chain : {&noRegistry, &noProviders}) {
    auto p = testing::RunCo(chain->PinsFor(ctx, "site.tavro"));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrChainUnavailable));
    EXPECT_EQ(p.error().text(),
              std::string(ErrChainUnavailable.text()) + ": the in-app chain reader has no RPC or registry configured");
    auto a = testing::RunCo(chain->AddrFor(ctx, "site.tavro"));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Is(ErrChainUnavailable));
    auto c = testing::RunCo(SiteCatalog(*chain).Read(ctx));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), std::string(ErrChainUnavailable.text()) + ": no RPC or registry configured");
  }
}

TEST(ChainFirst, WithoutAddressSourceNothingResolves) {
  ChainFirst first(std::make_shared<ChainPins>(std::vector<std::string>{}, ""), nullptr);
  auto addr = testing::RunCo(first.AddrFor(base::Context(), "site.tavro"));
  ASSERT_FALSE(addr);
  EXPECT_TRUE(addr.error().Is(ErrOriginUnreachable));
  EXPECT_EQ(addr.error().text(),
            std::string(ErrOriginUnreachable.text()) + ": nothing can resolve site.tavro to an address");
}

TEST(ParseProviders, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
    const char* err;  // null when it must pass
  };
  const Case cases[] = {
      {"", {}, nullptr},
      {" \t\n ,, ", {}, nullptr},
      {"https://a.example/rpc https://a.example/rpc", {"https://a.example/rpc"}, nullptr},
      {"https://a.example,\nhttps://b.example", {"https://a.example", "https://b.example"}, nullptr},
      // One provider written three ways is one provider; the first form stays.
      {"http://127.0.0.1:8545 http://localhost:8545 HTTP://127.0.0.1:8545/", {"http://127.0.0.1:8545"}, nullptr},
      {"https://A.example https://a.example:443/ https://a.example/", {"https://A.example"}, nullptr},
      {"HTTPS://A.example", {"HTTPS://A.example"}, nullptr},
      {"http://localhost:8545", {"http://localhost:8545"}, nullptr},
      {"http://127.0.0.1:8545/x", {"http://127.0.0.1:8545/x"}, nullptr},
      {"HTTP://[::1]:8545", {"HTTP://[::1]:8545"}, nullptr},
      {"https://a.example http://rpc.example", {}, "http://rpc.example"},
      {"http://localhost.example", {}, "http://localhost.example"},
      {"rpc.example", {}, "rpc.example"},
      {"localhost:8545", {}, "localhost:8545"},
      {"ftp://rpc.example", {}, "ftp://rpc.example"},
      {"https://", {}, "https://"},
  };
  for (const auto& c : cases) {
    auto got = ParseProviders(c.text);
    if (c.err) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.err);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ParseProviders, AtMostTenDistinct) {
  std::string ten, eleven;
  for (int i = 0; i < 11; ++i) {
    std::string url = "https://rpc" + std::to_string(i) + ".example ";
    if (i < 10) ten += url;
    eleven += url;
  }
  ASSERT_TRUE(ParseProviders(ten + ten));  // duplicates do not count
  auto got = ParseProviders(eleven);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "more than 10");
  // Neither do other spellings of one provider.
  std::string spellings;
  for (int i = 0; i < 11; ++i) spellings += "http://127.0.0.1:8545/" + std::string(i, '/') + " http://localhost:8545 ";
  EXPECT_EQ(ParseProviders(spellings).value(), std::vector<std::string>{"http://127.0.0.1:8545/"});
  // Past ten, a bad entry is still the one named.
  got = ParseProviders(eleven + " ftp://x.example");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ftp://x.example");
}

TEST(ProviderKey, ProvidersAreComparedByWhatTheyReach) {
  // Each group names one provider; no two groups name the same one.
  const std::vector<std::vector<std::string>> groups{
      {"http://127.0.0.1:8545", "http://localhost:8545", "HTTP://127.0.0.1:8545/", "http://[::1]:8545",
       "http://LOCALHOST:8545//", "http://user:key@127.0.0.1:8545", "http://127.0.0.1:08545#top",
       "http://[0:0:0:0:0:0:0:1]:8545/"},
      {"http://127.0.0.1", "http://localhost:80", "http://localhost/"},
      {"https://rpc.example", "HTTPS://RPC.Example:443", "https://rpc.example/", "https://rpc.example.",
       "https://rpc.example:443//"},
      {"https://rpc.example:8443"},
      {"http://rpc.example"},
      {"https://rpc.example/v1", "https://rpc.example/v1/"},
      {"https://rpc.example/V1"},
      {"https://rpc.example/v1?key=a"},
      {"https://rpc.example/v1?key=b"},
      {"http://127.0.0.2:8545"},
      {"https://localhost:8545"},
  };
  std::vector<std::string> keys;
  for (const auto& group : groups) {
    const std::string key = providerKey(group.front());
    EXPECT_FALSE(key.empty()) << group.front();
    for (const auto& url : group) EXPECT_EQ(providerKey(url), key) << url << " is not " << group.front();
    for (const auto& other : keys) EXPECT_NE(key, other) << group.front();
    keys.push_back(key);
  }
  EXPECT_EQ(providerKey("rpc.example"), "");
  EXPECT_EQ(providerKey("https://"), "");
}

TEST(CacheLifetimes, Table) {
  auto pins = [](base::Duration ttl) {
    PinSet p;
    p.Digests = {std::string(64, 'a')};
    p.ttl = ttl;
    return p;
  };
  EXPECT_EQ(pinLifetime(PinSet{}), negativePinTTL);
  EXPECT_EQ(pinLifetime(pins(3600s)), 300s);
  EXPECT_EQ(pinLifetime(pins(0s)), 300s);
  EXPECT_EQ(pinLifetime(pins(-5s)), 300s);
  EXPECT_EQ(pinLifetime(pins(30s)), 30s);
  EXPECT_EQ(pinLifetime(pins(300s)), 300s);
  EXPECT_EQ(addrLifetime(60s), 60s);
  EXPECT_EQ(addrLifetime(0s), 300s);
  EXPECT_EQ(addrLifetime(301s), 300s);

  EXPECT_EQ(shorterTTL(0s, 60s), 60s);   // nothing positive yet: the newest
  EXPECT_EQ(shorterTTL(0s, 0s), 0s);
  EXPECT_EQ(shorterTTL(30s, 60s), 30s);  // the smallest positive
  EXPECT_EQ(shorterTTL(90s, 60s), 60s);
  EXPECT_EQ(shorterTTL(30s, 0s), 30s);   // a record without ttl does not reset it
  EXPECT_EQ(shorterTTL(30s, -1s), 30s);
}

TEST(ExpiringCache, ExpiresStrictlyAfterItsLifetime) {
  addrCache cache;
  const SystemTime t0 = SystemTime() + 1000h;
  cache.Put("a", "10.0.0.1:443", 20s, t0);
  EXPECT_EQ(cache.Get("a", t0 + 19s), "10.0.0.1:443");
  EXPECT_EQ(cache.Get("a", t0 + 20s), std::nullopt);
  EXPECT_EQ(cache.Size(), 1u);  // an expired entry stays until evicted or replaced
  cache.Put("a", "10.0.0.2:443", 20s, t0 + 20s);
  EXPECT_EQ(cache.Get("a", t0 + 21s), "10.0.0.2:443");
}

TEST(ExpiringCache, EvictsTheFirstInsertedBeyond512) {
  addrCache cache;
  const SystemTime t0 = SystemTime() + 1000h;
  for (size_t i = 0; i < maxCacheEntries; ++i) cache.Put("n" + std::to_string(i), "x", 300s, t0);
  // Reading the oldest name does not refresh it, and replacing a present name
  // keeps its place in line.
  EXPECT_TRUE(cache.Get("n0", t0));
  cache.Put("n1", "y", 300s, t0);
  cache.Put("n512", "x", 300s, t0);  // the 513th name
  EXPECT_EQ(cache.Size(), maxCacheEntries);
  EXPECT_EQ(cache.Get("n0", t0), std::nullopt);
  EXPECT_EQ(cache.Get("n1", t0), "y");
  cache.Put("n513", "x", 300s, t0);
  EXPECT_EQ(cache.Get("n1", t0), std::nullopt);
  EXPECT_TRUE(cache.Get("n513", t0));
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(SystemLookupIPv4, AnswersIPv4Only) {
  auto ips = testing::RunCo(systemLookupIPv4(base::Context(), "localhost"));
  ASSERT_TRUE(ips) << ips.error().text();
  ASSERT_FALSE(ips->empty());
  for (const auto& ip : *ips) EXPECT_TRUE(ip.is_v4()) << ip.to_string();
}

}  // namespace
}  // namespace tavro::altls
