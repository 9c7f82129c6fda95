// Bring-up in direct mode: turns the settings record, the stored choices and a
// few options into a configured, started bridge service, and its events into
// one stream of messages for the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/activate.h"
#include "altls/lookup/chainpins.h"
#include "altls/fetch/pieces.h"
#include "altls/service.h"
#include "base/error.h"
#include "clientflow/events.h"
#include "config/config.h"

namespace tavro::clientflow {

// The proxy front's fixed port on 127.0.0.1 (another free port when busy).
inline constexpr int DirectProxyPort = 47101;
// The version of the zone list this bridge understands.
inline constexpr int64_t ZoneListVersion = 3;
// The zones the bridge serves, in order.
const std::vector<std::string>& DefaultAltTLSZones();

// The options of a bring-up; all off or empty unless an option sets them.
struct directOpts {
  bool ownBrowserCA = false;
  bool upgradeHTTP = false;
  bool checkPage = false;
  bool noCatalog = false;
  bool proxyAuth = false;
  bool quietBrowserLeg = false;
  bool phone = false;
  std::string previewBrowser;
  // The bind host; when set, the proxy front takes any free port (or
  // proxyListen when that is set too) instead of the fixed one.
  std::string listen;

  // For a bridge the user starts by hand (tavro-bridge):
  // start without the consent marker, and name the providers asked instead;
  bool startedByUser = false;
  // the preferred proxy address (host:port);
  std::string proxyListen;
  // zones other than the default list;
  std::vector<std::string> zones;
  // no trusted-mode authority either (tunnels pass through);
  bool noTrustedCA = false;
  // piece settings that replace the stored ones.
  std::optional<std::string> piecesMode;
  std::optional<altls::Pieces> pieces;
};
using DirectOption = std::function<void(directOpts&)>;

DirectOption WithOwnBrowserCA();
DirectOption WithHTTPSUpgrade();
DirectOption WithCheckPage();
DirectOption WithPreviewBrowser(std::string path);
DirectOption WithStartedByUser();
// Binds on the host of `hostport` and prefers that address for the proxy.
DirectOption WithProxyListen(std::string hostport);
DirectOption WithZones(std::vector<std::string> zones);
DirectOption WithoutTrustedCA();
// `mode` is "auto", "on" or "off"; p is used as given (already bounded).
DirectOption WithPieces(std::string mode, altls::Pieces p);

// A started service and what the browser needs from it.
struct BrowserBridge {
  std::shared_ptr<altls::Service> service;  // started
  std::string pacURL;                       // e.g. http://127.0.0.1:47101/proxy.pac
  std::vector<std::string> spki;            // SPKI digests of the authority the service uses
};

// The launcher's entry: needs the consent marker; the in-app browser's own
// authority, https upgrade, the local pages, and previews when chromium is
// not empty.
base::Result<BrowserBridge> StartTavroBrowserBridge(config::Client cfg, std::string chromium, EventFunc event);

// The general entry. Without consent (and without WithStartedByUser) it
// returns no service, an empty URL and no error.
struct DirectBridge {
  std::shared_ptr<altls::Service> service;
  std::string pacURL;
};
base::Result<DirectBridge> StartUlvoDirect(config::Client cfg, int64_t zoneListVersion, std::string pacFallback,
                                           EventFunc event, std::vector<DirectOption> options = {});

// Which providers, registry and agreement a configuration reads the chain
// with: the environment's list and registry when both are set, else the
// stored choice with the default registry, else the defaults.
struct ChainChoice {
  enum Source { Environment, Stored, Defaults };
  Source source = Defaults;
  std::vector<std::string> rpcs;
  std::string registry;
  int agree = 0;
};
// `warn` (may be empty) hears of an environment list that had to be
// de-duplicated or was refused, and of a damaged stored choice.
ChainChoice chainChoice(const config::Client& cfg, const altls::WarnFunc& warn = {});
// The chain reader for the configuration.
std::shared_ptr<altls::ChainPins> directChain(const config::Client& cfg, const altls::WarnFunc& warn = {});

// The page factories of the local pages this program has.
altls::LocalPages pageFactories();

}  // namespace tavro::clientflow
