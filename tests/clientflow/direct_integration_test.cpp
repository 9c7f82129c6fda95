// The bring-up against a local Ulvo network of three anvil providers: which
// providers, agreement and piece settings a start picks from the environment
// and the stored choices, what it says, the authority it hands the browser,
// and the trusted mode on a later start.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "altls/authority/truststore.h"
#include "base/context.h"
#include "clientflow/direct.h"
#include "clientflow/prose.h"
#include "clientflow/stored.h"
#include "config/settings.h"
#include "support/devnet.h"
#include "support/testsupport.h"
#include "support/suiteshared.h"

namespace tavro::clientflow {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Collects the events of one bring-up; safe for the serving tasks.
struct Events {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> all;

  EventFunc func() {
    return [this](bool warning, const std::string& message) {
      std::lock_guard lock(mu);
      all.emplace_back(warning, message);
    };
  }
  std::vector<std::string> lines(bool warnings) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [w, m] : all) {
      if (w == warnings) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> infos() { return lines(false); }
  std::vector<std::string> warnings() { return lines(true); }
};

std::string StartLine(int need, int of) {
  return base::Sprintf("Tavro-Internet without the VPN: on — %d of %d chain providers must agree; PAC at ", need, of);
}

class DirectDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::Devnet::Options opts;
    opts.nodes = 3;
    opts.seed = json{{"zones", {{{"name", "tavro"}, {"lease", {0, 0}}}}},
                     {"names", {{"site.tavro", {{"A", "300,127.0.0.2"}}}}}}
                    .dump();
    devnet.Start([&] { return testing::Devnet::Start(opts); });
  }
  static void TearDownTestSuite() { devnet.Stop(); }
  void SetUp() override { devnet.Require(); }

  static std::vector<std::string> rpcs() { return devnet->rpcUrls(); }

  // A state directory with consent given.
  config::Client consented() {
    config::Client cfg;
    cfg.StateDir = dir_.path() + "/state";
    EXPECT_FALSE(SetDirect(cfg.StateDir, true));
    return cfg;
  }

  // The address of site.tavro as the service's chain reader reads it.
  static base::Result<std::string> addrOfSite(altls::Service& svc) {
    return testing::RunCo<base::Result<std::string>>(
        [](std::shared_ptr<altls::ChainPins> chain) -> asio::awaitable<base::Result<std::string>> {
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
          auto addr = co_await chain->AddrFor(ctx, "site.tavro");
          cancel();
          co_return addr;
        }(svc.Options().Chain));
  }

  testing::TempDir dir_;
  static inline testing::SuiteShared<testing::Devnet> devnet;
};

// Which providers and agreement a start takes, and what it says about them.
TEST_F(DirectDevnet, ProvidersAndAgreementFromEnvironmentStoredChoiceOrDefaults) {
  const std::string registry = devnet->registry();
  const bool registryIsDefault = registry == config::DefaultZoneRegistry();
  struct Case {
    const char* what;
    std::vector<std::string> envRPCs;
    std::string envRegistry;
    std::optional<std::pair<std::vector<std::string>, int>> stored;
    std::string storedFile;  // written as is when not empty
    std::string startLine;
    std::vector<std::string> asked;  // the chain reader's providers
    std::string warning;             // a substring of one warning; empty: no warning
  };
  const std::vector<std::string> all = rpcs();
  const Case cases[] = {
      {"stored three, agree 0", {}, "", std::pair{all, 0}, "", StartLine(2, 3), all, ""},
      {"stored one", {}, "", std::pair{std::vector{all[0]}, 0}, "", StartLine(1, 1), {all[0]}, ""},
      {"stored three, agree 5", {}, "", std::pair{all, 5}, "", StartLine(3, 3), all, ""},
      {"environment providers without a registry are ignored", all, "", std::pair{std::vector{all[1]}, 0}, "",
       StartLine(1, 1), {all[1]}, "chain providers were configured without a registry address"},
      {"environment with registry beats the stored choice", {all[0], all[1]}, registry, std::pair{all, 3}, "",
       StartLine(2, 2), {all[0], all[1]}, ""},
      {"a provider named twice in the environment is asked once", {all[0], all[1], all[0]}, registry, std::nullopt,
       "", StartLine(2, 2), {all[0], all[1]}, "is configured more than once — it is asked once"},
      {"a damaged stored choice means the defaults", {}, "", std::nullopt,
       R"({"rpcs":[")" + all[0] + R"(",")" + all[1], StartLine(2, 3), config::DefaultChainRPCs(),
       "ulvo_direct_chain is damaged (not JSON) — using the default providers"},
      {"a stored list with a provider twice is damaged", {}, "", std::nullopt,
       json{{"rpcs", {all[0], all[0]}}, {"agree", 2}}.dump(), StartLine(2, 3), config::DefaultChainRPCs(),
       "is listed twice) — using the default providers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    config::Client cfg;
    cfg.StateDir = dir.path();
    ASSERT_FALSE(SetDirect(cfg.StateDir, true));
    cfg.UlvoChainRPCs = c.envRPCs;
    cfg.UlvoZoneRegistry = c.envRegistry;
    if (c.stored) {
      ASSERT_FALSE(SaveDirectChain(cfg.StateDir, c.stored->first, c.stored->second));
    }
    if (!c.storedFile.empty()) std::ofstream(cfg.StateDir + "/ulvo_direct_chain") << c.storedFile;

    Events ev;
    auto started = StartUlvoDirect(cfg, 0, "", ev.func());
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(started->service);
    auto& svc = *started->service;
    EXPECT_THAT(ev.infos(), Contains(c.startLine + started->pacURL));
    EXPECT_EQ(svc.Options().Chain->Providers().first, c.asked);
    if (c.warning.empty()) {
      EXPECT_THAT(ev.warnings(), IsEmpty());
    } else {
      EXPECT_THAT(ev.warnings(), Contains(HasSubstr(c.warning)));
    }
    // The stored choice reads the chain at the default registry, which on this
    // build is the one the local network deploys.
    if (c.asked != config::DefaultChainRPCs() && (registryIsDefault || !c.envRegistry.empty())) {
      auto addr = addrOfSite(svc);
      EXPECT_TRUE(addr && *addr == "127.0.0.2:443") << (addr ? *addr : addr.error().text());
    }
    svc.Stop();
  }
}

// The piece settings a start takes and the line it says about them.
TEST_F(DirectDevnet, PieceChoiceAndItsLine) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> store;
    altls::Pieces pieces;
    bool autoMode;
    std::string line;  // empty: no pieces line
    std::string warning;
  };
  const Case cases[] = {
      {"nothing stored", [](const std::string&) {}, altls::DefaultPieces, true,
       "fetching in pieces, only for sites this network freezes: 14000 bytes, 8 at a time, 0s apart", ""},
      {"off", [](const std::string& d) { ASSERT_FALSE(SavePiecesMode(d, "off", {})); }, {}, false, "", ""},
      {"on with a delay",
       [](const std::string& d) { ASSERT_FALSE(SavePiecesMode(d, "on", altls::Pieces{4096, 3, 1500ms})); },
       altls::Pieces{4096, 3, 1500ms}, false, "fetching in pieces, on for every site: 4096 bytes, 3 at a time, 1.5s apart",
       ""},
      {"half-written", [](const std::string& d) { std::ofstream(d + "/ulvo_direct_pieces") << R"({"size":40)"; },
       altls::DefaultPieces, true,
       "fetching in pieces, only for sites this network freezes: 14000 bytes, 8 at a time, 0s apart",
       "ulvo_direct_pieces is damaged (not JSON) — using the automatic mode with the default settings"},
      // Read without blocking: a FIFO kept the bridge from ever starting.
      {"a FIFO", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/ulvo_direct_pieces").c_str(), 0600), 0); },
       altls::DefaultPieces, true,
       "fetching in pieces, only for sites this network freezes: 14000 bytes, 8 at a time, 0s apart",
       "ulvo_direct_pieces is a FIFO) — using the automatic mode with the default settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    config::Client cfg;
    cfg.StateDir = dir.path();
    ASSERT_FALSE(SetDirect(cfg.StateDir, true));
    ASSERT_FALSE(SaveDirectChain(cfg.StateDir, rpcs(), 0));
    c.store(cfg.StateDir);

    Events ev;
    auto started = StartUlvoDirect(cfg, 0, "", ev.func());
    ASSERT_TRUE(started && started->service) << (started ? "no service" : started.error().text());
    EXPECT_EQ(started->service->Options().Pieces, c.pieces);
    EXPECT_EQ(started->service->Options().PiecesAuto, c.autoMode);
    auto pieceLines = ev.infos();
    std::erase_if(pieceLines, [](const std::string& l) { return !l.starts_with("fetching in pieces"); });
    if (c.line.empty()) {
      EXPECT_THAT(pieceLines, IsEmpty());
    } else {
      EXPECT_THAT(pieceLines, ElementsAre(c.line));
    }
    if (c.warning.empty()) {
      EXPECT_THAT(ev.warnings(), IsEmpty());
    } else {
      EXPECT_THAT(ev.warnings(), Contains(HasSubstr(c.warning)));
    }
    started->service->Stop();
  }
}

TEST_F(DirectDevnet, NothingStartsWithoutConsent) {
  config::Client cfg;
  cfg.StateDir = dir_.path();
  cfg.UlvoChainRPCs = rpcs();
  cfg.UlvoZoneRegistry = devnet->registry();

  auto general = StartUlvoDirect(cfg, 0, "", nullptr);
  ASSERT_TRUE(general) << general.error().text();
  EXPECT_FALSE(general->service);
  EXPECT_EQ(general->pacURL, "");

  auto browser = StartTavroBrowserBridge(cfg, "", nullptr);
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().text(), "Tavro-Internet without the VPN is not switched on");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/altls-ca")) << "an authority was created without consent";
}

// The launcher's entry: the in-app authority, its SPKI list, the PAC file and
// the settings callbacks bound to the state directory.
TEST_F(DirectDevnet, TheBrowserBridgeHandsOverTheAuthorityItServesWith) {
  config::Client cfg = consented();
  cfg.UlvoChainRPCs = rpcs();
  cfg.UlvoZoneRegistry = devnet->registry();

  Events ev;
  auto started = StartTavroBrowserBridge(cfg, "", ev.func());
  ASSERT_TRUE(started) << started.error().text();
  auto& svc = *started->service;
  EXPECT_TRUE(svc.Running());
  ASSERT_TRUE(svc.Options().ProxyCA);
  EXPECT_EQ(started->spki, svc.Options().ProxyCA->SPKIHashes());
  EXPECT_EQ(started->spki.size(), 2u);
  // Normally the fixed port; another one when a parallel run holds it.
  EXPECT_EQ(started->pacURL, "http://127.0.0.1:" + std::to_string(svc.ProxyPort()) + "/proxy.pac");
  EXPECT_TRUE(svc.Options().UpgradeHTTP);
  EXPECT_TRUE(svc.Options().CheckPage);
  EXPECT_EQ(svc.Options().PreviewBrowser, "");
  EXPECT_EQ(svc.Options().Zones, (std::vector<std::string>{"ulvo", "tavro", "rt"}));
  EXPECT_FALSE(svc.Options().CA) << "the trusted mode was never set up";

  auto pac = altls::ExecRunnerWithDeadline(30s)({}, "curl", {"-sS", "--noproxy", "*", started->pacURL});
  ASSERT_FALSE(pac.Err) << pac.Err.text();
  EXPECT_THAT(pac.Output, HasSubstr("PROXY 127.0.0.1:" + std::to_string(svc.ProxyPort())));

  ASSERT_TRUE(svc.Options().Settings);
  auto [rpcsNow, agree, stored] = svc.Options().Settings->LoadChain();
  EXPECT_EQ(rpcsNow, config::DefaultChainRPCs());
  EXPECT_FALSE(stored);
  // The settings page learns that the environment's providers are asked, and
  // that a list saved on it is asked from then on, until the next start.
  EXPECT_TRUE(svc.Options().Settings->EnvironmentChain);
  ASSERT_TRUE(svc.Options().Settings->ChainFrom);
  EXPECT_EQ(svc.Options().Settings->ChainFrom(), altls::ChainSource::Environment);
  ASSERT_FALSE(svc.Options().Settings->SaveChain({rpcs()[0]}, 1));
  EXPECT_EQ(svc.Options().Settings->ChainFrom(), altls::ChainSource::Stored);
  EXPECT_EQ(std::get<0>(svc.Options().Settings->LoadChain()), std::vector<std::string>{rpcs()[0]});
  ASSERT_FALSE(svc.Options().Settings->Save("off", altls::DefaultPieces));
  EXPECT_EQ(svc.Options().Settings->Load().first, "off");
  EXPECT_EQ(svc.Options().Settings->Note("de_DE"), PiecesNote("de"));
  EXPECT_EQ(svc.Options().Settings->DefaultRPCs, config::DefaultChainRPCs());
  svc.Stop();

  // A second start finds the authority the in-app browser made. It is in no
  // store, so the trusted mode stays off, and nothing warns: the in-app
  // browser has its padlock all the same. Once the current root is recorded
  // as installed, the trusted mode takes it.
  Events second;
  auto again = StartTavroBrowserBridge(cfg, "/usr/bin/chromium", second.func());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->service->Options().CA);
  EXPECT_THAT(second.warnings(), IsEmpty());
  EXPECT_EQ(again->service->Options().Settings->ChainFrom(), altls::ChainSource::Environment);
  EXPECT_EQ(again->service->Options().PreviewBrowser, "/usr/bin/chromium");
  EXPECT_EQ(again->spki, started->spki) << "the same authority is reopened";
  ASSERT_FALSE(again->service->Options().ProxyCA->MarkInstalled());
  again->service->Stop();

  Events third;
  auto trusted = StartTavroBrowserBridge(cfg, "", third.func());
  ASSERT_TRUE(trusted) << trusted.error().text();
  ASSERT_TRUE(trusted->service->Options().CA);
  EXPECT_EQ(trusted->service->Options().CA->RootFingerprint(), trusted->service->Options().ProxyCA->RootFingerprint());
  EXPECT_THAT(third.warnings(), IsEmpty());
  trusted->service->Stop();
}

// A bridge the user started: no consent marker needed, the providers asked
// are named, the options replace the fixed address and the stored pieces.
TEST_F(DirectDevnet, StartedByTheUserNamesTheProviders) {
  config::Client cfg;
  cfg.StateDir = dir_.path();
  ASSERT_FALSE(SaveDirectChain(cfg.StateDir, rpcs(), 0));
  Events ev;
  auto started = StartUlvoDirect(cfg, 7, "DIRECT", ev.func(),
                                 {WithStartedByUser(), WithProxyListen("127.0.0.1:0"),
                                  WithPieces("on", altls::Pieces{2048, 2, 0ms}), WithoutTrustedCA()});
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(started->service);
  auto& svc = *started->service;
  EXPECT_TRUE(svc.Options().ZoneListStale);
  EXPECT_EQ(svc.Options().PACFallback, "DIRECT");
  EXPECT_FALSE(svc.Options().ProxyCA);
  std::string hosts;
  for (const auto& h : hostsOf(rpcs())) hosts += (hosts.empty() ? "" : ", ") + h;
  EXPECT_THAT(ev.infos(), ElementsAre(StartLine(2, 3) + started->pacURL, "the chain providers asked: " + hosts,
                                      "fetching in pieces, on for every site: 2048 bytes, 2 at a time, 0s apart"));
  EXPECT_FALSE(DirectOn(cfg.StateDir)) << "starting by hand records no consent";
  svc.Stop();
}

}  // namespace
}  // namespace tavro::clientflow
