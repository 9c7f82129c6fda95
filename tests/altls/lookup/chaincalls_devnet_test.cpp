// The registry calls against the real contracts on a local network of anvil
// nodes: every call decodes, providers agree byte for byte, an overlaid node
// disagrees, writes are open to the owners only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "altls/lookup/chaincalls.h"
#include "altls/core/diagnosis.h"
#include "base/context.h"
#include "base/httpclient.h"
#include "support/devnet.h"
#include "support/testsupport.h"

namespace tavro::altls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Devnet;
using testing::RunCo;

// The seeded TLSA record and the digest expected back both use this constant, and they are
// compared as exact text, so the digits stay lower case.
const std::string kPinHex = "5f2c3b1a0e9d8c7b6a5948372615f4e3d2c1b0a99887766554433221100ffeed";

// Brings the network's zone addresses to the lower-case form the decoders return, so both sides
// can be compared as text. tolower is undefined for a negative char, hence the unsigned char
// parameter.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One network serves the whole suite, so a test that writes records has to put them back:
// RecordsChangeOnARunningNetwork removes new.tavro again, and OnlyOwnersWrite reseeds site.tavro.
// Otherwise the outcome of the other tests would depend on the order they run in.
class ChainCallsDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The key ".,A" is the A record of the zone's own name. "ulvo" has no lease, which must read
    // back as two zeros, and belongs to account 1. "blank.tavro" has a record whose data is empty,
    // which is a different case from having no record.
    nlohmann::json seed = {
        {"zones",
         {{{"name", "tavro"}, {"lease", {1700000000, 1800000000}}, {"records", {{".,A", "60,127.0.0.9"}}}},
          {{"name", "ulvo"}, {"owner", 1}}}},
        {"names",
         {{"site.tavro", {{"A", "300,127.0.0.2"}, {"AAAA", "300,::1"}}},
          {"_443._tcp.site.tavro", {{"TLSA", "300,3 1 1 " + kPinHex}}},
          {"alias.tavro", {{"CNAME", "60,Site.TAVRO."}}},
          {"blank.tavro", {{"A", ""}}},
          {"www.ulvo", {{"A", "90,127.0.0.4"}}}}},
    };
    Devnet::Options opts;
    opts.seed = seed.dump();
    // Node 2 gives another address for the A record of site.tavro and nothing else, so its TLSA
    // answer must still match the other nodes.
    opts.overlays = {{2, R"({"names":{"site.tavro":{"A":"300,127.0.0.66"}}})"}};
    auto net = Devnet::Start(opts);
    // A failed start returns from here with net_ still null; SetUp then fails each test before its
    // body can dereference it.
    ASSERT_TRUE(net) << net.error().text();
    // The raw static pointer takes over ownership, and TearDownTestSuite deletes it.
    net_ = std::move(*net).release();
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(net_, nullptr) << "the local network did not start"; }

  // One call through every node, on one io_context.
  std::vector<base::Result<std::string>> callAll(std::string to, std::string data) {
    // The calls run one after another in the order of rpcUrls(), so answer i belongs to node i. A
    // failed call stays in the vector as an error and does not stop the rest.
    return RunCo([&]() -> asio::awaitable<std::vector<base::Result<std::string>>> {
      std::vector<base::Result<std::string>> out;
      for (const auto& url : net_->rpcUrls()) out.push_back(co_await ethCallTo(base::Context(), client_, url, to, data));
      co_return out;
    }());
  }
  base::Result<std::string> call(std::string to, std::string data, size_t node = 0) {
    return RunCo(ethCallTo(base::Context(), client_, net_->rpcUrls().at(node), to, data));
  }
  // Returns the raw ABI answer, so one test can pass the same bytes to both decodeResolveResult
  // and zoneFromResult.
  base::Result<std::string> resolve(std::string name, std::string type, size_t node = 0) {
    return call(net_->registry(), encodeResolveCall(name, type).value(), node);
  }

  // A raw JSON-RPC request; returns the whole answer object.
  nlohmann::json rpc(const std::string& method, nlohmann::json params, size_t node = 0) {
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto res = RunCo(client_.Post(base::Context(), net_->rpcUrls().at(node), "application/json", req.dump()));
    // EXPECT is used because ASSERT needs a void function. A transport failure therefore goes on
    // to return a null object, while a JSON-RPC error arrives inside the answer and is left to the
    // caller.
    EXPECT_TRUE(res) << res.error().text();
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  // The 4-byte selector of a function signature, by the node's own keccak.
  std::string selector(const std::string& signature) {
    // web3_sha3 takes its input as hex bytes, so "set..." is sent as "0x736574...". The first 10
    // characters of the hash are "0x" plus 8 digits, which makes 4 bytes.
    std::string hex = "0x";
    for (unsigned char c : signature) hex += fmt::format("{:02x}", c);
    return rpc("web3_sha3", {hex})["result"].get<std::string>().substr(0, 10);
  }
  static std::string hexOf(std::string_view b) {
    std::string out = "0x";
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
  }

  static Devnet* net_;
  // gtest builds a new fixture object for each test, so kept-alive connections do not pass from
  // one test to the next.
  base::HttpClient client_;
};

Devnet* ChainCallsDevnet::net_ = nullptr;

TEST_F(ChainCallsDevnet, ResolveEveryRecordType) {
  const std::string tavroZone = lower(net_->zones().at("tavro"));

  // Upper case, the trailing dot and the lower-case type are deliberate: this spelling must find
  // the record seeded as _443._tcp.site.tavro, TLSA.
  auto tlsa = resolve("_443._tcp.SITE.tavro.", "tlsa");
  ASSERT_TRUE(tlsa) << tlsa.error().text();
  auto rd = decodeResolveResult(*tlsa);
  // There are two layers to check: rd says whether the answer decoded, and *rd whether a record
  // was found. Only then is **rd the record's data.
  ASSERT_TRUE(rd && *rd);
  PinSet pins = pinSetFromRdata(**rd);
  // The seeded data is "300,3 1 1 <hex>": the number before the comma becomes the TTL and the last
  // field the digest.
  EXPECT_THAT(pins.Digests, ::testing::ElementsAre(kPinHex));
  EXPECT_EQ(pins.ttl, 300s);
  EXPECT_EQ(zoneFromResult(*tlsa, *rd), tavroZone);

  auto a = decodeResolveResult(resolve("site.tavro", "A").value());
  ASSERT_TRUE(a && *a);
  auto addr = addrFromRdata(**a);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->ip, "127.0.0.2");
  EXPECT_EQ(addr->ttl, 300s);

  auto cname = decodeResolveResult(resolve("alias.tavro", "CNAME").value());
  ASSERT_TRUE(cname && *cname);
  auto target = cnameFromRdata(**cname);
  ASSERT_TRUE(target);
  // The record was seeded as "Site.TAVRO.", so the decoder has to lower the case and drop the
  // final dot.
  EXPECT_EQ(target->target, "site.tavro");
  EXPECT_EQ(target->ttl, 60s);

  auto aaaa = decodeResolveResult(resolve("site.tavro", "AAAA").value());
  ASSERT_TRUE(aaaa && *aaaa);
  EXPECT_EQ(**aaaa, "300,::1");

  // The zone's own name, and a name in the zone owned by another account.
  EXPECT_EQ(decodeResolveResult(resolve("tavro", "A").value())->value(), "60,127.0.0.9");
  auto www = resolve("www.ulvo", "A").value();
  EXPECT_EQ(decodeResolveResult(www)->value(), "90,127.0.0.4");
  EXPECT_EQ(zoneFromResult(www, *decodeResolveResult(www)), lower(net_->zones().at("ulvo")));
}

TEST_F(ChainCallsDevnet, MissingAndEmptyRecords) {
  // Three ways to be missing: an unknown name in a known zone, a known name without that type, and
  // a zone the registry does not have. In each the call itself succeeds and the record and zone
  // come back empty.
  for (auto [name, type] : {std::pair{"nobody.tavro", "A"}, {"site.tavro", "CNAME"}, {"site.elsewhere", "A"}}) {
    SCOPED_TRACE(std::string(name) + " " + type);
    auto out = resolve(name, type);
    ASSERT_TRUE(out) << out.error().text();
    auto rd = decodeResolveResult(*out);
    ASSERT_TRUE(rd);
    EXPECT_FALSE(rd->has_value());
    EXPECT_EQ(zoneFromResult(*out, *rd), "");
  }
  // Found with empty data is not the same as missing.
  auto blank = decodeResolveResult(resolve("blank.tavro", "A").value());
  ASSERT_TRUE(blank && blank->has_value());
  EXPECT_TRUE((*blank)->empty());
  EXPECT_EQ(addrFromRdata(**blank).error().text(), "no address is published on the chain");
}

TEST_F(ChainCallsDevnet, ZoneListRecordsAndLease) {
  auto list = call(net_->registry(), encodeZoneListCall());
  ASSERT_TRUE(list) << list.error().text();
  // The answer is two parallel arrays. The second argument is the byte position of the array's
  // offset word in the head: 0 for the names, 32 for the addresses.
  auto names = abiStringArray(*list, 0);
  auto addrs = abiAddressArray(*list, 32);
  ASSERT_TRUE(names && addrs);
  ASSERT_EQ(names->size(), addrs->size());
  std::map<std::string, std::string> zones;
  for (size_t i = 0; i < names->size(); ++i) zones[std::string((*names)[i])] = (*addrs)[i];
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones["tavro"], lower(net_->zones().at("tavro")));
  EXPECT_EQ(zones["ulvo"], lower(net_->zones().at("ulvo")));

  // This call goes to the zone's own contract, so its keys are relative to the zone: site.tavro is
  // listed as "site,A". The data comes back as seeded, with "Site.TAVRO." unchanged.
  auto records = call(zones["tavro"], encodeRecordsCall());
  ASSERT_TRUE(records) << records.error().text();
  auto keys = abiStringArray(*records, 0);
  auto datas = abiBytesArray(*records, 32);
  ASSERT_TRUE(keys && datas);
  ASSERT_EQ(keys->size(), datas->size());
  std::map<std::string, std::string> byKey;
  for (size_t i = 0; i < keys->size(); ++i) byKey[std::string((*keys)[i])] = std::string((*datas)[i]);
  EXPECT_EQ(byKey[".,A"], "60,127.0.0.9");
  EXPECT_EQ(byKey["site,A"], "300,127.0.0.2");
  EXPECT_EQ(byKey["_443._tcp.site,TLSA"], "300,3 1 1 " + kPinHex);
  EXPECT_EQ(byKey["alias,CNAME"], "60,Site.TAVRO.");

  auto lease = decodeLeaseResult(call(net_->registry(), encodeLeaseCall("tavro")).value());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->first, 1700000000u);
  EXPECT_EQ(lease->second, 1800000000u);
  auto none = decodeLeaseResult(call(net_->registry(), encodeLeaseCall("ulvo")).value());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0u);
  EXPECT_EQ(none->second, 0u);
}

TEST_F(ChainCallsDevnet, NodesAgreeByteForByteExceptTheOverlaidOne) {
  auto answers = callAll(net_->registry(), encodeResolveCall("site.tavro", "A").value());
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) ASSERT_TRUE(a) << a.error().text();
  // The whole encoded answers are compared, so the zone address must agree between the nodes as
  // well as the record data.
  EXPECT_EQ(*answers[0], *answers[1]);
  EXPECT_NE(*answers[0], *answers[2]);
  EXPECT_EQ(addrFromRdata(decodeResolveResult(*answers[2])->value())->ip, "127.0.0.66");

  auto pins = callAll(net_->registry(), encodeResolveCall("_443._tcp.site.tavro", "TLSA").value());
  EXPECT_EQ(*pins[0], *pins[1]);
  EXPECT_EQ(*pins[1], *pins[2]);
}

TEST_F(ChainCallsDevnet, RecordsChangeOnARunningNetwork) {
  ASSERT_FALSE(net_->Seed(R"({"names":{"new.tavro":{"A":"30,127.0.0.7"}}})"));
  for (const auto& a : callAll(net_->registry(), encodeResolveCall("new.tavro", "A").value())) {
    ASSERT_TRUE(a);
    EXPECT_EQ(decodeResolveResult(*a)->value(), "30,127.0.0.7");
  }
  // A null takes the record away, whereas an empty string would leave a record with empty data.
  // This also restores the network for the other tests.
  ASSERT_FALSE(net_->Seed(R"({"names":{"new.tavro":{"A":null}}})"));
  EXPECT_FALSE(decodeResolveResult(resolve("new.tavro", "A").value())->has_value());
}

TEST_F(ChainCallsDevnet, UnknownCallIsAJsonRpcError) {
  // Four bytes that the registry answers with a revert. The node reports it as a JSON-RPC error,
  // so the text starts with "rpc" and the URL.
  auto out = call(net_->registry(), std::string("\xde\xad\xbe\xef", 4));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), ::testing::StartsWith("rpc " + net_->rpcUrls()[0] + ": execution reverted"));
}

TEST_F(ChainCallsDevnet, ProviderDown) {
  // A port that was just free: nothing listens there.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto out = RunCo(ethCallTo(base::Context(), client_, url, net_->registry(), encodeZoneListCall()));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), ::testing::HasSubstr("connection refused"));
}

TEST_F(ChainCallsDevnet, OnlyOwnersWrite) {
  // Account 0 owns the registry and the tavro zone, account 1 owns ulvo. Each is thus a stranger
  // to the other's zone.
  const auto& acct = net_->accounts();
  ASSERT_GE(acct.size(), 3u);
  const std::string tavroZone = net_->zones().at("tavro");
  const std::string setRecord = selector("setRecord(string,bytes)");
  const std::string setZone = selector("setZone(string,address)");
  // setRecord("site,A", "1,10.6.6.6"), ABI-encoded by hand.
  std::string recordArgs = word(64) + word(128) + word(6) + padRight("site,A") + word(10) + padRight("1,10.6.6.6");
  // setZone("evil", 0x6666...): the head is two words, so the string starts at byte 64, and the
  // 20-byte address is padded on the left to 32. In recordArgs the second offset is 128, because
  // the first string takes a length word and one padded word after byte 64.
  std::string zoneArgs = word(64) + std::string(12, '\0') + std::string(20, '\x66') + word(4) + padRight("evil");

  // True only for a mined transaction with status 0x1. A refusal at sending and a revert in the
  // receipt both give false.
  auto send = [&](const std::string& from, const std::string& to, const std::string& sel, const std::string& args) {
    auto ans = rpc("eth_sendTransaction",
                   {{{"from", from}, {"to", to}, {"data", sel + hexOf(args).substr(2)}, {"gas", "0x1000000"}}});
    if (ans.contains("error")) return false;
    // A node under load may answer the send before the receipt is there.
    nlohmann::json receipt;
    // Waits up to 250 times 20 ms, about 5 seconds. A receipt that is still null has no status and
    // counts as false, which is why the records are read again after the refused writes.
    for (int i = 0; i < 250; ++i) {
      receipt = rpc("eth_getTransactionReceipt", {ans["result"]});
      if (!receipt["result"].is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return receipt["result"]["status"] == "0x1";
  };

  EXPECT_FALSE(send(acct[1], tavroZone, setRecord, recordArgs)) << "a stranger wrote a record";
  EXPECT_FALSE(send(acct[1], net_->registry(), setZone, zoneArgs)) << "a stranger added a zone";
  EXPECT_FALSE(send(acct[0], net_->zones().at("ulvo"), setRecord, recordArgs))
      << "the registry owner wrote into a zone it does not own";
  EXPECT_EQ(decodeResolveResult(resolve("site.tavro", "A").value())->value(), "300,127.0.0.2");
  EXPECT_EQ(abiStringArray(call(net_->registry(), encodeZoneListCall()).value(), 0)->size(), 2u);

  // The zone's owner may (on node 0 only; the others keep agreeing).
  EXPECT_TRUE(send(acct[0], tavroZone, setRecord, recordArgs));
  EXPECT_EQ(decodeResolveResult(resolve("site.tavro", "A").value())->value(), "1,10.6.6.6");
  // The write went to node 0 alone, so only node 0 is put back; the others, with node 2's overlaid
  // answer, are left as they are.
  ASSERT_FALSE(net_->Seed(R"({"names":{"site.tavro":{"A":"300,127.0.0.2"}}})", {0}));
}

}  // namespace
}  // namespace tavro::altls
