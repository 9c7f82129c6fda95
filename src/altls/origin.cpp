#include "altls/origin.h"

#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "altls/diagnosis.h"
#include "base/context_asio.h"

namespace tavro::altls {

namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;

// What the pin check of one handshake needs and learns.
struct PinCheck {
  const PinSet* pins = nullptr;
  bool ran = false;
  base::Error refusal;  // set when the check refused the peer
};

int PinCheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Replaces the library's chain verification: the leaf's SubjectPublicKeyInfo,
// exactly as encoded in the certificate, must match a pin. Nothing else about
// the certificate is judged.
int VerifyPeerPin(X509_STORE_CTX* store, void*) {
  auto* conn = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = conn ? static_cast<PinCheck*>(SSL_get_ex_data(conn, PinCheckIndex())) : nullptr;
  if (check == nullptr) return 0;
  check->ran = true;
  auto refuse = [&](base::Error why) {
    check->refusal = std::move(why);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return refuse(base::Errorf("%w: the site presented no certificate", ErrPinMismatch));
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (len <= 0) {
    return refuse(base::Errorf("%w: unreadable certificate: %v", ErrPinMismatch, OpenSSLErrorText()));
  }
  std::span<const uint8_t> spki(der, static_cast<size_t>(len));
  bool ok = check->pins->Matches(spki);
  std::string presented = ok ? std::string() : SpkiDigest(spki);
  OPENSSL_free(der);
  if (ok) return 1;
  return refuse(
      base::Errorf("%w (presented %s, pinned %s)", ErrPinMismatch, presented, check->pins->String()));
}

// One client configuration for every origin connection: pin check instead of
// chain and host-name verification, no ALPN, and no session cache or tickets,
// so each connection makes a full handshake and its own pin check. Built once
// and never destroyed; each SSL object also holds a reference to it.
ssl::context& ClientContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    SSL_CTX* h = c->native_handle();
    SSL_CTX_set_options(h, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(h, VerifyPeerPin, nullptr);
    return c;
  }();
  return *ctx;
}

// RFC 6066 forbids IP literals as server names.
bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Cancels the socket's pending operations when the context ends and shuts it
// down, so an operation that a composed handshake starts after the cancel
// fails at once instead of waiting. Runs on the socket's (strand) executor.
class AbortOnDone {
 public:
  AbortOnDone(const base::Context& ctx, tcp::socket& sock) : alive_(std::make_shared<tcp::socket*>(&sock)) {
    std::weak_ptr<tcp::socket*> weak = alive_;
    auto ex = sock.get_executor();
    reg_ = ctx.AfterDone([weak, ex] {
      asio::post(ex, [weak] {
        if (auto p = weak.lock(); p && *p) {
          boost::system::error_code ignored;
          (*p)->cancel(ignored);
          (*p)->shutdown(tcp::socket::shutdown_both, ignored);
        }
      });
    });
  }
  ~AbortOnDone() {
    reg_.Reset();
    *alive_ = nullptr;
  }
  AbortOnDone(const AbortOnDone&) = delete;
  AbortOnDone& operator=(const AbortOnDone&) = delete;

 private:
  std::shared_ptr<tcp::socket*> alive_;
  base::Registration reg_;
};

// A handshake failure in words: the library's reason, without the
// "(SSL routines)" decoration where the message has one.
std::string HandshakeErrorText(const boost::system::error_code& ec) {
  if (ec == ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

}  // namespace

asio::awaitable<base::Result<OriginConn>> DialOrigin(const base::Context& parent, Dialer* dialer,
                                                     std::string_view addr, std::string_view serverName,
                                                     const PinSet& pins) {
  if (pins.Empty()) co_return base::Fail(ErrNoPin);
  if (dialer == nullptr) dialer = &DefaultDialer();

  base::Context ctx = parent;
  base::CancelFunc release;
  if (!parent.Deadline()) std::tie(ctx, release) = base::WithTimeout(parent, originTimeout);

  const std::string sni = std::string(serverName);
  auto raw = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!raw) co_return base::Fail(base::Errorf("%w: %v", ErrOriginUnreachable, raw.error()));

  OriginConn conn(std::move(*raw), ClientContext());
  PinCheck check{.pins = &pins};
  SSL* handle = conn.native_handle();
  SSL_set_ex_data(handle, PinCheckIndex(), &check);
  if (!sni.empty() && !IsIPLiteral(sni)) SSL_set_tlsext_host_name(handle, sni.c_str());

  boost::system::error_code ec;
  {
    AbortOnDone guard(ctx, conn.next_layer());
    std::tie(ec) = co_await conn.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  }
  SSL_set_ex_data(handle, PinCheckIndex(), nullptr);
  if (!ec && !ctx.Done()) co_return std::move(conn);

  boost::system::error_code ignored;
  conn.next_layer().close(ignored);
  if (check.refusal) co_return base::Fail(check.refusal);
  if (!check.ran && ec.category() == asio::error::get_ssl_category()) {
    // The library refuses some certificates before the pin check runs: an
    // empty certificate list fails chain verification without calling it, and
    // a leaf that is not X.509 fails to decode.
    if (ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      co_return base::Fail(base::Errorf("%w: the site presented no certificate", ErrPinMismatch));
    }
    if (ERR_GET_LIB(ec.value()) == ERR_LIB_ASN1) {
      co_return base::Fail(base::Errorf("%w: unreadable certificate: %v", ErrPinMismatch, ec.message()));
    }
  }
  base::Error cause = ctx.Done() ? ctx.Err() : base::Error::New(HandshakeErrorText(ec));
  co_return base::Fail(base::Errorf("%w: %v", ErrOriginUnreachable, cause));
}

asio::awaitable<base::Result<std::string>> originAddr(const base::Context& ctx, const OriginAddrFunc& overrideFn,
                                                      PinSource* pins, std::string_view name) {
  if (overrideFn) {
    auto addr = co_await overrideFn(ctx, name);
    if (!addr) co_return base::Fail(base::Errorf("%w: %v", ErrOriginUnreachable, addr.error()));
    co_return std::move(*addr);
  }
  if (auto* addrs = dynamic_cast<AddrSource*>(pins)) co_return co_await addrs->AddrFor(ctx, name);
  co_return std::string(name) + ":443";
}

}  // namespace tavro::altls
