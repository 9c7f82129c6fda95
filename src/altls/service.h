// The bridge service: binds the loopback listeners, wires the pin source, the
// HTTP bridge, the TLS fronts, the proxy front with its PAC file and the
// reserved local pages, and serves each listener on a task of its own until
// Stop. It owns the I/O threads that run all of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "altls/fetch/autopieces.h"
#include "altls/fetch/bridge.h"
#include "altls/lookup/chainpins.h"
#include "altls/report/journal.h"
#include "altls/authority/localca.h"
#include "altls/nameinfo.h"
#include "altls/fetch/origin.h"
#include "altls/fetch/pieces.h"
#include "altls/core/pin.h"
#include "altls/front/proxycreds.h"
#include "altls/front/proxyfront.h"
#include "altls/front/tlsfront.h"
#include "altls/authority/truststore.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/iopool.h"

namespace tavro::altls {

class Service;

// The reserved names answered by the local pages.
inline constexpr std::string_view kCheckPageName = "check.tavro.ulvo";
inline constexpr std::string_view kSitesPageName = "sites.tavro.ulvo";
inline constexpr std::string_view kSettingsPageName = "settings.tavro.ulvo";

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
};

// Builds one local page; an empty factory means the page does not exist in
// this program.
using PageFactory = std::function<base::http::HandlerPtr(const PageContext&)>;

struct LocalPages {
  PageFactory Check;
  PageFactory Sites;
  PageFactory Settings;
};

// Builds the resolver pin source (pins and addresses from a DNS resolver over
// TCP) for resolver mode.
using ResolverFactory = std::function<std::shared_ptr<PinSource>(const std::string& addr, base::DialFunc dial)>;

class Service {
 public:
  using OnVerifiedFunc = std::function<void(const std::string& name, const PinSet& pins)>;
  using OnErrorFunc = std::function<void(const std::string& name, const base::Error& err)>;
  using OnTrustChangeFunc = std::function<void(const std::string& action, const std::vector<Result>& results)>;

  // --- Configuration, set before Start.
  std::string ResolverAddr;
  bool Direct = false;
  std::vector<std::string> Zones;
  std::string ProxyListen;
  altls::Pieces Pieces;
  bool PiecesAuto = false;
  OnMarkFunc OnAutoPieces;
  std::string PACFallback;
  std::string Listen;
  base::DialFunc Dial;
  OnErrorFunc OnError;
  OriginAddrFunc OriginAddr;
  std::shared_ptr<LocalCA> CA;
  std::shared_ptr<LocalCA> ProxyCA;
  std::shared_ptr<BridgeSettings> Settings;
  bool CheckPage = false;
  bool Phone = false;
  bool ProxyAuth = false;
  // Serve every listener only to processes of the user running the service:
  // a connection whose far end belongs to another user is closed before a
  // byte is read. Where the owner cannot be told (no socket table, another
  // system, a peer not on this host), the proxy front admits it only when it
  // demands credentials (ProxyAuth) and the other listeners refuse it.
  bool OwnUserOnly = true;
  bool NoCatalog = false;
  std::string PreviewBrowser;
  bool UpgradeHTTP = false;
  bool ZoneListStale = false;
  altls::TrustStores TrustStores;
  OnTrustChangeFunc OnTrustChange;
  OnVerifiedFunc OnVerified;
  std::shared_ptr<ChainPins> Chain;
  // The page handlers this program has (none are required).
  LocalPages Pages;
  // The resolver pin source for resolver mode; empty means NewResolverPins.
  ResolverFactory Resolver;
  // Threads serving the listeners and connections; 0 means the core count,
  // at least 2.
  int Threads = 0;
  // How long an idle serving thread keeps polling before it sleeps.
  std::chrono::microseconds IoSpin = base::IoPool::kDefaultSpin;

  Service() = default;
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Error Start();
  void Stop();

  std::pair<int, int> Ports() const;
  int ProxyPort() const;
  std::pair<std::string, std::string> ProxyCredentials() const;
  std::shared_ptr<LocalCA> ProxyAuthority() const;
  std::string StatusURL() const;
  bool Running() const;
  void SetPieces(altls::Pieces p, bool autoMode);
  void SetChain(std::vector<std::string> urls, int agree);
  std::vector<std::string> AutoPiecedSites() const;
  std::vector<std::string> BlockedSites() const;
  void ForgetAutoPieces();
  void ForgetOriginConnections();
  std::vector<Result> InstallTrust(const base::Context& ctx);
  std::vector<Result> RemoveTrust(const base::Context& ctx);
  // Everything this run knows about the name or URL (nameinfo.cpp); never
  // fails, what is unknown stays empty.
  NameReport NameInfo(std::string_view name) const;

  // The journal of the current (or last) run; null before the first Start.
  std::shared_ptr<checkJournal> Journal() const;
  // The reserved names served locally in this run.
  std::vector<std::string> ReservedNames() const;

 private:
  using Acceptor = asio::ip::tcp::acceptor;

  void ensureThreads();
  base::Result<std::shared_ptr<Acceptor>> bind(const std::string& hostport);
  void serve(std::shared_ptr<Acceptor> ln, std::function<asio::awaitable<base::Error>(Acceptor&)> loop);
  altls::TrustStores stores() const;
  void closeListeners(std::vector<std::shared_ptr<Acceptor>> lns);
  // Closes listeners of a failed Start before it returns.
  void closeUnserved(std::vector<std::shared_ptr<Acceptor>> lns);

  // The I/O threads, an io_context each; created at the first Start and kept
  // until destruction, so connections accepted before Stop go on after it.
  // Listeners run on the first; connections are spread over all of them.
  std::unique_ptr<base::IoPool> io_;

  std::shared_ptr<PieceMarks> marks;
  mutable std::mutex mu;
  std::shared_ptr<Acceptor> httpLn, httpsLn, proxyLn;
  int proxyPort = 0;
  std::shared_ptr<checkJournal> journal;
  bool checkServed = false;
  std::shared_ptr<const ProxyCreds> proxyCreds;
  std::shared_ptr<altls::Bridge> bridge;
  std::shared_ptr<TLSFront> passFront, proxyFront_;
  std::string statusPath;
  std::shared_ptr<PinSource> pins;
  int httpPort = 0;
  int httpsPort = 0;
  bool running = false;
  std::vector<std::string> reserved_;
  // Ends the provider warm-up of the current run (Stop calls it).
  base::CancelFunc stopWarmUp_;
  // Starts opening provider connections for this run; under mu.
  void warmUpLocked();

  // Counts the running serving tasks; Stop waits for it to reach zero.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  int stopWaiters = 0;
};

// A handler that sends requests for the reserved names to their pages and all
// others to `fallback`.
base::http::HandlerPtr reservedDispatcher(std::map<std::string, base::http::HandlerPtr, std::less<>> table,
                                          base::http::HandlerPtr fallback);

}  // namespace tavro::altls
