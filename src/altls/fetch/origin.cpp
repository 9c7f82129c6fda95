#include "altls/fetch/origin.h"

#include "base/context_asio.h"

#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "altls/core/diagnosis.h"
#include "base/context.h"
#include "base/tlsgroups.h"

namespace asio = boost::asio;

namespace tavro::altls {

namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;

// What the pin check of one handshake needs and learns.
struct PinCheck {
  const PinSet* pins = nullptr;
  bool ran = false;
  base::Error refusal;  // set when the check refused the peer
  // The site's Certificate message as received, kept to explain a refusal
  // that the library made before the check could run.
  std::optional<std::string> certificateMessage;
};

int PinCheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The reason of the oldest queued OpenSSL error; clears the queue.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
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

// Keeps the server's Certificate handshake message (header included).
void OnMessage(int writing, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  auto* check = static_cast<PinCheck*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (writing || contentType != SSL3_RT_HANDSHAKE || len < 4 || bytes[0] != SSL3_MT_CERTIFICATE) return;
  check->certificateMessage.emplace(static_cast<const char*>(buf), len);
}

// The library refuses an empty certificate list and a leaf that is not X.509
// before the pin check runs. Reads the Certificate message it refused and
// returns the pin refusal that applies, if any.
base::Error ExplainRefusedCertificate(const std::string& msg, bool tls13) {
  size_t at = 4;  // type and 24-bit length
  auto u8 = [&](size_t* out) {
    if (at + 1 > msg.size()) return false;
    *out = static_cast<unsigned char>(msg[at]);
    at += 1;
    return true;
  };
  auto u24 = [&](size_t* out) {
    if (at + 3 > msg.size()) return false;
    auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(msg[at + i])); };
    *out = b(0) << 16 | b(1) << 8 | b(2);
    at += 3;
    return true;
  };
  size_t contextLen = 0, listLen = 0, leafLen = 0;
  if (tls13 && (!u8(&contextLen) || (at += contextLen) > msg.size())) return {};
  if (!u24(&listLen)) return {};
  if (listLen == 0) return base::Errorf("%w: the site presented no certificate", ErrPinMismatch);
  if (!u24(&leafLen) || at + leafLen > msg.size()) return {};
  const auto* der = reinterpret_cast<const unsigned char*>(msg.data() + at);
  ERR_clear_error();
  X509* leaf = d2i_X509(nullptr, &der, static_cast<long>(leafLen));
  if (leaf != nullptr) {
    X509_free(leaf);
    return {};
  }
  return base::Errorf("%w: unreadable certificate: %v", ErrPinMismatch, OpenSSLErrorText());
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
    base::OfferFastKeyExchange(h);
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

// A handshake failure in words, in the lower-case style of every other
// message; a connection closed mid-handshake reads as "EOF".
std::string HandshakeErrorText(const boost::system::error_code& ec) {
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return "EOF";
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() == 1 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  }
  return text;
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

  OriginConn conn(std::move(*raw), ClientContext().native_handle());
  PinCheck check{.pins = &pins};
  SSL* handle = conn.native_handle();
  SSL_set_ex_data(handle, PinCheckIndex(), &check);
  SSL_set_msg_callback(handle, OnMessage);
  SSL_set_msg_callback_arg(handle, &check);
  if (!sni.empty() && !IsIPLiteral(sni)) SSL_set_tlsext_host_name(handle, sni.c_str());

  boost::system::error_code ec;
  {
    // Cancel and also shut down: a read that the handshake starts after the
    // cancel then fails at once instead of waiting for the site.
    tcp::socket& sock = conn.next_layer();
    base::AbortOnDone guard(ctx, sock.get_executor(), [&sock] {
      boost::system::error_code ignored;
      sock.cancel(ignored);
      sock.shutdown(tcp::socket::shutdown_both, ignored);
    });
    ec = co_await conn.Handshake(base::http::TlsStream::Role::kClient);
  }
  SSL_set_ex_data(handle, PinCheckIndex(), nullptr);
  SSL_set_msg_callback(handle, nullptr);
  if (!ec && !ctx.Done()) co_return std::move(conn);

  boost::system::error_code ignored;
  conn.next_layer().close(ignored);
  if (check.refusal) co_return base::Fail(check.refusal);
  if (!check.ran && check.certificateMessage) {
    if (auto why = ExplainRefusedCertificate(*check.certificateMessage, SSL_version(handle) == TLS1_3_VERSION)) {
      co_return base::Fail(why);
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

namespace {

asio::awaitable<base::Result<PinSet>> pinsOrStop(const base::Context& ctx, PinSource* source, std::string_view name,
                                                 base::CancelFunc& stopAddr) {
  auto pins = co_await source->PinsFor(ctx, name);
  if (!pins || pins->Empty()) stopAddr();
  co_return pins;
}

}  // namespace

asio::awaitable<OriginLookup> lookUpOrigin(const base::Context& ctx, PinSource* pins,
                                           const OriginAddrFunc& overrideFn, std::string_view name) {
  using namespace asio::experimental::awaitable_operators;
  auto [addrCtx, stopAddr] = base::WithCancel(ctx);
  // Named before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto both = pinsOrStop(ctx, pins, name, stopAddr) && originAddr(addrCtx, overrideFn, pins, name);
  auto [p, a] = co_await std::move(both);
  co_return OriginLookup{std::move(p), std::move(a)};
}

}  // namespace tavro::altls
