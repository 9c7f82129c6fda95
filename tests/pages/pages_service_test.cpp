// The local pages served by a real bridge service against a local Ulvo
// network: the check page with its journal and on-chain records, the settings
// forms and their guards, the name report, and what another local user can
// reach. Pages are fetched the way the browser fetches them: through the
// proxy's CONNECT tunnel and the bridge's own TLS front.
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "altls/core/diagnosis.h"
#include "altls/report/checkrecords.h"
#include "altls/authority/localca.h"
#include "altls/authority/truststore.h"
#include "altls/nameinfo.h"
#include "altls/service.h"
#include "clientflow/direct.h"
#include "clientflow/stored.h"
#include "config/settings.h"
#include "e2e/tunnel.h"
#include "pages/pageheaders_test.h"
#include "support/suiteshared.h"
#include "e2e/ulvonet.h"
#include "http/http_testkit.h"
#include "pages/pages.h"
#include "pages/texts.h"

namespace tavro::pages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using e2e::Reply;
using e2e::TunnelClient;
using nlohmann::json;

// The stored choices of one bridge, in memory.
struct Stored {
  std::mutex mu;
  std::string mode = "auto";
  altls::Pieces pieces;
  std::vector<std::string> urls;
  int agree = 0;
  bool chainStored = false;
  bool savedThisRun = false;
};

struct PagesBridge {
  tavro::testing::TempDir state;
  std::shared_ptr<altls::LocalCA> ca;
  std::shared_ptr<Stored> stored = std::make_shared<Stored>();
  std::unique_ptr<altls::Service> svc;
};

struct BridgeOptions {
  bool saveChain = true;
  bool proxyAuth = false;
  bool pages = true;
  bool ownUserOnly = true;
  // Runs inside every load of the stored choices (a disk that hangs, say).
  std::function<void()> onLoad;
  // The providers come from the environment, as ULVO_CHAIN_RPC_URLS gives them.
  bool environmentChain = false;
};

class PagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net.Start([] { return e2e::UlvoNet::Start(); });
  }
  static void TearDownTestSuite() { net.Stop(); }
  void SetUp() override { net.Require(); }

  // Provider URLs that name the explorer's network, as the real ones do, so
  // the page links records to the explorer; the query never reaches anvil's
  // routing.
  static std::vector<std::string> ProviderURLs() {
    std::vector<std::string> urls;
    for (const auto& u : net->RPCs()) urls.push_back(u + "/?net=sepolia");
    return urls;
  }

  std::unique_ptr<PagesBridge> Start(BridgeOptions opts = {}) {
    auto b = std::make_unique<PagesBridge>();
    auto ca = altls::OpenLocalCA(b->state.path(), e2e::kZones);
    if (!ca) throw std::runtime_error(ca.error().text());
    b->ca = *ca;
    altls::ServiceOptions s;
    s.Direct = true;
    s.Zones = e2e::kZones;
    s.Chain = std::make_shared<altls::ChainPins>(ProviderURLs(), net->Registry());
    s.ProxyCA = b->ca;
    s.CheckPage = true;
    s.UpgradeHTTP = true;
    s.ProxyAuth = opts.proxyAuth;
    s.OwnUserOnly = opts.ownUserOnly;
    s.Threads = 2;
    auto settings = std::make_shared<altls::BridgeSettings>();
    auto st = b->stored;
    settings->Load = [st, onLoad = opts.onLoad] {
      if (onLoad) onLoad();
      std::lock_guard lock(st->mu);
      return std::pair{st->mode, st->pieces};
    };
    settings->Save = [st](const std::string& mode, const altls::Pieces& p) {
      std::lock_guard lock(st->mu);
      st->mode = mode;
      st->pieces = p;
      return base::Error{};
    };
    settings->Note = [](const std::string& lang) { return "note in " + lang; };
    settings->DefaultRPCs = ProviderURLs();
    settings->LoadChain = [st] {
      std::lock_guard lock(st->mu);
      if (!st->chainStored) return std::tuple{ProviderURLs(), 0, false};
      return std::tuple{st->urls, st->agree, true};
    };
    if (opts.saveChain) {
      settings->SaveChain = [st](const std::vector<std::string>& urls, int agree) {
        std::lock_guard lock(st->mu);
        st->urls = urls;
        st->agree = agree;
        st->chainStored = !urls.empty();
        st->savedThisRun = true;
        return base::Error{};
      };
    }
    if (opts.environmentChain) {
      settings->EnvironmentChain = true;
      settings->ChainFrom = [st] {
        std::lock_guard lock(st->mu);
        return st->savedThisRun ? altls::ChainSource::Stored : altls::ChainSource::Environment;
      };
    }
    s.Settings = settings;
    if (opts.pages) s.Pages = LocalPages();
    b->svc = std::make_unique<altls::Service>(std::move(s));
    if (base::Error err = b->svc->Start()) throw std::runtime_error(err.text());
    return b;
  }

  // One request to a reserved page through a fresh tunnel.
  static Reply Ask(const PagesBridge& b, const std::string& host, const std::string& request) {
    auto c = TunnelClient::Open(b.svc->ProxyPort(), host);
    if (!c) {
      ADD_FAILURE() << "tunnel to " << host << ": " << c.error().text();
      return {};
    }
    auto r = (*c)->Exchange(request);
    if (!r) {
      ADD_FAILURE() << host << ": " << r.error().text();
      return {};
    }
    return *r;
  }
  static Reply Get(const PagesBridge& b, const std::string& host, const std::string& target,
                   const std::string& fields = "") {
    return Ask(b, host, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + fields + "\r\n");
  }
  static Reply Post(const PagesBridge& b, const std::string& target, const std::string& body,
                    const std::string& fields = "") {
    return Ask(b, "settings.tavro.ulvo",
               "POST " + target + " HTTP/1.1\r\nHost: settings.tavro.ulvo\r\n" + fields +
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Opens a site through the bridge, so the journal records its outcome.
  static void Visit(const PagesBridge& b, const std::string& name) {
    auto c = TunnelClient::Open(b.svc->ProxyPort(), name);
    if (c) (void)(*c)->Get("/");
  }
  static std::string TokenOf(const std::string& page) {
    std::smatch m;
    static const std::regex re("name=\"token\" value=\"([0-9a-f]{24})\"");
    return std::regex_search(page, m, re) ? m[1].str() : "";
  }

  static inline tavro::testing::SuiteShared<e2e::UlvoNet> net;
};

TEST_F(PagesTest, CheckPageShowsTheJournalTheRecordsAndTheirSource) {
  auto b = Start();
  Visit(*b, "site.tavro");
  Visit(*b, "nopin.tavro");
  const auto& S = statusText("en");
  const std::string pin = net->Genuine().cert().pin;
  const std::string ip = net->Genuine().endpoint().address().to_string();

  Reply r = Get(*b, "check.tavro.ulvo", "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(HeaderValue(r, "content-type"), "text/html; charset=utf-8");
  ASSERT_NO_FATAL_FAILURE(ExpectLocalPageHeaders(r, "; img-src data:"));

  // Newest first: the refusal came after the verification.
  size_t site = r.body.find("data-name=\"site.tavro\"");
  size_t nopin = r.body.find("data-name=\"nopin.tavro\"");
  ASSERT_NE(site, std::string::npos);
  ASSERT_NE(nopin, std::string::npos);
  EXPECT_LT(nopin, site);
  std::string siteCard = r.body.substr(site, r.body.find("</div>", site) - site);
  std::string nopinCard = r.body.substr(nopin, r.body.find("</div>", nopin) - nopin);

  EXPECT_THAT(siteCard, HasSubstr(S.OK));
  EXPECT_THAT(siteCard, HasSubstr("<code>" + pin + "</code>"));
  const std::string zone = b->svc->Options().Chain->ZoneOf("site.tavro");
  ASSERT_FALSE(zone.empty());
  EXPECT_THAT(siteCard, HasSubstr("href=\"https://" + std::string(altls::defaultExplorerHost) + "/address/" + zone +
                                  "#events\""));
  const std::string record = "300,3 1 1 " + pin;
  EXPECT_THAT(siteCard, HasSubstr("<code class=\"hex\">" + altls::upperHex(record) + "</code>"));
  EXPECT_THAT(siteCard, HasSubstr("<code class=\"text\">" + record + "</code>"));
  EXPECT_THAT(siteCard, HasSubstr("<code class=\"hex\">" + altls::upperHex("300," + ip) + "</code>"));
  EXPECT_THAT(siteCard, Not(HasSubstr("class=\"owner\"")));

  EXPECT_THAT(nopinCard, HasSubstr(S.Refused));
  EXPECT_THAT(nopinCard, HasSubstr("class=\"problem\""));
  EXPECT_THAT(nopinCard, Not(HasSubstr(S.RecordH)));

  EXPECT_THAT(r.body, HasSubstr("Rule: 2 of 3 chain providers must agree."));
  for (const auto& u : net->RPCs()) EXPECT_THAT(r.body, HasSubstr("<code>" + u.substr(7) + "</code>"));
  EXPECT_THAT(r.body, Not(HasSubstr("net=sepolia")));
  EXPECT_THAT(r.body, HasSubstr("<code>" + net->Registry() + "</code>"));
  EXPECT_THAT(r.body, HasSubstr(net->Registry() + "#readContract"));
  EXPECT_THAT(r.body, HasSubstr("<code class=\"fingerprint\">" + b->ca->RootFingerprint() + "</code>"));
  EXPECT_THAT(r.body, HasSubstr("<code>_443._tcp.&lt;name&gt;</code> and the type TLSA;"));
  EXPECT_THAT(r.body, HasSubstr("<code>ulvo, tavro, rt</code>"));
  EXPECT_THAT(r.body, HasSubstr("href=\"https://settings.tavro.ulvo/\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"https://sites.tavro.ulvo/\""));
}

TEST_F(PagesTest, TheStatusPathServesTheCheckPageOnlyWhenThereIsOne) {
  auto b = Start();
  const std::string url = b->svc->StatusURL();
  ASSERT_THAT(url, HasSubstr("/tavro/status/"));
  const std::string path = url.substr(url.find("/tavro/"));
  tavro::testing::RawClient c("127.0.0.1:" + std::to_string(b->svc->ProxyPort()));
  c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_THAT(res.body(), HasSubstr("<title>What Tavro checked</title>"));

  // Without a check page the service names no status address at all.
  auto none = Start({.pages = false});
  EXPECT_EQ(none->svc->StatusURL(), "");
}

TEST_F(PagesTest, LanguageFromTheQuerySetsTheCookie) {
  auto b = Start();
  // Nothing chosen yet: the browser's language, and no cookie for "xx".
  Reply de = Get(*b, "settings.tavro.ulvo", "/?lang=xx", "Accept-Language: pt-BR, de-CH;q=0.9\r\n");
  EXPECT_THAT(de.body, HasSubstr("<title>Brückeneinstellungen</title>"));
  EXPECT_THAT(de.body, HasSubstr("note in de"));
  EXPECT_EQ(HeaderValue(de, "set-cookie"), "");
  EXPECT_EQ(HeaderValue(de, "referrer-policy"), "same-origin");
  EXPECT_THAT(HeaderValue(de, "content-security-policy"), HasSubstr("form-action 'self'"));
  Reply ru = Get(*b, "check.tavro.ulvo", "/?lang=ru", "Accept-Language: de\r\n");
  EXPECT_THAT(ru.body, HasSubstr("<title>Что проверил Tavro</title>"));
  EXPECT_EQ(HeaderValue(ru, "set-cookie"), "tavro-lang=ru; path=/; max-age=31536000; httponly; samesite=strict");
  // The page says what language it is in and that it needs no translation.
  EXPECT_THAT(ru.body, HasSubstr("<html lang=\"ru\" translate=\"no\">"));
  EXPECT_THAT(ru.body, HasSubstr("<meta name=\"google\" content=\"notranslate\">"));
}

TEST_F(PagesTest, ALanguageChosenOnOnePageIsEveryPages) {
  auto b = Start();
  const std::string english = "Accept-Language: en\r\n";
  ASSERT_THAT(Get(*b, "check.tavro.ulvo", "/?lang=de", english).body, HasSubstr("<html lang=\"de\""));
  // The other hosts never saw the cookie, and follow the choice all the same;
  // each remembers it in a cookie of its own for the next start.
  for (const char* host : {"settings.tavro.ulvo", "sites.tavro.ulvo"}) {
    SCOPED_TRACE(host);
    Reply r = Get(*b, host, "/", english);
    EXPECT_THAT(r.body, HasSubstr("<html lang=\"de\""));
    EXPECT_EQ(HeaderValue(r, "set-cookie"), "tavro-lang=de; path=/; max-age=31536000; httponly; samesite=strict");
    EXPECT_EQ(HeaderValue(Get(*b, host, "/", english + "Cookie: tavro-lang=de\r\n"), "set-cookie"), "");
  }
  // The error page on a site's host, which never saw our cookie, too.
  Reply refused = Get(*b, "nopin.tavro", "/", english);
  EXPECT_THAT(refused.head, HasSubstr(" 502 "));
  EXPECT_THAT(refused.body, HasSubstr("<html lang=\"de\""));
  EXPECT_EQ(HeaderValue(refused, "set-cookie"), "");
  // A page of another site may show a page in its language, but it does not
  // choose for the user.
  EXPECT_THAT(Get(*b, "check.tavro.ulvo", "/?lang=ru", "Sec-Fetch-Site: cross-site\r\n").body,
              HasSubstr("<html lang=\"ru\""));
  EXPECT_THAT(Get(*b, "settings.tavro.ulvo", "/", english).body, HasSubstr("<html lang=\"de\""));
  // The picker on one of the pages does.
  Get(*b, "sites.tavro.ulvo", "/?lang=pl", "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_THAT(Get(*b, "check.tavro.ulvo", "/", english).body, HasSubstr("<html lang=\"pl\""));
}

TEST_F(PagesTest, PieceSettingsAreGuardedBoundedStoredAndApplied) {
  auto b = Start();
  Reply page = Get(*b, "settings.tavro.ulvo", "/");
  ASSERT_EQ(page.status, 200);
  const std::string token = TokenOf(page.body);
  ASSERT_EQ(token.size(), 24u);
  // Loaded settings with size 0 show the defaults.
  EXPECT_THAT(page.body, HasSubstr("name=\"size\" min=\"1024\" max=\"65536\" value=\"14000\""));
  EXPECT_THAT(page.body, HasSubstr("name=\"parallel\" min=\"1\" max=\"16\" value=\"8\""));

  const std::string good = "token=" + token + "&mode=on&size=100&parallel=40&delay=9000";
  struct Case {
    const char* what;
    std::string fields;
    std::string body;
    int status;
  };
  const Case refused[] = {
      {"another origin", "Origin: https://site.tavro\r\n", good, 403},
      {"the page's origin with a port", "Origin: https://settings.tavro.ulvo:443\r\n", good, 403},
      {"a plain-http origin", "Origin: http://settings.tavro.ulvo\r\n", good, 403},
      {"no token", "", "mode=on&size=100", 403},
      {"a wrong token", "", "token=" + std::string(24, '0') + "&mode=on", 403},
      {"a token of another length", "", "token=" + token + "0&mode=on", 403},
      {"an unreadable form", "", "token=" + token + "&mode=%zz", 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Post(*b, "/", c.body, c.fields).status, c.status);
  }
  {
    std::lock_guard lock(b->stored->mu);
    EXPECT_EQ(b->stored->pieces, altls::Pieces{});
  }

  Reply saved = Post(*b, "/", good, "Origin: https://settings.tavro.ulvo\r\n");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(HeaderValue(saved, "location"), "/?saved=1");
  const altls::Pieces bounded{1024, 16, std::chrono::seconds(5)};
  {
    std::lock_guard lock(b->stored->mu);
    EXPECT_EQ(b->stored->mode, "on");
    EXPECT_EQ(b->stored->pieces, bounded);
  }
  EXPECT_EQ(b->svc->RunningPieces().first, bounded);
  EXPECT_FALSE(b->svc->RunningPieces().second);
  EXPECT_THAT(Get(*b, "settings.tavro.ulvo", "/?saved=1").body,
              HasSubstr("<span class=\"ok\">Saved.</span> Fetching in pieces always: 1024 bytes, 16 at a time, 5000 ms apart."));

  // Empty size and parallel fields mean the defaults; without an Origin the
  // token alone is enough.
  EXPECT_EQ(Post(*b, "/", "token=" + token + "&mode=auto&size=&parallel=+&delay=x").status, 303);
  {
    std::lock_guard lock(b->stored->mu);
    EXPECT_EQ(b->stored->pieces, altls::DefaultPieces);
  }
  EXPECT_TRUE(b->svc->RunningPieces().second);
  EXPECT_EQ(Post(*b, "/", "token=" + token + "&mode=off&size=5000").status, 303);
  EXPECT_EQ(b->svc->RunningPieces().first, altls::Pieces{});
  EXPECT_FALSE(b->svc->RunningPieces().second);
}

// The stored choices are files: while reading them hangs, the settings page
// waits, and the PAC file and every other page are served as usual.
TEST_F(PagesTest, AStoredChoiceThatHangsHoldsUpOnlyTheSettingsPage) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> loading = 0;
  auto b = Start({.onLoad = [&] {
    ++loading;
    released.wait();
  }});
  constexpr int kLoads = 20;
  std::atomic<int> served = 0;
  std::vector<std::thread> loads;
  // Whatever fails below, the loads end before the bridge goes.
  std::once_flag releasedOnce;
  auto releaseAll = [&] {
    std::call_once(releasedOnce, [&] { release.set_value(); });
    for (auto& t : loads) {
      if (t.joinable()) t.join();
    }
  };
  std::shared_ptr<void> atExit(nullptr, [&](void*) { releaseAll(); });
  for (int i = 0; i < kLoads; ++i) {
    loads.emplace_back([&] {
      if (Get(*b, "settings.tavro.ulvo", "/").status == 200) ++served;
    });
  }
  ASSERT_TRUE(tavro::testing::WaitFor([&] { return loading > 0; }));

  int fd = e2e::ConnectLoopback(b->svc->ProxyPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string pac = e2e::ReadUntilClosed(fd, &closed);
  ::close(fd);
  EXPECT_THAT(pac, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(pac, HasSubstr("FindProxyForURL"));
  EXPECT_EQ(Get(*b, "check.tavro.ulvo", "/").status, 200);
  EXPECT_EQ(served, 0);

  releaseAll();
  EXPECT_EQ(served, kLoads);
}

// The bridge as the launcher brings it up, with its own state files: what a
// posted piece choice is stored as, what the page then shows, what the
// running bridge applies and what the next start applies are one setting.
TEST_F(PagesTest, APieceChoiceIsStoredShownAndAppliedAlike) {
  struct Case {
    const char* form;
    std::string mode;
    altls::Pieces pieces;  // stored and shown
    bool on;               // applied: the pieces, else pieces off
  };
  const altls::Pieces defaults = altls::DefaultPieces;
  const Case cases[] = {
      {"mode=on&size=-5", "on", defaults, true},
      {"mode=auto&size=-5&parallel=3&delay=200", "auto", defaults, true},
      {"mode=on&size=100&parallel=40&delay=9000", "on", {1024, 16, std::chrono::seconds(5)}, true},
      {"mode=auto&size=0&parallel=-2&delay=-7", "auto", {14000, 1, {}}, true},
      {"mode=on&size=99999999999999999999", "on", defaults, true},  // not an integer: counts as 0
      {"mode=off&size=5000&parallel=3&delay=10", "off", {5000, 3, std::chrono::milliseconds(10)}, false},
      {"mode=off&size=-1", "off", defaults, false},
  };
  auto field = [](const std::string& page, const std::string& name) {
    std::smatch m;
    const std::regex re("name=\"" + name + "\"[^>]* value=\"([0-9]+)\"");
    return std::regex_search(page, m, re) ? std::stoll(m[1].str()) : -1;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    tavro::testing::TempDir state;
    config::Client cfg;
    cfg.StateDir = state.path();
    cfg.UlvoChainRPCs = net->RPCs();
    cfg.UlvoZoneRegistry = net->Registry();
    ASSERT_FALSE(clientflow::SetDirect(cfg.StateDir, true));
    auto started = clientflow::StartUlvoDirect(
        cfg, 0, "", {},
        {clientflow::WithOwnBrowserCA(), clientflow::WithHTTPSUpgrade(), clientflow::WithCheckPage(),
         clientflow::WithProxyListen("127.0.0.1:0")});
    ASSERT_TRUE(started && started->service) << (started ? "no service" : started.error().text());
    auto& svc = *started->service;
    auto ask = [&](const std::string& request) {
      auto t = TunnelClient::Open(svc.ProxyPort(), "settings.tavro.ulvo");
      if (!t) return Reply{};
      auto r = (*t)->Exchange(request);
      return r ? *r : Reply{};
    };
    auto get = [&](const std::string& target) {
      return ask("GET " + target + " HTTP/1.1\r\nHost: settings.tavro.ulvo\r\n\r\n");
    };
    const std::string body = "token=" + TokenOf(get("/").body) + "&" + c.form;
    Reply posted = ask("POST / HTTP/1.1\r\nHost: settings.tavro.ulvo\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(posted.status, 303);

    // Stored.
    EXPECT_EQ(clientflow::LoadPiecesMode(cfg.StateDir), c.mode);
    EXPECT_EQ(clientflow::LoadPieces(cfg.StateDir), c.pieces);
    // Shown.
    const std::string page = get("/?saved=1").body;
    EXPECT_EQ(field(page, "size"), c.pieces.Size);
    EXPECT_EQ(field(page, "parallel"), c.pieces.Parallel);
    EXPECT_EQ(field(page, "delay"), std::chrono::duration_cast<std::chrono::milliseconds>(c.pieces.Delay).count());
    if (c.on) {
      EXPECT_THAT(page, HasSubstr(base::Sprintf("%d bytes, %d at a time", c.pieces.Size, c.pieces.Parallel)));
    }
    // Applied now, and at the next start.
    const std::pair<altls::Pieces, bool> applied{c.on ? c.pieces : altls::Pieces{}, c.on && c.mode == "auto"};
    EXPECT_EQ(svc.RunningPieces(), applied);
    EXPECT_EQ(clientflow::piecesFor(cfg.StateDir), applied.first);
    svc.Stop();
  }
}

TEST_F(PagesTest, ProviderSettingsAreStoredAndAppliedAtOnce) {
  auto b = Start();
  const std::string token = TokenOf(Get(*b, "settings.tavro.ulvo", "/").body);
  ASSERT_FALSE(token.empty());
  // The network's own three providers, typed anew: the pages themselves go
  // through a pin lookup, so the list must keep answering.
  std::string three;
  for (const auto& u : ProviderURLs()) {
    three += (three.empty() ? "" : "%2C+") + boost::urls::encode(u, boost::urls::unreserved_chars);
  }
  struct Case {
    std::string agree;
    int stored;
  };
  for (const Case& c : {Case{"", 2}, Case{"7", 3}, Case{"1", 1}}) {
    SCOPED_TRACE(c.agree);
    Reply r = Post(*b, "/?section=chain", "token=" + token + "&providers=" + three + "&agree=" + c.agree);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(HeaderValue(r, "location"), "/?chain=saved");
    std::lock_guard lock(b->stored->mu);
    EXPECT_EQ(b->stored->urls.size(), 3u);
    EXPECT_EQ(b->stored->agree, c.stored);
    EXPECT_EQ(b->svc->Options().Chain->Providers().first.size(), 3u);
    EXPECT_EQ(b->svc->Options().Chain->Providers().second, c.stored);
  }
  EXPECT_THAT(Get(*b, "settings.tavro.ulvo", "/?chain=saved").body,
              HasSubstr("Saved: 3 providers, 1 must agree. Applied now."));

  // An empty field stores no list and applies the defaults.
  EXPECT_EQ(Post(*b, "/?section=chain", "token=" + token + "&providers=&agree=3").status, 303);
  {
    std::lock_guard lock(b->stored->mu);
    EXPECT_TRUE(b->stored->urls.empty());
    EXPECT_EQ(b->stored->agree, 0);
  }
  EXPECT_EQ(b->svc->Options().Chain->Providers().first, ProviderURLs());

  // A rejected entry stores nothing and is repeated, escaped and cut short.
  Reply bad = Post(*b, "/?section=chain", "token=" + token + "&providers=ftp%3A%2F%2F%3Cx%3E");
  EXPECT_EQ(bad.status, 303);
  const std::string location = HeaderValue(bad, "location");
  EXPECT_THAT(location, ::testing::StartsWith("/?chain=bad&entry="));
  EXPECT_THAT(location, Not(HasSubstr("<")));
  EXPECT_THAT(Get(*b, "settings.tavro.ulvo", location).body, HasSubstr("Not a provider address: "));
  EXPECT_THAT(Get(*b, "settings.tavro.ulvo", location).body, Not(HasSubstr("<x>")));
  std::string longEntry = Get(*b, "settings.tavro.ulvo", "/?chain=bad&entry=" + std::string(5000, 'A')).body;
  EXPECT_THAT(longEntry, HasSubstr(std::string(200, 'A') + "…"));
  EXPECT_THAT(longEntry, Not(HasSubstr(std::string(201, 'A'))));
  {
    std::lock_guard lock(b->stored->mu);
    EXPECT_TRUE(b->stored->urls.empty());
  }

  // Without a hook to store providers, saving them is not found.
  auto noSave = Start({.saveChain = false});
  const std::string t2 = TokenOf(Get(*noSave, "settings.tavro.ulvo", "/").body);
  EXPECT_EQ(Post(*noSave, "/?section=chain", "token=" + t2 + "&providers=" + three).status, 404);
  EXPECT_EQ(noSave->svc->Options().Chain->Providers().first, ProviderURLs());
}

TEST_F(PagesTest, OneProviderWrittenThreeWaysIsOneProvider) {
  auto b = Start();
  const std::string token = TokenOf(Get(*b, "settings.tavro.ulvo", "/").body);
  ASSERT_FALSE(token.empty());
  const std::string one = net->RPCs()[0];  // http://127.0.0.1:port
  std::string localhost = one, upper = one + "/";
  localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
  upper.replace(0, 4, "HTTP");
  const std::string typed = one + ", " + localhost + "\n" + upper;
  Reply r = Post(*b, "/?section=chain",
                 "token=" + token + "&providers=" + boost::urls::encode(typed, boost::urls::unreserved_chars) +
                     "&agree=3");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(HeaderValue(r, "location"), "/?chain=saved");
  {
    std::lock_guard lock(b->stored->mu);
    EXPECT_EQ(b->stored->urls, std::vector<std::string>{one});
    EXPECT_EQ(b->stored->agree, 1);
  }
  EXPECT_EQ(b->svc->Options().Chain->Providers(), (std::pair{std::vector<std::string>{one}, 1}));
  EXPECT_THAT(Get(*b, "settings.tavro.ulvo", "/?chain=saved").body,
              HasSubstr("Saved: 1 providers, 1 must agree. Applied now."));
}

TEST_F(PagesTest, TheSettingsPageSaysWhichProvidersAreAskedAndWhy) {
  const auto& T = settingsText("en");
  auto hosts = [](const std::vector<std::string>& urls) {
    std::string out;
    for (const auto& h : altls::hostsOfURLs(urls)) out += (out.empty() ? "" : ", ") + h;
    return out;
  };
  auto inForce = [&](const std::vector<std::string>& urls, int need) {
    return "Asked now: " + hosts(urls) + "; " + std::to_string(need) + " must agree.";
  };

  // Nothing stored, no environment: the built-in providers, as the empty
  // field says.
  auto builtIn = Start();
  std::string page = Get(*builtIn, "settings.tavro.ulvo", "/").body;
  EXPECT_THAT(page, HasSubstr(inForce(ProviderURLs(), 2) + " " + T.FromBuiltIn));
  EXPECT_THAT(page, Not(HasSubstr("ULVO_CHAIN_RPC_URLS")));

  // The environment's providers win over a stored list: the page names the
  // providers really asked, says where they come from, that the stored list
  // is not in force, and what saving does.
  auto env = Start({.environmentChain = true});
  {
    std::lock_guard lock(env->stored->mu);
    env->stored->urls = {ProviderURLs()[0]};
    env->stored->agree = 1;
    env->stored->chainStored = true;
  }
  page = Get(*env, "settings.tavro.ulvo", "/").body;
  EXPECT_THAT(page, HasSubstr(inForce(ProviderURLs(), 2) + " " + T.FromEnvironment));
  EXPECT_THAT(page, HasSubstr(T.StoredOverridden));
  EXPECT_THAT(page, HasSubstr(T.EnvWins));
  EXPECT_THAT(page, HasSubstr("value=\"" + ProviderURLs()[0] + "\"")) << "the field keeps the stored list";

  // Saved during the run, the list is asked at once; the environment still
  // wins at the next start, which the page keeps saying.
  const std::string token = TokenOf(page);
  const std::vector<std::string> two{ProviderURLs()[0], ProviderURLs()[1]};
  const std::string typed = boost::urls::encode(two[0] + "," + two[1], boost::urls::unreserved_chars);
  ASSERT_EQ(Post(*env, "/?section=chain", "token=" + token + "&providers=" + typed + "&agree=2").status, 303);
  page = Get(*env, "settings.tavro.ulvo", "/?chain=saved").body;
  EXPECT_THAT(page, HasSubstr(inForce(two, 2) + " " + T.FromStored));
  EXPECT_THAT(page, Not(HasSubstr(T.StoredOverridden)));
  EXPECT_THAT(page, HasSubstr(T.EnvWins));

  // In German too.
  page = Get(*env, "settings.tavro.ulvo", "/?lang=de").body;
  EXPECT_THAT(page, HasSubstr(settingsText("de").EnvWins));
}

TEST_F(PagesTest, TheCatalogueMarksWhatThisSessionFound) {
  auto b = Start();
  Visit(*b, "site.tavro");
  Visit(*b, "impostor.tavro");
  const auto& S = statusText("en");
  Reply r = Get(*b, "sites.tavro.ulvo", "/");
  ASSERT_EQ(r.status, 200);
  auto item = [&](const std::string& name) {
    size_t at = r.body.find("<li data-name=\"" + name + "\">");
    return at == std::string::npos ? std::string() : r.body.substr(at, r.body.find("</li>", at) - at);
  };
  const std::string site = item("site.tavro");
  const std::string impostor = item("impostor.tavro");
  const std::string nopin = item("nopin.tavro");
  ASSERT_FALSE(site.empty()) << r.body;
  ASSERT_FALSE(impostor.empty()) << r.body;
  ASSERT_FALSE(nopin.empty()) << r.body;

  EXPECT_THAT(site, HasSubstr("🔒"));
  EXPECT_THAT(site, HasSubstr(S.SitesVerified));
  // Refused in this session: no padlock, whatever key the chain publishes,
  // and the problem on the mark.
  EXPECT_THAT(impostor, Not(HasSubstr("🔒")));
  EXPECT_THAT(impostor, HasSubstr(S.SitesRefused));
  EXPECT_THAT(impostor, HasSubstr(std::string(altls::ErrPinMismatch.text())));
  // Not opened: only what the chain says (no key, no padlock, no mark).
  EXPECT_THAT(nopin, Not(HasSubstr(S.SitesVerified)));
  EXPECT_THAT(nopin, Not(HasSubstr(S.SitesRefused)));
  EXPECT_THAT(r.body, HasSubstr(S.SitesMarks));
}

TEST_F(PagesTest, NameReportForTheExtensionAndNobodyElse) {
  auto b = Start();
  Visit(*b, "site.tavro");
  Visit(*b, "nopin.tavro");
  auto report = [&](const std::string& name, const std::string& fields = "") {
    return Get(*b, "check.tavro.ulvo", "/tavro/name?name=" + name, fields);
  };

  Reply site = report("https%3A%2F%2FSite.Tavro%3A443%2Fx%3Fy");
  ASSERT_EQ(site.status, 200);
  EXPECT_EQ(HeaderValue(site, "content-type"), "application/json");
  EXPECT_EQ(HeaderValue(site, "access-control-allow-origin"), "");
  json j = json::parse(site.body);
  EXPECT_EQ(j["name"], "site.tavro");
  EXPECT_EQ(j["in_zone"], true);
  EXPECT_EQ(j["known"], true);
  EXPECT_EQ(j["verified"], true);
  EXPECT_EQ(j["keys"], json::array({net->Genuine().cert().pin}));
  EXPECT_EQ(j["addr"], net->Genuine().endpoint().address().to_string());
  EXPECT_TRUE(std::regex_match(j["checked_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_THAT(j["record_link"].get<std::string>(), ::testing::EndsWith("#events"));
  EXPECT_EQ(j["agree"], 2);
  EXPECT_EQ(j["providers"], 3);
  EXPECT_EQ(j["provider_hosts"].size(), 3u);
  EXPECT_EQ(j["registry"], net->Registry());
  EXPECT_EQ(j["authority"], b->ca->RootFingerprint());
  EXPECT_EQ(j["check_url"], "https://check.tavro.ulvo/");
  EXPECT_FALSE(j.contains("local"));

  json unknown = json::parse(report("never.tavro").body);
  EXPECT_EQ(unknown["known"], false);
  for (const char* key : {"problem", "keys", "checked_at", "addr"}) EXPECT_FALSE(unknown.contains(key)) << key;

  json refused = json::parse(report("nopin.tavro").body);
  EXPECT_EQ(refused["verified"], false);
  EXPECT_FALSE(refused["problem"].get<std::string>().empty());
  EXPECT_FALSE(refused.contains("addr"));

  EXPECT_EQ(json::parse(report("settings.tavro.ulvo").body)["local"], true);
  EXPECT_EQ(json::parse(report("sites.tavro.ulvo").body)["local"], true);
  EXPECT_EQ(json::parse(report("example.com").body)["in_zone"], false);

  struct Case {
    std::string fields;
    int status;
  };
  const Case origins[] = {
      {"Origin: https://site.tavro\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Origin: https://check.tavro.ulvo\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop\r\nSec-Fetch-Site: none\r\n", 200},
  };
  for (const auto& c : origins) {
    SCOPED_TRACE(c.fields);
    Reply r = report("site.tavro", c.fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(HeaderValue(r, "access-control-allow-origin"), "");
  }

  b->svc->Stop();
  auto stopped = altls::NameInfo(*b->svc, "settings.tavro.ulvo");
  EXPECT_FALSE(stopped.Local);
  EXPECT_EQ(stopped.CheckURL, "");
}

TEST_F(PagesTest, TheNameReportIsJSONWhateverBytesTheNameHolds) {
  auto b = Start();
  struct Case {
    const char* query;
    const char* name;  // as the report gives it back
  };
  const Case cases[] = {
      {"%FF", "\xef\xbf\xbd"},
      {"%C3", "\xef\xbf\xbd"},
      {"site.tavro%FF%FE", "site.tavro\xef\xbf\xbd\xef\xbf\xbd"},
      {"%C3%A9.tavro", "\xc3\xa9.tavro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get(*b, "check.tavro.ulvo", std::string("/tavro/name?name=") + c.query);
    ASSERT_EQ(r.status, 200);
    json j = json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j["name"], c.name);
  }
}

// Another local user reaches the proxy's port too. By default that user's
// connections are closed unanswered. Where the owner of a connection cannot
// be told, proxy credentials (which only the user's own browser is given)
// keep pages and forms out of that user's reach; the secret status path is
// the only page the proxy serves without them.
TEST_F(PagesTest, AnotherLocalUserCannotReachThePages) {
  if (geteuid() != 0 || !altls::lookPath("setpriv") || !altls::lookPath("curl")) {
    GTEST_SKIP() << "needs root, setpriv and curl to act as another user";
  }
  auto asNobody = [](const std::string& proxy, std::vector<std::string> curlArgs) {
    std::vector<std::string> args{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "curl", "-s", "-k",
                                  "-o", "/dev/null", "-w", "%{http_connect} %{http_code}", "-x", proxy};
    args.insert(args.end(), curlArgs.begin(), curlArgs.end());
    return altls::ExecRunnerWithDeadline(std::chrono::seconds(30))({}, "setpriv", args).Output;
  };
  {
    auto b = Start({.proxyAuth = true});
    const std::string proxy = "http://127.0.0.1:" + std::to_string(b->svc->ProxyPort());
    auto [user, pass] = b->svc->ProxyCredentials();
    for (const char* target : {"https://check.tavro.ulvo/", "http://settings.tavro.ulvo/"}) {
      EXPECT_EQ(asNobody(proxy, {"-U", user + ":" + pass, target}), "000 000") << target;
    }
    EXPECT_EQ(asNobody(proxy, {"--noproxy", "*", b->svc->StatusURL()}), "000 000");
  }

  auto b = Start({.proxyAuth = true, .ownUserOnly = false});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(b->svc->ProxyPort());
  auto asNobodyHere = [&](std::vector<std::string> curlArgs) { return asNobody(proxy, std::move(curlArgs)); };
  EXPECT_EQ(asNobodyHere({"https://check.tavro.ulvo/"}), "407 000");
  EXPECT_EQ(asNobodyHere({"-d", "mode=off", "https://settings.tavro.ulvo/"}), "407 000");
  EXPECT_EQ(asNobodyHere({"http://settings.tavro.ulvo/"}), "000 407");
  EXPECT_EQ(asNobodyHere({"--noproxy", "*", proxy + "/tavro/status/"}), "000 400");

  // The same requests with the credentials get through.
  auto [user, pass] = b->svc->ProxyCredentials();
  EXPECT_EQ(asNobodyHere({"-U", user + ":" + pass, "https://check.tavro.ulvo/"}), "200 200");
}

}  // namespace
}  // namespace tavro::pages
