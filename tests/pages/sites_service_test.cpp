// The sites page served by a real bridge service against a local Ulvo network
// of its own, with pictures taken by Debian's Chromium through the bridge:
// the live catalogue with padlocks and aliases, the picture guards, a site
// that never finishes loading, and a site whose page tries to reach this
// computer's own services around the proxy.
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "altls/authority/localca.h"
#include "altls/service.h"
#include "e2e/browser.h"
#include "e2e/child.h"
#include "e2e/tunnel.h"
#include "pages/pageheaders_test.h"
#include "pages/pages.h"
#include "pages/texts.h"
#include "support/devnet.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace tavro::pages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using e2e::Reply;
using e2e::TunnelClient;
using nlohmann::json;
namespace asio = boost::asio;
using tavro::testing::TlsOrigin;
using tavro::testing::TlsOriginOptions;

const std::vector<std::string> kZones{"ulvo", "tavro", "rt"};
constexpr int kLazySites = 24;
std::string lazyName(int i) { return (i < 10 ? "lazy0" : "lazy") + std::to_string(i) + ".rt"; }

// Counts what arrives on a loopback TCP port and a loopback UDP port.
class Trap {
 public:
  Trap() {
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(tcp_, 16) != 0 ||
        getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("trap: tcp");
    }
    tcpPort = ntohs(a.sin_port);
    a.sin_port = 0;
    len = sizeof a;
    if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("trap: udp");
    }
    udpPort = ntohs(a.sin_port);
    watcher_ = std::thread([this] {
      while (!stop_) {
        pollfd fds[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents & POLLIN) {
          int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) close(c);
          ++connections;
        }
        if (fds[1].revents & POLLIN) {
          char buf[2048];
          if (recv(udp_, buf, sizeof buf, 0) >= 0) ++datagrams;
        }
      }
    });
  }
  ~Trap() {
    stop_ = true;
    watcher_.join();
    close(tcp_);
    close(udp_);
  }
  int tcpPort = 0;
  int udpPort = 0;
  std::atomic<int> connections{0};
  std::atomic<int> datagrams{0};

 private:
  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// A page that tries every way it knows to reach the trap: subresources,
// fetch, a WebSocket, and WebRTC with a STUN server on the trap's UDP port.
// Its last picture is slow to come, so the page is still loading (and its
// script still working) for two seconds.
std::string hostilePage(const Trap& trap) {
  const std::string t = std::to_string(trap.tcpPort);
  const std::string u = std::to_string(trap.udpPort);
  return "<!DOCTYPE html><html><head><title>hostile</title><script>\n"
         "for (const h of ['127.0.0.1', 'localhost', '[::1]', '127.0.0.2']) {\n"
         "  fetch('http://' + h + ':" + t + "/fetch', {mode: 'no-cors'}).catch(() => {});\n"
         "  try { new WebSocket('ws://' + h + ':" + t + "/ws'); } catch (e) {}\n"
         "}\n"
         "const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:" + u + "'}]});\n"
         "pc.createDataChannel('x');\n"
         "pc.createOffer().then((o) => pc.setLocalDescription(o));\n"
         "</script></head><body><h1>hostile</h1>\n"
         "<img src=\"http://127.0.0.1:" + t + "/img\"><img src=\"http://localhost:" + t + "/img\">\n"
         "<img src=\"/slow.gif\"></body></html>";
}

// Serves the hostile page, and /slow.gif after two seconds.
tavro::testing::TlsHandler HostileHandler(std::string page) {
  return [page](tavro::testing::TlsStream& s) -> asio::awaitable<void> {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string head = buf.substr(0, n);
      buf.erase(0, n);
      std::string type = "text/html; charset=utf-8", body = page;
      if (head.starts_with("GET /slow.gif")) {
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        type = "image/gif";
        body = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return;
    }
  };
}

// Reads requests and never answers, until the client leaves.
tavro::testing::TlsHandler Stall() {
  return [](tavro::testing::TlsStream& s) -> asio::awaitable<void> {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  };
}

std::unique_ptr<TlsOrigin> Origin(tavro::testing::TlsHandler handler) {
  TlsOriginOptions o;
  o.host = tavro::testing::UniqueLoopbackAddress();
  o.port = 443;
  o.threads = 2;
  o.handler = std::move(handler);
  return std::make_unique<TlsOrigin>(std::move(o));
}

class SitesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (world) return;
    try {
      world = new World();
    } catch (const std::exception& e) {
      startError = new std::string(e.what());
    }
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(world, nullptr) << (startError ? *startError : "no network");
    ASSERT_TRUE(e2e::Chromium::Available()) << "Debian chromium is needed (scripts/setup)";
  }

  // The network: a genuine site with a www twin, a site without a key, a
  // stalling site, a hostile site, and a zone whose lease has ended.
  struct World {
    World()
        : genuine(Origin(tavro::testing::HttpResponder(
              {{"/", {.status = 200, .body = "<!DOCTYPE html><title>genuine</title><h1>genuine</h1>",
                      .headers = {{"Content-Type", "text/html"}}}}}))),
          stall(Origin(Stall())),
          hostile(Origin(HostileHandler(hostilePage(trap)))) {
      auto A = [](const TlsOrigin& o) { return "300," + o.endpoint().address().to_string(); };
      auto TLSA = [](const TlsOrigin& o) { return "300,3 1 1 " + o.cert().pin; };
      json names = {
          {"site.tavro", {{"A", A(*genuine)}}},
          {"_443._tcp.site.tavro", {{"TLSA", TLSA(*genuine)}}},
          {"www.site.tavro", {{"A", A(*genuine)}}},
          {"plain.rt", {{"A", A(*genuine)}}},
          {"stall.tavro", {{"A", A(*stall)}}},
          {"_443._tcp.stall.tavro", {{"TLSA", TLSA(*stall)}}},
          {"hostile.ulvo", {{"A", A(*hostile)}}},
          {"_443._tcp.hostile.ulvo", {{"TLSA", TLSA(*hostile)}}},
          {"old.gone", {{"A", A(*genuine)}}},
          // A live zone that the bridge does not serve.
          {"shop.example", {{"A", A(*genuine)}}},
      };
      // Enough plain sites that the list runs well below the first screen.
      for (int i = 0; i < kLazySites; ++i) names[lazyName(i)] = {{"A", A(*genuine)}};
      json zones = json::array();
      for (const auto& z : kZones) zones.push_back({{"name", z}, {"lease", {0, 0}}});
      zones.push_back({{"name", "gone"}, {"lease", {1, 0}}});
      zones.push_back({{"name", "example"}, {"lease", {0, 0}}});
      tavro::testing::Devnet::Options opts;
      opts.nodes = 3;
      opts.seed = json{{"zones", zones}, {"names", names}}.dump();
      auto d = tavro::testing::Devnet::Start(opts);
      if (!d) throw std::runtime_error(d.error().text());
      devnet = std::move(*d);
    }
    Trap trap;
    std::unique_ptr<TlsOrigin> genuine, stall, hostile;
    std::unique_ptr<tavro::testing::Devnet> devnet;
  };

  struct Bridge {
    tavro::testing::TempDir state;
    std::unique_ptr<altls::Service> svc;
  };

  // A bridge as the launcher starts it, with previews by Debian's Chromium
  // (none when `browser` is empty).
  static std::unique_ptr<Bridge> Start(const std::string& browser = "/usr/bin/chromium") {
    auto b = std::make_unique<Bridge>();
    auto ca = altls::OpenLocalCA(b->state.path(), kZones);
    if (!ca) throw std::runtime_error(ca.error().text());
    altls::ServiceOptions s;
    s.Direct = true;
    s.Zones = kZones;
    s.Chain = std::make_shared<altls::ChainPins>(world->devnet->rpcUrls(), world->devnet->registry());
    s.ProxyCA = *ca;
    s.CheckPage = true;
    s.UpgradeHTTP = true;
    s.Pieces = altls::DefaultPieces;
    s.PiecesAuto = true;
    s.PreviewBrowser = browser;
    s.Threads = 2;
    s.Pages = LocalPages();
    b->svc = std::make_unique<altls::Service>(std::move(s));
    if (base::Error err = b->svc->Start()) throw std::runtime_error(err.text());
    return b;
  }

  static Reply Get(const Bridge& b, const std::string& target, const std::string& fields = "") {
    auto c = TunnelClient::Open(b.svc->ProxyPort(), "sites.tavro.ulvo", {.readTimeoutSeconds = 90});
    if (!c) {
      ADD_FAILURE() << "tunnel: " << c.error().text();
      return {};
    }
    auto r = (*c)->Exchange("GET " + target + " HTTP/1.1\r\nHost: sites.tavro.ulvo\r\n" + fields + "\r\n");
    if (!r) {
      ADD_FAILURE() << target << ": " << r.error().text();
      return {};
    }
    return *r;
  }
  // A picture request as the page's own script makes it.
  static Reply Picture(const Bridge& b, const std::string& name) {
    return Get(b, "/preview/" + name, "Sec-Fetch-Site: same-origin\r\n");
  }

  static inline World* world = nullptr;
  static inline std::string* startError = nullptr;
};

TEST_F(SitesTest, ThePageListsTheLiveSitesWithPadlocksAndAliases) {
  auto b = Start();
  Reply r = Get(*b, "/?lang=ru");
  ASSERT_EQ(r.status, 200);
  ASSERT_NO_FATAL_FAILURE(ExpectLocalPageHeaders(r, "; img-src data: blob:; connect-src 'self'"));
  EXPECT_THAT(HeaderValue(r, "set-cookie"), StartsWith("tavro-lang=ru"));
  EXPECT_THAT(r.body, HasSubstr("<title>" + statusText("ru").SitesTitle + "</title>"));

  // Sorted by dots, then by name; the www twin folded into its apex; the
  // zone whose lease ended and the zone the bridge does not serve left out.
  std::vector<std::string> listed;
  static const std::regex item("<li data-name=\"([^\"]+)\">");
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), item), end; it != end; ++it) listed.push_back((*it)[1]);
  std::vector<std::string> want{"hostile.ulvo"};
  for (int i = 0; i < kLazySites; ++i) want.push_back(lazyName(i));
  want.insert(want.end(), {"plain.rt", "site.tavro", "stall.tavro"});
  EXPECT_EQ(listed, want);
  EXPECT_THAT(r.body, HasSubstr("href=\"https://www.site.tavro/\""));
  EXPECT_THAT(r.body, Not(HasSubstr("old.gone")));
  EXPECT_THAT(r.body, Not(HasSubstr("shop.example")));
  // Padlocks for the three sites with a key, none for plain.rt.
  const size_t plain = r.body.find("<li data-name=\"plain.rt\">");
  EXPECT_EQ(r.body.substr(plain, r.body.find("</li>", plain) - plain).find("🔒"), std::string::npos);
  EXPECT_THAT(r.body, HasSubstr("id=\"pv\""));
}

TEST_F(SitesTest, APictureComesThroughTheBridgeOnlyForTheSitesPageAndListedNames) {
  auto b = Start();
  const size_t before = world->genuine->accepted();
  Reply shot = Picture(*b, "site.tavro");
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(HeaderValue(shot, "content-type"), "image/png");
  EXPECT_EQ(HeaderValue(shot, "cache-control"), "no-store");
  EXPECT_THAT(shot.body, StartsWith("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(world->genuine->accepted(), before) << "the picture did not come from the site";
  const auto journal = b->svc->Journal()->snapshot();
  EXPECT_TRUE(std::ranges::any_of(journal, [](const auto& e) { return e.Name == "site.tavro" && e.Verified; }));

  // The name is reduced to its host first; the picture comes from the cache.
  const size_t runs = world->genuine->accepted();
  Reply upper = Picture(*b, "SITE.Tavro%3A443");
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.body, shot.body);
  EXPECT_EQ(world->genuine->accepted(), runs);

  struct Case {
    std::string name, fields;
    int status;
    std::string body;
  };
  const std::vector<Case> refused{
      {"www.site.tavro", "Sec-Fetch-Site: same-origin\r\n", 404, "not in the catalogue\n"},
      {"old.gone", "Sec-Fetch-Site: same-origin\r\n", 404, "not in the catalogue\n"},
      {"elsewhere.tavro", "Sec-Fetch-Site: same-origin\r\n", 404, "not in the catalogue\n"},
      // Another page (an <img> anywhere) cannot make the bridge run a browser.
      {"site.tavro", "Sec-Fetch-Site: cross-site\r\n", 403, "not from the sites page\n"},
      {"site.tavro", "Sec-Fetch-Site: same-site\r\n", 403, "not from the sites page\n"},
      {"site.tavro", "", 403, "not from the sites page\n"},
  };
  for (const auto& c : refused) {
    Reply r = Get(*b, "/preview/" + c.name, c.fields);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.fields;
    EXPECT_EQ(r.body, c.body) << c.name << " " << c.fields;
  }
}

TEST_F(SitesTest, WithoutAPreviewBrowserThereIsNoSwitchAndNoPicture) {
  auto b = Start("");
  Reply page = Get(*b, "/?lang=en");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<li data-name=\"site.tavro\">"));
  EXPECT_THAT(page.body, Not(HasSubstr("id=\"pv\"")));
  Reply r = Picture(*b, "site.tavro");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "previews need Tavro Browser's own Chromium\n");
}

TEST_F(SitesTest, ASiteThatNeverFinishesLoadingFailsAndTheFailureIsKept) {
  auto b = Start();
  Reply r = Picture(*b, "stall.tavro");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "the site did not finish loading in 25s\n");
  const size_t seen = world->stall->accepted();
  EXPECT_GT(seen, 0u);
  Reply again = Picture(*b, "stall.tavro");
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(world->stall->accepted(), seen) << "a second browser was sent to the site";
}

TEST_F(SitesTest, APreviewedPageCannotReachThisComputer) {
  auto b = Start();
  Reply r = Picture(*b, "hostile.ulvo");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(world->trap.connections.load(), 0);
  EXPECT_EQ(world->trap.datagrams.load(), 0);
}

// The page in Chromium: the list, the preview switch, pictures asked for only
// as their items come near the view and never twice, a real picture through
// the bridge and a failed one. Screenshots are kept for a look.
TEST_F(SitesTest, InTheBrowserPicturesLoadAsTheListScrolls) {
  const std::string node = "/usr/bin/node";
  ASSERT_EQ(access(node.c_str(), X_OK), 0) << "node is needed (scripts/setup)";
  auto b = Start();
  std::string spki;
  for (const auto& h : b->svc->Options().ProxyCA->SPKIHashes()) spki += (spki.empty() ? "" : ",") + h;
  const std::string pac = "http://127.0.0.1:" + std::to_string(b->svc->ProxyPort()) + "/proxy.pac";
  tavro::testing::TempDir err;
  auto child = e2e::Child::Start(node,
                                 {std::string(TAVRO_SOURCE_DIR) + "/tests/pages/sites_page.js", pac, spki,
                                  std::filesystem::current_path().string(), "site.tavro"},
                                 {}, err.path() + "/stderr");
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto line = (*child)->ReadLine(std::chrono::seconds(180));
  auto status = (*child)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(line.has_value()) << "no answer from the page driver";
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  json r = json::parse(*line);
  ASSERT_FALSE(r.contains("error")) << r["error"];

  EXPECT_EQ(r["listed"].size(), static_cast<size_t>(kLazySites + 4));
  EXPECT_EQ(r["switchOn"], false);
  EXPECT_EQ(r["boxesShown"], 0);
  EXPECT_EQ(r["boxesShownOn"], kLazySites + 4);
  EXPECT_EQ(r["oneColumn"], true);

  auto asked = [](const json& list) { return list.get<std::vector<std::string>>(); };
  const auto first = asked(r["askedAtFirst"]);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "hostile.ulvo");
  EXPECT_LT(first.size(), static_cast<size_t>(kLazySites)) << "pictures were asked for items far from the view";
  EXPECT_THAT(first, Not(::testing::Contains("site.tavro")));
  EXPECT_THAT(asked(r["askedAfterScroll"]), ::testing::Contains("site.tavro"));
  EXPECT_EQ(r["picture"]["alt"], "site.tavro");
  EXPECT_EQ(r["picture"]["width"], 1280);
  EXPECT_EQ(r["picture"]["height"], 800);
  EXPECT_THAT(r["failed"]["text"].get<std::string>(), HasSubstr("No picture: stand-in failure"));
  EXPECT_EQ(r["failed"]["bad"], true);

  EXPECT_EQ(r["boxesShownOff"], 0);
  auto all = asked(r["askedInTheEnd"]);
  std::ranges::sort(all);
  EXPECT_EQ(std::ranges::adjacent_find(all), all.end()) << "a picture was asked for twice";
}

}  // namespace
}  // namespace tavro::pages
