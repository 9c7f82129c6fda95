// The reverse proxy over the keep-alive pool, between a raw client and a
// real origin (our own server): fields, bodies both ways, pooling, upgrades
// and broken origins.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/context_asio.h"
#include "base/http/transport.h"
#include "base/iopool.h"
#include "base/http/reverseproxy.h"
#include "http/http_testkit.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = tavro::base::http;

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;

// Each test sends exact bytes to a server under test and checks up to three things: the reply the
// client parsed, the request headers the origin recorded in Seen, and the number of connections
// accepted or left idle. ProxyTo supplies the proxy's handler, sending requests to one fixed
// origin address over plain http and leaving their target alone, so the client's path picks the
// origin's route. The fixture joins proxy, pool and TestOriginHandler; the error tests build their
// own pairs, some on AnswerOnceOrigin. The last two tests have no proxy and call the pool's
// RoundTrip from coroutines.
http::HandlerPtr ProxyTo(std::string address, std::shared_ptr<http::RoundTripper> transport) {
  return http::NewReverseProxy({
      .rewrite =
          [address](http::Request& out, const http::Request&) {
            out.scheme = "http";
            out.host = address;
            out.header.set(bhttp::field::host, address);
          },
      .transport = std::move(transport),
  });
}

// A plain TCP origin that reads one request on each connection, answers
// with `answer` and closes the connection; counts connections in `accepted`
// and, once each is closed, in `closed`.
std::unique_ptr<TlsOrigin> AnswerOnceOrigin(std::string answer, std::atomic<int>* accepted = nullptr,
                                            std::atomic<int>* closed = nullptr) {
  return std::make_unique<TlsOrigin>(TlsOriginOptions{
      .mode = OriginMode::kRaw,
      .raw_handler = [answer = std::move(answer), accepted, closed](tcp::socket& s) -> asio::awaitable<void> {
        if (accepted) ++*accepted;
        char buf[4096];
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        s.close(ignored);
        if (closed) ++*closed;
      }});
}

class ProxyTest : public ::testing::Test {
 protected:
  // The pool's sockets belong to the proxy's io_context, which goes first.
  ~ProxyTest() override { pool->CloseIdleConnections(); }

  // Declaration order matters: the origin must exist before its address goes into the proxy.
  // Destruction runs the other way, after the destructor body has emptied the pool, so the proxy
  // stops before the origin does.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  TestServer origin{TestOriginHandler(seen)};
  std::shared_ptr<http::PoolTransport> pool = PlainPool();
  TestServer proxy{ProxyTo(origin.address(), pool)};
};

TEST_F(ProxyTest, HopByHopAndForwardingFieldsStayOnTheirSide) {
  RawClient c(proxy.address());
  // X-Drop is an ordinary field that becomes hop-by-hop only because Connection names it. X-Keep
  // is the control that must get through.
  c.Send(
      "GET /headers HTTP/1.1\r\nHost: site\r\nConnection: keep-alive, X-Drop\r\nX-Drop: 1\r\n"
      "Keep-Alive: timeout=5\r\nTE: trailers, deflate\r\nProxy-Authorization: Basic eA==\r\n"
      "Proxy-Connection: keep-alive\r\nX-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Host: h\r\n"
      "Forwarded: for=1.2.3.4\r\nX-Keep: yes\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res["X-Public"], "p");
  // The origin names X-Secret in its own Connection field, so the same rule is checked here in the
  // response direction.
  for (auto name : {"X-Secret", "Keep-Alive"}) EXPECT_EQ(res.count(name), 0u) << name;

  auto got = seen->Last();
  EXPECT_EQ(got["X-Keep"], "yes");
  // TE is filtered rather than dropped: of "trailers, deflate" only "trailers" goes on.
  EXPECT_EQ(got[bhttp::field::te], "trailers");
  // A count of zero also shows that the proxy adds no forwarding fields of its own with this
  // rewrite.
  for (auto name : {"X-Drop", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "X-Forwarded-For",
                    "X-Forwarded-Host", "Forwarded"}) {
    EXPECT_EQ(got.count(name), 0u) << name;
  }
}

TEST_F(ProxyTest, BodiesStreamThroughUnchanged) {
  std::string upload = Pattern(1 << 20);
  std::string chunkedUpload;
  // The 1048576 bytes become ten chunks of 100000 (size line "186a0") and a last one of 48576
  // ("bdc0"); the zero chunk after the loop ends the body.
  for (size_t off = 0; off < upload.size(); off += 100000) {
    size_t n = std::min<size_t>(100000, upload.size() - off);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    chunkedUpload += line + upload.substr(off, n) + "\r\n";
  }
  chunkedUpload += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    // Tells the client's parser that no body follows, although the answer to HEAD may declare a
    // length.
    bool head;
    unsigned status;
    std::string body;
    bool chunked;
  };
  const Case cases[] = {
      {"sized 5 MiB", "GET /big HTTP/1.1\r\nHost: s\r\n\r\n", false, 200, BigBody(), false},
      {"chunked", "GET /chunked HTTP/1.1\r\nHost: s\r\n\r\n", false, 200, "abcdefghi", true},
      {"head", "HEAD /big HTTP/1.1\r\nHost: s\r\n\r\n", true, 200, "", false},
      {"304", "GET /304 HTTP/1.1\r\nHost: s\r\nIf-None-Match: \"v1\"\r\n\r\n", false, 304, "", false},
      {"204", "GET /204 HTTP/1.1\r\nHost: s\r\n\r\n", false, 204, "", false},
      {"sized upload",
       "POST /echo HTTP/1.1\r\nHost: s\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload,
       false, 200, upload, false},
      {"chunked upload", "POST /echo HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedUpload,
       false, 200, upload, false},
  };
  // All cases share one connection, so a body framed wrongly in one case leaves stray or missing
  // bytes that break the next.
  RawClient c(proxy.address());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.Send(tc.request);
    auto res = c.Read(tc.head);
    EXPECT_EQ(res.result_int(), tc.status);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of body.
    EXPECT_TRUE(res.body() == tc.body) << res.body().size() << " bytes";
    EXPECT_EQ(res.chunked(), tc.chunked);
  }
  auto head = seen->Last();
  EXPECT_EQ(head.method(), bhttp::verb::post);
  // Answers without a body must still carry the fields that describe it: the full 5242880 for
  // HEAD, and the ETag for 304.
  c.Send("HEAD /big HTTP/1.1\r\nHost: s\r\n\r\n");
  EXPECT_EQ(c.Read(true)[bhttp::field::content_length], std::to_string(BigBody().size()));
  c.Send("GET /304 HTTP/1.1\r\nHost: s\r\nIf-None-Match: \"v1\"\r\n\r\n");
  EXPECT_EQ(c.Read()["ETag"], "\"v1\"");
}

TEST_F(ProxyTest, PoolKeepsAtMostFourIdleConnectionsAndReusesThem) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  // Each answer takes 200 ms, so the eight requests overlap and none finds an idle connection to
  // reuse. That gives eight accepted connections, of which the pool keeps its limit of four.
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      RawClient c(proxy.address());
      c.Send("GET /slow HTTP/1.1\r\nHost: s\r\n\r\n");
      if (c.Read().body() == "slow") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(origin.accepted(), 8u);
  EXPECT_EQ(pool->IdleCount(), 4u);

  RawClient c(proxy.address());
  // Sequential requests need one connection at a time, so the kept ones suffice and the accepted
  // count stays at eight.
  for (int i = 0; i < 5; ++i) {
    c.Send("GET /chunked HTTP/1.1\r\nHost: s\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "abcdefghi");
  }
  EXPECT_EQ(origin.accepted(), 8u);
  pool->CloseIdleConnections();
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST_F(ProxyTest, UpgradeBecomesARawTunnel) {
  RawClient c(proxy.address());
  c.Send("GET /ws HTTP/1.1\r\nHost: s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // Read as a head only, since the bytes after a 101 belong to the tunnel and not to an HTTP body.
  auto res = c.Read(true);
  ASSERT_EQ(res.result_int(), 101);
  EXPECT_EQ(res[bhttp::field::upgrade], "websocket");
  auto got = seen->Last();
  EXPECT_EQ(got[bhttp::field::upgrade], "websocket");
  for (std::string msg : {"ping", "second message"}) {
    c.Send(msg);
    std::string back;
    // TCP keeps no message boundaries, so the echo may arrive in pieces and is gathered until its
    // length matches.
    while (back.size() < msg.size()) {
      char buf[256];
      back.append(buf, c.ReadSome(asio::buffer(buf)));
    }
    std::string upper = msg;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(back, upper);
  }
  // Closes only the sending side. The end of input has to travel through the tunnel and come back
  // as a close, which ServerClosed waits for.
  c.socket().shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ProxyTest, BodyCutByTheOriginIsCutForTheClient) {
  RawClient c(proxy.address());
  c.Send("GET /cut HTTP/1.1\r\nHost: s\r\n\r\n");
  // The client was promised 1000 bytes and gets at most 10, so the early close must surface as an
  // error and not as a short but complete body.
  EXPECT_THROW(c.Read(), std::runtime_error);
}

TEST(ProxyErrorTest, ConnectionTheOriginDroppedWhileIdleIsNotUsed) {
  auto seen = std::make_shared<Seen>();
  TestServerOptions opts;
  // Far shorter than the 200 ms pause between requests, so the kept connection is gone each time
  // and three requests need three connections.
  opts.server.idleTimeout = 50ms;
  TestServer origin(TestOriginHandler(seen), opts);
  TestServer proxy(ProxyTo(origin.address(), PlainPool()));
  RawClient c(proxy.address());
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /chunked HTTP/1.1\r\nHost: s\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "abcdefghi");
    std::this_thread::sleep_for(200ms);  // the origin closes its side meanwhile
  }
  EXPECT_EQ(origin.accepted(), 3u);
}

// An origin that closes each connection right after its answer, without
// saying so: the next request finds the kept connection closed (taken at
// once or after asking its socket) and goes on a new one, whatever its method.
// Each request is sent once the origin has closed the last connection: a
// request that crosses the origin's close on the wire cannot be told from
// one the origin dropped unanswered, and only an idempotent one may go again.
TEST(ProxyErrorTest, ConnectionClosedRightAfterItsAnswerIsNotUsedAgain) {
  std::atomic<int> accepted{0}, closed{0};
  auto once = AnswerOnceOrigin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", &accepted, &closed);
  TestServer proxy(ProxyTo(once->address(), PlainPool()));
  RawClient c(proxy.address());
  const std::string requests[] = {
      "GET /1 HTTP/1.1\r\nHost: s\r\n\r\n",
      "GET /2 HTTP/1.1\r\nHost: s\r\n\r\n",
      "POST /3 HTTP/1.1\r\nHost: s\r\nContent-Length: 1\r\n\r\nx",
      "GET /4 HTTP/1.1\r\nHost: s\r\n\r\n",
  };
  int answered = 0;
  for (const auto& req : requests) {
    SCOPED_TRACE(req);
    ASSERT_TRUE(WaitFor([&] { return closed.load() == answered; }));
    c.Send(req);
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "ok");
    ++answered;
  }
  EXPECT_GE(accepted.load(), 4);
}

// The length the browser is told is the one its body is framed with,
// written plainly, whatever spelling of it the origin used.
TEST(ProxyFramingTest, TheLengthSentIsTheBodysOwn) {
  auto padded = AnswerOnceOrigin("HTTP/1.1 200 OK\r\nContent-Length: 002\r\n\r\nok");
  TestServer proxy(ProxyTo(padded->address(), PlainPool()));
  RawClient c(proxy.address());
  c.Send("GET / HTTP/1.1\r\nHost: s\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(std::string(res[bhttp::field::content_length]), "2");
  EXPECT_EQ(res.body(), "ok");
}

TEST(ProxyErrorTest, OriginSpeakingGarbageGets502) {
  auto garbage = AnswerOnceOrigin("SSH-2.0-nonsense\r\n\r\n");
  TestServer proxy(ProxyTo(garbage->address(), PlainPool()));
  RawClient c(proxy.address());
  c.Send("GET / HTTP/1.1\r\nHost: s\r\n\r\n");
  // Nothing of the response has reached the client when parsing fails, so the proxy can still
  // answer with a status of its own, unlike with a body cut midway.
  EXPECT_EQ(c.Read().result_int(), 502);
}

// Bytes that came with a response's head are read without waiting, and the
// end of a sized body read that way hands the connection back at once. What
// was not there yet is left for Read, in order.
TEST(PoolBodyTest, WhatCameWithTheHeadIsReadWithoutWaiting) {
  TestServer origin(TestOriginHandler(std::make_shared<Seen>()));
  struct Case {
    const char* path;
    std::string body;
    bool whole;  // the whole body is expected with the head
  };
  const Case cases[] = {
      {"/headers", "ok", true},
      {"/chunked", "abcdefghi", false},  // chunked bodies are left to Read
      {"/big", BigBody(), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    // Runs on the test's own thread: io.run() returns once the coroutine is done, so the results
    // can be read without locking and the captured references stay valid.
    asio::io_context io;
    auto pool = PlainPool();
    struct Seen {
      std::string early, body;
      bool ended = false;
      size_t idleAfterEarly = 0;
    } got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto res = co_await pool->RoundTrip(base::Context::Background(),
                                              MakeRequest(bhttp::verb::get, tc.path, origin.address()));
          if (!res) {
            // The ASSERT macros use a plain return, which a coroutine does not allow, so failures
            // are recorded and followed by co_return.
            ADD_FAILURE() << res.error().text();
            co_return;
          }
          char buf[4096];
          for (;;) {
            // There are three outcomes: an empty optional means the rest needs waiting for, a
            // result without a value is taken as the end, and otherwise the value is the number of
            // bytes placed in buf.
            auto n = res->body->TryRead(asio::buffer(buf));
            if (!n) break;
            if (!*n) {
              got.ended = true;
              break;
            }
            got.early.append(buf, **n);
          }
          // Sampled before ReadAll and Close, so a count of 1 for "/headers" shows that reaching
          // the end by TryRead alone gave the connection back.
          got.idleAfterEarly = pool->IdleCount();
          got.body = got.early;
          if (!got.ended) {
            auto rest = co_await http::ReadAll(*res->body, 16 << 20);
            if (!rest) {
              ADD_FAILURE() << rest.error().text();
              co_return;
            }
            got.body += *rest;
          }
          res->body->Close();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(got.body == tc.body) << got.body.size() << " bytes";
    EXPECT_EQ(got.ended, tc.whole);
    if (tc.whole) {
      EXPECT_EQ(got.early, tc.body);
      EXPECT_EQ(got.idleAfterEarly, 1u);
    } else {
      EXPECT_LT(got.early.size(), tc.body.size());
    }
    // The idle sockets were opened on this round's io_context, so they are closed before it is
    // destroyed.
    pool->CloseIdleConnections();
  }
}

// A connection opened ahead sends nothing until the request handed it goes
// out on it; one that the origin closed meanwhile gives way to a new one.
TEST(PoolOpenTest, ARequestGoesOnTheConnectionOpenedForIt) {
  for (bool closedMeanwhile : {false, true}) {
    SCOPED_TRACE(closedMeanwhile ? "closed meanwhile" : "still open");
    std::atomic<int> accepted{0};
    std::atomic<int> requests{0};
    TlsOrigin origin(TlsOriginOptions{
        .mode = OriginMode::kRaw,
        .raw_handler = [&, closedMeanwhile](tcp::socket& s) -> asio::awaitable<void> {
          if (++accepted == 1 && closedMeanwhile) co_return;
          char buf[4096];
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ++requests;
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        }});
    auto pool = PlainPool();
    std::string body;
    RunCo([&]() -> asio::awaitable<void> {
      base::Context bg;
      http::Request req = MakeRequest(bhttp::verb::get, "/", origin.address());
      auto conn = co_await pool->Open(bg, req);
      if (!conn) {
        ADD_FAILURE() << conn.error().text();
        co_return;
      }
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(requests.load(), 0) << "nothing goes out on an opened connection by itself";
      req.conn = std::move(*conn);
      auto res = co_await pool->RoundTrip(bg, std::move(req));
      if (!res) {
        ADD_FAILURE() << res.error().text();
        co_return;
      }
      auto all = co_await http::ReadAll(*res->body, 1 << 10);
      body = all.value_or("");
      // The kept connection belongs to this run's threads.
      pool->CloseIdleConnections();
    }());
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(accepted.load(), closedMeanwhile ? 2 : 1);
  }
}

// A kept connection taken by a request on another I/O thread moves to that
// thread: its answers arrive while the thread that opened it is busy.
TEST(PoolThreadsTest, ConnectionLeftByAnotherThreadMovesToTheTaker) {
  TestCert cert = MakeTestCert({.host = "origin.test"});
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case& tc : {Case{"plain", false}, Case{"tls", true}}) {
    SCOPED_TRACE(tc.name);
    TestServerOptions opts;
    if (tc.tls) opts.cert = &cert;
    TestServer origin(TestOriginHandler(std::make_shared<Seen>()), opts);
    // The pool goes first: its idle sockets belong to the threads' contexts.
    base::IoPool threads(2, std::chrono::microseconds(0));
    auto pool = std::make_shared<http::PoolTransport>(
        http::PoolOptions{.dialTLS = tc.tls ? InsecureTLSDial() : http::ConnDialFunc()});
    auto executors = threads.Executors();

    // Starts a request on the given executor and returns a future for its body or an error text.
    // The promise is shared with the coroutine, which may outlive this call; the rest is captured
    // by reference, so the future must be waited for before the round ends.
    auto get = [&](const asio::any_io_executor& ex) {
      auto done = std::make_shared<std::promise<std::string>>();
      auto got = done->get_future();
      asio::co_spawn(
          ex,
          [&, done]() -> asio::awaitable<void> {
            std::string out;
            {
              auto res = co_await pool->RoundTrip(
                  base::Context::Background(),
                  MakeRequest(bhttp::verb::get, "/chunked", origin.address(), tc.tls ? "https" : "http"));
              if (!res) {
                out = "error: " + res.error().text();
              } else {
                auto body = co_await http::ReadAll(*res->body, 1 << 20);
                out = body ? *body : "error: " + body.error().text();
              }
            }
            // Told only now that the answer, and with it the connection, is
            // given back.
            done->set_value(out);
          },
          asio::detached);
      return got;
    };
    // Waiting here leaves one idle connection, opened on the first executor, for the second
    // request to take.
    ASSERT_EQ(get(executors[0]).get(), "abcdefghi");

    // The first thread stays busy until the second has its answer.
    std::promise<void> release;
    asio::post(executors[0], [f = release.get_future().share()] { f.wait(); });
    auto second = get(executors[1]);
    bool answered = second.wait_for(5s) == std::future_status::ready;
    // Released before the checks, even after a timeout: if the answer does depend on the first
    // thread, the get() below would otherwise block forever.
    release.set_value();
    EXPECT_TRUE(answered);
    EXPECT_EQ(second.get(), "abcdefghi");
    // Shows that the second answer came over the first connection and not over a new one.
    EXPECT_EQ(origin.accepted(), 1u);
  }
}

}  // namespace
}  // namespace tavro::testing
