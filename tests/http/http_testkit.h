// Test helpers for the HTTP building blocks: an io_context on its own
// threads, our server on loopback (plain or TLS with a test certificate), and
// a blocking raw client that sends exact bytes and parses what comes back.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/http/conn.h"
#include "base/http/handler.h"
#include "base/http/pool.h"
#include "base/http/server.h"
#include "support/tls_origin.h"

namespace tavro::testing {
using tcp = boost::asio::ip::tcp;

// An io_context served by `threads` threads until destruction, when it is
// stopped and whatever is still pending on it is dropped.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Stops the context and joins the threads; idempotent.
  void Stop();

  // Runs `aw` on a new strand and waits for its result; rethrows.
  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    std::promise<T> p;
    auto f = p.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(aw), [&p](std::exception_ptr e, T v) {
      if (e) p.set_exception(e);
      else p.set_value(std::move(v));
    });
    return f.get();
  }
  void Run(boost::asio::awaitable<void> aw);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// A listener on 127.0.0.1 for a server loop of the test's own (the bridge's,
// the TLS front's), run on `io`. Destruction closes the listener on its own
// executor, so the close never races its pending accept, and then stops
// `io`; declare it after whatever its connections use, so that goes after it,
// and declare `io` before those, so their sockets go before their context.
class ServedListener {
 public:
  using ServeFunc = std::function<boost::asio::awaitable<base::Error>(tcp::acceptor&)>;
  explicit ServedListener(IoThreads& io);
  ~ServedListener();
  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;

  // Starts `serve` on the listener; call once.
  void Serve(const ServeFunc& serve);
  // "127.0.0.1:port".
  const std::string& address() const { return address_; }

 private:
  IoThreads& io_;
  tcp::acceptor listener_;
  std::string address_;
};

struct TestServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Serve TLS with this certificate; plain HTTP when null.
  const TestCert* cert = nullptr;
  tavro::base::http::ServerOptions server;
};

// Our HTTP server on loopback, on threads of its own.
class TestServer {
 public:
  explicit TestServer(tavro::base::http::HandlerPtr handler, TestServerOptions opts = {});
  ~TestServer();

  // "host:port".
  std::string address() const;
  tcp::endpoint endpoint() const { return endpoint_; }
  size_t accepted() const { return accepted_.load(); }

 private:
  boost::asio::awaitable<void> Accept();

  TestServerOptions opts_;
  // Declared before the handler: a transport held by the handler closes its
  // idle connections while their io_context still exists.
  IoThreads threads_;
  tavro::base::http::HandlerPtr handler_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::atomic<size_t> accepted_{0};
};

// A blocking client connection for exact bytes. Reads give up after 10 s, so
// a test that waits for what never comes fails instead of hanging.
class RawClient {
 public:
  explicit RawClient(const std::string& address);
  void Send(std::string_view bytes);
  // Reads one response (a 1xx counts as one); `head` for the answer to HEAD.
  boost::beast::http::response<boost::beast::http::string_body> Read(bool head = false);
  // Reads until the server closes; everything that came.
  std::string ReadToEnd();
  // Whether the server closed the connection (EOF or reset) without sending
  // anything more.
  bool ServerClosed();
  void Close();
  tcp::socket& socket() { return sock_; }
  // Reads what is there (at least one byte), waiting at most 10 s.
  size_t ReadSome(boost::asio::mutable_buffer b) { return timed_.read_some(b); }

 private:
  // The socket as a synchronous stream whose reads give up after 10 s.
  struct TimedSocket {
    tcp::socket& sock;
    size_t read_some(const boost::asio::mutable_buffer& b, boost::system::error_code& ec);
    size_t read_some(const boost::asio::mutable_buffer& b);
    template <typename Buffers>
    size_t read_some(const Buffers& b, boost::system::error_code& ec) {
      return read_some(boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(b)), ec);
    }
    template <typename Buffers>
    size_t read_some(const Buffers& b) {
      return read_some(boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(b)));
    }
  };
  boost::asio::io_context io_;
  tcp::socket sock_;
  TimedSocket timed_;
  boost::beast::flat_buffer buf_;
};

// A TLS client dial hook for the pool that checks nothing about the peer.
tavro::base::http::ConnDialFunc InsecureTLSDial();

// A pool transport for plain http.
std::shared_ptr<tavro::base::http::PoolTransport> PlainPool(int maxIdlePerHost = 4);

// Deterministic pseudo-random bytes.
std::string Pattern(size_t n);
// 5 MiB of Pattern, served at /big.
const std::string& BigBody();

// What a test origin saw.
struct Seen {
  std::mutex mu;
  std::vector<base::http::RequestHeader> requests;
  // Set once by /stream: true when its writes failed (the reader went away).
  std::promise<bool> streamBroken;
  std::atomic<bool> streamReported{false};

  void Add(const base::http::RequestHeader& h);
  base::http::RequestHeader Last();
  size_t Count();
};

// A test origin on our own server. Routes:
//   /headers  200 "ok" with hop-by-hop fields of its own (Connection: X-Secret)
//   /big      BigBody(), sized; honours one "Range: bytes=a-b" with 206
//   /stalls   the first `size` bytes of BigBody (default 2 MiB) with ranges;
//             without a range it sends the head and `after` bytes (default
//             5000), then nothing for a minute
//   /chunked  "abcdefghi" in three flushed writes, no length
//   /304      ETag "v1"; 304 for If-None-Match "v1", else 200 "fresh"
//   /204      204
//   /echo     the request body back
//   /slow     "slow" after 200 ms
//   /cut      declares 1000 bytes, sends 10 and aborts
//   /ws       takes over after "Upgrade: websocket", answers 101, echoes upper-cased
//   /stream   16 KiB every 10 ms, `n` chunks from the query (default 1000)
//   /page     a 200 KiB text/html page with five absolute self-links to site.ulvo
//             and a Strict-Transport-Security field; /PAGE the same as TEXT/HTML
//   /hsts     a text/plain answer with Strict-Transport-Security
tavro::base::http::HandlerPtr TestOriginHandler(std::shared_ptr<Seen> seen);
// The page served at /page.
const std::string& SelfLinkPage();

// A header-only request for `target` with Host `host`.
tavro::base::http::Request MakeRequest(boost::beast::http::verb method, std::string target, std::string host, std::string scheme = "http");

}  // namespace tavro::testing
