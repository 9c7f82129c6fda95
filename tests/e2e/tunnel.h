// A blocking TLS client that reaches a site through the proxy's CONNECT
// tunnel, written against OpenSSL's memory BIOs so that the test decides
// exactly which bytes go out in which write: the ClientHello may travel in
// the same write as the CONNECT request. Peer certificates are not checked;
// the tests look at them instead.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace tavro::e2e {

struct TunnelOptions {
  // Send the ClientHello in the same write as the CONNECT request.
  bool helloWithConnect = false;
  // Every read gives up after this many seconds.
  int readTimeoutSeconds = 20;
};

struct Reply {
  int status = 0;
  std::string body;
  // The response head (status line and fields), lower-cased.
  std::string head;
};

// The value of the field `lowerName` in the reply's head; empty when absent.
std::string HeaderValue(const Reply& r, const std::string& lowerName);

class TunnelClient {
 public:
  // Connects to the proxy on 127.0.0.1:proxyPort, opens a tunnel to
  // name:443 and completes the TLS handshake with SNI `name`.
  static base::Result<std::unique_ptr<TunnelClient>> Open(int proxyPort, const std::string& name,
                                                          TunnelOptions opts = {});
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // One GET on the connection (kept alive); the response needs a
  // Content-Length.
  base::Result<Reply> Get(const std::string& path);
  // Sends `request` as it is and reads one response (with a Content-Length).
  base::Result<Reply> Exchange(const std::string& request);
  // The subject Organization of the certificate the peer presented.
  std::string PeerOrganization() const;
  // The SHA-256 (hex) of the peer's SubjectPublicKeyInfo.
  std::string PeerPin() const;

 private:
  TunnelClient() = default;
  base::Error handshake();
  base::Error flush();
  base::Error fill();
  base::Error sendAll(std::string_view bytes);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // bytes from the network, read by OpenSSL
  BIO* out_ = nullptr;  // bytes OpenSSL wants sent
  std::string host_;
};

// Connects to 127.0.0.1:port; -1 when refused.
int ConnectLoopback(int port, int readTimeoutSeconds = 20);
// Sends everything; false on failure.
bool SendAll(int fd, std::string_view bytes);
// Reads up to `limit` bytes until the peer closes or the read times out;
// `closed` says whether the peer closed (EOF or reset).
std::string ReadUntilClosed(int fd, bool* closed, size_t limit = 1 << 20);
// Reads one response head (up to and including the blank line), byte by
// byte, so nothing after it is consumed.
std::string ReadHead(int fd);

}  // namespace tavro::e2e
