/*
 * Runs a TLS session by hand over a blocking loopback socket. OpenSSL never touches the socket: it
 * reads from one memory BIO and writes to another, and flush() and fill() carry bytes between
 * those and the descriptor. Open sends the CONNECT request, checks the proxy's answer and drives
 * the handshake; only then can Exchange write a request and parse the reply. Whenever OpenSSL
 * lacks input, pending output is flushed before the blocking read, since the peer may be waiting
 * for it.
 */
#include "e2e/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/gofmt.h"

namespace tavro::e2e {

namespace {

// Writes two lower-case digits per byte, high half first: 0xAF becomes "af".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Empties a memory BIO. BIO_read returns a non-positive count once nothing is left, so an empty
// BIO yields an empty string.
std::string Drain(BIO* bio) {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(bio, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

int ConnectLoopback(int port, int readTimeoutSeconds) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel could hold back a small write while earlier data is
  // unacknowledged, blurring the write boundaries the tests choose.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{readTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the test process. A short send is normal, so the loop drops what went out and
    // sends the rest.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUntilClosed(int fd, bool* closed, size_t limit) {
  std::string out;
  *closed = false;
  char buf[16384];
  while (out.size() < limit) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as a close, just like an orderly EOF. A timeout or reaching the limit leaves
    // `closed` false, and the bytes read so far are returned in each case.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      *closed = true;
      break;
    }
    if (n < 0) break;  // timed out
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadHead(int fd) {
  std::string head;
  char c;
  // The size test guards the compare, which needs four bytes to look back on. On a close, an error
  // or 65536 bytes the partial head is returned, so callers must check its content.
  while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head += c;
  }
  return head;
}

base::Result<std::unique_ptr<TunnelClient>> TunnelClient::Open(int proxyPort, const std::string& name,
                                                               TunnelOptions opts) {
  std::unique_ptr<TunnelClient> c(new TunnelClient);
  c->host_ = name;
  c->fd_ = ConnectLoopback(proxyPort, opts.readTimeoutSeconds);
  if (c->fd_ < 0) return base::Fail(base::Errorf("connect to the proxy on port %d: %s", proxyPort, strerror(errno)));

  c->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  // ALPN wants each protocol prefixed by its length: one byte of 8, then the 8 characters. The
  // array also holds a terminating NUL, hence sizeof minus 1, giving 9. Exchange parses HTTP/1.1
  // text, so nothing else is offered.
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(c->ctx_, kALPN, sizeof kALPN - 1);
  c->ssl_ = SSL_new(c->ctx_);
  c->in_ = BIO_new(BIO_s_mem());
  c->out_ = BIO_new(BIO_s_mem());
  // The SSL object now owns both BIOs; in_ and out_ are only borrowed pointers, valid until
  // SSL_free.
  SSL_set_bio(c->ssl_, c->in_, c->out_);
  SSL_set_connect_state(c->ssl_);
  SSL_set_tlsext_host_name(c->ssl_, name.c_str());

  // The first flight is ready before anything is sent.
  SSL_do_handshake(c->ssl_);
  // With no input yet, the handshake call stops and leaves the ClientHello in out_. Draining
  // removes it from flush()'s reach, so both paths below must send it themselves.
  std::string hello = Drain(c->out_);
  const std::string connect = "CONNECT " + name + ":443 HTTP/1.1\r\nHost: " + name + ":443\r\n\r\n";

  if (opts.helloWithConnect) {
    if (!SendAll(c->fd_, connect + hello)) return base::Fail(base::Error::New("send CONNECT and hello"));
  } else if (!SendAll(c->fd_, connect)) {
    return base::Fail(base::Error::New("send CONNECT"));
  }
  std::string head = ReadHead(c->fd_);
  // rfind with position 0 is a prefix test. An empty head, from a close or timeout, fails it too.
  if (head.rfind("HTTP/1.1 200", 0) != 0) return base::Fail(base::Errorf("the proxy answered %q", head));
  if (!opts.helloWithConnect && !SendAll(c->fd_, hello)) return base::Fail(base::Error::New("send hello"));
  if (base::Error err = c->handshake()) return base::Fail(err);
  return c;
}

// Open can return early with a half-built client, so each resource is checked before release.
TunnelClient::~TunnelClient() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

base::Error TunnelClient::sendAll(std::string_view bytes) {
  return SendAll(fd_, bytes) ? base::Error{} : base::Errorf("send: %s", strerror(errno));
}

// With nothing pending this sends no bytes and succeeds, so callers may flush unconditionally.
base::Error TunnelClient::flush() { return sendAll(Drain(out_)); }

// Blocks for one successful recv and hands its bytes to OpenSSL. They may be part of a TLS record
// or several, so callers retry their OpenSSL call and come back if it still wants input.
base::Error TunnelClient::fill() {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return base::Error::New("the tunnel closed");
    if (n < 0) return base::Errorf("recv: %s", strerror(errno));
    BIO_write(in_, buf, static_cast<int>(n));
    return {};
  }
}

base::Error TunnelClient::handshake() {
  for (;;) {
    int rc = SSL_do_handshake(ssl_);
    // Flush before looking at rc: on success the client's last handshake message may still be in
    // out_, and on failure an alert may be.
    if (base::Error err = flush()) return err;
    if (rc == 1) return {};
    int why = SSL_get_error(ssl_, rc);
    if (why != SSL_ERROR_WANT_READ) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return base::Errorf("TLS handshake: %s", text);
    }
    if (base::Error err = fill()) return base::Errorf("TLS handshake: %v", err);
  }
}

// Matching from the preceding line break keeps the name from matching inside another field or the
// status line. The value comes back lower-cased, as the whole head is.
std::string HeaderValue(const Reply& r, const std::string& lowerName) {
  size_t at = r.head.find("\r\n" + lowerName + ": ");
  if (at == std::string::npos) return "";
  // Skips the 4 extra characters matched: the line break and ": ".
  at += lowerName.size() + 4;
  // The stored head ends before the blank line, so the last field has no line break after it; the
  // length is then huge and substr stops at the end.
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

base::Result<Reply> TunnelClient::Get(const std::string& path) {
  return Exchange("GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
}

base::Result<Reply> TunnelClient::Exchange(const std::string& req) {
  if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) {
    return base::Fail(base::Error::New("TLS write failed"));
  }
  if (base::Error err = flush()) return base::Fail(err);

  std::string data;
  // Appends one chunk of decrypted bytes to `data`, looping while OpenSSL needs more from the
  // network. Chunks ignore HTTP boundaries, so the first may already hold body bytes.
  auto readMore = [&]() -> base::Error {
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
        return {};
      }
      int why = SSL_get_error(ssl_, n);
      if (why == SSL_ERROR_ZERO_RETURN) return base::Error::New("the site closed the connection");
      if (why != SSL_ERROR_WANT_READ) return base::Error::New("TLS read failed");
      if (base::Error err = flush()) return err;
      if (base::Error err = fill()) return err;
    }
  };
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (base::Error err = readMore()) return base::Fail(err);
  }
  Reply r;
  if (data.size() < 12) return base::Fail(base::Error::New("short status line"));
  // In "HTTP/1.1 404 Not Found" the code starts at offset 9, so this takes "404".
  r.status = std::stoi(data.substr(9, 3));
  std::string head = data.substr(0, end);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t cl = head.find("\r\ncontent-length:");
  if (cl == std::string::npos) return base::Fail(base::Errorf("no content-length in %q", head));
  // The searched text is 17 characters long, counting the line break and colon; stoul skips the
  // space after it and stops at the next line break.
  size_t length = std::stoul(head.substr(cl + 17));
  // Drops the head and its 4-byte terminator, so data.size() now counts body bytes only.
  data.erase(0, end + 4);
  while (data.size() < length) {
    if (base::Error err = readMore()) return base::Fail(err);
  }
  r.body = data.substr(0, length);
  r.head = std::move(head);
  return r;
}

std::string TunnelClient::PeerOrganization() const {
  // The certificate is borrowed from the SSL object and must not be freed here.
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (!cert) return "";
  char buf[512] = {0};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string TunnelClient::PeerPin() const {
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the DER buffer itself, so it must be released with
  // OPENSSL_free. Hashing the key rather than the certificate keeps the pin stable when a
  // certificate is reissued for the same key.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  return Hex(digest, sizeof digest);
}

}  // namespace tavro::e2e
