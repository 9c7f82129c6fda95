#include "clientflow/direct.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/gofmt.h"
#include "base/peeruid.h"
#include "base/platform.h"
#include "base/statefile.h"
#include "clientflow/prose.h"
#include "clientflow/stored.h"
#include "config/settings.h"
#include "pages/pages.h"
#include "base/hostport.h"

namespace tavro::clientflow {

namespace {

// The environment's provider list as the settings page would take it: an
// entry that reaches an earlier one's provider dropped (one provider must
// not count twice towards an agreement), and the whole list refused when an
// entry is not a provider URL or when it names too many providers.
std::optional<std::vector<std::string>> environmentProviders(const std::vector<std::string>& rpcs,
                                                             const altls::WarnFunc& warn) {
  for (const auto& url : rpcs) {
    auto parsed = altls::ParseProviders(url);
    if (!parsed || parsed->size() != 1 || parsed->front() != url) {
      if (warn) {
        warn(base::Sprintf("the configured chain providers are ignored: %q is not an https provider URL (or http to "
                           "this machine)",
                           hostsOf({url}).front()));
      }
      return std::nullopt;
    }
  }
  altls::DistinctProviders distinct = altls::distinctProviders(rpcs);
  if (distinct.urls.size() > altls::maxProviders) {
    if (warn) warn(base::Sprintf("the configured chain providers are ignored: more than %d", altls::maxProviders));
    return std::nullopt;
  }
  // One line for each provider named more than once, however often, naming
  // it as it is asked.
  if (warn && !distinct.repeated.empty()) {
    std::unordered_map<std::string, const std::string*> asked;
    for (const auto& url : distinct.urls) asked.emplace(altls::providerKey(url), &url);
    std::unordered_set<std::string> told;
    for (const auto& url : distinct.repeated) {
      std::string key = altls::providerKey(url);
      if (!told.insert(key).second) continue;
      warn(base::Sprintf("the chain provider %s is configured more than once — it is asked once",
                         hostsOf({*asked.at(key)}).front()));
    }
  }
  return std::move(distinct.urls);
}

}  // namespace

const std::vector<std::string>& DefaultAltTLSZones() {
  static const std::vector<std::string> zones{"ulvo", "tavro", "rt"};
  return zones;
}

DirectOption WithOwnBrowserCA() {
  return [](directOpts& o) { o.ownBrowserCA = true; };
}
DirectOption WithHTTPSUpgrade() {
  return [](directOpts& o) { o.upgradeHTTP = true; };
}
DirectOption WithCheckPage() {
  return [](directOpts& o) { o.checkPage = true; };
}
DirectOption WithPreviewBrowser(std::string path) {
  return [path = std::move(path)](directOpts& o) { o.previewBrowser = path; };
}
DirectOption WithStartedByUser() {
  return [](directOpts& o) { o.startedByUser = true; };
}
DirectOption WithProxyListen(std::string hostport) {
  return [hostport = std::move(hostport)](directOpts& o) {
    o.listen = base::HostOf(hostport);
    o.proxyListen = hostport;
  };
}
DirectOption WithZones(std::vector<std::string> zones) {
  return [zones = std::move(zones)](directOpts& o) { o.zones = zones; };
}
DirectOption WithoutTrustedCA() {
  return [](directOpts& o) { o.noTrustedCA = true; };
}
DirectOption WithPieces(std::string mode, altls::Pieces p) {
  return [mode = std::move(mode), p](directOpts& o) {
    o.piecesMode = mode;
    o.pieces = p;
  };
}

ChainChoice chainChoice(const config::Client& cfg, const altls::WarnFunc& warn) {
  const bool haveRPCs = !cfg.UlvoChainRPCs.empty();
  const bool haveRegistry = !cfg.UlvoZoneRegistry.empty();
  if (haveRPCs && haveRegistry) {
    if (auto rpcs = environmentProviders(cfg.UlvoChainRPCs, warn)) {
      return {ChainChoice::Environment, std::move(*rpcs), cfg.UlvoZoneRegistry, cfg.UlvoChainMinAgree};
    }
  } else if (warn && haveRPCs) {
    warn("chain providers were configured without a registry address — they are ignored");
  } else if (warn && haveRegistry) {
    warn("a registry address was configured without chain providers — it is ignored");
  }

  StoredChain stored = readDirectChain(cfg.StateDir);
  if (stored.found()) {
    return {ChainChoice::Stored, std::move(stored.rpcs), std::string(config::DefaultZoneRegistry()), stored.agree};
  }
  if (warn && stored.read.status == StoredRead::Damaged) {
    warn(base::Sprintf("the stored chain provider choice %s is damaged (%s) — using the default providers",
                       stored.read.path, stored.read.problem));
  } else if (warn && stored.read.status == StoredRead::Refused) {
    warn(base::Sprintf("the stored chain provider choice is refused: %s — using the default providers",
                       stored.read.problem));
  }
  return {ChainChoice::Defaults, config::DefaultChainRPCs(), std::string(config::DefaultZoneRegistry()),
          cfg.UlvoChainMinAgree};
}

std::shared_ptr<altls::ChainPins> directChain(const config::Client& cfg, const altls::WarnFunc& warn) {
  ChainChoice c = chainChoice(cfg, warn);
  return std::make_shared<altls::ChainPins>(std::move(c.rpcs), std::move(c.registry), c.agree);
}

std::vector<std::string> BrowserConsent(std::string_view lang, const config::Client& cfg) {
  // The user consents to the parties that will actually be asked.
  return fillHosts(browserConsentLines(lang), hostsOf(chainChoice(cfg).rpcs));
}

altls::LocalPages pageFactories() { return pages::LocalPages(); }

namespace {
// Whether the authority on disk was made (by the in-app browser) but never
// installed in the device's trust stores. With the in-app authority the
// browser shows its padlock whatever the device trusts, so such an authority
// means the trusted mode was never set up: nothing to warn about.
bool neverInstalled(const std::string& stateDir) {
  auto ca = altls::LoadLocalCA(stateDir);
  return ca && *ca && (*ca)->InstalledMark() == std::optional<std::string>("");
}

altls::ChainSource sourceOf(ChainChoice::Source s) {
  switch (s) {
    case ChainChoice::Environment: return altls::ChainSource::Environment;
    case ChainChoice::Stored: return altls::ChainSource::Stored;
    case ChainChoice::Defaults: break;
  }
  return altls::ChainSource::BuiltIn;
}

// The piece mode and settings: the options' when given, else the stored
// ones (the defaults, with a warning, when the stored choice is unusable).
std::pair<std::string, altls::Pieces> pieceChoice(const directOpts& o, const std::string& stateDir,
                                                  const altls::WarnFunc& warn) {
  if (o.piecesMode) return {*o.piecesMode, o.pieces.value_or(piecesFor(stateDir))};
  if (StoredRead r = readPiecesFile(stateDir); r.status == StoredRead::Damaged) {
    warn(base::Sprintf("the stored piece choice %s is damaged (%s) — using the automatic mode with the default "
                       "settings",
                       r.path, r.problem));
  } else if (r.status == StoredRead::Refused) {
    warn(base::Sprintf("the stored piece choice is refused: %s — using the automatic mode with the default "
                       "settings",
                       r.problem));
  }
  altls::Pieces pieces = piecesFor(stateDir);
  return {LoadPiecesMode(stateDir), pieces};
}

// The settings page's callbacks over the choices stored in `dir`.
std::shared_ptr<altls::BridgeSettings> storedSettings(const std::string& dir, ChainChoice::Source chainFrom) {
  auto settings = std::make_shared<altls::BridgeSettings>();
  settings->Load = [dir] { return std::pair{LoadPiecesMode(dir), LoadPieces(dir)}; };
  settings->Save = [dir](const std::string& m, const altls::Pieces& p) { return SavePiecesMode(dir, m, p); };
  settings->Note = [](const std::string& lang) { return PiecesNote(lang); };
  settings->LoadChain = [dir]() -> std::tuple<std::vector<std::string>, int, bool> {
    auto stored = LoadDirectChain(dir);
    if (std::get<2>(stored)) return stored;
    return {config::DefaultChainRPCs(), 0, false};
  };
  // A list saved during the run is the one asked until the next start,
  // whatever the start chose.
  auto asked = std::make_shared<std::atomic<altls::ChainSource>>(sourceOf(chainFrom));
  settings->SaveChain = [dir, asked](const std::vector<std::string>& rpcs, int agree) {
    base::Error err = SaveDirectChain(dir, rpcs, agree);
    if (!err) asked->store(rpcs.empty() ? altls::ChainSource::BuiltIn : altls::ChainSource::Stored);
    return err;
  };
  settings->ChainFrom = [asked] { return asked->load(); };
  settings->EnvironmentChain = chainFrom == ChainChoice::Environment;
  settings->DefaultRPCs = config::DefaultChainRPCs();
  return settings;
}

// The service options the direct mode takes from its options alone.
altls::ServiceOptions serviceOptions(const directOpts& o, const std::vector<std::string>& zones,
                                     std::string pacFallback) {
  altls::ServiceOptions so;
  so.Direct = true;
  so.Zones = zones;
  so.PACFallback = std::move(pacFallback);
  so.Listen = o.listen.empty() ? "127.0.0.1" : o.listen;
  so.ProxyListen =
      o.listen.empty() ? base::JoinHostPort("127.0.0.1", std::to_string(DirectProxyPort)) : o.proxyListen;
  so.UpgradeHTTP = o.upgradeHTTP;
  so.CheckPage = o.checkPage;
  so.NoCatalog = o.noCatalog;
  so.ProxyAuth = o.proxyAuth;
  // Where the owners of loopback peers cannot be told, the browser would be
  // refused with everyone else: it gets no proxy credentials from us there.
  so.OwnUserOnly = base::PeerOwnersKnown();
  so.Phone = o.phone;
  so.PreviewBrowser = o.previewBrowser;
  so.Pages = pageFactories();
  return so;
}
}  // namespace

base::Result<DirectBridge> StartUlvoDirect(config::Client cfg, int64_t zoneListVersion, std::string pacFallback,
                                           EventFunc event, std::vector<DirectOption> options) {
  directOpts o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  // Choices and keys another user could have put there are not used.
  if (!cfg.StateDir.empty()) {
    if (base::Error err = base::CheckStateDir(cfg.StateDir)) {
      return base::Fail(base::Errorf("the state directory is refused: %w — it must belong to you and be writable "
                                     "only by you (chmod 700)",
                                     err));
    }
  }
  if (!o.startedByUser && !DirectOn(cfg.StateDir)) return DirectBridge{};

  if (!event) event = [](bool, const std::string&) {};
  auto info = [event](std::string_view text) { event(false, std::string(text)); };
  altls::WarnFunc warn = [event](std::string_view text) { event(true, std::string(text)); };

  const std::vector<std::string> zones = o.zones.empty() ? DefaultAltTLSZones() : o.zones;

  const auto [mode, pieces] = pieceChoice(o, cfg.StateDir, warn);

  ChainChoice choice = chainChoice(cfg, warn);
  const ChainChoice::Source chainFrom = choice.source;
  auto chain = std::make_shared<altls::ChainPins>(std::move(choice.rpcs), std::move(choice.registry), choice.agree);
  std::shared_ptr<altls::LocalCA> trusted;
  if (!o.noTrustedCA && !(o.ownBrowserCA && neverInstalled(cfg.StateDir))) {
    trusted = altls::TrustedCA(cfg.StateDir, zones, base::RunningOS(), warn);
  }
  std::shared_ptr<altls::LocalCA> browserCA;
  if (o.ownBrowserCA) browserCA = altls::OwnBrowserCA(cfg.StateDir, zones, warn);

  std::shared_ptr<altls::BridgeSettings> settings;
  if (o.checkPage) settings = storedSettings(cfg.StateDir, chainFrom);

  altls::ServiceOptions so = serviceOptions(o, zones, std::move(pacFallback));
  so.Pieces = pieces;
  so.PiecesAuto = mode == "auto";
  so.Chain = chain;
  so.CA = trusted;
  so.ProxyCA = browserCA;
  so.Settings = settings;
  so.ZoneListStale = zoneListVersion > ZoneListVersion;
  relayEvents(so, event, o.quietBrowserLeg);
  auto svc = std::make_shared<altls::Service>(std::move(so));
  if (base::Error err = svc->Start()) return base::Fail(err);

  const std::string pacURL =
      "http://" + base::JoinHostPort(svc->Options().Listen, std::to_string(svc->ProxyPort())) + "/proxy.pac";
  auto [urls, agreement] = chain->Providers();
  info(StartMessage(agreement, urls.size(), pacURL));
  // Nobody was shown a consent naming the providers, so say who is asked.
  if (o.startedByUser) info(ProvidersMessage(urls));
  if (std::string line = PiecesMessage(svc->Options().Pieces, svc->Options().PiecesAuto); !line.empty()) info(line);
  return DirectBridge{std::move(svc), pacURL};
}

base::Result<BrowserBridge> StartTavroBrowserBridge(config::Client cfg, std::string chromium, EventFunc event) {
  if (!DirectOn(cfg.StateDir)) return base::Fail(base::Error::New("Tavro-Internet without the VPN is not switched on"));
  std::vector<DirectOption> options{WithOwnBrowserCA(), WithHTTPSUpgrade(), WithCheckPage()};
  if (!chromium.empty()) options.push_back(WithPreviewBrowser(chromium));
  if (!event) event = [](bool, const std::string&) {};

  auto started = StartUlvoDirect(std::move(cfg), 0, "", event, std::move(options));
  if (!started) return base::Fail(started.error());
  if (!started->service) return base::Fail(base::Error::New("the bridge did not start"));

  BrowserBridge out;
  out.service = std::move(started->service);
  out.pacURL = std::move(started->pacURL);
  // The browser accepts exactly the authority the proxy front issues from.
  if (auto ca = out.service->Options().ProxyCA) out.spki = ca->SPKIHashes();
  return out;
}

}  // namespace tavro::clientflow
