// A small HTTP/1.1 client for talking to remote services (the JSON-RPC
// providers): http and https URLs, keep-alive connection reuse per
// scheme+host+port, certificate and host-name verification against the system
// trust store, every exchange bounded by a Context and by a body size cap.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace tavro::base {
// Opens a stream connection ("tcp") to "host:port", bounded by the context.
// The returned socket must use the calling coroutine's executor.
using DialFunc = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    const Context& ctx, std::string network, std::string address)>;

struct HttpClientOptions {
  // How connections are opened; empty means resolving the host and connecting
  // directly.
  DialFunc dial;
  // TLS settings for https; null means peer verification against the system
  // trust store. Tests hand in a context that trusts their own root.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Idle connections kept per scheme+host+port.
  size_t maxIdlePerHost = 2;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<HttpHeader> headers;
  std::string body;
  // At most this many body bytes of the answer are read; the rest is left
  // unread (and the connection is then not reused).
  size_t maxBody = 1 << 20;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // The body went on beyond maxBody; `body` holds its first maxBody bytes.
  bool truncated = false;
};

// Safe for concurrent use from any number of coroutines. Connections are
// created with the calling coroutine's executor, so callers follow the house
// rule of running on a strand. Destroying the client drops idle connections.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. Transport failures read as
  // `<Method> "<url>": <cause>` and keep the context's kind when it ended.
  boost::asio::awaitable<Result<HttpResponse>> Do(const Context& ctx, HttpRequest req);

  boost::asio::awaitable<Result<HttpResponse>> Get(const Context& ctx, std::string url, size_t maxBody = 1 << 20);
  boost::asio::awaitable<Result<HttpResponse>> Post(const Context& ctx, std::string url, std::string contentType,
                                             std::string body, size_t maxBody = 1 << 20);

  // Opens one connection to the place of `url` (scheme, host and port; the
  // TLS handshake included) and keeps it idle for the calls made on the
  // calling task's io_context, unless `upTo` (capped at the idle limit) are
  // idle there already. Sends no request.
  boost::asio::awaitable<Error> Preconnect(const Context& ctx, std::string url, size_t upTo = 1);

  // Closes every idle connection.
  void CloseIdleConnections();

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace tavro::base
