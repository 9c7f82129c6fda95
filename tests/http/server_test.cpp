// The server loop against a raw client: framing, keep-alive, request bodies,
// 100-continue, refusals, limits, client departure and connection takeover.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/context_asio.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/http/wire.h"
#include "base/log.h"
#include "http/http_testkit.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = tavro::base::http;

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;

// Collects the whole request body, up to 64 MiB (64 << 20). A request without a body gives an
// empty string. A failed read comes back as text, so a test that compares the echoed body shows
// the error itself.
asio::awaitable<std::string> ReadBody(http::Request& req) {
  if (!req.body) co_return std::string();
  auto all = co_await http::ReadAll(*req.body, 64 << 20);
  co_return all ? *all : "read failed: " + all.error().text();
}

// Answers by path: /sized, /chunked (two writes, no length), /empty, /204,
// /echo (the request body, with its length in a header), and three whose
// handler sets framing fields of its own: /coded (a Transfer-Encoding beside
// the length), /bad-length (a length that is no number) and /close (asks to
// close the connection).
http::HandlerPtr FramingHandler() {
  return http::HandlerFunc([](const base::Context&, http::ResponseWriter& w,
                              http::Request& req) -> asio::awaitable<void> {
    std::string target(req.header.target());
    if (target == "/sized") {
      co_await http::WriteResponse(w, 200, "text/plain", "hello");
    } else if (target == "/chunked") {
      w.Header().set("Content-Type", "text/plain");
      co_await w.Write(asio::buffer(std::string_view("abc")));
      co_await w.Flush();
      co_await w.Write(asio::buffer(std::string_view("def")));
    } else if (target == "/empty") {
      w.WriteHeader(200);
    } else if (target == "/204") {
      w.WriteHeader(204);
      co_await w.Write(asio::buffer(std::string_view("dropped")));
    } else if (target == "/coded") {
      w.Header().set(bhttp::field::transfer_encoding, "gzip");
      co_await http::WriteResponse(w, 200, "text/plain", "hello");
    } else if (target == "/bad-length") {
      w.Header().set(bhttp::field::content_length, "3x");
      co_await w.Write(asio::buffer(std::string_view("abc")));
    } else if (target == "/close") {
      w.Header().set(bhttp::field::connection, "close");
      co_await http::WriteResponse(w, 200, "text/plain", "bye");
    } else if (target == "/echo") {
      std::string body = co_await ReadBody(req);
      w.Header().set("X-Length", std::to_string(body.size()));
      co_await http::WriteResponse(w, 200, "application/octet-stream", body);
    } else {
      co_await http::WriteText(w, 404, "not found");
    }
  });
}

TEST(ServerTest, FramingFollowsTheHandlerAndTheRequest) {
  TestServer srv(FramingHandler());
  struct Case {
    const char* name;
    std::string request;
    bool head;
    unsigned status;
    std::string body;
    std::string contentLength;  // "" = absent
    bool chunked;
    std::string coding = "";  // the Transfer-Encoding field; "" = absent
    bool keepAlive = true;
  };
  const Case cases[] = {
      {"sized", "GET /sized HTTP/1.1\r\nHost: a\r\n\r\n", false, 200, "hello", "5", false},
      {"chunked", "GET /chunked HTTP/1.1\r\nHost: a\r\n\r\n", false, 200, "abcdef", "", true, "chunked"},
      {"empty", "GET /empty HTTP/1.1\r\nHost: a\r\n\r\n", false, 200, "", "0", false},
      {"head keeps length", "HEAD /sized HTTP/1.1\r\nHost: a\r\n\r\n", true, 200, "", "5", false},
      {"204 drops body", "GET /204 HTTP/1.1\r\nHost: a\r\n\r\n", false, 204, "", "", false},
      {"the handler's coding goes", "GET /coded HTTP/1.1\r\nHost: a\r\n\r\n", false, 200, "hello", "5", false},
      {"head keeps the handler's coding", "HEAD /coded HTTP/1.1\r\nHost: a\r\n\r\n", true, 200, "", "5", false,
       "gzip"},
      {"a length that is no number goes", "GET /bad-length HTTP/1.1\r\nHost: a\r\n\r\n", false, 200, "abc", "",
       true, "chunked"},
      // Last: the connection ends after it.
      {"the handler's close is kept", "GET /close HTTP/1.1\r\nHost: a\r\n\r\n", false, 200, "bye", "3", false,
       "", false},
  };
  // All on one connection: each answer must end exactly where it says.
  RawClient c(srv.address());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.Send(tc.request);
    auto res = c.Read(tc.head);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.body);
    EXPECT_EQ(std::string(res[bhttp::field::content_length]), tc.contentLength);
    EXPECT_EQ(res.chunked(), tc.chunked);
    EXPECT_EQ(std::string(res[bhttp::field::transfer_encoding]), tc.coding);
    EXPECT_EQ(res.keep_alive(), tc.keepAlive);
  }
  // The server ends the connection it said it would end.
  EXPECT_TRUE(c.ServerClosed());
}

// A field value with a line end or NUL in it must not start a header line of
// its own, however it is placed in the value.
TEST(WireTest, FieldValuesCannotForgeHeaderLines) {
  // Line ends at the start, inside and past the first eight bytes.
  const std::string values[] = {"a\r\nX-Evil: 1", "a\nX-Evil: 1", "\r\nX-Evil: 1", std::string("a\0\r\nX-Evil: 1", 13),
                                "01234567\nX-Evil: 1", "0123456789abcdef\r\nX-Evil: 1"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    http::Fields f;
    f.set("X-Value", v);
    f.set("X-After", "fine");
    std::string head;
    http::AppendResponseHead(head, 200, f);
    EXPECT_EQ(head.find("\nX-Evil"), std::string::npos) << head;
    EXPECT_EQ(head.find('\0'), std::string::npos);
    EXPECT_NE(head.find("X-Evil: 1\r\nX-After: fine\r\n\r\n"), std::string::npos) << head;
  }
}

// A handler that throws: before anything was sent the client gets a 500 and
// the connection closes; after the head was sent the response is cut off.
// Either way one log line says which request failed and why.
TEST(ServerTest, AFailingHandlerGivesA500AndALogLine) {
  TestServer srv(http::HandlerFunc([](const base::Context&, http::ResponseWriter& w,
                                      http::Request& req) -> asio::awaitable<void> {
    std::string target(req.header.target());
    w.Header().set("X-Set-Before", "1");
    if (target == "/unknown") throw 7;
    if (target == "/after-head") {
      w.Header().set("Content-Length", "10");
      co_await w.Write(asio::buffer(std::string_view("part")));
    } else {
      w.WriteHeader(201);
    }
    throw std::runtime_error("invalid UTF-8 byte at index 0: 0xFF");
  }));
  std::FILE* log = std::tmpfile();
  base::SetLogOutput(log);

  for (const char* target : {"/before-head", "/unknown"}) {
    SCOPED_TRACE(target);
    RawClient c(srv.address());
    c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: a.tavro\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "internal server error\n");
    EXPECT_EQ(res.count("X-Set-Before"), 0u);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    RawClient c(srv.address());
    c.Send("GET /after-head HTTP/1.1\r\nHost: a.tavro\r\n\r\n");
    std::string all = c.ReadToEnd();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 ")) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\npart")) << all;
  }

  base::SetLogOutput(nullptr);
  std::string logged(static_cast<size_t>(std::ftell(log)), '\0');
  std::rewind(log);
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);
  EXPECT_NE(logged.find("http: the handler for GET a.tavro failed: invalid UTF-8 byte at index 0: 0xFF\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("http: the handler for GET a.tavro failed: an exception of unknown type\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 3) << logged;
  EXPECT_EQ(logged.find("/before-head"), std::string::npos) << logged;
}

// HTTP/1.0 has no chunked coding, so a body whose length isn't known in advance can be ended only
// by closing the connection.
TEST(ServerTest, HTTP10ClientGetsBodyUntilClose) {
  TestServer srv(FramingHandler());
  RawClient c(srv.address());
  c.Send("GET /chunked HTTP/1.0\r\n\r\n");
  std::string all = c.ReadToEnd();
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
  // The body must follow the blank line directly, with the two writes joined. A chunk size line
  // before or between them would break this match.
  EXPECT_TRUE(all.ends_with("\r\n\r\nabcdef")) << all;
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv(FramingHandler());
  RawClient c(srv.address());
  // Four requests go out in one send, so the server has to find each boundary in bytes it may
  // already hold. The second POST also carries a chunk extension (";ext=1") and a trailer field.
  // Both must be consumed, or the leftover would be parsed as the start of the last GET.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
      "GET /sized HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "xyz");
  EXPECT_EQ(c.Read().body(), "hello");
  auto chunkedEcho = c.Read();
  EXPECT_EQ(chunkedEcho.body(), "abcde");
  EXPECT_EQ(chunkedEcho["X-Length"], "5");
  auto last = c.Read();
  EXPECT_EQ(last.body(), "hello");
  // The last request asked for "Connection: close", so the answer must announce the close and the
  // server must then carry it out.
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(c.ServerClosed());
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer srv(FramingHandler());
  RawClient c(srv.address());
  c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The client holds its body back until this interim answer arrives. It is the handler's read of
  // the body that brings it about, so a server that waited for the data first would leave both
  // sides stuck.
  auto interim = c.Read();
  EXPECT_EQ(interim.result_int(), 100);
  c.Send("data");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "data");

  // A handler that answers without reading: no invitation, and the
  // connection closes since the client never sends that body.
  c.Send("POST /sized HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto refused = c.Read();
  // The first answer read is already the final one. A 100 here would mean that the server invited
  // a body the handler never asked for.
  EXPECT_EQ(refused.result_int(), 200);
  EXPECT_EQ(refused.body(), "hello");
  EXPECT_TRUE(c.ServerClosed());
}

TEST(ServerTest, UnreadSmallBodyIsSkippedAndTheConnectionKept) {
  TestServer srv(FramingHandler());
  RawClient c(srv.address());
  // The body and the next request travel together. If the ten unread digits were left in place,
  // the server would see a request line starting with "0123456789GET" and refuse it.
  c.Send("POST /sized HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789GET /sized HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "hello");
  EXPECT_EQ(c.Read().body(), "hello");
}

TEST(ServerTest, BadRequestsAreRefused) {
  TestServer srv(FramingHandler());
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  // The big field is 2 MiB (2 << 20), twice the limit its case names. A request with both a length
  // and chunked coding is refused because the two can disagree on where the body ends, and with it
  // on where the next request starts.
  const Case cases[] = {
      {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2 << 20, 'b') + "\r\n\r\n", 431},
      {"length and chunked at once",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"garbage", "\x16\x03\x01\x02\x00 hello\r\n\r\n", 400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs its own connection, since every refusal ends with the server closing it.
    RawClient c(srv.address());
    c.Send(tc.request);
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_TRUE(c.ServerClosed());
  }
  // The server is unharmed.
  RawClient c(srv.address());
  c.Send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "hello");
}

TEST(ServerTest, SlowHeaderAndIdleConnectionsAreClosed) {
  TestServerOptions opts;
  // Both limits are short to keep the test quick. Each client below runs into one of them: the
  // first never finishes its header, the second finishes a request and then stays silent.
  opts.server.readHeaderTimeout = 200ms;
  opts.server.idleTimeout = 200ms;
  TestServer srv(FramingHandler(), opts);

  RawClient slow(srv.address());
  // The blank line that ends the header is left out on purpose, so the server keeps waiting for
  // more fields until the time runs out.
  slow.Send("GET /sized HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(slow.ServerClosed());

  RawClient idle(srv.address());
  idle.Send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(idle.Read().body(), "hello");
  EXPECT_TRUE(idle.ServerClosed());
}

TEST(ServerTest, ClientLeavingCancelsTheRequestContext) {
  // Declared before the server, so it is destroyed after it; the handler holds a reference to it.
  // It can be set only once, so the test sends a single request.
  std::promise<std::string> seen;
  auto handler = http::HandlerFunc([&seen](const base::Context& ctx, http::ResponseWriter&,
                                           http::Request&) -> asio::awaitable<void> {
    // The handler never answers. It stays suspended here until its context ends, and then records
    // the reason.
    co_await base::WaitDone(ctx);
    seen.set_value(ctx.Err().text());
  });
  TestServer srv(handler);
  RawClient c(srv.address());
  c.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  auto f = seen.get_future();
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);  // still waiting while the client stays
  c.Close();
  // This has to be an ASSERT: if the promise was never set, f.get() below would block forever.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

// Over TLS the next request can wait inside the TLS layer rather than in the
// socket (it came in the record that ended the body before it), and a client
// that leaves is seen through that layer.
TEST(ServerTest, OverTLSHeldRequestsAndDepartureAreNoticed) {
  TestCert cert = MakeTestCert({.host = "a.test"});
  std::promise<std::string> seen;
  auto framing = FramingHandler();
  auto handler = http::HandlerFunc([&seen, framing](const base::Context& ctx, http::ResponseWriter& w,
                                                    http::Request& req) -> asio::awaitable<void> {
    // Everything except /wait goes to the framing handler, so one TLS connection can exercise both
    // the held request and the departure.
    if (req.header.target() != "/wait") {
      co_await framing->ServeHTTP(ctx, w, req);
      co_return;
    }
    co_await base::WaitDone(ctx);
    seen.set_value(ctx.Err().text());
  });
  TestServerOptions opts;
  opts.cert = &cert;
  TestServer srv(handler, opts);

  IoThreads io(1);
  io.Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    co_await sock.async_connect(srv.endpoint(), asio::use_awaitable);
    asio::ssl::context tls(asio::ssl::context::tls_client);
    http::TlsStream stream(std::move(sock), tls.native_handle());
    if (auto ec = co_await stream.Handshake(http::TlsStream::Role::kClient)) {
      // ASSERT macros leave with a plain return, which a coroutine doesn't allow. Failures that
      // must end this one are therefore reported with ADD_FAILURE and co_return.
      ADD_FAILURE() << "handshake: " << ec.message();
      co_return;
    }
    http::ConnPtr c = http::MakeConn(std::move(stream));
    // A read that never ends fails the test instead of hanging it.
    asio::steady_timer guard(ex, 10s);
    // Cancelling the timer also runs this handler, but with an error set. Only a real expiry may
    // cancel the connection.
    guard.async_wait([&c](boost::system::error_code ec) {
      if (!ec) c->Cancel();
    });
    // Shared by all the reads on this connection, because bytes of the next answer may arrive
    // together with the current one and must be there for the next call.
    beast::flat_buffer buf;
    auto send = [&c](std::string_view bytes) { return c->Write(asio::buffer(bytes)); };
    // Gives the status and the body. If the head can't be read, the status is 0 and the text is
    // the error, so the comparisons below print the cause.
    auto read = [&c, &buf]() -> asio::awaitable<std::pair<unsigned, std::string>> {
      auto head = co_await http::ReadResponseHead(*c, buf, 1 << 20, false);
      if (!head) co_return std::pair{0u, head.error().text()};
      http::BodyReader body(*c, buf, head->framing, head->length);
      std::string all;
      char tmp[256];
      while (auto n = co_await body.Read(asio::buffer(tmp))) all.append(tmp, *n);
      co_return std::pair{head->header.result_int(), all};
    };

    // The body goes only after the invitation, in one record with the next
    // request: the server reads three bytes of it, and the rest stays held.
    co_await send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ((co_await read()).first, 100u);
    co_await send("xyzGET /sized HTTP/1.1\r\nHost: a\r\n\r\n");
    // Content-Length is 3, so the echo must return "xyz" alone. The GET behind it was sent in the
    // same write, and no further bytes come to wake a server that watches only the socket.
    EXPECT_EQ(co_await read(), std::pair(200u, std::string("xyz")));
    EXPECT_EQ(co_await read(), std::pair(200u, std::string("hello")));

    co_await send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
    auto f = seen.get_future();
    // Blocks the client's only thread, and the guard timer with it. The promise can be set in the
    // meantime only because the server runs on other threads.
    EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);  // still waiting while the client stays
    c->Close();
    guard.cancel();
    // Checks readiness first, as f.get() would otherwise wait without limit on a promise that was
    // never set.
    if (f.wait_for(10s) == std::future_status::ready) {
      EXPECT_EQ(f.get(), "context canceled");
    } else {
      ADD_FAILURE() << "the request's context was not cancelled when the client left";
    }
  }());
}

TEST(ServerTest, ConnectionsStillOpenAreClosedWhenTheServerGoesAway) {
  // A client keeps its connection after an answer, as a browser does; the
  // server's end must close with the server, not linger until the process ends.
  TestCert cert = MakeTestCert({.host = "a.test"});
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    asio::io_context cio;
    tcp::socket client(cio);
    asio::ssl::context clientTLS(asio::ssl::context::tls_client);
    // Holds the socket by reference, so the plain recv calls at the end can still use the same
    // socket after TLS has run over it.
    asio::ssl::stream<tcp::socket&> secure(client, clientTLS);
    {
      // The server exists only inside this block. The client's socket was made outside and is
      // still open when the server is destroyed at the closing brace.
      TestServerOptions opts;
      if (tls) opts.cert = &cert;
      TestServer srv(FramingHandler(), opts);
      client.connect(srv.endpoint());
      // Bounds the plain recv calls below (Asio's own reads would wait on).
      struct timeval limit{5, 0};
      ASSERT_EQ(setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
      const std::string_view request = "GET /sized HTTP/1.1\r\nHost: a\r\n\r\n";
      std::string got;
      char tmp[512];
      if (tls) {
        secure.handshake(asio::ssl::stream_base::client);
        asio::write(secure, asio::buffer(request));
        while (got.find("hello") == std::string::npos) got.append(tmp, secure.read_some(asio::buffer(tmp)));
      } else {
        asio::write(client, asio::buffer(request));
        while (got.find("hello") == std::string::npos) {
          ssize_t n = ::recv(client.native_handle(), tmp, sizeof tmp, 0);
          // A result of 0 means the server closed early, and -1 an error or the five-second limit;
          // both fail here with what had arrived so far.
          ASSERT_GT(n, 0) << "no complete answer: " << got;
          got.append(tmp, static_cast<size_t>(n));
        }
      }
    }
    // Whatever the server sent last is read, then the end of the stream.
    char tmp[4096];
    // Under TLS these are raw encrypted bytes. They are drained without decoding, since only the
    // end of the stream matters.
    ssize_t n;
    while ((n = ::recv(client.native_handle(), tmp, sizeof tmp, 0)) > 0) {
    }
    // Only 0 is an orderly end. If the server's end lingered, recv would give -1 once the
    // five-second limit ran out.
    EXPECT_EQ(n, 0) << "the server's end is still open";
  }
}

TEST(ServerTest, TakeOverHandsOverTheBytesAlreadyRead) {
  // The client sends its first tunnel bytes in the same packet as CONNECT;
  // they must reach the new owner, both through the Conn and through the
  // released socket.
  auto handler = http::HandlerFunc([](const base::Context&, http::ResponseWriter& w,
                                      http::Request& req) -> asio::awaitable<void> {
    // From here on the handler owns the connection, so it has to write the status line itself
    // instead of going through the response writer.
    auto conn = co_await w.TakeOver();
    if (!conn) co_return;
    std::string_view ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
    co_await (*conn)->Write(asio::buffer(ok));
    char buf[16];
    std::string got;
    if (req.header.target() == "conn:443") {
      // A read may return fewer than the five bytes of "HELLO", hence the loop. A failed read
      // leaves a shorter string, which the final comparison shows.
      while (got.size() < 5) {
        auto n = co_await (*conn)->ReadSome(asio::buffer(buf));
        if (!n) break;
        got.append(buf, *n);
      }
      // The joined string is a temporary, but it lives until the whole co_await expression is
      // done, so the buffer stays valid during the write.
      co_await (*conn)->Write(asio::buffer("conn:" + got));
    } else {
      // The bytes read along with CONNECT must now come out of the released socket's own reads.
      // The client sends nothing more, so lost bytes would leave the loop below waiting.
      auto sock = (*conn)->Release();
      if (!sock) co_return;
      while (got.size() < 5) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        got.append(buf, n);
      }
      std::string out = "sock:" + got;
      co_await sock->async_write_some(asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    }
  });
  TestServer srv(handler);
  for (std::string target : {"conn:443", "sock:443"}) {
    SCOPED_TRACE(target);
    RawClient c(srv.address());
    c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nHELLO");
    std::string all = c.ReadToEnd();
    // The first four letters of the target, "conn" or "sock", match the prefix the handler writes
    // on that path, so the answer also proves which path ran.
    EXPECT_EQ(all, "HTTP/1.1 200 Connection Established\r\n\r\n" + target.substr(0, 4) + ":HELLO");
  }
}

TEST(ServerTest, ServeRunsConnectionsWhereToldAndEndsWithItsListener) {
  IoThreads accepting(1), serving(1);
  auto handler = http::HandlerFunc([&serving](const base::Context&, http::ResponseWriter& w,
                                              http::Request&) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Compares addresses: the coroutine's executor must belong to the very io_context of the
    // serving threads, not to the one that accepts.
    bool there = &asio::query(ex, asio::execution::context) == &serving.io();
    co_await http::WriteResponse(w, 200, "text/plain", there ? "serving" : "elsewhere");
  });
  // Port 0 lets the system pick a free port, which is read back on the next line.
  tcp::acceptor listener(accepting.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  http::ServerOptions opts;
  opts.connectionExecutors = {serving.io().get_executor()};
  std::promise<std::string> ended;
  asio::co_spawn(listener.get_executor(), http::Serve(listener, handler, opts),
                 [&ended](std::exception_ptr, base::Error err) { ended.set_value(err.text()); });
  {
    RawClient c(address);
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "serving");
  }
  // Serve is using the acceptor on this executor, and Asio's acceptors may not be used from two
  // threads at once, so the close is posted there.
  asio::post(listener.get_executor(), [&listener] { listener.close(); });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // Closing the listener is the normal way to end Serve, and it must be reported as ErrClosed.
  EXPECT_EQ(f.get(), base::ErrClosed.text());
  serving.Stop();
}

}  // namespace
}  // namespace tavro::testing
