// How the bridge service builds its local pages: the reserved names, what a
// page is built with, and the stored-choice callbacks of the settings page. A
// page includes this header, not the service's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "altls/core/pagelang.h"
#include "altls/fetch/pieces.h"
#include "base/error.h"
#include "base/http/handler.h"

namespace tavro::altls {

class Service;
class checkJournal;
class ChainPins;
class LocalCA;
class PinSource;

// The reserved names answered by the local pages.
inline constexpr std::string_view kCheckPageName = "check.tavro.ulvo";
inline constexpr std::string_view kSitesPageName = "sites.tavro.ulvo";
inline constexpr std::string_view kSettingsPageName = "settings.tavro.ulvo";

// Where the chain providers in force came from.
enum class ChainSource { BuiltIn, Stored, Environment };

// Stored-choice callbacks for the settings page, so the page reads and stores
// choices without knowing where they live.
struct BridgeSettings {
  std::function<std::pair<std::string, altls::Pieces>()> Load;
  std::function<base::Error(const std::string& mode, const altls::Pieces& p)> Save;
  std::function<std::string(const std::string& lang)> Note;
  // (provider URLs, agreement, stored); absent: no provider section.
  std::function<std::tuple<std::vector<std::string>, int, bool>()> LoadChain;
  std::function<base::Error(const std::vector<std::string>& urls, int agree)> SaveChain;
  std::vector<std::string> DefaultRPCs;
  // Where the providers now asked came from (a list saved during the run is
  // Stored); absent: Stored when LoadChain has a stored list, else BuiltIn.
  std::function<ChainSource()> ChainFrom;
  // The environment names the providers: they win over a stored list at
  // every start.
  bool EnvironmentChain = false;
};

// What a local page is built with when the service starts.
struct PageContext {
  Service* service = nullptr;
  std::shared_ptr<checkJournal> journal;
  std::shared_ptr<PinSource> pins;
  std::shared_ptr<ChainPins> chain;
  // The authority to show: ProxyCA when set, else CA.
  std::shared_ptr<const LocalCA> authority;
  std::vector<std::string> zones;
  bool noCatalog = false;
  bool phone = false;
  // The proxy listener's address (host:port) and the SPKI digests of the
  // proxy authority joined with "," (for a previewing browser).
  std::string proxyAddr;
  std::string spki;
  std::string previewBrowser;
  // A fresh form token for pages that accept forms.
  std::string formToken;
  // The language chosen on the pages, shared with the bridge's error page.
  std::shared_ptr<langChoice> lang;
};

// Builds one local page; an empty factory means the page does not exist in
// this program.
using PageFactory = std::function<base::http::HandlerPtr(const PageContext&)>;

struct LocalPages {
  PageFactory Check;
  PageFactory Sites;
  PageFactory Settings;
};

}  // namespace tavro::altls
