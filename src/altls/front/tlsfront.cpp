#include "altls/front/tlsfront.h"

#include <ctime>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "altls/fetch/bridge.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "altls/front/sni.h"
#include "base/context_asio.h"
#include "base/http/tls.h"
#include "base/gofmt.h"
#include "base/platform.h"
#include "base/http/conn.h"
#include "base/http/pool.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/http/tunnel.h"

namespace asio = boost::asio;

namespace tavro::altls {

namespace {

using tcp = asio::ip::tcp;
using base::Errorf;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Offers "http/1.1" and nothing else. A client that asks only for other
// protocols is refused rather than served a protocol it did not ask for.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
               void*) {
  static const unsigned char kHTTP11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kHTTP11, sizeof(kHTTP11) - 1, in, inLen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The settings of every local handshake: TLS 1.2 or newer, ALPN "http/1.1".
// The leaf is set on each connection, chosen from the captured server name.
asio::ssl::context& serverContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(c->native_handle(), selectALPN, nullptr);
    return c;
  }();
  return *ctx;
}

// The first digest, cut to 16 characters and "…" when longer, then " (+n)"
// for the others.
std::string keyText(const std::vector<std::string>& digests) {
  if (digests.empty()) return {};
  std::string text = digests.front();
  if (text.size() > 16) text = text.substr(0, 16) + "\u2026";
  if (digests.size() >= 2) text += base::Sprintf(" (+%d)", digests.size() - 1);
  return text;
}

std::chrono::system_clock::time_point notAfter(X509* leaf) {
  std::tm tm{};
  const ASN1_TIME* t = leaf ? X509_get0_notAfter(leaf) : nullptr;
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Holds a reference to the front, when it is shared, for as long as the
// connection runs. `admit` is the front's own.
asio::awaitable<void> serveOne([[maybe_unused]] std::shared_ptr<TLSFront> keepAlive, TLSFront* front,
                               const std::function<bool(const tcp::socket&)>* admit, tcp::socket client) {
  if (*admit && !(*admit)(client)) {
    boost::system::error_code ignored;
    client.close(ignored);
    co_return;
  }
  co_await front->handle(std::move(client));
}

// The bridge's handler, except that the connection's first request for its
// own name is answered with the page that explains `failure`, the pin lookup
// the connection already made: the providers are not asked again for it.
base::http::HandlerPtr answerFirstWith(const std::shared_ptr<Bridge>& bridge, const std::string& name,
                                       const base::Error& failure) {
  auto pending = std::make_shared<base::Error>(failure);
  return base::http::HandlerFunc(
      [bridge, inner = bridge->Handler(), name, pending](const base::Context& ctx, base::http::ResponseWriter& w,
                                                         base::http::Request& req) -> asio::awaitable<void> {
        // One task serves the connection's requests in turn: no lock needed.
        if (*pending && hostOnly(base::http::HostOf(req)) == name) {
          base::Error err = std::exchange(*pending, base::Error());
          co_await bridge->writeError(ctx, w, req, std::move(err));
          co_return;
        }
        co_await inner->ServeHTTP(ctx, w, req);
      });
}

}  // namespace

namespace {

// The connection's ClientHello, read within `limit`; the error says why there
// is none.
asio::awaitable<base::Result<capturedHello>> captureHello(const base::Context& ctx, base::http::PrefixedSocket& client,
                                                          base::Duration limit) {
  base::Result<capturedHello> hello;
  {
    auto [captureCtx, stopCapture] = base::WithTimeout(ctx, limit);
    hello = co_await peekSNI(captureCtx, client);
  }
  if (hello) co_return std::move(hello);
  base::Error cause = hello.error();
  if (cause.Is(base::ErrDeadlineExceeded)) cause = Errorf("no client hello within %v", limit);
  co_return base::Fail(Errorf("%w: could not read the TLS client hello: %v", ErrNoPin, cause));
}

}  // namespace

asio::awaitable<base::Error> TLSFront::Serve(tcp::acceptor& listener) {
  auto backoff = std::chrono::milliseconds(0);
  for (size_t next = 0;; ++next) {
    asio::any_io_executor ex = base::http::ConnectionExecutor(opts_.ConnectionExecutors, next, listener.get_executor());
    auto [ec, sock] = co_await listener.async_accept(ex, kUseTuple);
    if (ec == asio::error::connection_aborted) continue;  // the client gave up before we took it
    // Running out of descriptors or memory passes: wait a little, go on.
    if (listener.is_open() && (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                               ec == asio::error::no_memory)) {
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(co_await asio::this_coro::executor, backoff);
      co_await t.async_wait(kUseTuple);
      continue;
    }
    if (ec) co_return Errorf("accept: %w", base::http::FromAsio(ec));
    backoff = std::chrono::milliseconds(0);
    base::SetCloseOnExec(sock.native_handle());
    asio::co_spawn(ex, serveOne(weak_from_this().lock(), this, &opts_.Admit, std::move(sock)), asio::detached);
  }
}

void TLSFront::fail(const std::string& name, const base::Error& err) const {
  if (opts_.OnError) opts_.OnError(name, err);
}

void TLSFront::reportBusy(int max) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = lastBusyReport_.load();
  if (last != 0 && now - last < 1000) return;
  if (!lastBusyReport_.compare_exchange_strong(last, now)) return;
  fail("", Errorf("altls: %d TLS handshakes are under way already, so new connections are closed at once", max));
}

asio::awaitable<void> TLSFront::handle(base::http::PrefixedSocket client, std::string tunnelName) {
  // A connection that arrives with buffered bytes is a wrapper around the
  // socket and, like any such wrapper, offers no half-close of its own.
  const bool clientHalfCloses = client.pending().empty();
  // Each connection until its handshake is done costs a verification and a
  // leaf; only so many are under way at once.
  const int maxHandshakes = opts_.MaxHandshakes > 0 ? opts_.MaxHandshakes : defaultMaxHandshakes;
  if (handshakes_.fetch_add(1) >= maxHandshakes) {
    handshakes_.fetch_sub(1);
    reportBusy(maxHandshakes);
    co_return;
  }
  handshakeSlot slot(handshakes_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  base::Result<capturedHello> hello;
  std::optional<lookedUp> early;
  if (!tunnelName.empty() && opts_.Pins) {
    // The tunnel named its end before its ClientHello comes: the chain is
    // asked while the hello is on its way.
    using namespace asio::experimental::awaitable_operators;
    auto both = captureHello(ctx, client, handshakeLimit()) && lookUp(ctx, tunnelName);
    auto [captured, found] = co_await std::move(both);
    hello = std::move(captured);
    early = std::move(found);
  } else {
    hello = co_await captureHello(ctx, client, handshakeLimit());
  }
  if (!hello) {
    fail("", hello.error());
    co_return;
  }

  std::string name = hostOnly(hello->name);
  if (name.empty()) {
    fail("", Errorf("%w: the connection carried no server name", ErrNoPin));
    co_return;
  }
  if (!opts_.Pins) {
    fail(name, Errorf("%w: no pin source is configured", ErrNoPin));
    co_return;
  }
  if (!early || tunnelName != name) early = co_await lookUp(ctx, name);
  base::Result<PinSet> pins = std::move(early->pins);
  std::optional<base::Result<std::string>> addr = std::move(early->addr);
  // A covered name is terminated whatever its pins: the bridge explains a
  // missing or wrong key on the error page. So it is when its pins cannot be
  // had (providers that disagree or do not answer): the leaf then says the
  // site is not verified, and the bridge answers every request with the
  // page that explains the failure and reports it, where a closed
  // connection would explain nothing. A reserved name is this computer's
  // own page whatever the chain says, so the settings page stays reachable
  // to mend a provider list that cannot be read.
  const bool covered = opts_.CA && opts_.CA->Covers(name);
  if (!pins && !covered) {
    fail(name, pins.error());
    co_return;
  }
  // Whatever the capture left of a long prefix follows the captured bytes;
  // from here on the socket alone carries the connection.
  auto [sock, rest] = std::move(client).release();
  std::string bytes = std::move(hello->bytes) + rest;
  if (covered) {
    // Named before the co_await: g++ 12 destroys temporaries of a co_await
    // expression twice.
    const base::Error chainFailure = pins ? base::Error() : pins.error();
    KnownOrigin known;
    if (pins) known.pins = *pins;
    if (addr && *addr) known.addr = std::move(**addr);
    co_await terminate(ctx, std::move(sock), std::move(bytes), name, chainFailure, known, slot);
    co_return;
  }
  if (pins->Empty()) {
    fail(name, Errorf("%w: %s", ErrNoPin, name));
    co_return;
  }
  co_await passThrough(ctx, std::move(sock), clientHalfCloses, std::move(bytes), name, *pins, std::move(addr), slot);
}

asio::awaitable<TLSFront::lookedUp> TLSFront::lookUp(const base::Context& ctx, std::string name) {
  // The address that the origin's proof will need is asked for while the
  // pins are: both come from the same providers.
  if (prefetchesAddress(name)) {
    auto found = co_await lookUpOrigin(ctx, opts_.Pins.get(), opts_.OriginAddr, name);
    co_return lookedUp{std::move(found.pins), std::move(found.addr)};
  }
  auto pins = co_await opts_.Pins->PinsFor(ctx, name);
  co_return lookedUp{std::move(pins), std::nullopt};
}

bool TLSFront::prefetchesAddress(const std::string& name) {
  if (opts_.Local.find(name) != opts_.Local.end()) return false;
  if (!(opts_.CA && opts_.CA->Covers(name))) return true;
  // A covered name whose leaf is at hand is not proved again now.
  std::lock_guard lock(certMu);
  auto it = certs.find(name);
  return it == certs.end() || !(now() < it->second.until);
}

asio::awaitable<void> TLSFront::passThrough(const base::Context& ctx, tcp::socket client, bool clientHalfCloses,
                                            std::string hello, const std::string& name, const PinSet& pins,
                                            std::optional<base::Result<std::string>> early, handshakeSlot& slot) {
  base::Result<std::string> addr = base::Fail(base::Error());
  if (early) {
    addr = std::move(*early);
  } else {
    addr = co_await originAddr(ctx, opts_.OriginAddr, opts_.Pins.get(), name);
  }
  if (!addr) {
    fail(name, addr.error());
    co_return;
  }
  // Prove the key first; the probe has done its job once it verified.
  {
    auto probe = co_await DialOrigin(ctx, opts_.Dialer.get(), *addr, name, pins);
    if (!probe) {
      fail(name, probe.error());
      co_return;
    }
    boost::system::error_code ignored;
    probe->lowest_layer().close(ignored);
  }
  if (opts_.OnVerified) opts_.OnVerified(name, pins);

  altls::Dialer& dialer = opts_.Dialer ? *opts_.Dialer : DefaultDialer();
  auto origin = co_await dialer.DialContext(ctx, "tcp", *addr);
  if (!origin) {
    fail(name, Errorf("%w: %v", ErrOriginUnreachable, origin.error()));
    co_return;
  }
  auto [wec, written] = co_await asio::async_write(*origin, asio::buffer(hello), kUseTuple);
  if (wec) {
    fail(name, Errorf("%w: %v", ErrOriginUnreachable, base::http::FromAsio(wec)));
    co_return;
  }
  // The hello has been replayed; it is not kept for the life of the tunnel.
  std::string().swap(hello);
  slot.release();

  co_await base::http::Relay(client, clientHalfCloses, *origin);
  boost::system::error_code ignored;
  client.close(ignored);
  origin->close(ignored);
}

asio::awaitable<void> TLSFront::terminate(const base::Context& ctx, tcp::socket client, std::string hello,
                                          const std::string& name, const base::Error& chainFailure,
                                          const KnownOrigin& known, handshakeSlot& slot) {
  if (!opts_.Bridge) {
    fail(name, Errorf("%w: no bridge is configured for the trusted path", ErrNoPin));
    co_return;
  }
  // The leaf is chosen before the handshake from the name already captured;
  // the replayed ClientHello asks for the same name.
  auto cert = co_await certFor(name, chainFailure ? &chainFailure : nullptr, &known);
  if (!cert) {
    fail(name, Errorf("the TLS handshake with the browser failed for %s: %w", name, cert.error()));
    co_return;
  }
  // The local handshake reads the captured ClientHello again, then the socket.
  base::http::TlsStream tls(std::move(client), serverContext().native_handle(), std::move(hello));
  if (base::Error err = (*cert)->UseIn(tls.native_handle())) {
    fail(name, Errorf("the TLS handshake with the browser failed for %s: %w", name, err));
    co_return;
  }
  // A client that sent its hello and stalls is closed once the limit passed.
  boost::system::error_code ec;
  bool late = false;
  {
    const base::Duration limit = handshakeLimit();
    auto [hsCtx, stopClock] = base::WithTimeout(ctx, limit);
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    base::AbortOnDone abort(hsCtx, ex, [&tls] {
      boost::system::error_code ignored;
      tls.lowest_layer().close(ignored);
    });
    ec = co_await tls.Handshake(base::http::TlsStream::Role::kServer);
    late = ec && hsCtx.Err().Is(base::ErrDeadlineExceeded);
  }
  slot.release();
  if (late) {
    fail(name, Errorf("%w (%s): no finished TLS handshake within %v", ErrHandshakeAbandoned, name, handshakeLimit()));
    co_return;
  }
  if (ec) {
    fail(name, handshakeFailure(name, ec));
    co_return;
  }

  // Requests are routed by the connection's server name, never by their
  // Host header: a reserved name never reaches an origin.
  base::http::HandlerPtr handler;
  if (auto it = opts_.Local.find(name); it != opts_.Local.end()) {
    handler = it->second;
  } else if (chainFailure) {
    handler = answerFirstWith(opts_.Bridge, name, chainFailure);
  } else {
    handler = opts_.Bridge->Handler();
  }
  // A page comes over a browser connection in bursts: the origin
  // connections that served its requests stay with it in between, and go
  // back to the pool when it ends.
  const base::Context serveCtx = base::http::WithKeptConns(ctx);
  co_await base::http::ServeConn(serveCtx, base::http::MakeConn(std::move(tls)), handler,
                                 base::http::ServerOptions{
                                     .readHeaderTimeout = std::chrono::seconds(10),
                                     .idleTimeout = std::chrono::seconds(60),
                                 });
}

asio::awaitable<base::Result<std::shared_ptr<const LeafCredential>>> TLSFront::certFor(
    std::string_view name, const base::Error* chainFailure, const KnownOrigin* known) {
  if (name.empty()) co_return base::Fail(Errorf("%w: the browser sent no server name", ErrNoPin));
  std::string key(name);
  {
    std::lock_guard lock(certMu);
    if (auto it = certs.find(key); it != certs.end() && now() < it->second.until) co_return it->second.cert;
  }
  if (!opts_.CA) co_return base::Fail(base::Error::New("altls: no local authority to issue a certificate"));

  // The leaf's key and body are made while the origin's proof waits for the
  // network; only the subject, which says how the proof went, and the
  // signature come after it.
  using namespace asio::experimental::awaitable_operators;
  auto both = noteFor(name, chainFailure, known) && prepareLeaf(key);
  auto [noted, prepared] = co_await std::move(both);
  auto& [note, verified] = noted;
  if (!prepared) co_return base::Fail(prepared.error());
  auto issued = opts_.CA->IssuePrepared(std::move(*prepared), note);
  if (!issued) co_return base::Fail(issued.error());
  auto cert = std::make_shared<const LeafCredential>(std::move(*issued));

  Time t = now();
  Time until = t + unverifiedLeafHold;
  if (verified) {
    until = t + verifiedLeafHold;
    Time expiry = notAfter(cert->Leaf.get());
    if (expiry != Time::max() && expiry - verifiedLeafHold < until) until = expiry - verifiedLeafHold;
  }
  std::lock_guard lock(certMu);
  if (certs.size() >= maxCachedCerts) certs.clear();
  certs.insert_or_assign(std::move(key), cachedCert{cert, until});
  co_return cert;
}

asio::awaitable<base::Result<PreparedLeaf>> TLSFront::prepareLeaf(const std::string& name) {
  co_return opts_.CA->PrepareLeaf(name);
}

asio::awaitable<std::pair<LeafNote, bool>> TLSFront::noteFor(std::string_view name,
                                                              const base::Error* chainFailure,
                                                              const KnownOrigin* known) {
  if (opts_.Local.find(name) != opts_.Local.end()) {
    co_return std::pair{LeafNote{"Tavro: a page of this computer", {"served by Tavro Browser"}}, true};
  }
  if (!opts_.Bridge) co_return std::pair{LeafNote{}, false};
  const LeafNote unverified{"Tavro: site NOT verified", {"the page explains why"}};
  if (chainFailure && *chainFailure) co_return std::pair{unverified, false};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), originTimeout);
  // Named before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  KnownOrigin given = known ? *known : KnownOrigin{};
  std::string host(name);
  auto verify = opts_.Bridge->Verify(ctx, std::move(host), std::move(given));
  auto pins = co_await std::move(verify);
  if (!pins) co_return std::pair{unverified, false};
  co_return std::pair{
      LeafNote{"Tavro: checked against the blockchain", {"site matched on-chain key " + keyText(pins->Digests)}},
      true};
}

base::Error TLSFront::handshakeFailure(std::string_view name, const boost::system::error_code& ec) {
  // An alert from the browser, typically because it does not trust the leaf.
  if (ec.category() == asio::error::get_ssl_category()) {
    auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    int reason = ERR_GET_REASON(code);
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      std::string alert = std::string("remote error: tls: ") + SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET);
      return Errorf("%w for %s (%v) — is the ULVO root installed and trusted in that browser?",
                    ErrBrowserRefusedCertificate, name, alert);
    }
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == asio::error::not_connected) {
    return Errorf("%w (%s)", ErrHandshakeAbandoned, name);
  }
  return Errorf("the TLS handshake with the browser failed for %s: %w", name, base::Error::New(ec.message()));
}

}  // namespace tavro::altls
