// The HTTP bridge between a raw browser-side client on its listener and real
// TLS origins on loopback port 443 whose keys are pinned by an in-test pin
// source.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "altls/fetch/bridge.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "base/context_asio.h"
#include "http/http_testkit.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = tavro::base::http;

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;
using altls::Bridge;
using altls::PinSet;

// Pins and addresses by name; counts the pin lookups.
class TestPins final : public altls::PinSource, public altls::AddrSource {
 public:
  void Set(const std::string& name, std::vector<std::string> pins, std::string addr) {
    std::lock_guard lock(mu_);
    sites_[name] = {PinSet{.Digests = std::move(pins)}, std::move(addr)};
  }
  asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context&, std::string_view name) override {
    ++calls;
    std::lock_guard lock(mu_);
    auto it = sites_.find(altls::hostOnly(name));
    co_return it == sites_.end() ? PinSet{} : it->second.first;
  }
  asio::awaitable<base::Result<std::string>> AddrFor(const base::Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = sites_.find(altls::hostOnly(name));
    co_return it == sites_.end() ? std::string(name) + ":443" : it->second.second;
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<PinSet, std::string>> sites_;
};

struct Reported {
  std::string name;
  base::Error err;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    pins->Set("site.ulvo", {cert.pin}, origin.address());
    served.Serve([b = bridge](tcp::acceptor& ln) { return altls::serveHTTP(ln, b); });
  }

  std::vector<Reported> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
  size_t VerifiedCount() {
    std::lock_guard lock(mu);
    return verified.size();
  }

  TestCert cert = MakeTestCert({.host = "site.ulvo"});
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  TestServer origin{TestOriginHandler(seen), {.host = UniqueLoopbackAddress(), .port = 443, .cert = &cert}};
  std::shared_ptr<TestPins> pins = std::make_shared<TestPins>();
  std::mutex mu;
  std::vector<std::string> verified;
  std::vector<Reported> errors;
  IoThreads io;
  // The language chosen on the local pages; nothing chosen unless a test does.
  std::shared_ptr<altls::langChoice> lang = std::make_shared<altls::langChoice>();
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>(altls::BridgeOptions{
      .Pins = pins,
      .OnVerified =
          [this](const std::string& name, const PinSet&) {
            std::lock_guard lock(mu);
            verified.push_back(name);
          },
      .OnError =
          [this](const std::string& name, const base::Error& err) {
            std::lock_guard lock(mu);
            errors.push_back({name, err});
          },
      .Lang = lang,
  });
  ServedListener served{io};
  const std::string& address = served.address();
};

TEST_F(BridgeTest, PinnedSiteIsServedOverOneVerifiedKeptConnection) {
  RawClient c(address);
  // The port of the browser's side is dropped: the origin is reached on 443.
  c.Send(
      "GET /headers?y=1 HTTP/1.1\r\nHost: Site.Ulvo:8080\r\nX-Forwarded-For: 10.0.0.1\r\n"
      "X-Forwarded-Host: evil\r\nForwarded: for=10.0.0.1\r\nX-Forwarded-Proto: http\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "ok");
  EXPECT_EQ(res.count("X-Secret"), 0u);
  auto got = seen->Last();
  EXPECT_EQ(got.target(), "/headers?y=1");
  EXPECT_EQ(got[bhttp::field::host], "site.ulvo");
  EXPECT_EQ(got["X-Forwarded-Proto"], "https");
  for (auto name : {"X-Forwarded-For", "X-Forwarded-Host", "Forwarded"}) EXPECT_EQ(got.count(name), 0u) << name;

  std::string upload = Pattern(300000);
  struct Case {
    const char* name;
    std::string request;
    bool head;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"post", "POST /echo HTTP/1.1\r\nHost: site.ulvo\r\nContent-Length: 300000\r\n\r\n" + upload, false, 200, upload},
      {"chunked", "GET /chunked HTTP/1.1\r\nHost: site.ulvo\r\n\r\n", false, 200, "abcdefghi"},
      {"head", "HEAD /big HTTP/1.1\r\nHost: site.ulvo\r\n\r\n", true, 200, ""},
      {"304", "GET /304 HTTP/1.1\r\nHost: site.ulvo\r\nIf-None-Match: \"v1\"\r\n\r\n", false, 304, ""},
      {"big", "GET /big HTTP/1.1\r\nHost: site.ulvo\r\n\r\n", false, 200, BigBody()},
      {"404 passes", "GET /nothing HTTP/1.1\r\nHost: site.ulvo\r\n\r\n", false, 404, "not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.Send(tc.request);
    auto r = c.Read(tc.head);
    EXPECT_EQ(r.result_int(), tc.status);
    EXPECT_TRUE(r.body() == tc.body) << r.body().size() << " bytes";
  }
  // Seven requests, one origin connection, one pin lookup, one verification.
  EXPECT_EQ(origin.accepted(), 1u);
  EXPECT_EQ(pins->calls.load(), 1);
  EXPECT_EQ(VerifiedCount(), 1u);
  EXPECT_TRUE(Errors().empty());

  // A new connection asks for the pins again.
  bridge->ForgetIdle();
  c.Send("GET /chunked HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "abcdefghi");
  EXPECT_EQ(origin.accepted(), 2u);
  EXPECT_EQ(pins->calls.load(), 2);
}

TEST_F(BridgeTest, FailuresGetTheExplainingPage) {
  TestCert other = MakeTestCert({.host = "site.ulvo"});
  pins->Set("impostor.ulvo", {other.pin}, origin.address());
  pins->Set("gone.ulvo", {cert.pin}, "127.0.0.1:1");
  TlsOrigin garbage({.host = UniqueLoopbackAddress(),
                     .cert = cert,
                     .handler = [](TlsStream& s) -> asio::awaitable<void> {
                       char buf[1024];
                       co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                       std::string_view junk = "NOT HTTP AT ALL\r\n\r\n";
                       co_await asio::async_write(s, asio::buffer(junk), asio::as_tuple(asio::use_awaitable));
                     }});
  pins->Set("garbage.ulvo", {cert.pin}, garbage.address());

  struct Case {
    const char* name;
    std::string request;
    std::string site;
    const base::ErrorKind* kind;  // null: no kind
    std::string headline;
    std::string textEnd;
  };
  const Case cases[] = {
      {"impostor", "GET / HTTP/1.1\r\nHost: impostor.ulvo\r\n\r\n", "impostor.ulvo", &altls::ErrPinMismatch,
       "This is not the site it claims to be", "pinned " + other.pin + ")"},
      {"no pins", "GET / HTTP/1.1\r\nHost: nopin.ulvo\r\n\r\n", "nopin.ulvo", &altls::ErrNoPin,
       "No key fingerprint published for this name", ": nopin.ulvo"},
      {"blank host", "GET / HTTP/1.1\r\nHost:   \r\n\r\n", "", &altls::ErrNoPin,
       "No key fingerprint published for this name", "the request carried no site name"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "", &altls::ErrNoPin, "No key fingerprint published for this name",
       "the request carried no site name"},
      {"unreachable", "GET / HTTP/1.1\r\nHost: gone.ulvo\r\n\r\n", "gone.ulvo", &altls::ErrOriginUnreachable,
       "The site did not answer", ""},
      {"garbage", "GET / HTTP/1.1\r\nHost: garbage.ulvo\r\n\r\n", "garbage.ulvo", nullptr,
       "This site could not be verified", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t before = Errors().size();
    RawClient c(address);
    c.Send(tc.request);
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res[bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(res[bhttp::field::cache_control], "no-store");
    EXPECT_NE(res.body().find("<title>" + altls::htmlEscape(tc.headline) + "</title>"), std::string::npos)
        << res.body();
    auto errs = Errors();
    ASSERT_EQ(errs.size(), before + 1);
    EXPECT_EQ(errs.back().name, tc.site);
    if (tc.kind) {
      EXPECT_TRUE(errs.back().err.Is(*tc.kind)) << errs.back().err.text();
    }
    EXPECT_TRUE(errs.back().err.text().ends_with(tc.textEnd)) << errs.back().err.text();
    EXPECT_FALSE(errs.back().err.Is(altls::ErrBrowserLeft));
  }
}

TEST_F(BridgeTest, TheExplainingPageSpeaksTheReadersLanguage) {
  TestCert other = MakeTestCert({.host = "site.ulvo"});
  pins->Set("impostor.ulvo", {other.pin}, origin.address());
  // The same choice as the local pages: the query, then the cookie, then
  // Accept-Language; no cookie is set on the site's name.
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    const char* lang;
  };
  const Case cases[] = {
      {"accept-language", "/", "Accept-Language: pt-BR, de-CH;q=0.8\r\n", "de"},
      {"cookie over accept-language", "/", "Cookie: a=1; tavro-lang=pl\r\nAccept-Language: de\r\n", "pl"},
      {"query over cookie", "/shop?lang=ru", "Cookie: tavro-lang=pl\r\n", "ru"},
      {"unknown query", "/?lang=xx", "Accept-Language: es\r\n", "es"},
      {"nothing said", "/", "", "en"},
  };
  auto ask = [&](const Case& tc) {
    SCOPED_TRACE(tc.name);
    RawClient c(address);
    c.Send("GET " + tc.target + " HTTP/1.1\r\nHost: impostor.ulvo\r\n" + tc.headers + "\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.count(bhttp::field::set_cookie), 0u);
    const altls::Explanation& words = altls::explanationOf("key_mismatch", tc.lang);
    EXPECT_NE(res.body().find("<html lang=\"" + std::string(tc.lang) + "\""), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("<h1>" + altls::htmlEscape(words.Headline) + "</h1>"), std::string::npos)
        << res.body();
  };
  for (const auto& tc : cases) ask(tc);

  // A language picked on the local pages wins over the cookie and the
  // browser's; a query still wins over it.
  lang->set("cs");
  ask({"picked on the pages", "/", "Cookie: tavro-lang=pl\r\nAccept-Language: de\r\n", "cs"});
  ask({"query over the pages' choice", "/?lang=ru", "", "ru"});
}

TEST_F(BridgeTest, KeptConnectionTheOriginClosedWithAnAlertIsNotReused) {
  // Each connection answers one request, then ends TLS with close_notify
  // while the bridge keeps it idle. A POST after that must not be sent into
  // the finished connection (it could not be sent again).
  std::atomic<int> closing{0};
  TlsOrigin oneShot({.host = UniqueLoopbackAddress(),
                     .cert = cert,
                     .handler = [&closing](TlsStream& s) -> asio::awaitable<void> {
                       std::string req;
                       char buf[4096];
                       for (;;) {
                         auto end = req.find("\r\n\r\n");
                         if (end != std::string::npos &&
                             (req.find("Content-Length: 4") == std::string::npos || req.size() >= end + 8)) {
                           break;
                         }
                         auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                         if (ec) co_return;
                         req.append(buf, n);
                       }
                       std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                       co_await asio::async_write(s, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
                       asio::steady_timer t(s.get_executor(), 50ms);
                       co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                       // The alert leaves in the shutdown's first step.
                       ++closing;
                       co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
                     }});
  pins->Set("oneshot.ulvo", {cert.pin}, oneShot.address());
  RawClient c(address);
  c.Send("GET / HTTP/1.1\r\nHost: oneshot.ulvo\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "ok");
  // Waits for the origin to end TLS (however busy the machine), then lets
  // the alert reach the bridge's idle connection.
  WaitFor([&] { return closing.load() > 0; });
  ASSERT_EQ(closing.load(), 1);
  std::this_thread::sleep_for(100ms);
  c.Send("POST / HTTP/1.1\r\nHost: oneshot.ulvo\r\nContent-Length: 4\r\n\r\ndata");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "ok");
  EXPECT_EQ(oneShot.accepted(), 2u);
}

TEST_F(BridgeTest, AbsurdHeadersAreRefusedBeforeAnyOriginIsAsked) {
  RawClient c(address);
  c.Send("GET / HTTP/1.1\r\nHost: site.ulvo\r\nCookie: " + std::string(3 << 20, 'c') + "\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 431);
  EXPECT_EQ(pins->calls.load(), 0);
  EXPECT_EQ(origin.accepted(), 0u);
}

TEST_F(BridgeTest, ResponsesAreReviewedButNotRewritten) {
  RawClient c(address);
  c.Send("GET /hsts HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  auto hsts = c.Read();
  EXPECT_EQ(hsts.body(), "hsts");
  EXPECT_EQ(hsts.count("Strict-Transport-Security"), 0u);
  EXPECT_TRUE(Errors().empty());

  // A 200 KiB page with self-links arrives byte for byte; one warning names
  // the first three links.
  c.Send("GET /page HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  auto page = c.Read();
  EXPECT_EQ(page.count("Strict-Transport-Security"), 0u);
  EXPECT_TRUE(page.body() == SelfLinkPage());
  auto errs = Errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].name, "site.ulvo");
  EXPECT_TRUE(errs[0].err.Is(altls::ErrAbsoluteLinks));
  EXPECT_EQ(errs[0].err.text(), std::string(altls::ErrAbsoluteLinks.text()) +
                                    " (e.g. https://site.ulvo/p0, https://site.ulvo/p1, https://site.ulvo/p2)");

  // The type test is case-sensitive: TEXT/HTML is not scanned.
  c.Send("GET /PAGE HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  EXPECT_TRUE(c.Read().body() == SelfLinkPage());
  EXPECT_EQ(Errors().size(), 1u);

  // The site was warned about once; viewing the page again says nothing.
  c.Send("GET /page HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  EXPECT_TRUE(c.Read().body() == SelfLinkPage());
  EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(BridgeTest, SelfLinksOverHTTPSAreNoWarning) {
  // The same page, asked for over https (as on a terminated connection):
  // absolute https self-links work there, so nothing is reported.
  TestServer overTLS(bridge->Handler(), {.cert = &cert});
  // The bridge's kept origin connection is opened on overTLS's threads: it
  // is closed before their io_context goes, not with the fixture.
  struct forgetIdle {
    Bridge& b;
    ~forgetIdle() { b.ForgetIdle(); }
  } forget{*bridge};
  http::PoolTransport client(http::PoolOptions{.dialTLS = InsecureTLSDial()});
  auto res = io.Run([&]() -> asio::awaitable<base::Result<std::string>> {
    http::Request req = MakeRequest(bhttp::verb::get, "/page", overTLS.address(), "https");
    req.header.set(bhttp::field::host, "site.ulvo");
    auto r = co_await client.RoundTrip(base::Context(), std::move(req));
    if (!r) co_return base::Fail(r.error());
    EXPECT_EQ(r->header.count("Strict-Transport-Security"), 0u);
    co_return co_await http::ReadAll(*r->body, 1 << 20);
  }());
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(*res == SelfLinkPage());
  EXPECT_TRUE(Errors().empty());
  // The origin connection the bridge keeps is watched by overTLS's threads:
  // it is closed before they go.
  bridge->ForgetIdle();
}

TEST_F(BridgeTest, UpgradeIsTunnelledToTheOrigin) {
  RawClient c(address);
  c.Send("GET /ws HTTP/1.1\r\nHost: site.ulvo\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  auto res = c.Read(true);
  ASSERT_EQ(res.result_int(), 101);
  c.Send("hello tunnel");
  std::string back;
  while (back.size() < 12) {
    char buf[64];
    back.append(buf, c.ReadSome(asio::buffer(buf)));
  }
  EXPECT_EQ(back, "HELLO TUNNEL");
}

TEST_F(BridgeTest, ClientVanishingMidStreamAbortsTheOriginSide) {
  {
    RawClient c(address);
    c.Send("GET /stream HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
    char buf[4096];
    size_t got = 0;
    while (got < 100000) got += c.ReadSome(asio::buffer(buf));
  }
  auto broken = seen->streamBroken.get_future();
  ASSERT_EQ(broken.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(broken.get());
  EXPECT_TRUE(Errors().empty());  // a cut body is not a failure to explain
  // The bridge carries on.
  RawClient c(address);
  c.Send("GET /chunked HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "abcdefghi");
}

TEST_F(BridgeTest, BrowserLeavingWhileTheOriginIsDialledIsReported) {
  TlsOrigin silent({.host = UniqueLoopbackAddress(), .cert = cert, .mode = OriginMode::kSilent});
  pins->Set("silent.ulvo", {cert.pin}, silent.address());
  {
    RawClient c(address);
    c.Send("GET / HTTP/1.1\r\nHost: silent.ulvo\r\n\r\n");
    while (silent.accepted() == 0) std::this_thread::sleep_for(10ms);
  }
  WaitFor([&] { return !Errors().empty(); }, 5s);
  auto errs = Errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].name, "silent.ulvo");
  EXPECT_TRUE(errs[0].err.Is(altls::ErrBrowserLeft));
  EXPECT_TRUE(errs[0].err.text().starts_with(altls::ErrBrowserLeft.text())) << errs[0].err.text();
}

TEST_F(BridgeTest, PiecesFetchTheSameBytesInRanges) {
  bridge->SetPieces({16384, 4, {}}, nullptr);
  RawClient c(address);
  c.Send("GET /big HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.body() == BigBody());
  size_t ranged = 0;
  {
    std::lock_guard lock(seen->mu);
    for (const auto& h : seen->requests) ranged += h.count(bhttp::field::range);
  }
  EXPECT_EQ(ranged, BigBody().size() / 16384);
  // Every piece on a verified connection of its own.
  EXPECT_EQ(origin.accepted(), BigBody().size() / 16384);
  EXPECT_EQ(VerifiedCount(), BigBody().size() / 16384);
}

// The bridge's threads stop while a pieced download is under way: the
// browser is reading, the pieces come one per pause or back to back, and the
// download's tasks and the connection's are destroyed with their io_context.
// Each moment of the download must end without a hang or a freed pipe.
TEST_F(BridgeTest, StoppingEndsPiecedDownloadsInFlight) {
  const altls::Pieces settings[] = {{16384, 2, 300ms}, {16384, 4, {}}, {4096, 1, {}}};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    IoThreads threads;
    auto b = std::make_shared<Bridge>(altls::BridgeOptions{.Pins = pins});
    b->SetPieces(settings[round % std::size(settings)], nullptr);
    ServedListener listener(threads);
    listener.Serve([b](tcp::acceptor& ln) { return altls::serveHTTP(ln, b); });

    RawClient c(listener.address());
    c.Send("GET /big HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
    // From the head only to a few pieces into the body.
    char buf[8192];
    size_t want = static_cast<size_t>(round % 5) * 20000 + 1;
    for (size_t got = 0; got < want;) got += c.ReadSome(asio::buffer(buf));
    // The listener stops the threads, and the io_context goes with its
    // pending tasks, here.
  }
}

TEST_F(BridgeTest, SetPiecesSwapsTransportsUnderRunningRequests) {
  // A long download that starts on the plain transport survives the swaps.
  std::thread longDownload([&] {
    RawClient c(address);
    c.Send("GET /stream?n=150 HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.body().size(), 150u * 16 * 1024);
  });
  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      RawClient c(address);
      while (!stop) {
        c.Send("GET /big HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
        auto res = c.Read();
        (res.result_int() == 200 && res.body() == BigBody() ? good : bad)++;
      }
    });
  }
  auto marks = std::make_shared<altls::PieceMarks>();
  const std::pair<altls::Pieces, std::shared_ptr<altls::PieceMarks>> settings[] = {
      {{65536, 8, {}}, nullptr},
      {{}, nullptr},
      {{32768, 4, {}}, marks},
      {{65536, 16, {}}, nullptr},
      {{}, nullptr},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [p, m] : settings) {
      bridge->SetPieces(p, m);
      std::this_thread::sleep_for(100ms);
    }
  }
  stop = true;
  for (auto& t : clients) t.join();
  longDownload.join();
  EXPECT_GT(good.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(Errors().empty());
}

TEST(BridgeLifetime, HandlersHoldTheBridgeAndReplacedTransportsAreFreed) {
  auto b = std::make_shared<Bridge>();
  std::weak_ptr<Bridge> weakBridge = b;
  auto handler = b->Handler();

  std::weak_ptr<http::RoundTripper> first = b->transport();
  ASSERT_FALSE(first.expired());
  b->SetPieces({16384, 4, {}}, nullptr);
  EXPECT_TRUE(first.expired()) << "a replaced transport that nothing uses is freed";

  // A transport that a request still holds lives until the request ends.
  std::shared_ptr<http::RoundTripper> inUse = b->transport();
  std::weak_ptr<http::RoundTripper> second = inUse;
  b->SetPieces({}, nullptr);
  EXPECT_FALSE(second.expired());
  inUse.reset();
  EXPECT_TRUE(second.expired());

  // A kept-alive connection's handler keeps the bridge after the service
  // has let it go.
  b.reset();
  EXPECT_FALSE(weakBridge.expired());
  handler.reset();
  EXPECT_TRUE(weakBridge.expired());
}

TEST_F(BridgeTest, VerifyProvesTheSiteAndKeepsItsConnectionForTheFirstRequest) {
  auto ok = io.Run(bridge->Verify(base::Context(), "SITE.ulvo."));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Digests, std::vector<std::string>{cert.pin});
  EXPECT_EQ(VerifiedCount(), 1u);
  EXPECT_EQ(pins->calls.load(), 1);
  EXPECT_EQ(origin.accepted(), 1u);

  // The first request goes over the connection the proof opened: no second
  // lookup, dial or verification.
  RawClient c(address);
  c.Send("GET /chunked HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "abcdefghi");
  EXPECT_EQ(origin.accepted(), 1u);
  EXPECT_EQ(pins->calls.load(), 1);
  EXPECT_EQ(VerifiedCount(), 1u);

  // Pins a caller already has are not asked for again.
  bridge->ForgetIdle();
  auto known = io.Run(bridge->Verify(base::Context(), "site.ulvo", {.pins = PinSet{.Digests = {cert.pin}}}));
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(pins->calls.load(), 1);
  EXPECT_EQ(origin.accepted(), 2u);
  // A key that does not match what the caller knows is refused as ever.
  auto wrong = io.Run(bridge->Verify(base::Context(), "site.ulvo", {.pins = PinSet{.Digests = {std::string(64, 'a')}}}));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(altls::ErrPinMismatch)) << wrong.error().text();

  Bridge bare;
  auto none = io.Run(bare.Verify(base::Context(), "site.ulvo"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(altls::ErrNoPin));
  EXPECT_EQ(none.error().text(), std::string(altls::ErrNoPin.text()) + ": no pin source is configured");
}

}  // namespace
}  // namespace tavro::testing
