// The proxy end to end without a browser: what it accepts and refuses, the
// leaves it presents, the passthrough path, tunnels whose ClientHello rides
// with the CONNECT request, stopping with tunnels open, and bad input and load.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/core/diagnosis.h"
#include "altls/authority/truststore.h"
#include "e2e/bridge_fixture.h"
#include "e2e/tunnel.h"

namespace tavro::e2e {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using tavro::testing::ClientHello;
using namespace std::chrono_literals;

altls::RunOutput RunTool(const std::string& tool, const std::vector<std::string>& args) {
  return altls::ExecRunnerWithDeadline(60s)({}, tool, args);
}

// Sends `request` to the proxy and reads until it closes.
std::string Exchange(int proxyPort, const std::string& request) {
  int fd = ConnectLoopback(proxyPort);
  if (fd < 0) return "";
  SendAll(fd, request);
  bool closed = false;
  std::string got = ReadUntilClosed(fd, &closed);
  close(fd);
  return got;
}

bool Listening(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST_F(BridgeE2E, TheLeafSaysWhetherTheSiteWasCheckedAgainstTheChain) {
  const std::string proxy = bridge->ProxyAddress();
  struct Case {
    const char* name;
    const char* organization;
  };
  const Case cases[] = {
      {"site.tavro", "Tavro: checked against the blockchain"},
      {"impostor.tavro", "Tavro: site NOT verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunTool("openssl", {"s_client", "-proxy", proxy, "-connect", std::string(c.name) + ":443",
                               "-servername", c.name});
    EXPECT_THAT(out.Output, HasSubstr("O = " + std::string(c.organization)));

    auto tunnel = TunnelClient::Open(bridge->ProxyPort(), c.name);
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    EXPECT_EQ((*tunnel)->PeerOrganization(), c.organization);
  }
}

// The service runs in the automatic piece mode, as the product does: a small
// page must come as soon as the origin has sent it, never after the mode's
// 6 s stall gap.
TEST_F(BridgeE2E, PagesInTheDefaultModeAreNotHeldBack) {
  auto tunnel = TunnelClient::Open(bridge->ProxyPort(), "site.tavro", {.readTimeoutSeconds = 4});
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  for (int i = 0; i < 3; ++i) {
    auto reply = (*tunnel)->Get("/");
    ASSERT_TRUE(reply) << i << ": " << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(reply->body, HasSubstr(kGenuineMarker));
  }
  EXPECT_TRUE(bridge->service->AutoPiecedSites().empty());
}

TEST_F(BridgeE2E, TheProxyServesOnlyTheZonesOnTheirPorts) {
  const int port = bridge->ProxyPort();
  const std::string only443 = "this proxy serves only Tavro Internet sites on :443";
  const std::string onlyHTTP = "this proxy serves only Tavro Internet sites over http:// and https://";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string text;
  };
  const Case cases[] = {
      {"a name outside the zones", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", "403", only443},
      {"another port", "CONNECT site.tavro:8443 HTTP/1.1\r\nHost: site.tavro:8443\r\n\r\n", "403", only443},
      {"no port", "CONNECT site.tavro HTTP/1.1\r\nHost: site.tavro\r\n\r\n", "403", only443},
      {"http outside the zones", "GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n", "403", onlyHTTP},
      {"http on another port", "GET http://site.tavro:8080/ HTTP/1.1\r\nHost: site.tavro:8080\r\n\r\n", "403",
       onlyHTTP},
      {"not a proxy request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "400", "not a proxy request"},
      {"http is sent on to https", "GET http://site.tavro/a?b=1 HTTP/1.1\r\nHost: site.tavro\r\n\r\n", "307",
       "Location: https://site.tavro/a?b=1"},
      {"the PAC file", "GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n", "200",
       "PROXY " + bridge->ProxyAddress() + "\";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = Exchange(port, c.request.substr(0, c.request.size() - 2) + "Connection: close\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << got;
    EXPECT_THAT(got, HasSubstr(c.text));
  }
  std::string pac = Exchange(port, "GET /proxy.pac HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  for (const auto& zone : kZones) EXPECT_THAT(pac, HasSubstr("dnsDomainIs(host, \"." + zone + "\")"));
}

TEST_F(BridgeE2E, PassthroughReachesTheOriginEndToEnd) {
  auto pass = net->StartBridge({.ownCA = false});
  const std::string proxy = "http://" + pass->ProxyAddress();
  const std::string pin = "sha256//" + PinBase64(net->Genuine().cert().spki_der);

  // curl checks the key itself: the TLS session is the origin's own.
  auto ok = RunTool("curl", {"-sS", "--max-time", "30", "--proxy", proxy, "-k", "--pinnedpubkey", pin,
                         "https://site.tavro/"});
  EXPECT_FALSE(ok.Err) << ok.Err.text();
  EXPECT_THAT(ok.Output, HasSubstr(kGenuineMarker));
  EXPECT_THAT(pass->events.VerifiedNames(), Contains("site.tavro"));
  bool journaled = false;
  for (const auto& e : pass->service->Journal()->snapshot()) journaled |= e.Name == "site.tavro" && e.Verified;
  EXPECT_TRUE(journaled);

  // The impostor's key does not match the pin: the tunnel is closed before
  // a byte of the browser's reaches it.
  const size_t acceptedBefore = net->Impostor().accepted();
  auto refused = RunTool("curl", {"-sS", "--max-time", "30", "--proxy", proxy, "-k", "https://impostor.tavro/"});
  EXPECT_TRUE(refused.Err);
  EXPECT_THAT(refused.Output, Not(HasSubstr(kImpostorMarker)));
  bool mismatch = false;
  for (const auto& [name, err] : pass->events.Refusals()) mismatch |= name == "impostor.tavro" && err.Is(altls::ErrPinMismatch);
  EXPECT_TRUE(mismatch);
  // Only the bridge's own probe reached the impostor, and it gave up during
  // the handshake.
  EXPECT_EQ(net->Impostor().accepted(), acceptedBefore + 1);
}

TEST_F(BridgeE2E, AClientHelloSentWithTheConnectRequestStillCompletes) {
  auto pass = net->StartBridge({.ownCA = false});
  struct Case {
    const char* what;
    TestBridge* b;
    std::string pin;  // the key the client must end up talking to
  };
  const Case cases[] = {
      {"terminated by the bridge", bridge, ""},
      {"passed through to the origin", pass.get(), net->Genuine().cert().pin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tunnel = TunnelClient::Open(c.b->ProxyPort(), "site.tavro", {.helloWithConnect = true});
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    auto reply = (*tunnel)->Get("/");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(reply->body, HasSubstr(kGenuineMarker));
    if (!c.pin.empty()) {
      EXPECT_EQ((*tunnel)->PeerPin(), c.pin);
    }
  }
}

TEST_F(BridgeE2E, StopReturnsWithTunnelsOpenAndLeavesNoListener) {
  for (bool ownCA : {true, false}) {
    SCOPED_TRACE(ownCA ? "terminated tunnels" : "passthrough tunnels");
    auto b = net->StartBridge({.ownCA = ownCA});
    const auto [httpPort, httpsPort] = b->service->Ports();
    const int proxyPort = b->ProxyPort();
    std::vector<std::unique_ptr<TunnelClient>> open;
    for (int i = 0; i < 3; ++i) {
      auto t = TunnelClient::Open(proxyPort, "site.tavro");
      ASSERT_TRUE(t) << t.error().text();
      auto reply = (*t)->Get("/");
      ASSERT_TRUE(reply) << reply.error().text();
      open.push_back(std::move(*t));
    }
    // A tunnel still waiting for its ClientHello.
    int waiting = ConnectLoopback(proxyPort);
    ASSERT_TRUE(SendAll(waiting, "CONNECT site.tavro:443 HTTP/1.1\r\nHost: site.tavro:443\r\n\r\n"));
    EXPECT_THAT(ReadHead(waiting), HasSubstr("200 Connection Established"));

    b->service->Stop();
    for (int port : {httpPort, httpsPort, proxyPort}) EXPECT_FALSE(Listening(port)) << port;
    // Connections accepted before the stop go on until they end.
    auto again = open.front()->Get("/");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_THAT(again->body, HasSubstr(kGenuineMarker));
    close(waiting);
  }
}

// Opens `count` tunnels from `threads` threads at once and keeps them open;
// each has fetched the page once.
std::vector<std::unique_ptr<TunnelClient>> OpenMany(int proxyPort, int count, int threads, std::atomic<int>& failed,
                                                    std::string& firstError) {
  std::vector<std::unique_ptr<TunnelClient>> all(static_cast<size_t>(count));
  std::mutex mu;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) {
        auto c = TunnelClient::Open(proxyPort, "site.tavro");
        base::Error err = c ? base::Error{} : c.error();
        if (!err) {
          auto reply = (*c)->Get("/");
          if (!reply) err = reply.error();
          else if (reply->body.find(kGenuineMarker) == std::string::npos) err = base::Error::New("wrong page");
        }
        if (err) {
          std::lock_guard lock(mu);
          if (failed++ == 0) firstError = err.text();
          continue;
        }
        all[static_cast<size_t>(i)] = std::move(*c);
      }
    });
  }
  for (auto& th : pool) th.join();
  return all;
}

// 500 tunnels need about four descriptors each in this process (client,
// proxy side, and the origin's two ends while a request runs).
void RaiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &lim);
}

// This process's open descriptors once they stop changing, the bridge's idle
// origin connections let go.
size_t SettledDescriptors(TestBridge& b) {
  size_t n = tavro::testing::OpenDescriptors();
  for (int i = 0; i < 150; ++i) {
    b.service->ForgetOriginConnections();
    std::this_thread::sleep_for(200ms);
    size_t now = tavro::testing::OpenDescriptors();
    if (now == n) break;
    n = now;
  }
  return n;
}

// Garbage where the ClientHello belongs: the tunnel is closed and the
// refusal reported without a name.
void SendGarbageHello(TestBridge& b, int port) {
  int fd = ConnectLoopback(port);
  ASSERT_TRUE(SendAll(fd, "CONNECT site.tavro:443 HTTP/1.1\r\nHost: site.tavro:443\r\n\r\n"
                          "GET / HTTP/1.1\r\nHost: site.tavro\r\n\r\n"));
  bool closed = false;
  std::string got = ReadUntilClosed(fd, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "HTTP/1.1 200 Connection Established\r\n\r\n");
  close(fd);
  bool reported = false;
  for (const auto& [name, err] : b.events.Refusals()) {
    reported |= name.empty() && err.text().find("could not read the TLS client hello") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

// Garbage instead of a request, and request headers beyond the limit.
void SendBadRequests(int port) {
  std::string got = Exchange(port, std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14));
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << got;
  std::string huge =
      "CONNECT site.tavro:443 HTTP/1.1\r\nHost: site.tavro:443\r\nX-Fill: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  got = Exchange(port, huge);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431") << got.substr(0, 200);
}

// Handshakes the browser abandons: right after its hello, with a reset, and
// after the bridge's first answer.
void AbandonHandshakes(int port, int count) {
  for (int i = 0; i < count; ++i) {
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "CONNECT site.tavro:443 HTTP/1.1\r\nHost: site.tavro:443\r\n\r\n" + ClientHello("site.tavro"));
    if (i % 3 == 1) {
      linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (i % 3 == 2) {
      ReadHead(fd);
      char some[512];
      recv(fd, some, sizeof some, 0);
    }
    close(fd);
  }
}

// Load: 500 tunnels open at once, each having fetched the page; the service
// still answers while they are open.
void OpenFiveHundred(int port) {
  std::atomic<int> failed{0};
  std::string firstError;
  auto tunnels = OpenMany(port, 500, 10, failed, firstError);
  EXPECT_EQ(failed.load(), 0) << firstError;
  auto t = TunnelClient::Open(port, "site.tavro");
  ASSERT_TRUE(t) << t.error().text();
  auto reply = (*t)->Get("/");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_THAT(reply->body, HasSubstr(kGenuineMarker));
}

TEST_F(BridgeE2E, BadInputAndLoadAreRefusedWithoutLeakingDescriptors) {
  RaiseDescriptorLimit();
  auto b = net->StartBridge();
  const int port = b->ProxyPort();
  {  // Warm up: the chain answers are cached and the threads exist.
    auto t = TunnelClient::Open(port, "site.tavro");
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE((*t)->Get("/"));
  }
  const size_t before = SettledDescriptors(*b);

  // A silent client: it gets its tunnel and never sends a ClientHello. It is
  // dropped once the capture limit passes; the other cases run meanwhile.
  int silent = ConnectLoopback(port, 30);
  ASSERT_TRUE(SendAll(silent, "CONNECT site.tavro:443 HTTP/1.1\r\nHost: site.tavro:443\r\n\r\n"));
  EXPECT_THAT(ReadHead(silent), HasSubstr("200"));

  ASSERT_NO_FATAL_FAILURE(SendGarbageHello(*b, port));
  SendBadRequests(port);
  ASSERT_NO_FATAL_FAILURE(AbandonHandshakes(port, 60));
  ASSERT_NO_FATAL_FAILURE(OpenFiveHundred(port));

  bool closed = false;
  ReadUntilClosed(silent, &closed);
  EXPECT_TRUE(closed) << "the silent client was not dropped";
  close(silent);

  // Idle connections to the providers may have closed meanwhile: fewer is fine.
  EXPECT_LE(SettledDescriptors(*b), before);
  // No refusal of the browser's own doing reached the journal.
  for (const auto& e : b->service->Journal()->snapshot()) {
    EXPECT_THAT(e.Problem, AllOf(Not(HasSubstr("abandoned")), Not(HasSubstr("cancelled")))) << e.Name;
  }
}

}  // namespace
}  // namespace tavro::e2e
