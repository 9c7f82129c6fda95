/*
 * Creates X.509 test certificates, captures a client's first TLS bytes and runs a scriptable TLS
 * or raw TCP server, with an HTTP responder that can be plugged in as its handler. The constructor
 * binds the socket, queues the accept loop and only then starts the threads. Each accepted socket
 * gets its own strand and a coroutine that acts out the configured mode. OpenSSL callbacks reach
 * the handshake record through a pointer stored on the SSL object. Connection counts and finished
 * records live in one mutex-guarded state, whose condition variable wakes waiting tests.
 */
#include "support/tls_origin.h"

#include <array>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;

namespace tavro::testing {

namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error("tls_origin: " + what); }

// Turns a C free function into a stateless deleter type. The function must return void, which is
// why BIO uses BIO_free_all: BIO_free returns int and would not match the template parameter.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The data pointer still belongs to the BIO, so the bytes are copied out before the caller's BIO
// is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

PkeyPtr ReadKey(const std::string& pem) {
  // A BIO made this way reads straight from the string without copying it, so the string has to
  // outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Throw("unreadable key");
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are passed, so the key is written unencrypted and ReadKey can load
  // it again without a prompt.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) Throw("key to PEM");
  return BioText(bio.get());
}

X509Ptr ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Throw("unreadable certificate");
  return cert;
}

// Builds the extension from OpenSSL's config-file syntax, such as "critical,CA:TRUE". The context
// names issuer and subject because some values are computed from them: "hash" digests the
// subject's public key, so that key must already be set on the certificate.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
  // X509_add_ext stores its own copy, so ext is still freed here; -1 appends it after the existing
  // extensions.
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) Throw("extension " + value);
}

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) {
    // The high nibble goes first: byte 0xaf becomes 'a' and then 'f'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string ClientHello(const std::string& sni) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs here, so they have no owners of their own; freeing
  // them separately would be a double free.
  SSL_set_bio(ssl.get(), in, out);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  // The call writes the hello into the out BIO and then stops, because the in BIO has no server
  // reply to read. Its failure result is therefore expected and ignored; success is judged by the
  // bytes in the out BIO.
  SSL_connect(ssl.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  if (n <= 0) throw std::runtime_error("no client hello");
  return std::string(data, static_cast<size_t>(n));
}

// Fills in the certificate from the inside out: key, serial, validity and names come first, then
// the extensions that derive from them, and the signature last, since it covers all the rest.
TestCert MakeTestCert(const CertOptions& opts) {
  // release() makes both branches of the conditional a raw EVP_PKEY pointer; the new PkeyPtr takes
  // ownership of whichever one results.
  PkeyPtr key(opts.key_pem.empty() ? EVP_EC_gen("P-256") : ReadKey(opts.key_pem).release());
  if (!key) Throw("key generation");

  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  {
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
    // At most 127 random bits keep the serial positive and within 16 bytes, and make a clash
    // between test certificates very unlikely.
    BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  }
  std::time_t now = std::time(nullptr);
  // Both ends are offset from the same now, so the window is exactly valid_until minus valid_from
  // long. With -48h the offset is -172800 seconds.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, static_cast<long>(opts.valid_from.count()), &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(opts.valid_until.count()), &now);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = opts.host.empty() ? "tavro test" : opts.host;
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_pubkey(cert.get(), key.get());

  // These own the parsed issuer until the function returns, because the raw issuer pointer below
  // may point into issuerCert.
  X509Ptr issuerCert;
  PkeyPtr issuerKey;
  if (opts.issuer) {
    issuerCert = ReadCert(opts.issuer->cert_pem);
    issuerKey = ReadKey(opts.issuer->key_pem);
  }
  // Without an issuer the certificate acts as its own, so its subject name must be filled in
  // before it is copied to the issuer field.
  X509* issuer = issuerCert ? issuerCert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  AddExtension(cert.get(), issuer, NID_basic_constraints, opts.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert.get(), issuer, NID_key_usage,
               opts.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature");
  AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (!opts.host.empty()) {
    AddExtension(cert.get(), issuer, NID_subject_alt_name,
                 (IsIPLiteral(opts.host) ? "IP:" : "DNS:") + opts.host);
  }
  // The signing key has to belong to the same party as the issuer name: the issuer's key when
  // there is one, otherwise the certificate's own.
  if (!X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256())) Throw("signing");

  TestCert out;
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    out.cert_pem = BioText(bio.get());
  }
  {
    // With a null pointer i2d_X509 allocates the buffer itself, and the caller frees it. The
    // pointer is reset to null before the second call because a non-null one would be taken as a
    // buffer to write into, and that memory has just been freed.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    out.spki_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  out.key_pem = KeyPem(key.get());
  // The pin covers only the public key structure, so two certificates made from the same key_pem
  // share a pin even if their hosts or dates differ.
  out.pin = Sha256Hex(out.spki_der);
  return out;
}

// ---- the server ----

struct TlsOrigin::Shared {
  // Guards accepted and handshakes. The alpn list is filled before the server threads start and
  // not changed afterwards, so the ALPN callback reads it without the lock.
  mutable std::mutex mu;
  std::condition_variable changed;
  size_t accepted = 0;
  std::vector<HandshakeRecord> handshakes;
  std::vector<std::string> alpn;
};

namespace {

int RecordIndex() {
  // The index is reserved once per process, on first use, and shared by every origin;
  // initialisation of a local static is thread-safe.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Notes the protocols the client offers, for HandshakeRecord.
int OnClientHello(SSL* s, int*, void*) {
  auto* rec = static_cast<HandshakeRecord*>(SSL_get_ex_data(s, RecordIndex()));
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (rec && SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) &&
      len >= 2) {
    // The extension starts with a two-byte list length, which is skipped; after it come entries of
    // one length byte plus a name. For 00 03 02 'h' '2', i starts at 2, n is 2 and "h2" is
    // recorded. An entry that would run past the end stops the walk, keeping those already found.
    size_t i = 2;
    while (i < len) {
      size_t n = p[i++];
      if (i + n > len) break;
      rec->offered_alpn.emplace_back(reinterpret_cast<const char*>(p + i), n);
      i += n;
    }
  }
  // The callback only observes, so the handshake continues whatever the client offered.
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The server's order decides: the outer loop walks our list and the inner one the client's. With
// ours as h2, http/1.1 and an offer of http/1.1, h2, the result is h2. Here the input has no
// two-byte list length in front, so parsing starts at 0.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* ours = static_cast<const std::vector<std::string>*>(arg);
  for (const std::string& want : *ours) {
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  // Nothing in common, or an empty list of ours: the handshake goes on without a selected protocol
  // instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

// Sends close_notify, giving the peer a moment to answer before the socket is
// simply closed.
asio::awaitable<void> CloseTls(TlsStream& stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  // If the peer does not answer within the second, closing the socket makes the pending shutdown
  // below complete, so this coroutine cannot hang on it. A cancelled wait arrives with an error
  // and leaves the stream alone.
  timer.async_wait([&stream](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
    }
  });
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
}

// Reading is how the server notices that the peer has left. The bytes are thrown away, and end of
// stream or any other error ends the loop.
template <typename Stream>
asio::awaitable<void> DrainUntilClosed(Stream& stream) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

TlsOrigin::TlsOrigin(TlsOriginOptions opts)
    : opts_(std::move(opts)), tls_(ssl::context::tls_server), acceptor_(io_), shared_(std::make_shared<Shared>()) {
  if (opts_.cert.cert_pem.empty()) opts_.cert = MakeTestCert();
  // The ALPN callback gets a raw pointer to this copy, so it must stay at one address for as long
  // as connections are served.
  shared_->alpn = opts_.alpn;
  try {
    tls_.use_certificate_chain(asio::buffer(opts_.cert.cert_pem));
    tls_.use_private_key(asio::buffer(opts_.cert.key_pem), ssl::context::pem);
  } catch (const std::exception& e) {
    Throw(std::string("certificate: ") + e.what());
  }
  SSL_CTX_set_client_hello_cb(tls_.native_handle(), OnClientHello, nullptr);
  SSL_CTX_set_alpn_select_cb(tls_.native_handle(), SelectAlpn, &shared_->alpn);

  boost::system::error_code ec;
  auto ip = asio::ip::make_address(opts_.host, ec);
  if (ec) Throw("bad bind address " + opts_.host);
  tcp::endpoint ep(ip, opts_.port);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is tested at the end. The reuse option has to be set before bind to have an effect.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) Throw("listen on " + opts_.host + ": " + ec.message());
  // Read back from the socket because with port 0 the system picks the port, and tests need the
  // real number.
  endpoint_ = acceptor_.local_endpoint();

  // The loop is queued before any thread starts; with no work pending, io_.run() would return at
  // once and the server would never accept.
  asio::co_spawn(asio::make_strand(io_), AcceptLoop(), asio::detached);
  for (int i = 0; i < std::max(1, opts_.threads); ++i) threads_.emplace_back([this] { io_.run(); });
}

TlsOrigin::~TlsOrigin() { Stop(); }

// A second call does nothing, so the destructor may follow an explicit Stop(). It must not be
// called from a handler, because that thread would then try to join itself. io_.stop() lets each
// run() return without waiting for pending I/O, so an idle client cannot block the join.
void TlsOrigin::Stop() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::string TlsOrigin::address() const {
  const auto a = endpoint_.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(endpoint_.port());
}

std::vector<HandshakeRecord> TlsOrigin::handshakes() const {
  std::lock_guard lock(shared_->mu);
  return shared_->handshakes;
}

size_t TlsOrigin::accepted() const {
  std::lock_guard lock(shared_->mu);
  return shared_->accepted;
}

bool TlsOrigin::WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  // The predicate is checked before sleeping and after each wake-up, so a count already reached
  // returns at once. Both wait functions share one condition variable, and a notification meant
  // for the other is harmless.
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->accepted >= n; });
}

bool TlsOrigin::WaitForHandshakes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->handshakes.size() >= n; });
}

asio::awaitable<void> TlsOrigin::AcceptLoop() {
  for (;;) {
    // Giving each socket a new strand keeps one connection's work serialised while different
    // connections can run in parallel on several threads.
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
    // An aborted accept or a closed acceptor ends the loop; any other error concerns a single
    // connection attempt, and accepting goes on.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) continue;
    {
      std::lock_guard lock(shared_->mu);
      ++shared_->accepted;
    }
    shared_->changed.notify_all();
    // Fetched before the move below, since the order in which call arguments are evaluated is not
    // fixed and sock could already be moved from.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, Serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> TlsOrigin::Serve(tcp::socket sock) {
  switch (opts_.mode) {
    case OriginMode::kSilent:
      co_await DrainUntilClosed(sock);
      co_return;
    case OriginMode::kResetMidHandshake: {
      // One TLS record: a 5-byte header with the body length in its last two.
      std::array<unsigned char, 5> header;
      auto [ec, n] = co_await asio::async_read(sock, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        // The length is big-endian: bytes 0x01 0x2c give 1 * 256 + 44 = 300. The whole record is
        // consumed first, so the reset comes after the client's hello has arrived.
        std::vector<unsigned char> body(static_cast<size_t>(header[3]) << 8 | header[4]);
        co_await asio::async_read(sock, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
      }
      boost::system::error_code ignored;
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      sock.close(ignored);  // with linger 0: RST instead of FIN
      co_return;
    }
    case OriginMode::kRaw:
      // Without a handler the coroutine simply ends, and destroying sock closes the connection.
      if (opts_.raw_handler) co_await opts_.raw_handler(sock);
      co_return;
    case OriginMode::kServe:
      break;
  }

  TlsStream stream(std::move(sock), tls_);
  HandshakeRecord rec;
  // Must be set before the handshake, during which OnClientHello fills in the offered protocols.
  // It is cleared afterwards because rec is a local that the SSL object must not keep pointing to.
  SSL_set_ex_data(stream.native_handle(), RecordIndex(), &rec);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  SSL_set_ex_data(stream.native_handle(), RecordIndex(), nullptr);
  // A failed handshake leaves no record, so accepted() can be larger than the number of
  // handshakes.
  if (ec) co_return;
  if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) rec.server_name = sni;
  rec.resumed = SSL_session_reused(stream.native_handle()) == 1;
  rec.group = SSL_get_negotiated_group(stream.native_handle());
  {
    std::lock_guard lock(shared_->mu);
    // The record is published before the handler runs, so WaitForHandshakes can return while the
    // connection is still being served.
    shared_->handshakes.push_back(rec);
  }
  shared_->changed.notify_all();
  if (opts_.handler) {
    co_await opts_.handler(stream);
    co_await CloseTls(stream);
  } else {
    co_await DrainUntilClosed(stream);
  }
}

// ---- HTTP responder ----

void HttpLog::Add(http::request_header<> h) {
  // Connections on different threads may share one log, so each access takes the lock, and readers
  // get a copy.
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(h));
}

std::vector<http::request_header<>> HttpLog::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpLog::size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

namespace {

using Routes = std::map<std::string, HttpReply>;

// The pair {1, 0} marks a range that cannot be satisfied; a real range has first <= last.
struct ByteRange {
  size_t first, last;  // inclusive
};

// One "bytes=" range against a body of `size` bytes. Empty optional: serve the
// whole body (no or unsupported Range); range with first > last: unsatisfiable.
std::optional<ByteRange> ParseRange(std::string_view value, size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix) || value.find(',') != std::string_view::npos) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<size_t> {
    // Eighteen digits always fit in a 64-bit size_t, so the multiplication below cannot overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    size_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    return v;
  };
  auto a = num(value.substr(0, dash));
  auto b = num(value.substr(dash + 1));
  if (!a && !b) return std::nullopt;
  if (!a) {  // suffix: the last n bytes
    // Handles an empty body or a zero-length suffix first; otherwise size - 1 could wrap around,
    // or first could end up past last.
    if (*b == 0 || size == 0) return ByteRange{1, 0};
    // For a 10-byte body "-4" gives {6, 9}, and "-50" is cut to the whole body, {0, 9}.
    size_t n = std::min(*b, size);
    return ByteRange{size - n, size - 1};
  }
  if (*a >= size || (b && *b < *a)) return ByteRange{1, 0};
  // An open or overlong end stops at the last byte: with 10 bytes, both "2-" and "2-100" give {2,
  // 9}.
  return ByteRange{*a, b ? std::min(*b, size - 1) : size - 1};
}

http::response<http::string_body> Answer(const http::request<http::string_body>& req, const Routes& routes) {
  http::response<http::string_body> res;
  res.version(11);
  std::string target(req.target());
  auto it = routes.find(target);
  // Without a '?' find returns npos, and substr then yields the whole target, so the lookup just
  // misses again. "/a?x=1" falls back to "/a".
  if (it == routes.end()) it = routes.find(target.substr(0, target.find('?')));
  if (it == routes.end()) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not found";
    return res;
  }
  const HttpReply& reply = it->second;
  res.result(reply.status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // set replaces a field of the same name, so a route's own Content-Type overrides the default set
  // just above.
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = reply.body;
  if (reply.status == 200) {
    res.set(http::field::accept_ranges, "bytes");
    auto range = req.find(http::field::range);
    if (range != req.end()) {
      if (auto r = ParseRange(range->value(), reply.body.size())) {
        const std::string total = std::to_string(reply.body.size());
        if (r->first > r->last) {
          res.result(http::status::range_not_satisfiable);
          res.set(http::field::content_range, "bytes */" + total);
          res.body().clear();
        } else {
          res.result(http::status::partial_content);
          res.set(http::field::content_range,
                  "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" + total);
          // The end is inclusive, hence the + 1: "bytes=2-5" on 10 bytes sends 4 bytes with "bytes
          // 2-5/10".
          res.body() = reply.body.substr(r->first, r->last - r->first + 1);
        }
      }
    }
  }
  return res;
}

// Owns its routes and log, so it does not depend on the handler object that
// started it staying alive.
template <typename Stream>
asio::awaitable<void> ServeHttp(Stream& stream, std::shared_ptr<const Routes> routes, std::shared_ptr<HttpLog> log) {
  // Lives outside the loop because a read may take in the start of the next pipelined request;
  // those bytes must be kept for the next round.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Logged before the reply is written, so a test that has received the response will find its
    // request in the log.
    if (log) log->Add(req.base());
    auto res = Answer(req, *routes);
    res.keep_alive(req.keep_alive());
    // Measured before the body is dropped for HEAD, so Content-Length still reports what a GET
    // would have sent.
    const size_t length = res.body().size();
    if (req.method() == http::verb::head) res.body().clear();
    res.content_length(length);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

}  // namespace

TlsHandler HttpResponder(std::map<std::string, HttpReply> routes, std::shared_ptr<HttpLog> log) {
  // One read-only route table serves all connections without locking. The lambda hands ServeHttp
  // its own shared pointers, which keep table and log alive while a connection is open.
  auto shared = std::make_shared<const Routes>(std::move(routes));
  return [shared, log](TlsStream& stream) { return ServeHttp(stream, shared, log); };
}

RawHandler PlainHttpResponder(std::map<std::string, HttpReply> routes, std::shared_ptr<HttpLog> log) {
  auto shared = std::make_shared<const Routes>(std::move(routes));
  return [shared, log](tcp::socket& sock) { return ServeHttp(sock, shared, log); };
}

}  // namespace tavro::testing
