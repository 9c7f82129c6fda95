#include "altls/front/pac.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace tavro::altls {
namespace {

TEST(PAC, DefaultZonesByteExact) {
  const std::string want =
      "// Tavro Internet: only these zones go to the local bridge.\n"
      "function FindProxyForURL(url, host) {\n"
      "  host = host.toLowerCase();\n"
      "  while (host.charAt(host.length - 1) == \".\") host = host.substring(0, host.length - 1);\n"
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
      "  while (host.charAt(host.length - 1) == \".\") host = host.substring(0, host.length - 1);\n"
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

// Runs the PAC file in node, with the standard dnsDomainIs, and gives its
// answer for each host.
std::vector<std::string> Answers(const std::string& pac, const std::vector<std::string>& hosts) {
  char path[] = "/tmp/tavro-pac-XXXXXX.js";
  int fd = mkstemps(path, 3);
  if (fd < 0) return {};
  close(fd);
  std::ofstream js(path);
  js << "function dnsDomainIs(host, domain) {\n"
        "  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;\n"
        "}\n"
     << pac << "for (const h of [";
  for (const auto& h : hosts) js << base::Sprintf("%q,", h);
  js << "]) console.log(FindProxyForURL('http://' + h + '/', h));\n";
  js.close();
  std::vector<std::string> out;
  if (FILE* p = popen(("node " + std::string(path)).c_str(), "r")) {
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
  }
  unlink(path);
  return out;
}

TEST(PAC, ZoneNamesGoToTheProxyWithOrWithoutTrailingDots) {
  const char* kProxy = "PROXY 127.0.0.1:47101";
  struct Case {
    const char* host;
    const char* answer;
  };
  const Case cases[] = {
      {"good.ulvo", kProxy},
      {"good.ulvo.", kProxy},
      {"GOOD.Ulvo.", kProxy},
      {"ulvo", kProxy},
      {"ulvo.", kProxy},
      {"check.tavro.ulvo.", kProxy},
      {"a.b.rt.", kProxy},
      // More than one dot still names the zone; the proxy refuses it.
      {"good.ulvo..", kProxy},
      {"example.org", "DIRECT"},
      {"example.org.", "DIRECT"},
      {"notulvo", "DIRECT"},
      {"notulvo.", "DIRECT"},
      {"ulvo.example", "DIRECT"},
      {".", "DIRECT"},
      {"127.0.0.1", "DIRECT"},
  };
  std::vector<std::string> hosts;
  for (const auto& c : cases) hosts.push_back(c.host);
  const auto got = Answers(PAC({"ulvo", "tavro", "rt"}, "127.0.0.1:47101", ""), hosts);
  ASSERT_EQ(got.size(), std::size(cases)) << "node must be installed (scripts/setup)";
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].answer) << cases[i].host;
}

}  // namespace
}  // namespace tavro::altls
