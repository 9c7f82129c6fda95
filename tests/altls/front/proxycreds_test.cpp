#include "altls/front/proxycreds.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tavro::altls {
namespace {

TEST(NewProxyCreds, ShapeAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto c = NewProxyCreds();
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_TRUE(std::regex_match(c->User, std::regex("tavro-[0-9a-f]{16}"))) << c->User;
    EXPECT_TRUE(std::regex_match(c->Pass, std::regex("[0-9a-f]{32}"))) << c->Pass;
    EXPECT_TRUE(seen.insert(c->User + ":" + c->Pass).second);
  }
}

TEST(ProxyCredsAllows, Table) {
  // base64("tavro-0123456789abcdef:00112233445566778899aabbccddeeff")
  const ProxyCreds creds{.User = "tavro-0123456789abcdef", .Pass = "00112233445566778899aabbccddeeff"};
  const std::string token = "dGF2cm8tMDEyMzQ1Njc4OWFiY2RlZjowMDExMjIzMzQ0NTU2Njc3ODg5OWFhYmJjY2RkZWVmZg==";
  struct Case {
    std::string header;
    bool want;
  };
  const Case cases[] = {
      {"Basic " + token, true},
      {"  \tBasic " + token + " \r\n", true},
      {"basic " + token, false},
      {"BASIC " + token, false},
      {"Basic  " + token, false},
      {"Basic " + token.substr(0, token.size() - 2), false},  // unpadded
      {"Basic " + token.substr(0, token.size() - 4) + "Zw==", false},  // same length, last byte differs
      {"Bearer " + token, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(creds.allows(c.header), c.want) << c.header;

  base::http::Fields with;
  with.set(boost::beast::http::field::proxy_authorization, " Basic " + token + " ");
  EXPECT_TRUE(creds.allows(with));
  base::http::Fields without;
  without.set(boost::beast::http::field::authorization, "Basic " + token);
  EXPECT_FALSE(creds.allows(without));
}

}  // namespace
}  // namespace tavro::altls
