// The bridge service: binds the loopback listeners, wires the pin source, the
// HTTP bridge, the TLS fronts, the proxy front with its PAC file and the
// reserved local pages, and serves each listener on a task of its own until
// Stop. It owns the I/O threads that run all of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "altls/authority/localca.h"
#include "altls/authority/truststore.h"
#include "altls/core/pin.h"
#include "altls/fetch/autopieces.h"
#include "altls/fetch/origin.h"
#include "altls/fetch/pieces.h"
#include "altls/localpages.h"
#include "altls/lookup/chainpins.h"
#include "altls/report/journal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/iopool.h"

namespace tavro::altls {

class Bridge;
class TLSFront;
struct ProxyCreds;

// Builds the resolver pin source (pins and addresses from a DNS resolver over
// TCP) for resolver mode.
using ResolverFactory = std::function<std::shared_ptr<PinSource>(const std::string& addr, base::DialFunc dial)>;

using OnVerifiedFunc = std::function<void(const std::string& name, const PinSet& pins)>;
using OnErrorFunc = std::function<void(const std::string& name, const base::Error& err)>;
using OnTrustChangeFunc = std::function<void(const std::string& action, const std::vector<Result>& results)>;

// What a service is built from. Two modes: direct (Direct: the chain reader
// gives the pins and a proxy front serves the browser) and resolver (pins and
// addresses from the DNS resolver at ResolverAddr, the pins from Chain when
// one is given; no proxy front).
struct ServiceOptions {
  bool Direct = false;
  std::string ResolverAddr;
  // The resolver pin source for resolver mode; empty means NewResolverPins.
  ResolverFactory Resolver;
  // Resolver mode: the tunnel the resolver is reached through (and the
  // origins). The chain reader dials with its own Dial; give it this one too
  // when it should go the same way. Refused in direct mode.
  base::DialFunc Dial;
  // The chain reader: the pin source in direct mode, the first pin source in
  // resolver mode.
  std::shared_ptr<ChainPins> Chain;
  // The zones the proxy front serves and the name report knows.
  std::vector<std::string> Zones;
  // The host the bridge and passthrough listeners bind (any port); empty
  // means 127.0.0.1.
  std::string Listen;
  // The proxy front's preferred host:port; on that host at any port when it
  // is taken or empty.
  std::string ProxyListen;
  // The PAC file's answer for names outside the zones.
  std::string PACFallback;
  // Piece settings and the automatic piece mode; SetPieces changes them
  // while the service runs.
  altls::Pieces Pieces;
  bool PiecesAuto = false;
  // Where a name's origin is dialled instead of its published address.
  OriginAddrFunc OriginAddr;
  // The authority of the passthrough listener's terminated names, and the
  // one of the proxy front's tunnels (the passthrough's when null).
  std::shared_ptr<LocalCA> CA;
  std::shared_ptr<LocalCA> ProxyCA;
  // Serve the reserved names (with a ProxyCA) through the pages below.
  bool CheckPage = false;
  // The page handlers this program has (none are required).
  LocalPages Pages;
  std::shared_ptr<BridgeSettings> Settings;
  bool NoCatalog = false;
  bool Phone = false;
  std::string PreviewBrowser;
  // The proxy front asks for credentials made for this run.
  bool ProxyAuth = false;
  // Serve every listener only to processes of the user running the service:
  // a connection whose far end belongs to another user is closed before a
  // byte is read. Where the owner cannot be told (no socket table, another
  // system, a peer not on this host), the proxy front admits it only when it
  // demands credentials (ProxyAuth) and the other listeners refuse it.
  bool OwnUserOnly = true;
  // The proxy front answers plain http for zone names with a redirect to
  // https.
  bool UpgradeHTTP = false;
  // The built-in zone list is older than the network's.
  bool ZoneListStale = false;
  // The trust stores the authority is installed into; empty means those of
  // this system.
  altls::TrustStores TrustStores;
  // Told of every verified name (once per lifetime of its pins), every
  // refusal, every change of a site's automatic piece state, and every change
  // to the trust stores. A name that is no plain host name comes
  // double-quoted with escapes.
  OnVerifiedFunc OnVerified;
  OnErrorFunc OnError;
  OnMarkFunc OnAutoPieces;
  OnTrustChangeFunc OnTrustChange;
  // Threads serving the listeners and connections; 0 means the core count,
  // at least 2.
  int Threads = 0;
  // How long an idle serving thread keeps polling before it sleeps.
  std::chrono::microseconds IoSpin = base::IoPool::kDefaultSpin;
};

class Service {
 public:
  explicit Service(ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Checks the options, binds the listeners and serves them; a failed start
  // leaves nothing bound. Starting a running service does nothing.
  base::Error Start();
  // Closes the listeners and waits for their serving tasks; connections
  // already accepted go on.
  void Stop();

  // The options the service was built from (the piece settings as given:
  // SetPieces changes the running ones only).
  const ServiceOptions& Options() const { return opts_; }

  std::pair<int, int> Ports() const;
  int ProxyPort() const;
  std::pair<std::string, std::string> ProxyCredentials() const;
  std::shared_ptr<LocalCA> ProxyAuthority() const;
  std::string StatusURL() const;
  bool Running() const;
  void SetPieces(altls::Pieces p, bool autoMode);
  // The piece settings in force and whether the automatic mode is on.
  std::pair<altls::Pieces, bool> RunningPieces() const;
  void SetChain(std::vector<std::string> urls, int agree);
  std::vector<std::string> AutoPiecedSites() const;
  std::vector<std::string> BlockedSites() const;
  void ForgetAutoPieces();
  void ForgetOriginConnections();
  std::vector<Result> InstallTrust(const base::Context& ctx);
  std::vector<Result> RemoveTrust(const base::Context& ctx);

  // A thread for the pages' file work, so that no I/O thread waits on a
  // disk; set from the first Start on.
  boost::asio::any_io_executor BlockingExecutor() const;

  // The journal of the current (or last) run; null before the first Start.
  std::shared_ptr<checkJournal> Journal() const;
  // The reserved names served locally in this (or the last) run.
  std::vector<std::string> ReservedNames() const;

 private:
  using Acceptor = boost::asio::ip::tcp::acceptor;
  using AcceptorPtr = std::shared_ptr<Acceptor>;
  using Admission = std::function<bool(const boost::asio::ip::tcp::socket&)>;
  using Reserved = std::map<std::string, base::http::HandlerPtr, std::less<>>;
  struct Listeners {
    AcceptorPtr http, https, proxy;
  };
  // What the bridge and the fronts of one run report to.
  struct RunEvents {
    OnVerifiedFunc verified;
    OnErrorFunc error;
  };

  // The steps of Start, in order; all but the last run under mu.
  base::Error checkOptions() const;
  void ensureThreads();
  base::Result<Listeners> bindListeners(const std::string& host);
  void beginRun();
  std::shared_ptr<PinSource> pinSource();
  RunEvents runEvents() const;
  void buildBridge(const std::shared_ptr<PinSource>& source, const RunEvents& events);
  // Binds the proxy listener into `lns` and builds what it serves.
  base::Result<base::http::HandlerPtr> buildProxy(Listeners& lns, const std::string& host,
                                                  const std::shared_ptr<PinSource>& source, const RunEvents& events);
  Reserved localPages(const PageContext& pc, const base::http::HandlerPtr& status);
  void retireSupersededRoot();
  void serveListeners(const Listeners& lns, base::http::HandlerPtr proxyHandler);
  // Starts opening provider connections for this run; under mu.
  void warmUpLocked();

  std::shared_ptr<Dialer> newDialer() const;
  std::shared_ptr<TLSFront> newFront(const std::shared_ptr<PinSource>& source, const RunEvents& events,
                                     std::shared_ptr<LocalCA> ca, Reserved local, Admission admit);
  base::Result<AcceptorPtr> bind(const std::string& hostport);
  std::shared_ptr<PieceMarks> currentMarks() const;
  void serve(AcceptorPtr ln, std::function<boost::asio::awaitable<base::Error>(Acceptor&)> loop);
  altls::TrustStores stores() const;
  void closeListeners(std::vector<AcceptorPtr> lns);
  // Closes listeners of a failed Start before it returns.
  void closeUnserved(const Listeners& lns);

  const ServiceOptions opts_;

  // The I/O threads, an io_context each; created at the first Start and kept
  // until destruction, so connections accepted before Stop go on after it.
  // Listeners run on the first; connections are spread over all of them.
  std::unique_ptr<base::IoPool> io_;

  // The state of the current run, under mu_.
  mutable std::mutex mu_;
  bool running_ = false;
  altls::Pieces pieces_;
  bool piecesAuto_ = false;
  std::shared_ptr<PieceMarks> marks_;
  Listeners listeners_;
  int httpPort_ = 0, httpsPort_ = 0, proxyPort_ = 0;
  std::shared_ptr<checkJournal> journal_;
  // The language chosen on the local pages this run, which the error page
  // follows too.
  std::shared_ptr<langChoice> lang_;
  std::shared_ptr<const ProxyCreds> proxyCreds_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<TLSFront> passFront_;
  std::shared_ptr<PinSource> resolverPins_;
  std::string statusPath_;
  std::vector<std::string> reserved_;
  // Ends the provider warm-up of the current run (Stop calls it).
  base::CancelFunc stopWarmUp_;

  // Counts the running serving tasks; Stop waits for it to reach zero.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  int stopWaiters_ = 0;
};

// A handler that sends requests for the reserved names to their pages and all
// others to `fallback`.
base::http::HandlerPtr reservedDispatcher(std::map<std::string, base::http::HandlerPtr, std::less<>> table,
                                          base::http::HandlerPtr fallback);

}  // namespace tavro::altls
