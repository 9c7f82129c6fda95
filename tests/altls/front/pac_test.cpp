#include "altls/front/pac.h"

#include <gtest/gtest.h>

namespace tavro::altls {
namespace {

TEST(PAC, DefaultZonesByteExact) {
  const std::string want =
      "// Tavro Internet: only these zones go to the local bridge.\n"
      "function FindProxyForURL(url, host) {\n"
      "  host = host.toLowerCase();\n"
      "  if (host == \"ulvo\" || dnsDomainIs(host, \".ulvo\")) return \"PROXY 127.0.0.1:47101\";\n"
      "  if (host == \"tavro\" || dnsDomainIs(host, \".tavro\")) return \"PROXY 127.0.0.1:47101\";\n"
      "  if (host == \"rt\" || dnsDomainIs(host, \".rt\")) return \"PROXY 127.0.0.1:47101\";\n"
      "  return \"DIRECT\";\n"
      "}\n";
  EXPECT_EQ(PAC({"ulvo", "tavro", "rt"}, "127.0.0.1:47101", ""), want);
}

TEST(PAC, ZonesNormalisedOrSkipped) {
  // Zones are normalised; zones that are empty or could break out of the
  // quoted script text are left out, the others keep their order.
  const std::string got =
      PAC({" Tavro. ", "", "  ", "ev\"il", "it's", "back\\slash", "line\nfeed", "ULVO"}, "127.0.0.1:5", "DIRECT");
  const std::string want =
      "// Tavro Internet: only these zones go to the local bridge.\n"
      "function FindProxyForURL(url, host) {\n"
      "  host = host.toLowerCase();\n"
      "  if (host == \"tavro\" || dnsDomainIs(host, \".tavro\")) return \"PROXY 127.0.0.1:5\";\n"
      "  if (host == \"ulvo\" || dnsDomainIs(host, \".ulvo\")) return \"PROXY 127.0.0.1:5\";\n"
      "  return \"DIRECT\";\n"
      "}\n";
  EXPECT_EQ(got, want);
}

TEST(PAC, Fallback) {
  struct Case {
    const char* fallback;
    const char* wantLine;
  };
  const Case cases[] = {
      {"", "  return \"DIRECT\";\n"},
      {" \t \n", "  return \"DIRECT\";\n"},
      {"\u00a0\u3000 ", "  return \"DIRECT\";\n"},  // Unicode spaces are blank too
      {"\u00a0x", "  return \"\\u00a0x\";\n"},  // kept, and escaped as unprintable
      {"  PROXY 10.0.0.1:3128", "  return \"  PROXY 10.0.0.1:3128\";\n"},
      {"SOCKS5 h:1; DIRECT", "  return \"SOCKS5 h:1; DIRECT\";\n"},
      // The fallback is the operator's own text, but it is still quoted.
      {"x\"; alert(1); \"", "  return \"x\\\"; alert(1); \\\"\";\n"},
      {"a\nb", "  return \"a\\nb\";\n"},
  };
  for (const auto& c : cases) {
    const std::string pac = PAC({}, "127.0.0.1:1", c.fallback);
    const std::string tail = std::string(c.wantLine) + "}\n";
    ASSERT_GE(pac.size(), tail.size());
    EXPECT_EQ(pac.substr(pac.size() - tail.size()), tail) << c.fallback;
  }
}

}  // namespace
}  // namespace tavro::altls
