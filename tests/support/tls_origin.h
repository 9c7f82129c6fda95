// Test origins: in-memory P-256 certificates and real TLS servers on loopback.
//
//   auto cert = MakeTestCert({.host = "other.example", .valid_from = -48h, .valid_until = -24h});
//   TlsOrigin origin({.cert = cert, .handler = HttpResponder({{"/", {.body = "hello"}}})});
//   ... dial origin.address() and pin cert.pin ...
//
// Setup failures throw std::runtime_error (they are bugs in the test, not
// outcomes under test).
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>

namespace tavro::testing {
struct CertOptions {
  // Subject common name and subjectAltName (an IP SAN for an IP literal);
  // neither when empty.
  std::string host = "localhost";
  // Validity window relative to now; negative values lie in the past, so
  // {-48h, -24h} gives an expired certificate.
  std::chrono::seconds valid_from = std::chrono::hours(-1);
  std::chrono::seconds valid_until = std::chrono::hours(24 * 30);
  // Reuse this key (PEM) instead of generating a fresh P-256 key.
  std::string key_pem;
  // Mark the certificate as a certificate authority (basicConstraints CA:TRUE).
  bool is_ca = false;
  // Sign with this certificate's key and name instead of self-signing.
  const struct TestCert* issuer = nullptr;
};

struct TestCert {
  std::string cert_pem;
  std::string cert_der;
  std::string key_pem;  // PKCS#8
  // The SubjectPublicKeyInfo exactly as encoded in the certificate, and its
  // pin (SHA-256, 64 lower-case hex characters).
  std::string spki_der;
  std::string pin;
};

TestCert MakeTestCert(const CertOptions& opts = {});

// SHA-256 of bytes as 64 lower-case hex characters.
std::string Sha256Hex(std::string_view bytes);

// The first flight of a real TLS client asking for `sni` (none when empty),
// taken from a memory BIO so no server is needed.
std::string ClientHello(const std::string& sni);

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// Serves one connection after a completed TLS handshake. Runs on the
// connection's own strand; the connection closes when it returns.
using TlsHandler = std::function<boost::asio::awaitable<void>(TlsStream&)>;
// Serves one raw TCP connection (no TLS at all).
using RawHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&)>;

enum class OriginMode {
  kServe,              // TLS handshake, then the TLS handler
  kSilent,             // accept TCP, never answer (hold the connection until the peer leaves)
  kResetMidHandshake,  // read the ClientHello, then reset the connection
  kRaw,                // hand the raw TCP connection to the raw handler
};

struct TlsOriginOptions {
  std::string host = "127.0.0.1";  // address to bind, e.g. UniqueLoopbackAddress()
  uint16_t port = 0;               // 0: any free port
  TestCert cert;                   // empty: a fresh MakeTestCert()
  OriginMode mode = OriginMode::kServe;
  // kServe: empty means complete the handshake, then wait until the peer closes.
  TlsHandler handler;
  RawHandler raw_handler;  // kRaw
  // Protocols the server selects when a client offers them (none by default).
  std::vector<std::string> alpn;
  int threads = 1;
};

// What the server saw in one completed handshake.
struct HandshakeRecord {
  std::string server_name;                // SNI; empty when none was sent
  std::vector<std::string> offered_alpn;  // protocols the client offered
  bool resumed = false;                   // an earlier session was resumed
  int group = 0;                          // the key exchange group's NID
};

// A TLS server on loopback, running on its own threads from construction until
// Stop() or destruction.
class TlsOrigin {
 public:
  explicit TlsOrigin(TlsOriginOptions opts = {});
  ~TlsOrigin();
  TlsOrigin(const TlsOrigin&) = delete;
  TlsOrigin& operator=(const TlsOrigin&) = delete;

  // Stops accepting, closes every connection and joins the threads.
  void Stop();

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // "host:port", IPv6 hosts in brackets.
  std::string address() const;
  const TestCert& cert() const { return opts_.cert; }
  // TCP connections accepted so far.
  size_t accepted() const;
  // Completed handshakes so far, in order. A client can finish its side of a
  // handshake before the server has, so wait with WaitForHandshakes first.
  std::vector<HandshakeRecord> handshakes() const;
  // Wait until at least n connections were accepted / handshakes completed;
  // false when `timeout` passed first.
  bool WaitForAccepted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitForHandshakes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Shared;
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket sock);

  TlsOriginOptions opts_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// ---- a small HTTP/1.1 origin ----

struct HttpReply {
  unsigned status = 200;
  std::string body;
  // Extra header fields; "Content-Type" defaults to "text/plain; charset=utf-8".
  std::vector<std::pair<std::string, std::string>> headers;
};

// Requests seen by an HttpResponder, in arrival order.
class HttpLog {
 public:
  void Add(boost::beast::http::request_header<> h);
  std::vector<boost::beast::http::request_header<>> Requests() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<boost::beast::http::request_header<>> requests_;
};

// A keep-alive HTTP/1.1 handler serving `routes` by request target (exact
// target first, then the path without its query); 404 "not found" otherwise.
// HEAD gets headers only. A single "Range: bytes=a-b" (also "a-" and "-n") on a
// 200 route gets 206 with Content-Range, or 416 when unsatisfiable. Request
// bodies are read and discarded.
TlsHandler HttpResponder(std::map<std::string, HttpReply> routes, std::shared_ptr<HttpLog> log = nullptr);
// The same over plain TCP (OriginMode::kRaw).
RawHandler PlainHttpResponder(std::map<std::string, HttpReply> routes, std::shared_ptr<HttpLog> log = nullptr);

}  // namespace tavro::testing
