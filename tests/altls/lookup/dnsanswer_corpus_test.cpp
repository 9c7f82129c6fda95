// Replays the fuzz corpus of the DNS answer readers, each seed whole and cut
// at every length, so the bounds are exercised on every test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dnsanswer_checks.h"
#include "support/corpus.h"

namespace tavro::altls {
namespace {

TEST(DnsAnswerCorpus, EverySeedAndEveryPrefixReadsSafely) {
  EXPECT_GE(tavro::testing::ReplayCorpus(TAVRO_DNS_CORPUS, fuzz::RunDnsAnswer), 5);
}

// The seeds mean what their names say: good answers read as such.
TEST(DnsAnswerCorpus, SeedsGiveTheirAnswers) {
  auto read = [](const char* name) {
    std::ifstream f(std::filesystem::path(TAVRO_DNS_CORPUS) / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const std::string tlsaQ = fuzz::FixedQuery("_443._tcp.site.tavro.", dnsTypeTLSA);
  const std::string aQ = fuzz::FixedQuery("site.tavro.", dnsTypeA);
  auto two = parseTLSAAnswer(read("tlsa_two_records"), tlsaQ);
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->Digests, std::vector<std::string>{std::string(64, 'a')});
  EXPECT_EQ(two->ttl, std::chrono::seconds(60));
  auto damaged = parseTLSAAnswer(read("tlsa_damaged_authority"), tlsaQ);
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_EQ(damaged->Digests.size(), 1u);
  EXPECT_EQ(parseAddrAnswer(read("a_cname_chain"), aQ, "site.tavro").value_or(""), "127.0.0.9");
  EXPECT_EQ(parseAddrAnswer(read("a_other_owner_first"), aQ, "site.tavro").value_or(""), "127.0.0.2");
  auto loop = parseAddrAnswer(read("compression_loop"), aQ, "site.tavro");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ErrResolverUnavailable)) << loop.error().text();
}

}  // namespace
}  // namespace tavro::altls
