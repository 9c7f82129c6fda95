#include "altls/service.h"

#include <algorithm>
#include <latch>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "altls/lookup/chaincalls.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "altls/front/pac.h"
#include "altls/lookup/resolverpins.h"
#include "base/gofmt.h"
#include "base/http/server.h"
#include "base/peeruid.h"
#include "base/platform.h"

namespace tavro::altls {

namespace http = base::http;
using asio::ip::tcp;

namespace {

// The reserved-name dispatcher in front of the bridge's handler.
class Dispatcher final : public http::Handler {
 public:
  Dispatcher(std::map<std::string, http::HandlerPtr, std::less<>> table, http::HandlerPtr fallback)
      : table_(std::move(table)), fallback_(std::move(fallback)) {}

  asio::awaitable<void> ServeHTTP(const base::Context& ctx, http::ResponseWriter& w,
                                  http::Request& req) const override {
    auto it = table_.find(hostOnly(http::HostOf(req)));
    const http::Handler& h = it != table_.end() ? *it->second : *fallback_;
    co_await h.ServeHTTP(ctx, w, req);
  }

 private:
  std::map<std::string, http::HandlerPtr, std::less<>> table_;
  http::HandlerPtr fallback_;
};

// "host:0", with an IPv6 host in brackets.
std::string ephemeral(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

base::Error errorFrom(const boost::system::error_code& ec) { return base::Error::New(ec.message()); }

// The name as the event callbacks get it: a host name as it is, anything else
// (white space, control characters, quotes, other bytes a raw client can put
// into a server name or Host) double-quoted with escapes, so that a name is
// never mistaken for the text around it in a log line.
// The admission of a listener with OwnUserOnly: a connection from a process
// of this user, or, when the owner cannot be told, one that will have to show
// credentials.
std::function<bool(const tcp::socket&)> ownUserOnly(bool credentialsInForce) {
  return [uid = base::OwnUID(), credentialsInForce](const tcp::socket& conn) {
    // A local kernel round-trip of a few microseconds, made on the
    // connection's own I/O thread before its first read.
    auto owner = base::PeerUID(conn);
    if (owner) return *owner == uid;
    return credentialsInForce;
  };
}

// Opens the connections to the chain's providers that the first lookups will
// use; failures only leave them closed.
asio::awaitable<void> warmChain(std::shared_ptr<ChainPins> chain, base::Context ctx) {
  co_await chain->WarmProviders(ctx);
}

std::string eventName(const std::string& name) {
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!plain) return base::Sprintf("%q", name);
  }
  return name;
}

}  // namespace

http::HandlerPtr reservedDispatcher(std::map<std::string, http::HandlerPtr, std::less<>> table,
                                    http::HandlerPtr fallback) {
  return std::make_shared<Dispatcher>(std::move(table), std::move(fallback));
}

Service::~Service() {
  Stop();
  if (Chain && io_) Chain->StopRunningProvidersOn(io_->Executors().back());
  // Connections still running end here; the io_contexts themselves go last,
  // after the bridge and fronts that may hold their sockets.
  if (io_) io_->Stop();
}

void Service::ensureThreads() {
  if (io_) return;
  int n = Threads > 0 ? Threads : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  io_ = std::make_unique<base::IoPool>(n, IoSpin);
  // Returns once every thread has run: on a busy machine a new thread may
  // wait a whole scheduling slice for its first turn, which belongs to the
  // start rather than to the first connection.
  std::latch running(n);
  for (const auto& ex : io_->Executors()) asio::post(ex, [&running] { running.count_down(); });
  running.wait();
}

base::Result<std::shared_ptr<tcp::acceptor>> Service::bind(const std::string& hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("missing port in address %q", hostport));
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(io_->Primary());
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return base::Fail(base::Errorf("listen tcp %s: %v", hostport, errorFrom(ec)));
  auto ln = std::make_shared<tcp::acceptor>(asio::make_strand(io_->Primary()));
  for (const auto& entry : results) {
    ln->close(ec);
    ln->open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    base::SetCloseOnExec(ln->native_handle());
    ln->set_option(tcp::acceptor::reuse_address(true), ec);
    ln->bind(entry.endpoint(), ec);
    if (ec) continue;
    ln->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return ln;
  }
  ln->close();
  return base::Fail(base::Errorf("listen tcp %s: %v", hostport, errorFrom(ec ? ec : asio::error::address_in_use)));
}

void Service::serve(std::shared_ptr<tcp::acceptor> ln, std::function<asio::awaitable<base::Error>(tcp::acceptor&)> loop) {
  {
    std::lock_guard lock(waitMu_);
    ++stopWaiters;
  }
  auto ex = ln->get_executor();
  asio::co_spawn(
      ex,
      [ln, loop = std::move(loop)]() -> asio::awaitable<void> { co_await loop(*ln); },
      [this](std::exception_ptr) {
        std::lock_guard lock(waitMu_);
        --stopWaiters;
        waitCv_.notify_all();
      });
}

void Service::closeListeners(std::vector<std::shared_ptr<tcp::acceptor>> lns) {
  // An acceptor is closed on its own strand, so the close never races with
  // its pending accept.
  for (auto& ln : lns) {
    if (!ln) continue;
    asio::post(ln->get_executor(), [ln] {
      boost::system::error_code ignored;
      ln->close(ignored);
    });
  }
}

void Service::closeUnserved(std::vector<std::shared_ptr<tcp::acceptor>> lns) {
  // No accept has been started on these, so they are closed here and now: a
  // retry right after a failed Start finds its addresses free.
  for (auto& ln : lns) {
    if (!ln) continue;
    boost::system::error_code ignored;
    ln->close(ignored);
  }
}

altls::TrustStores Service::stores() const {
  return TrustStores.empty() ? storesFor(base::RunningOS()) : TrustStores;
}

base::Error Service::Start() {
  std::lock_guard lock(mu);
  if (running) return {};

  if (Direct) {
    if (!Chain) return base::Error::New("altls: the direct mode needs a chain reader");
    if (Chain->Providers().first.empty() || Chain->Registry.empty())
      return base::Error::New("altls: the direct mode reads the chain itself, and no RPC or registry is configured");
    if (Dial || Chain->Dial)
      return base::Error::New("altls: the direct mode was given a tunnel dialer — refusing to guess which path was meant");
    if (Zones.empty()) return base::Error::New("altls: the direct mode needs the zones its proxy serves");
  } else if (ResolverAddr.empty()) {
    return base::Error::New("altls: no resolver address — the ulvo internet cannot verify anything");
  }

  ensureThreads();
  std::string host = Listen.empty() ? "127.0.0.1" : Listen;
  // The sites page lists only what this bridge serves.
  if (Chain && Chain->CatalogZones.empty()) Chain->CatalogZones = Zones;

  auto httpL = bind(ephemeral(host));
  if (!httpL) return base::Errorf("altls: bind the http bridge: %w", httpL.error());
  auto httpsL = bind(ephemeral(host));
  if (!httpsL) {
    closeUnserved({*httpL});
    return base::Errorf("altls: bind the passthrough listener: %w", httpsL.error());
  }

  if (PiecesAuto && Pieces.Size > 0) {
    if (!marks) marks = std::make_shared<PieceMarks>();
  } else {
    marks.reset();
  }

  std::shared_ptr<PinSource> source;
  if (Direct) {
    source = Chain;
    pins.reset();
  } else {
    auto resolverPins = Resolver ? Resolver(ResolverAddr, Dial) : NewResolverPins(ResolverAddr, Dial);
    pins = resolverPins;
    source = resolverPins;
    if (Chain) {
      if (!Chain->Dial) Chain->Dial = Dial;
      source = std::make_shared<ChainFirst>(Chain, std::dynamic_pointer_cast<AddrSource>(resolverPins));
    }
  }

  journal = std::make_shared<checkJournal>();
  // Every origin connection verifies (one per piece of a pieced download);
  // a name's verification is reported once per lifetime of its pins.
  auto reports = std::make_shared<verifiedReports>();
  auto onVerified = [j = journal, cb = OnVerified, reports](const std::string& name, const PinSet& p) {
    if (!reports->news(name, p, pinLifetime(p), std::chrono::steady_clock::now())) return;
    j->verified(name, p);
    if (cb) cb(eventName(name), p);
  };
  auto onError = [j = journal, cb = OnError, reports](const std::string& name, const base::Error& err) {
    if (!err.Is(ErrAbsoluteLinks)) reports->forget(name);
    j->refused(name, err);
    if (cb) cb(eventName(name), err);
  };
  auto newDialer = [this]() -> std::shared_ptr<altls::Dialer> {
    if (!Direct && Dial) {
      return std::make_shared<dialFunc>([dial = Dial](const base::Context& ctx, std::string_view network,
                                                      std::string_view address) {
        return dial(ctx, std::string(network), std::string(address));
      });
    }
    return std::make_shared<TCPDialer>();
  };

  bridge = std::make_shared<altls::Bridge>();
  bridge->Pins = source;
  bridge->OriginAddr = OriginAddr;
  bridge->Dialer = newDialer();
  bridge->OnVerified = onVerified;
  bridge->OnError = onError;
  bridge->ZoneListStale = ZoneListStale;
  bridge->Pieces = Pieces;
  bridge->Marks = marks;
  bridge->OnAutoPieces = OnAutoPieces ? OnMarkFunc([cb = OnAutoPieces](const std::string& name, PieceState state) {
    cb(eventName(name), state);
  })
                                      : OnMarkFunc();

  auto makeFront = [&](std::shared_ptr<LocalCA> ca) {
    auto front = std::make_shared<TLSFront>();
    front->Pins = source;
    front->OriginAddr = OriginAddr;
    front->Dialer = newDialer();
    front->CA = std::move(ca);
    front->Bridge = bridge;
    front->OnVerified = onVerified;
    front->OnError = onError;
    front->ConnectionExecutors = io_->Executors();
    return front;
  };
  passFront = makeFront(CA);
  proxyFront_.reset();
  reserved_.clear();
  checkServed = false;
  statusPath.clear();

  std::shared_ptr<tcp::acceptor> proxyL;
  http::HandlerPtr proxyHandler;
  if (Direct) {
    base::Result<std::shared_ptr<tcp::acceptor>> pl = base::Fail(base::Error::New("no preferred address"));
    if (!ProxyListen.empty()) pl = bind(ProxyListen);
    if (!pl) pl = bind(ephemeral(host));
    if (!pl) {
      closeUnserved({*httpL, *httpsL});
      return base::Errorf("altls: bind the proxy front: %w", pl.error());
    }
    proxyL = *pl;
    std::string proxyAddr = endpointText(proxyL->local_endpoint());

    std::shared_ptr<TLSFront> tlsForProxy = ProxyCA ? makeFront(ProxyCA) : passFront;
    proxyFront_ = tlsForProxy;
    http::HandlerPtr httpHandler = bridge->Handler();

    auto front = std::make_shared<ProxyFront>();
    front->Zones = Zones;
    front->TLS = TunnelTo(tlsForProxy);
    front->PAC = PAC(Zones, proxyAddr, PACFallback);
    front->UpgradeHTTP = UpgradeHTTP;

    if (ProxyAuth) {
      auto creds = NewProxyCreds();
      if (!creds) {
        closeUnserved({*httpL, *httpsL, proxyL});
        return base::Errorf("altls: no randomness for the proxy password: %w", creds.error());
      }
      proxyCreds = std::make_shared<const ProxyCreds>(*creds);
      front->Auth = proxyCreds;
    } else {
      proxyCreds.reset();
    }

    PageContext pc;
    pc.service = this;
    pc.journal = journal;
    pc.pins = source;
    pc.chain = Chain;
    pc.authority = ProxyCA ? ProxyCA : CA;
    pc.zones = Zones;
    pc.noCatalog = NoCatalog;
    pc.phone = Phone;
    pc.proxyAddr = proxyAddr;
    pc.previewBrowser = PreviewBrowser;
    if (ProxyCA) pc.spki = joinComma(ProxyCA->SPKIHashes());

    // The secret path exists only when a check page answers there, so
    // StatusURL never names a path that the proxy refuses.
    if (Pages.Check) front->Status = Pages.Check(pc);
    if (front->Status) {
      statusPath = newStatusPath();
      front->StatusPath = statusPath;
    }

    if (CheckPage && ProxyCA) {
      checkServed = true;
      std::map<std::string, http::HandlerPtr, std::less<>> table;
      if (front->Status) table.emplace(kCheckPageName, front->Status);
      if (!NoCatalog && Pages.Sites) table.emplace(kSitesPageName, Pages.Sites(pc));
      if (Pages.Settings) {
        PageContext withToken = pc;
        withToken.formToken = newNonce();
        table.emplace(kSettingsPageName, Pages.Settings(withToken));
      }
      for (const auto& [name, h] : table) reserved_.push_back(name);
      tlsForProxy->Local = table;
      httpHandler = reservedDispatcher(std::move(table), std::move(httpHandler));
    }
    front->HTTP = std::move(httpHandler);
    proxyHandler = front;
  }

  httpLn = *httpL;
  httpsLn = *httpsL;
  proxyLn = proxyL;
  httpPort = httpLn->local_endpoint().port();
  httpsPort = httpsLn->local_endpoint().port();
  proxyPort = proxyLn ? proxyLn->local_endpoint().port() : 0;
  running = true;

  if (CA) {
    if (auto old = CA->Superseded()) {
      base::Context never;
      auto results = RemoveRoot(never, stores(), old->PEM, RootNickname(old->Fingerprint));
      if (OnTrustChange) OnTrustChange("removed the superseded root", results);
    }
  }

  // Lookups from every thread share the provider connections. They live on
  // the last thread, so opening them does not hold up the listeners on the
  // first.
  if (Chain) Chain->RunProvidersOn(io_->Executors().back());

  // The bridge and the passthrough listener never ask for credentials.
  std::function<bool(const tcp::socket&)> admitPlain, admitProxy;
  if (OwnUserOnly) {
    admitPlain = ownUserOnly(false);
    admitProxy = ownUserOnly(proxyCreds != nullptr);
  }
  passFront->Admit = admitPlain;
  serve(httpLn, [b = bridge, ex = io_->Executors(), admitPlain](tcp::acceptor& ln) {
    return serveHTTP(ln, b, ex, admitPlain);
  });
  serve(httpsLn, [f = passFront](tcp::acceptor& ln) { return f->Serve(ln); });
  if (proxyLn) {
    http::ServerOptions opts;
    opts.readHeaderTimeout = std::chrono::seconds(10);
    opts.idleTimeout = std::chrono::seconds(60);
    opts.connectionExecutors = io_->Executors();
    opts.admit = admitProxy;
    serve(proxyLn, [proxyHandler, opts](tcp::acceptor& ln) { return http::Serve(ln, proxyHandler, opts); });
  }
  // The provider connections are opened now rather than by the first browser
  // request; a start that failed leaves nothing of the kind behind.
  warmUpLocked();
  return {};
}

void Service::warmUpLocked() {
  if (!Chain || !io_) return;
  // Bounded like one provider call; Stop ends it sooner.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), rpcCallTimeout);
  stopWarmUp_ = std::move(cancel);
  asio::co_spawn(asio::make_strand(io_->Executors().back()), warmChain(Chain, ctx), asio::detached);
}

void Service::Stop() {
  std::vector<std::shared_ptr<tcp::acceptor>> lns;
  {
    std::lock_guard lock(mu);
    if (!running) return;
    running = false;
    stopWarmUp_();
    lns = {std::exchange(httpLn, nullptr), std::exchange(httpsLn, nullptr), std::exchange(proxyLn, nullptr)};
    pins.reset();
    proxyCreds.reset();
    httpPort = httpsPort = proxyPort = 0;
  }
  closeListeners(std::move(lns));
  std::unique_lock lock(waitMu_);
  waitCv_.wait(lock, [&] { return stopWaiters == 0; });
}

std::pair<int, int> Service::Ports() const {
  std::lock_guard lock(mu);
  return {httpPort, httpsPort};
}

int Service::ProxyPort() const {
  std::lock_guard lock(mu);
  return proxyPort;
}

std::pair<std::string, std::string> Service::ProxyCredentials() const {
  std::lock_guard lock(mu);
  if (!running || !proxyCreds) return {};
  return {proxyCreds->User, proxyCreds->Pass};
}

std::shared_ptr<LocalCA> Service::ProxyAuthority() const {
  std::lock_guard lock(mu);
  return ProxyCA ? ProxyCA : CA;
}

std::string Service::StatusURL() const {
  std::lock_guard lock(mu);
  if (!proxyLn || statusPath.empty()) return "";
  boost::system::error_code ec;
  auto ep = proxyLn->local_endpoint(ec);
  if (ec) return "";
  return "http://" + endpointText(ep) + statusPath;
}

bool Service::Running() const {
  std::lock_guard lock(mu);
  return running;
}

void Service::SetPieces(altls::Pieces p, bool autoMode) {
  std::shared_ptr<altls::Bridge> b;
  std::shared_ptr<PieceMarks> m;
  {
    std::lock_guard lock(mu);
    Pieces = p;
    PiecesAuto = autoMode;
    if (autoMode && p.Size > 0) {
      if (!marks) marks = std::make_shared<PieceMarks>();
    } else {
      marks.reset();
    }
    b = bridge;
    m = marks;
  }
  if (b) b->SetPieces(p, m);
}

void Service::SetChain(std::vector<std::string> urls, int agree) {
  if (!Chain) return;
  Chain->SetProviders(std::move(urls), agree);
  std::lock_guard lock(mu);
  if (running) warmUpLocked();
}

std::vector<std::string> Service::AutoPiecedSites() const {
  std::shared_ptr<PieceMarks> m;
  {
    std::lock_guard lock(mu);
    m = marks;
  }
  return m ? m->Names(StatePieced) : std::vector<std::string>{};
}

std::vector<std::string> Service::BlockedSites() const {
  std::shared_ptr<PieceMarks> m;
  {
    std::lock_guard lock(mu);
    m = marks;
  }
  return m ? m->Names(StateBlocked) : std::vector<std::string>{};
}

void Service::ForgetAutoPieces() {
  std::shared_ptr<PieceMarks> m;
  {
    std::lock_guard lock(mu);
    m = marks;
  }
  if (m) m->Forget();
}

void Service::ForgetOriginConnections() {
  std::shared_ptr<altls::Bridge> b;
  {
    std::lock_guard lock(mu);
    b = bridge;
  }
  if (b) b->ForgetIdle();
}

std::vector<Result> Service::InstallTrust(const base::Context& ctx) {
  if (!CA) return {Result{.Store = "all", .Detail = "there is no local authority to install"}};
  auto [results, err] = InstallForCA(ctx, stores(), CA);
  if (err) results.push_back(Result{.Store = "state", .Detail = "installed, but recording it failed: " + err.text()});
  if (OnTrustChange) OnTrustChange("installed the root", results);
  return results;
}

std::vector<Result> Service::RemoveTrust(const base::Context& ctx) {
  if (!CA) return {Result{.Store = "all", .Detail = "there is no local authority to remove"}};
  auto results = RemoveRoot(ctx, stores(), CA->RootPEM(), RootNickname(CA->RootFingerprint()));
  if (auto err = CA->MarkRemoved()) {
    results.push_back(Result{.Store = "state", .Detail = "removed, but recording it failed: " + err.text()});
  }
  if (OnTrustChange) OnTrustChange("removed the root", results);
  return results;
}

std::shared_ptr<checkJournal> Service::Journal() const {
  std::lock_guard lock(mu);
  return journal;
}

std::vector<std::string> Service::ReservedNames() const {
  std::lock_guard lock(mu);
  return reserved_;
}

}  // namespace tavro::altls
