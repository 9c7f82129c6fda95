/*
 * Runs the local bridge from start to stop. Start checks the options, binds the sockets, chooses
 * the pin source, builds the bridge and the fronts that use it, and only then spawns the accept
 * loops; Stop closes the listeners and waits for those loops to end. The state of a run is guarded
 * by mu_, while the count of running loops has its own waitMu_, because the loops finish on the
 * I/O threads. Bridge, journal and marks are shared pointers, so whoever holds one keeps it when a
 * later run replaces it. The I/O pool outlives a run and serves the next Start.
 */
#include "altls/service.h"

#include <algorithm>
#include <latch>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "altls/fetch/bridge.h"
#include "altls/front/proxycreds.h"
#include "altls/front/proxyfront.h"
#include "altls/front/tlsfront.h"
#include "altls/lookup/chaincalls.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "altls/front/pac.h"
#include "altls/lookup/resolverpins.h"
#include "base/gofmt.h"
#include "base/http/server.h"
#include "base/peeruid.h"
#include "base/platform.h"
#include "base/hostport.h"

namespace asio = boost::asio;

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
    // The request's host is normalised before the lookup, so the table's keys must be in
    // hostOnly's form too, or their pages are never found.
    auto it = table_.find(hostOnly(http::HostOf(req)));
    // Both the table's handlers and the fallback are dereferenced without a test, so none of them
    // may be null.
    const http::Handler& h = it != table_.end() ? *it->second : *fallback_;
    co_await h.ServeHTTP(ctx, w, req);
  }

 private:
  std::map<std::string, http::HandlerPtr, std::less<>> table_;
  http::HandlerPtr fallback_;
};

// "host:0", with an IPv6 host in brackets.
std::string ephemeral(const std::string& host) { return base::JoinHostPort(host, "0"); }

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  // The comma depends on what has been written so far, so leading empty items leave no trace: {"",
  // "a"} gives "a", and {"a", "b"} gives "a,b".
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

base::Error errorFrom(const boost::system::error_code& ec) { return base::Error::New(ec.message()); }

// The admission of a listener with OwnUserOnly: a connection from a process
// of this user, or, when the owner cannot be told, one that will have to show
// credentials.
std::function<bool(const tcp::socket&)> ownUserOnly(bool credentialsInForce) {
  // The user id is read once, when the check is made, and then kept for the listener's lifetime.
  return [uid = base::OwnUID(), credentialsInForce](const tcp::socket& conn) {
    // A local kernel round-trip of a few microseconds, made on the
    // connection's own I/O thread before its first read.
    auto owner = base::PeerUID(conn);
    // A known owner settles the matter: another user's process is refused even where credentials
    // are in force. Only an unknown owner falls through to the next line.
    if (owner) return *owner == uid;
    return credentialsInForce;
  };
}

// Opens the connections to the chain's providers that the first lookups will
// use; failures only leave them closed.
asio::awaitable<void> warmChain(std::shared_ptr<ChainPins> chain, base::Context ctx) {
  // The coroutine takes chain and context by value because warmUpLocked returns without waiting
  // for it; references could dangle.
  co_await chain->WarmProviders(ctx);
}

// The name as the event callbacks get it: a host name as it is, anything else
// (white space, control characters, quotes, other bytes a raw client can put
// into a server name or Host) double-quoted with escapes, so that a name is
// never mistaken for the text around it in a log line.
std::string eventName(const std::string& name) {
  // One character outside the plain set gets the whole name quoted: "a b" is written with its
  // quotes, "a.example:443" stays bare. An empty name passes through empty.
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

// The piece settings start as copies of the options and are changed by SetPieces later, so a
// restart uses the latest setting, not the one given here. They are read from opts_, which must
// therefore be initialised before them.
Service::Service(ServiceOptions opts)
    : opts_(std::move(opts)), pieces_(opts_.Pieces), piecesAuto_(opts_.PiecesAuto) {}

Service::~Service() {
  // Stop comes first, while the I/O threads still run: the accept loops it waits for can only
  // finish on those threads.
  Stop();
  if (opts_.Chain && io_) opts_.Chain->StopRunningProvidersOn(io_->Executors().back());
  // Connections still running end here; the io_contexts themselves go last,
  // after the bridge and fronts that may hold their sockets.
  if (io_) io_->Stop();
}

void Service::ensureThreads() {
  // The pool is made once; a Start after a Stop finds it here and reuses its threads.
  if (io_) return;
  // hardware_concurrency may return 0 when the count is unknown, so the automatic choice is at
  // least 2. An explicit Threads value is taken as given, even 1.
  int n = opts_.Threads > 0 ? opts_.Threads : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  io_ = std::make_unique<base::IoPool>(n, opts_.IoSpin);
  // Returns once every thread has run: on a busy machine a new thread may
  // wait a whole scheduling slice for its first turn, which belongs to the
  // start rather than to the first connection.
  std::latch running(n);
  // The latch expects n count-downs, so this relies on the pool having one executor per thread;
  // with fewer the wait would not end.
  for (const auto& ex : io_->Executors()) asio::post(ex, [&running] { running.count_down(); });
  running.wait();
}

base::Result<std::shared_ptr<tcp::acceptor>> Service::bind(const std::string& hostport) {
  std::string_view hostPart, portPart;
  if (!base::SplitHostPort(hostport, &hostPart, &portPart)) {
    return base::Fail(base::Errorf("missing port in address %q", hostport));
  }
  const std::string host(hostPart), port(portPart);
  boost::system::error_code ec;
  tcp::resolver resolver(io_->Primary());
  // numeric_service means the port must be a number; a service name such as "http" is refused
  // rather than looked up.
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return base::Fail(base::Errorf("listen tcp %s: %v", hostport, errorFrom(ec)));
  // The acceptor gets its own strand on the primary executor; serve runs its loop there and
  // closeListeners posts the close there.
  auto ln = std::make_shared<tcp::acceptor>(asio::make_strand(io_->Primary()));
  // Tries the resolved addresses in turn and keeps the first that can listen. Closing at the top
  // gives each attempt a fresh socket, since the previous one may have been left open by a failed
  // bind.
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
  // ec holds the last attempt's failure. It is clear only when there was no address to try, and
  // the fallback then keeps the message from reporting success.
  return base::Fail(base::Errorf("listen tcp %s: %v", hostport, errorFrom(ec ? ec : asio::error::address_in_use)));
}

void Service::serve(std::shared_ptr<tcp::acceptor> ln, std::function<asio::awaitable<base::Error>(tcp::acceptor&)> loop) {
  {
    std::lock_guard lock(waitMu_);
    // Counted before the loop is spawned, so a Stop that follows at once cannot see zero and
    // return while the loop is still to run.
    ++stopWaiters_;
  }
  auto ex = ln->get_executor();
  asio::co_spawn(
      ex,
      [ln, loop = std::move(loop)]() -> asio::awaitable<void> { co_await loop(*ln); },
      [this](std::exception_ptr) {
        // Runs however the loop ended, also after an exception, so the count returns to zero.
        // Notifying under the lock matters when the destructor waits in Stop: it cannot go on and
        // destroy waitCv_ before this handler has finished with it.
        std::lock_guard lock(waitMu_);
        --stopWaiters_;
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

void Service::closeUnserved(const Listeners& lns) {
  // No accept has been started on these, so they are closed here and now: a
  // retry right after a failed Start finds its addresses free.
  for (const auto& ln : {lns.http, lns.https, lns.proxy}) {
    if (!ln) continue;
    boost::system::error_code ignored;
    ln->close(ignored);
  }
}

altls::TrustStores Service::stores() const {
  return opts_.TrustStores.empty() ? storesFor(base::RunningOS()) : opts_.TrustStores;
}

base::Error Service::Start() {
  std::lock_guard lock(mu_);
  // Starting a running service is a success that changes nothing.
  if (running_) return {};
  if (base::Error err = checkOptions()) return err;
  ensureThreads();
  const std::string host = opts_.Listen.empty() ? "127.0.0.1" : opts_.Listen;
  auto lns = bindListeners(host);
  if (!lns) return lns.error();

  // Comes after the binding, so a Start that finds no address leaves the previous run's journal
  // readable, and before the builders below, which copy the journal, language and marks it
  // prepares.
  beginRun();
  const std::shared_ptr<PinSource> source = pinSource();
  const RunEvents events = runEvents();
  // Must come before newFront and buildProxy: both copy bridge_, and would otherwise get the
  // previous run's bridge, or none.
  buildBridge(source, events);
  // The bridge and the passthrough listener never ask for credentials.
  passFront_ = newFront(source, events, opts_.CA, {}, opts_.OwnUserOnly ? ownUserOnly(false) : Admission());
  http::HandlerPtr proxyHandler;
  if (opts_.Direct) {
    auto built = buildProxy(*lns, host, source, events);
    if (!built) {
      closeUnserved(*lns);
      return built.error();
    }
    proxyHandler = *built;
  }

  // Nothing below returns an error, so the run is recorded only once it is sure to start.
  listeners_ = *lns;
  httpPort_ = lns->http->local_endpoint().port();
  httpsPort_ = lns->https->local_endpoint().port();
  proxyPort_ = lns->proxy ? lns->proxy->local_endpoint().port() : 0;
  running_ = true;

  retireSupersededRoot();
  // Lookups from every thread share the provider connections. They live on
  // the last thread, so opening them does not hold up the listeners on the
  // first.
  if (opts_.Chain) opts_.Chain->RunProvidersOn(io_->Executors().back());
  // The sockets have been listening since bind, so clients that connected during the setup wait in
  // the system's queue until these loops accept them.
  serveListeners(*lns, std::move(proxyHandler));
  // The provider connections are opened now rather than by the first browser
  // request; a start that failed leaves nothing of the kind behind.
  warmUpLocked();
  return {};
}

base::Error Service::checkOptions() const {
  const auto& o = opts_;
  if (!o.Direct) {
    if (o.ResolverAddr.empty()) {
      return base::Error::New("altls: no resolver address — the ulvo internet cannot verify anything");
    }
    return {};
  }
  // Tested first because the next checks dereference the chain reader.
  if (!o.Chain) return base::Error::New("altls: the direct mode needs a chain reader");
  if (o.Chain->Providers().first.empty() || o.Chain->Registry.empty())
    return base::Error::New("altls: the direct mode reads the chain itself, and no RPC or registry is configured");
  if (o.Dial || o.Chain->Dial)
    return base::Error::New("altls: the direct mode was given a tunnel dialer — refusing to guess which path was meant");
  if (o.Zones.empty()) return base::Error::New("altls: the direct mode needs the zones its proxy serves");
  return {};
}

base::Result<Service::Listeners> Service::bindListeners(const std::string& host) {
  Listeners lns;
  auto http = bind(ephemeral(host));
  if (!http) return base::Fail(base::Errorf("altls: bind the http bridge: %w", http.error()));
  lns.http = *http;
  auto https = bind(ephemeral(host));
  if (!https) {
    // Releases the first listener when the second cannot be had, since the caller gets only the
    // error and could not close it.
    closeUnserved(lns);
    return base::Fail(base::Errorf("altls: bind the passthrough listener: %w", https.error()));
  }
  lns.https = *https;
  return lns;
}

void Service::beginRun() {
  // Marks survive from run to run while automatic pieces stay on, so what was learnt about sites
  // is kept; otherwise they are dropped. The journal, by contrast, is new for each run.
  if (piecesAuto_ && pieces_.Size > 0) {
    if (!marks_) marks_ = std::make_shared<PieceMarks>();
  } else {
    marks_.reset();
  }
  journal_ = std::make_shared<checkJournal>();
  lang_ = std::make_shared<langChoice>();
  proxyCreds_.reset();
  reserved_.clear();
  statusPath_.clear();
}

std::shared_ptr<PinSource> Service::pinSource() {
  if (opts_.Direct) {
    resolverPins_.reset();
    return opts_.Chain;
  }
  resolverPins_ = opts_.Resolver ? opts_.Resolver(opts_.ResolverAddr, opts_.Dial)
                                 : NewResolverPins(opts_.ResolverAddr, opts_.Dial);
  // Without direct mode, the chain is put in front of the resolver when there is one. The cast
  // gives null if the resolver's source cannot supply addresses, and ChainFirst is then built
  // without an address source.
  if (!opts_.Chain) return resolverPins_;
  return std::make_shared<ChainFirst>(opts_.Chain, std::dynamic_pointer_cast<AddrSource>(resolverPins_));
}

Service::RunEvents Service::runEvents() const {
  // Every origin connection verifies (one per piece of a pieced download);
  // a name's verification is reported once per lifetime of its pins.
  auto reports = std::make_shared<verifiedReports>();
  // Both callbacks hold this run's journal and share one reports object. A connection that
  // outlives its run therefore writes to the old journal, not to the next one.
  return {
      .verified =
          [j = journal_, cb = opts_.OnVerified, reports](const std::string& name, const PinSet& p) {
            // A download in eight pieces verifies eight times but, with unchanged digests and
            // within the pins' lifetime, is journalled and announced once.
            if (!reports->news(name, p, pinLifetime(p), std::chrono::steady_clock::now())) return;
            j->verified(name, p);
            if (cb) cb(eventName(name), p);
          },
      .error =
          [j = journal_, cb = opts_.OnError, reports](const std::string& name, const base::Error& err) {
            // After a refusal the next success must be announced, or the journal would go on
            // showing the refusal. The self-link warning does not enter the journal, so it needs
            // no such reset.
            if (!err.Is(ErrAbsoluteLinks)) reports->forget(name);
            j->refused(name, err);
            if (cb) cb(eventName(name), err);
          },
  };
}

std::shared_ptr<Dialer> Service::newDialer() const {
  // The given dial function is used only outside direct mode; otherwise origins are dialled over
  // plain TCP.
  if (!opts_.Direct && opts_.Dial) {
    return std::make_shared<dialFunc>(
        [dial = opts_.Dial](const base::Context& ctx, std::string_view network, std::string_view address) {
          return dial(ctx, std::string(network), std::string(address));
        });
  }
  return std::make_shared<TCPDialer>();
}

void Service::buildBridge(const std::shared_ptr<PinSource>& source, const RunEvents& events) {
  BridgeOptions o{
      .Pins = source,
      .OriginAddr = opts_.OriginAddr,
      .Dialer = newDialer(),
      .OnVerified = events.verified,
      .OnError = events.error,
      .ZoneListStale = opts_.ZoneListStale,
      .Lang = lang_,
      .Pieces = pieces_,
      .Marks = marks_,
  };
  if (opts_.OnAutoPieces) {
    o.OnAutoPieces = [cb = opts_.OnAutoPieces](const std::string& name, PieceState state) {
      cb(eventName(name), state);
    };
  }
  bridge_ = std::make_shared<altls::Bridge>(std::move(o));
}

std::shared_ptr<TLSFront> Service::newFront(const std::shared_ptr<PinSource>& source, const RunEvents& events,
                                            std::shared_ptr<LocalCA> ca, Reserved local, Admission admit) {
  return std::make_shared<TLSFront>(TLSFrontOptions{
      .Pins = source,
      .OriginAddr = opts_.OriginAddr,
      .Dialer = newDialer(),
      .CA = std::move(ca),
      .Bridge = bridge_,
      .OnVerified = events.verified,
      .OnError = events.error,
      .Local = std::move(local),
      .ConnectionExecutors = io_->Executors(),
      .Admit = std::move(admit),
  });
}

base::Result<http::HandlerPtr> Service::buildProxy(Listeners& lns, const std::string& host,
                                                   const std::shared_ptr<PinSource>& source, const RunEvents& events) {
  // Starts out as a failure, so that an unset ProxyListen and a preferred address that cannot be
  // bound both lead to the same fallback: a port chosen by the system.
  base::Result<std::shared_ptr<tcp::acceptor>> pl = base::Fail(base::Error::New("no preferred address"));
  if (!opts_.ProxyListen.empty()) pl = bind(opts_.ProxyListen);
  if (!pl) pl = bind(ephemeral(host));
  if (!pl) return base::Fail(base::Errorf("altls: bind the proxy front: %w", pl.error()));
  // Stored at once, so that Start can close this listener too if a later step here fails.
  lns.proxy = *pl;
  // Read back from the socket, because after the fallback only the socket knows the real port; the
  // PAC script and the pages must name that one.
  const std::string proxyAddr = endpointText(lns.proxy->local_endpoint());

  auto front = std::make_shared<ProxyFront>();
  front->Zones = opts_.Zones;
  front->PAC = PAC(opts_.Zones, proxyAddr, opts_.PACFallback);
  front->UpgradeHTTP = opts_.UpgradeHTTP;
  if (opts_.ProxyAuth) {
    auto creds = NewProxyCreds();
    if (!creds) return base::Fail(base::Errorf("altls: no randomness for the proxy password: %w", creds.error()));
    proxyCreds_ = std::make_shared<const ProxyCreds>(*creds);
    front->Auth = proxyCreds_;
  }

  PageContext pc;
  pc.service = this;
  pc.journal = journal_;
  pc.lang = lang_;
  pc.pins = source;
  pc.chain = opts_.Chain;
  pc.authority = opts_.ProxyCA ? opts_.ProxyCA : opts_.CA;
  pc.zones = opts_.Zones;
  pc.noCatalog = opts_.NoCatalog;
  pc.phone = opts_.Phone;
  pc.proxyAddr = proxyAddr;
  pc.previewBrowser = opts_.PreviewBrowser;
  if (opts_.ProxyCA) pc.spki = joinComma(opts_.ProxyCA->SPKIHashes());

  // The secret path exists only when a check page answers there, so
  // StatusURL never names a path that the proxy refuses.
  if (opts_.Pages.Check) front->Status = opts_.Pages.Check(pc);
  if (front->Status) {
    statusPath_ = newStatusPath();
    front->StatusPath = statusPath_;
  }

  http::HandlerPtr httpHandler = bridge_->Handler();
  std::shared_ptr<TLSFront> tls = passFront_;
  // Without a separate proxy authority, tunnels go to the passthrough front and no reserved pages
  // are served. With one, the pages are offered both on plain HTTP and inside TLS, from the same
  // table.
  if (opts_.ProxyCA) {
    Reserved pages = localPages(pc, front->Status);
    // The table is copied here because the next statement moves it into the TLS front.
    if (!pages.empty()) httpHandler = reservedDispatcher(pages, std::move(httpHandler));
    // This front gets no admission check of its own: its connections come through the proxy
    // listener, which serveListeners gives one.
    tls = newFront(source, events, opts_.ProxyCA, std::move(pages), {});
  }
  front->TLS = TunnelTo(tls);
  front->HTTP = std::move(httpHandler);
  return http::HandlerPtr(std::move(front));
}

// The reserved names this run serves and their pages; none without the check
// page asked for.
Service::Reserved Service::localPages(const PageContext& pc, const http::HandlerPtr& status) {
  Reserved table;
  if (!opts_.CheckPage) return table;
  if (status) table.emplace(kCheckPageName, status);
  if (!opts_.NoCatalog && opts_.Pages.Sites) table.emplace(kSitesPageName, opts_.Pages.Sites(pc));
  if (opts_.Pages.Settings) {
    // Only the settings page receives the form token; the copy keeps it out of the context shared
    // with the other pages.
    PageContext withToken = pc;
    withToken.formToken = newNonce();
    table.emplace(kSettingsPageName, opts_.Pages.Settings(withToken));
  }
  for (const auto& [name, h] : table) reserved_.push_back(name);
  return table;
}

void Service::retireSupersededRoot() {
  if (!opts_.CA) return;
  auto old = opts_.CA->Superseded();
  if (!old) return;
  base::Context never;
  // The nickname is made from the old root's fingerprint, not the current one's, so that the
  // removal is aimed at the superseded entry.
  auto results = RemoveRoot(never, stores(), old->PEM, RootNickname(old->Fingerprint));
  if (opts_.OnTrustChange) opts_.OnTrustChange("removed the superseded root", results);
}

void Service::serveListeners(const Listeners& lns, http::HandlerPtr proxyHandler) {
  // These listeners never ask for credentials, so a connection whose owner is unknown is refused.
  // The proxy below admits it when a password is in force, and leaves the decision to that.
  Admission admitPlain = opts_.OwnUserOnly ? ownUserOnly(false) : Admission();
  serve(lns.http, [b = bridge_, ex = io_->Executors(), admitPlain](tcp::acceptor& ln) {
    return serveHTTP(ln, b, ex, admitPlain);
  });
  serve(lns.https, [f = passFront_](tcp::acceptor& ln) { return f->Serve(ln); });
  if (!lns.proxy) return;
  http::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(60);
  opts.connectionExecutors = io_->Executors();
  if (opts_.OwnUserOnly) opts.admit = ownUserOnly(proxyCreds_ != nullptr);
  serve(lns.proxy, [h = std::move(proxyHandler), opts](tcp::acceptor& ln) { return http::Serve(ln, h, opts); });
}

void Service::warmUpLocked() {
  // Called with mu_ held, by Start and by SetChain, because it replaces stopWarmUp_, which Stop
  // reads under the same lock.
  if (!opts_.Chain || !io_) return;
  // Bounded like one provider call; Stop ends it sooner.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), rpcCallTimeout);
  stopWarmUp_ = std::move(cancel);
  // Spawned on the last executor, the one Start gave to RunProvidersOn, and detached: nobody waits
  // for it.
  asio::co_spawn(asio::make_strand(io_->Executors().back()), warmChain(opts_.Chain, ctx), asio::detached);
}

void Service::Stop() {
  std::vector<std::shared_ptr<tcp::acceptor>> lns;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stopWarmUp_();
    // Taking the listeners out under the lock makes StatusURL answer empty from here on, although
    // statusPath_ keeps its value until the next run.
    Listeners ended = std::exchange(listeners_, {});
    lns = {ended.http, ended.https, ended.proxy};
    resolverPins_.reset();
    proxyCreds_.reset();
    httpPort_ = httpsPort_ = proxyPort_ = 0;
  }
  closeListeners(std::move(lns));
  std::unique_lock lock(waitMu_);
  // Waits with mu_ released, so the getters stay usable meanwhile. It blocks its thread until the
  // loops have ended, so it must not run on the I/O thread that serves the acceptors.
  waitCv_.wait(lock, [&] { return stopWaiters_ == 0; });
}

std::pair<int, int> Service::Ports() const {
  std::lock_guard lock(mu_);
  // Read under one lock, so both ports belong to the same run; they are 0 while the service is
  // stopped.
  return {httpPort_, httpsPort_};
}

int Service::ProxyPort() const {
  std::lock_guard lock(mu_);
  return proxyPort_;
}

std::pair<std::string, std::string> Service::ProxyCredentials() const {
  std::lock_guard lock(mu_);
  if (!running_ || !proxyCreds_) return {};
  return {proxyCreds_->User, proxyCreds_->Pass};
}

std::shared_ptr<LocalCA> Service::ProxyAuthority() const { return opts_.ProxyCA ? opts_.ProxyCA : opts_.CA; }

std::string Service::StatusURL() const {
  std::lock_guard lock(mu_);
  if (!listeners_.proxy || statusPath_.empty()) return "";
  boost::system::error_code ec;
  auto ep = listeners_.proxy->local_endpoint(ec);
  if (ec) return "";
  return "http://" + endpointText(ep) + statusPath_;
}

boost::asio::any_io_executor Service::BlockingExecutor() const {
  // Empty before the first Start; after a Stop it is still valid, because the pool stays.
  return io_ ? io_->Blocking() : boost::asio::any_io_executor();
}

bool Service::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Service::SetPieces(altls::Pieces p, bool autoMode) {
  std::shared_ptr<altls::Bridge> b;
  std::shared_ptr<PieceMarks> m;
  {
    std::lock_guard lock(mu_);
    pieces_ = p;
    piecesAuto_ = autoMode;
    // Turning the automatic mode off, or setting the size to 0, drops the marks; turning it on
    // again begins with none. A mere change of size keeps them.
    if (autoMode && p.Size > 0) {
      if (!marks_) marks_ = std::make_shared<PieceMarks>();
    } else {
      marks_.reset();
    }
    b = bridge_;
    m = marks_;
  }
  // The bridge is called after the lock is released, through copies that stay valid if another
  // call replaces the members.
  if (b) b->SetPieces(p, m);
}

std::pair<altls::Pieces, bool> Service::RunningPieces() const {
  std::lock_guard lock(mu_);
  return {pieces_, piecesAuto_};
}

void Service::SetChain(std::vector<std::string> urls, int agree) {
  if (!opts_.Chain) return;
  // The providers are replaced even while the service is stopped; only the warming of connections
  // waits for a running service.
  opts_.Chain->SetProviders(std::move(urls), agree);
  std::lock_guard lock(mu_);
  if (running_) warmUpLocked();
}

std::shared_ptr<PieceMarks> Service::currentMarks() const {
  std::lock_guard lock(mu_);
  // Returned as a shared pointer, so the caller can go on using the marks after SetPieces has
  // dropped them.
  return marks_;
}

std::vector<std::string> Service::AutoPiecedSites() const {
  auto m = currentMarks();
  return m ? m->Names(StatePieced) : std::vector<std::string>{};
}

std::vector<std::string> Service::BlockedSites() const {
  auto m = currentMarks();
  return m ? m->Names(StateBlocked) : std::vector<std::string>{};
}

void Service::ForgetAutoPieces() {
  if (auto m = currentMarks()) m->Forget();
}

void Service::ForgetOriginConnections() {
  std::shared_ptr<altls::Bridge> b;
  {
    std::lock_guard lock(mu_);
    b = bridge_;
  }
  if (b) b->ForgetIdle();
}

std::vector<Result> Service::InstallTrust(const base::Context& ctx) {
  const auto& ca = opts_.CA;
  if (!ca) return {Result{.Store = "all", .Detail = "there is no local authority to install"}};
  auto [results, err] = InstallForCA(ctx, stores(), ca);
  // A failed record becomes an extra row instead of an error, since the results for the stores
  // still stand. It is added before the callback, which therefore sees it too.
  if (err) results.push_back(Result{.Store = "state", .Detail = "installed, but recording it failed: " + err.text()});
  if (opts_.OnTrustChange) opts_.OnTrustChange("installed the root", results);
  return results;
}

std::vector<Result> Service::RemoveTrust(const base::Context& ctx) {
  const auto& ca = opts_.CA;
  if (!ca) return {Result{.Store = "all", .Detail = "there is no local authority to remove"}};
  auto results = RemoveRoot(ctx, stores(), ca->RootPEM(), RootNickname(ca->RootFingerprint()));
  // Called after the removal, whose per-store results are returned in either case; a failure to
  // record adds one "state" row.
  if (auto err = ca->MarkRemoved()) {
    results.push_back(Result{.Store = "state", .Detail = "removed, but recording it failed: " + err.text()});
  }
  if (opts_.OnTrustChange) opts_.OnTrustChange("removed the root", results);
  return results;
}

std::shared_ptr<checkJournal> Service::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

std::vector<std::string> Service::ReservedNames() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

}  // namespace tavro::altls
