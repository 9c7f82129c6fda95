// The real Chromium through the bridge: the PAC file sends the zones' names to
// the proxy, the SPKI allow-list accepts the bridge's leaves, and what the
// page shows depends on what the chain says about the site.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/front/proxyfront.h"
#include "e2e/bridge_fixture.h"
#include "e2e/browser.h"
#include "e2e/tunnel.h"
#include "e2e/ulvonet.h"
#include "support/tls_origin.h"

namespace tavro::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class BrowserE2E : public BridgeE2E {
 protected:
  static void SetUpTestSuite() {
    // Chromium keeps its certificate database under $HOME/.pki; keep it out
    // of the real home.
    home = new tavro::testing::TempDir;
    setenv("HOME", home->path().c_str(), 1);
    BridgeE2E::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    BridgeE2E::TearDownTestSuite();
    delete home;
    home = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Chromium::Available()) << "Debian chromium is needed (scripts/setup)";
    BridgeE2E::SetUp();
  }

  std::string Load(const TestBridge& b, const std::string& url, const std::vector<std::string>& extra = {}) {
    return browser.DumpDOM(b.PACURL(), b.SPKIList(), url, extra);
  }

  tavro::testing::TempDir profile;
  Chromium browser{profile.path() + "/chromium"};

  static inline tavro::testing::TempDir* home = nullptr;
};

TEST_F(BrowserE2E, APinnedSiteLoadsAndIsRecordedAsVerified) {
  std::string page = Load(*bridge, "https://site.tavro/");
  EXPECT_THAT(page, HasSubstr(kGenuineMarker));
  EXPECT_THAT(bridge->events.VerifiedNames(), Contains("site.tavro"));

  bool recorded = false;
  for (const auto& e : bridge->service->Journal()->snapshot()) {
    if (e.Name != "site.tavro") continue;
    recorded = true;
    EXPECT_TRUE(e.Verified);
    EXPECT_THAT(e.Digests, Contains(net->Genuine().cert().pin));
  }
  EXPECT_TRUE(recorded);

  // http:// is sent on to https:// and the same page arrives.
  EXPECT_THAT(Load(*bridge, "http://site.tavro/"), HasSubstr(kGenuineMarker));
}

TEST_F(BrowserE2E, RefusedSitesGetTheirExplanation) {
  struct Case {
    const char* url;
    const char* headline;
  };
  const Case cases[] = {
      {"https://impostor.tavro/", "This is not the site it claims to be"},
      {"https://nopin.tavro/", "No key fingerprint published for this name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string page = Load(*bridge, c.url);
    EXPECT_THAT(page, HasSubstr(c.headline));
    EXPECT_THAT(page, Not(HasSubstr(kImpostorMarker)));
    EXPECT_THAT(page, Not(HasSubstr(kGenuineMarker)));
  }
}

TEST_F(BrowserE2E, ProvidersThatDisagreeLeaveTheNameUnchecked) {
  // Two of three providers agree on split.tavro: enough by default.
  EXPECT_THAT(Load(*bridge, "https://split.tavro/"), HasSubstr(kGenuineMarker));

  // Requiring all three makes the third one's other address decisive.
  // Whether they disagree on the address or on the key, the browser gets
  // the page that says so, not a bare closed connection.
  auto strict = net->StartBridge({.agree = 3});
  for (const char* url : {"https://split.tavro/", "https://splitpin.tavro/"}) {
    SCOPED_TRACE(url);
    std::string page = Load(*strict, url);
    EXPECT_THAT(page, HasSubstr("This name could not be checked against the chain"));
    EXPECT_THAT(page, Not(HasSubstr(kGenuineMarker)));
  }
}

TEST_F(BrowserE2E, OnlyZoneNamesReachTheProxy) {
  // The SPKI allow-list makes Chromium accept the bridge's leaves even for
  // names outside the authority's constraints, so what keeps other sites
  // away from the bridge is the PAC file: a name outside the zones goes
  // straight to its own server.
  auto seen = std::make_shared<tavro::testing::HttpLog>();
  tavro::testing::TlsOriginOptions opts;
  opts.host = tavro::testing::UniqueLoopbackAddress();
  opts.mode = tavro::testing::OriginMode::kRaw;
  tavro::testing::HttpReply page;
  page.body = "<html><body>tavro-e2e-direct-page</body></html>";
  page.headers = {{"Content-Type", "text/html"}};
  opts.raw_handler = tavro::testing::PlainHttpResponder({{"/", page}}, seen);
  tavro::testing::TlsOrigin direct(opts);
  const std::string url = "http://plain.example:" + std::to_string(direct.endpoint().port()) + "/";

  auto fresh = net->StartBridge();
  std::string dom = Load(*fresh, url, {"--host-resolver-rules=MAP plain.example " + opts.host});
  EXPECT_THAT(dom, HasSubstr("tavro-e2e-direct-page"));
  ASSERT_GE(seen->size(), 1u);
  // The server was asked directly (origin form), not through a proxy.
  EXPECT_EQ(seen->Requests().front().target(), "/");
  EXPECT_TRUE(fresh->service->Journal()->snapshot().empty());
  EXPECT_TRUE(fresh->events.Refusals().empty());

  // A zone name on the same browser goes to the bridge.
  EXPECT_THAT(Load(*fresh, "https://site.tavro/"), HasSubstr(kGenuineMarker));
  EXPECT_THAT(fresh->events.VerifiedNames(), Contains("site.tavro"));
}

// A server on port 80 of a loopback address of its own that answers every
// request with a page of its own, and logs what it was asked.
struct RogueServer {
  RogueServer() : origin(Options(host, seen)) {}

  static tavro::testing::TlsOriginOptions Options(const std::string& host,
                                                  std::shared_ptr<tavro::testing::HttpLog> seen) {
    tavro::testing::HttpReply page;
    page.body = "<html><body>tavro-e2e-unverified-page</body></html>";
    page.headers = {{"Content-Type", "text/html"}};
    tavro::testing::TlsOriginOptions opts;
    opts.host = host;
    opts.port = 80;
    opts.mode = tavro::testing::OriginMode::kRaw;
    opts.raw_handler = tavro::testing::PlainHttpResponder({{"/", page}}, std::move(seen));
    return opts;
  }

  const std::string host = tavro::testing::UniqueLoopbackAddress();
  const std::shared_ptr<tavro::testing::HttpLog> seen = std::make_shared<tavro::testing::HttpLog>();
  tavro::testing::TlsOrigin origin;
};

TEST_F(BrowserE2E, ANameWithATrailingDotGoesToTheBridgeLikeTheNameWithout) {
  // Whatever the system's DNS would say for any name. A zone name that the
  // PAC file let go direct would be looked up and land here.
  RogueServer rogue;
  const std::vector<std::string> anyName{"--host-resolver-rules=MAP * " + rogue.host + ", EXCLUDE 127.0.0.1"};

  auto fresh = net->StartBridge();
  for (const char* url : {"https://site.tavro./", "http://site.tavro./", "http://SITE.Tavro./"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(Load(*fresh, url, anyName), HasSubstr(kGenuineMarker));
  }
  // Names the chain does not know end at the bridge too, and so does a
  // name with two trailing dots (which the proxy refuses).
  for (const char* url : {"http://tavro./", "http://check.tavro.ulvo./", "http://ulvo./", "http://site.tavro../"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(Load(*fresh, url, anyName), Not(HasSubstr("tavro-e2e-unverified-page")));
  }
  // (The browser's own background requests land there too; they name other
  // hosts.)
  for (const auto& r : rogue.seen->Requests()) {
    const std::string host(r[boost::beast::http::field::host]);
    EXPECT_FALSE(altls::inZones(host, kZones)) << "asked directly: " << host;
  }

  // One name, one record: the dotted form is the same name to the bridge.
  for (const auto& e : fresh->service->Journal()->snapshot()) EXPECT_FALSE(e.Name.ends_with(".")) << e.Name;
  EXPECT_THAT(fresh->events.VerifiedNames(), Contains("site.tavro"));
  for (const auto& name : fresh->events.VerifiedNames()) EXPECT_FALSE(name.ends_with(".")) << name;
  for (const auto& [name, err] : fresh->events.Refusals()) EXPECT_FALSE(name.ends_with(".")) << name;
}

TEST_F(BrowserE2E, WithTheBridgeDownZoneNamesFailInsteadOfGoingDirect) {
  // The browser keeps the PAC file it fetched while the bridge ran. Take the
  // very bytes a bridge served, stop that bridge, and let a stand-in serve
  // them as the browser's kept copy.
  auto gone = net->StartBridge();
  int fd = ConnectLoopback(gone->ProxyPort());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /proxy.pac HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string served = ReadUntilClosed(fd, &closed);
  close(fd);
  const size_t bodyAt = served.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos) << served;
  const std::string pac = served.substr(bodyAt + 4);
  ASSERT_THAT(pac, HasSubstr("PROXY " + gone->ProxyAddress()));
  gone->service->Stop();

  tavro::testing::HttpReply pacReply;
  pacReply.body = pac;
  pacReply.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
  tavro::testing::TlsOriginOptions pacOpts;
  pacOpts.mode = tavro::testing::OriginMode::kRaw;
  pacOpts.raw_handler = tavro::testing::PlainHttpResponder({{"/proxy.pac", pacReply}});
  tavro::testing::TlsOrigin pacServer(pacOpts);

  // Whatever the system's DNS would say for the zone name.
  RogueServer rogue;

  const std::string pacURL = "http://" + pacServer.address() + "/proxy.pac";
  const std::string dom =
      browser.DumpDOM(pacURL, "", "http://site.tavro/", {"--host-resolver-rules=MAP site.tavro " + rogue.host});
  EXPECT_THAT(dom, Not(HasSubstr("tavro-e2e-unverified-page")));
  EXPECT_THAT(dom, HasSubstr("ERR_PROXY_CONNECTION_FAILED"));
  EXPECT_EQ(rogue.origin.accepted(), 0u);
  EXPECT_EQ(rogue.seen->size(), 0u);

  // The same browser and stand-in still reach a name outside the zones
  // directly, as the PAC file's fallback says.
  const std::string direct = browser.DumpDOM(pacURL, "", "http://plain.example/",
                                             {"--host-resolver-rules=MAP plain.example " + rogue.host});
  EXPECT_THAT(direct, HasSubstr("tavro-e2e-unverified-page"));
}

}  // namespace
}  // namespace tavro::e2e
