// One eth_call over HTTP(S) against a tiny loopback server that answers with
// crafted bytes: the request on the wire, every provider failure text, the
// answer size cap, and the HTTP client underneath (keep-alive reuse, stale
// connections, deadlines, certificate and host-name checks).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "altls/lookup/chaincalls.h"
#include "altls/core/diagnosis.h"
#include "base/context.h"
#include "base/httpclient.h"
#include "support/testsupport.h"

namespace tavro::altls {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RunCo;

// What the server does with one request.
struct Reply {
  std::string raw;     // bytes written back as they are
  bool close = false;  // close the connection after writing
  bool stall = false;  // write nothing and keep the connection open
};

// A copy of one request, kept so that a test can inspect it after the connection is gone. An empty
// sni means that the client sent no server name or that the connection was plain HTTP.
struct Seen {
  std::string method, target, contentType, body, sni;
  // Names as sent on the wire, which lets a test prove that the client adds no header of its own.
  std::vector<std::string> headerNames;
  int group = 0;  // the TLS key exchange group's NID; 0 over plain HTTP
};

// A loopback HTTP/1.1 server on its own thread; optionally TLS.
class LoopbackServer {
 public:
  using Handler = std::function<Reply(const bhttp::request<bhttp::string_body>&)>;

  // The acceptor is already listening when the constructor returns, so a client may connect before
  // the thread gets to run. Accept is spawned before run(), since an io_context without work would
  // return at once.
  explicit LoopbackServer(Handler h, std::shared_ptr<ssl::context> tls = nullptr)
      : handler_(std::move(h)), tls_(std::move(tls)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Accept loops for as long as accepting works, so run() ends only through stop(). The join has
  // to come before the members go, because the thread uses them.
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  uint16_t port() const { return port_; }
  // Counts accepted TCP connections, including those whose TLS handshake fails later. Tests use it
  // to tell a reused connection from a new one.
  int connections() const { return connections_; }
  // Returns a copy made under the lock, because the server thread may still be adding requests.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Each connection gets a coroutine of its own, so one that stalls does not hold up the next.
  // as_tuple turns errors into values, and a failed accept ends the loop without an exception.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, Serve(std::move(sock)), asio::detached);
    }
  }

  // The socket is taken by value so that it lives in the coroutine frame; when Serve returns, it
  // is destroyed and the connection closes.
  asio::awaitable<void> Serve(tcp::socket sock) {
    if (!tls_) {
      co_await Loop(sock, "");
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls_);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that refuses the certificate can end the handshake here. The connection has been
    // counted, but no request is recorded.
    if (ec) co_return;
    // OpenSSL returns null when the client sent no server name, and a std::string must not be
    // built from null.
    const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await Loop(s, sni ? sni : "", SSL_get_negotiated_group(s.native_handle()));
  }

  // Written once for plain sockets and TLS streams. It serves requests on the same connection
  // until a read fails, a write fails or the reply asks for a close.
  template <typename Stream>
  asio::awaitable<void> Loop(Stream& s, std::string sni, int group = 0) {
    // The buffer outlives the single request, because a read may take in bytes that belong to the
    // next one. The request object is new on each round, so no header or body carries over.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Seen seen{std::string(req.method_string()), std::string(req.target()),
                std::string(req[bhttp::field::content_type]), req.body(), sni, {}, group};
      for (const auto& f : req) seen.headerNames.push_back(std::string(f.name_string()));
      {
        // The request is stored before the reply goes out, so a test that has its answer will find
        // it in seen(). The lock is released before the next co_await and is not held while the
        // coroutine is suspended.
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
      }
      Reply r = handler_(req);
      if (r.stall) {
        // Waits for one more byte or for the client to hang up, so the connection stays open and
        // silent until the client gives up.
        char c;
        co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // The bytes go out exactly as given, which lets a test send broken headers, cut JSON or
      // oversized bodies.
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(r.raw), asio::as_tuple(asio::use_awaitable));
      if (wec || r.close) co_return;
    }
  }

  Handler handler_;
  std::shared_ptr<ssl::context> tls_;
  // Must be declared before acceptor_, which is built from it. Members are destroyed in reverse
  // order, so the acceptor goes before its io_context.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> connections_{0};
  // Guards seen_, which the server thread fills and the test thread reads.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// extra holds whole header lines, each with its own "\r\n", because the next thing written is the
// blank line that ends the headers. Content-Length is taken from the body, so the response is well
// formed whatever the body says.
std::string okResponse(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// raw is captured by value, as the handler outlives this call. close and stall keep their default
// of false, so the server holds the connection open after each answer.
LoopbackServer::Handler always(std::string raw) {
  return [raw](const auto&) { return Reply{raw}; };
}

// Each use runs on an io_context of its own, so a connection kept alive by one callOnce is not
// there for the next. Tests of reuse go through callInSequence.
base::Result<std::string> callOnce(base::HttpClient& client, const std::string& url, std::string_view data = "\x01\x02") {
  return RunCo(ethCallTo(base::Context(), client, url, "0x5FbDB2315678afecb367f032d93F642f64180aa3", data));
}

// n calls one after the other on one io_context, so the client's pool of
// kept-alive connections carries over from one to the next.
std::vector<base::Result<std::string>> callInSequence(base::HttpClient& client, const std::string& url, int n) {
  return RunCo([&]() -> asio::awaitable<std::vector<base::Result<std::string>>> {
    std::vector<base::Result<std::string>> out;
    for (int i = 0; i < n; ++i) {
      // Failures are collected too, so the result has n entries and a test can expect each of them
      // to fail.
      out.push_back(co_await ethCallTo(base::Context(), client, url, "0x00", "\x01"));
    }
    co_return out;
  }());
}

// ---- the request ---------------------------------------------------------------------

TEST(EthCall, SendsTheExactRequest) {
  // The mixed-case hex checks that digits of either case decode: "0xABcd" must give the two bytes
  // ab and cd.
  LoopbackServer srv(always(okResponse(R"({"jsonrpc":"2.0","id":1,"result":"0xABcd"})")));
  base::HttpClient client;
  // The path and query must reach the server unchanged, since a provider URL may carry its key
  // there.
  auto out = callOnce(client, srv.url("/v3/key?x=1"), encodeZoneListCall());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "\xab\xcd");

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v3/key?x=1");
  EXPECT_EQ(seen[0].contentType, "application/json");
  // Compared as text and not as parsed JSON, so the key order ("data" before "to") and the lack of
  // blanks are part of the expectation.
  EXPECT_EQ(seen[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"0xc5341e15",)"
            R"("to":"0x5FbDB2315678afecb367f032d93F642f64180aa3"},"latest"]})");
  // The exact set: an added header such as User-Agent or Accept would fail the test.
  EXPECT_THAT(seen[0].headerNames, ::testing::UnorderedElementsAre("Host", "Content-Type", "Content-Length"));
}

// ---- answers ------------------------------------------------------------------------------

TEST(EthCall, ProviderAnswers) {
  // One row of the table. A row with an answer must succeed with those bytes, and a row without
  // one must fail with the given text.
  struct Case {
    const char* what;
    std::string raw;
    std::optional<std::string> answer;  // success with these bytes
    std::string errSuffix;              // else: "rpc <url>: " + this (prefix match when ends with "*")
  };
  // 2 << 20 is 2,097,152 characters, the same number as the hex chunk size 200000 in the chunked
  // case. Both oversized rows are valid JSON or blanks up to the cut, so what makes them
  // unreadable is the cap.
  const std::string big(2 << 20, '0');
  std::vector<Case> cases = {
      {"result", okResponse(R"({"result":"0x0001ff"})"), std::string("\x00\x01\xff", 3), ""},
      {"empty result", okResponse(R"({"result":"0x"})"), std::string(), ""},
      {"null result", okResponse(R"({"result":null})"), std::string(), ""},
      {"no result", okResponse(R"({"jsonrpc":"2.0","id":1})"), std::string(), ""},
      {"JSON null", okResponse("null"), std::string(), ""},
      {"id not compared, extras ignored", okResponse(R"({"id":"x","result":"0x01","more":[1,2]})"), std::string("\x01"),
       ""},
      {"result without 0x", okResponse(R"({"result":"00ff"})"), std::string("\x00\xff", 2), ""},
      {"HTTP 500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!", std::nullopt, "HTTP 500"},
      {"HTTP 204", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, "HTTP 204"},
      {"rpc error", okResponse(R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted"}})"),
       std::nullopt, "execution reverted"},
      {"rpc error without message", okResponse(R"({"error":{"code":-32000}})"), std::nullopt, ""},
      {"error wins over result", okResponse(R"({"result":"0x01","error":{"message":"limit"}})"), std::nullopt,
       "limit"},
      {"not JSON", okResponse("<html>busy</html>"), std::nullopt, "unreadable answer: *"},
      {"truncated JSON", okResponse(R"({"result":"0x01)"), std::nullopt, "unreadable answer: *"},
      {"array", okResponse("[]"), std::nullopt, "unreadable answer: cannot read a JSON array as an rpc response"},
      {"numeric result", okResponse(R"({"result":5})"), std::nullopt,
       "unreadable answer: cannot read a JSON number as the result text"},
      {"string error", okResponse(R"({"error":"boom"})"), std::nullopt,
       "unreadable answer: cannot read a JSON string as an rpc error"},
      {"non-hex", okResponse(R"({"result":"0xzz"})"), std::nullopt, "result is not hex: invalid byte: U+007A 'z'"},
      {"capital 0X", okResponse(R"({"result":"0X00"})"), std::nullopt, "result is not hex: invalid byte: U+0058 'X'"},
      {"odd length", okResponse(R"({"result":"0x0"})"), std::nullopt, "result is not hex: odd length hex string"},
      // 2 MiB: only the first MiB is read, which is no longer a whole JSON text.
      {"2 MiB result", okResponse(R"({"result":"0x)" + big + R"("})"), std::nullopt, "unreadable answer: *"},
      {"2 MiB chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + std::string(2 << 20, ' ') + "\r\n0\r\n\r\n",
       std::nullopt, "unreadable answer: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server and client for each row, so unread bytes or a kept connection from one answer
    // cannot disturb the next.
    LoopbackServer srv(always(c.raw));
    base::HttpClient client;
    auto out = callOnce(client, srv.url());
    if (c.answer) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(*out, *c.answer);
      continue;
    }
    ASSERT_FALSE(out);
    std::string prefix = "rpc " + srv.url() + ": ";
    // The row "rpc error without message" has an empty suffix, and back() on an empty string is
    // undefined, so emptiness is tested first. The "*" rows match only a prefix, which leaves the
    // wording of the JSON parser's message open.
    if (!c.errSuffix.empty() && c.errSuffix.back() == '*') {
      EXPECT_THAT(out.error().text(), ::testing::StartsWith(prefix + c.errSuffix.substr(0, c.errSuffix.size() - 1)));
    } else {
      EXPECT_EQ(out.error().text(), prefix + c.errSuffix);
    }
    // Provider failures carry no kind: the chain reader counts them per
    // provider and wraps the last one in its own error.
    EXPECT_FALSE(base::Is(out.error(), ErrChainUnavailable));
  }
}

TEST(EthCall, AnswerOfExactlyTheCapIsRead) {
  // A body of exactly 1 MiB is whole; its result decodes.
  std::string head = R"({"result":"0x)";
  std::string tail = R"(" })";  // the blank makes the hex length even
  // The filler is what is left of the cap: head takes 13 bytes and tail 3, so 1,048,576 - 16 =
  // 1,048,560 hex digits, or 524,280 decoded bytes. One byte more in the body would be cut off.
  std::string hex(maxRPCResponse - head.size() - tail.size(), 'a');
  ASSERT_EQ(hex.size() % 2, 0u);
  LoopbackServer srv(always(okResponse(head + hex + tail)));
  base::HttpClient client;
  auto out = callOnce(client, srv.url());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->size(), hex.size() / 2);
}

// "0x" is a successful call with no bytes, which is what a node returns for an address without
// code. The refusal comes from the decoder, as ErrChainUnavailable, so such an answer is not
// mistaken for a missing record.
TEST(EthCall, EmptyAnswerIsRefusedByTheResolveDecoder) {
  LoopbackServer srv(always(okResponse(R"({"result":"0x"})")));
  base::HttpClient client;
  auto out = callOnce(client, srv.url());
  ASSERT_TRUE(out);
  auto rd = decodeResolveResult(*out);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(base::Is(rd.error(), ErrChainUnavailable));
  EXPECT_THAT(rd.error().text(), ::testing::EndsWith("the answer is 0 bytes, too short for (bytes,address,bool)"));
}

TEST(EthCall, ProviderDown) {
  uint16_t port;
  {
    // The server exists only to obtain a port. Its destructor runs at the closing brace, so
    // nothing listens there when the call is made.
    LoopbackServer gone(always(""));
    port = gone.port();
  }
  base::HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto out = callOnce(client, url);
  ASSERT_FALSE(out);
  // Failures to reach the provider start with "Post" and the quoted URL, unlike failures in its
  // answer, which start with "rpc".
  EXPECT_EQ(out.error().text(), "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(EthCall, SilentProviderEndsWithTheCallersDeadline) {
  // The third field is stall: the server reads the request, sends nothing and keeps the connection
  // open, so only the deadline can end the call.
  LoopbackServer srv([](const auto&) { return Reply{"", false, true}; });
  base::HttpClient client;
  auto out = RunCo([&]() -> asio::awaitable<base::Result<std::string>> {
    // The context is made inside the coroutine, so the 200 ms start when the call is about to run
    // and do not include any set-up.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
    co_return co_await ethCallTo(ctx, client, srv.url(), "0x00", "\x01");
  }());
  ASSERT_FALSE(out);
  // The kind must survive the wrapping in the "Post" text, so that callers can recognise a
  // deadline without comparing strings.
  EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(out.error().text(), "Post \"" + srv.url() + "\": context deadline exceeded");
}

// The first address is well formed but has a scheme the client does not speak; the second is no
// URL at all. For the second only the prefix is checked, which leaves the parser's wording free.
TEST(EthCall, BadURL) {
  base::HttpClient client;
  auto out = callOnce(client, "ftp://127.0.0.1/");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Post \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
  auto out2 = callOnce(client, "not a url");
  ASSERT_FALSE(out2);
  EXPECT_THAT(out2.error().text(), ::testing::StartsWith("Post \"not a url\": "));
}

// ---- the HTTP client ----------------------------------------------------------------------

TEST(HttpClient, ReusesKeptAliveConnections) {
  LoopbackServer srv(always(okResponse(R"({"result":"0x01"})")));
  base::HttpClient client;
  // The three calls share one io_context and each answer is read to its end, so the first
  // connection can serve them all.
  for (const auto& r : callInSequence(client, srv.url(), 3)) ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(srv.connections(), 1);

  // A different client has a pool of its own.
  base::HttpClient other;
  ASSERT_TRUE(callOnce(other, srv.url()));
  EXPECT_EQ(srv.connections(), 2);
}

TEST(HttpClient, DoesNotReuseAfterCloseOrCutBody) {
  // Here the server announces the close and then does it, so the client has to dial again for the
  // second call.
  LoopbackServer closing([](const auto&) { return Reply{okResponse(R"({"result":"0x01"})", "Connection: close\r\n"), true}; });
  base::HttpClient client;
  for (const auto& r : callInSequence(client, closing.url(), 2)) ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(closing.connections(), 2);

  // A body cut at the cap leaves the connection unusable for the next answer.
  LoopbackServer huge(always(okResponse(std::string(maxRPCResponse + 10, ' '))));
  // The answers fail because a cut run of blanks is not JSON. Ten bytes of each body stay unread,
  // and on a reused connection they would be taken for the start of the next answer, so two calls
  // must make two connections.
  for (const auto& r : callInSequence(client, huge.url(), 2)) EXPECT_FALSE(r);
  EXPECT_EQ(huge.connections(), 2);
}

TEST(HttpClient, RetriesOnceWhenAKeptConnectionWentStale) {
  // Answers keep-alive, then drops every connection after the answer: the
  // pooled connection is dead when the next call takes it.
  LoopbackServer srv([](const auto&) { return Reply{okResponse(R"({"result":"0x02"})"), true}; });
  base::HttpClient client;
  // No caller may notice the dead connection. The second and third calls dial again after the kept
  // one fails, so three answers take three connections.
  for (const auto& out : callInSequence(client, srv.url(), 3)) {
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "\x02");
  }
  EXPECT_EQ(srv.connections(), 3);
}

TEST(HttpClient, CapsTheBody) {
  LoopbackServer srv(always(okResponse(std::string(5000, 'x'))));
  base::HttpClient client;
  // Reaching the cap is not an error for the client itself: it returns the first 1000 bytes and
  // sets truncated, and the caller decides what a cut body means.
  auto res = RunCo(client.Get(base::Context(), srv.url(), 1000));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body.size(), 1000u);
  EXPECT_TRUE(res->truncated);
  // The limit equals the body length here. A body that just fits is whole and must not be marked
  // as truncated.
  auto whole = RunCo(client.Get(base::Context(), srv.url(), 5000));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 5000u);
  EXPECT_FALSE(whole->truncated);
}

TEST(HttpClient, OutlivesItsIoContext) {
  // Idle connections of a finished io_context are dropped with it; the next
  // call on a new io_context dials afresh.
  LoopbackServer srv(always(okResponse(R"({"result":"0x01"})")));
  base::HttpClient client;
  ASSERT_TRUE(callOnce(client, srv.url()));
  ASSERT_TRUE(callOnce(client, srv.url()));
  EXPECT_EQ(srv.connections(), 2);
}

// A self-signed certificate for the given subjectAltName, made with the
// openssl command line into `dir`.
struct TestCert {
  // Paths of the PEM files, not their contents.
  std::string cert, key;
};
// Being self-signed, the certificate can also serve as the client's trust root. -nodes leaves the
// key without a passphrase, so loading it never prompts. name and san go into a shell command
// unquoted, so they must not contain blanks or shell characters.
TestCert makeCert(const std::string& dir, const std::string& name, const std::string& san) {
  TestCert c{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
                    " -addext subjectAltName=" + san + " -keyout " + c.key + " -out " + c.cert + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return c;
}

// Loads both files at once, so the context does not depend on them afterwards. The server holds it
// through the shared pointer for as long as it runs.
std::shared_ptr<ssl::context> serverTLS(const TestCert& c) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(c.cert);
  ctx->use_private_key_file(c.key, ssl::context::pem);
  return ctx;
}

// Trusts this one certificate and nothing from the system. verify_peer is set explicitly because
// OpenSSL does not verify the server by default. No host name is set here, so matching the name is
// left to HttpClient.
std::shared_ptr<ssl::context> clientTrusting(const TestCert& c) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->load_verify_file(c.cert);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

TEST(HttpClient, VerifiesCertificatesAndNames) {
  testing::TempDir dir;
  // Both kinds of name are needed, since the same server is called once by IP address and once as
  // localhost.
  TestCert good = makeCert(dir.path(), "provider", "IP:127.0.0.1,DNS:localhost");
  TestCert wrongName = makeCert(dir.path(), "elsewhere", "DNS:elsewhere.example");

  LoopbackServer srv(always(okResponse(R"({"result":"0x03"})")), serverTLS(good));
  base::HttpClient trusting(base::HttpClientOptions{.tls = clientTrusting(good)});
  auto out = callOnce(trusting, srv.url());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "\x03");
  EXPECT_EQ(srv.seen().at(0).sni, "");  // no server name for an IP address

  // By name: the server name goes out, and the name is checked.
  std::string byName = "https://localhost:" + std::to_string(srv.port()) + "/";
  // Same server and port, reached by name, so this time the certificate's DNS entry has to match
  // and not its IP entry.
  ASSERT_TRUE(callOnce(trusting, byName));
  EXPECT_EQ(srv.seen().back().sni, "localhost");

  // The system trust store does not know the test certificate.
  base::HttpClient system;
  auto untrusted = callOnce(system, srv.url());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text(), "Post \"" + srv.url() + "\": tls: self-signed certificate");

  // A trusted certificate for another name is refused.
  LoopbackServer other(always(okResponse(R"({"result":"0x03"})")), serverTLS(wrongName));
  // This client trusts the certificate itself, so the chain check passes and the name is the only
  // thing left to fail. Without that trust the error would be the self-signed one tested above.
  base::HttpClient trustsOther(base::HttpClientOptions{.tls = clientTrusting(wrongName)});
  auto mismatch = callOnce(trustsOther, other.url());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "Post \"" + other.url() + "\": tls: IP address mismatch");
}

TEST(HttpClient, TheSystemTrustOffersX25519WhateverTheSystemPutsFirst) {
  // A system configuration may put a slow group first (P-384 costs
  // milliseconds a handshake on each end); the server takes any it is
  // offered a key for.
  testing::TempDir dir;
  TestCert good = makeCert(dir.path(), "provider", "IP:127.0.0.1");
  LoopbackServer srv(always(okResponse(R"({"result":"0x03"})")), serverTLS(good));
  ::setenv("SSL_CERT_FILE", good.cert.c_str(), 1);
  // Built without TLS options, so it uses the system trust, which OpenSSL reads from the file
  // named in SSL_CERT_FILE. The client is created and used while the variable is set, which makes
  // the test certificate a system root for this call.
  base::HttpClient system;
  auto out = callOnce(system, srv.url());
  ::unsetenv("SSL_CERT_FILE");
  // Checked only after the variable is unset, because a failing ASSERT returns at once and would
  // leave it set for later tests.
  ASSERT_TRUE(out) << out.error().text();
  // The group is read on the server's side of the handshake, so it is the one really negotiated
  // and not just one the client offered.
  EXPECT_EQ(srv.seen().at(0).group, NID_X25519);
}

TEST(HttpClient, KeepsTLSConnectionsAlive) {
  testing::TempDir dir;
  TestCert good = makeCert(dir.path(), "provider", "IP:127.0.0.1");
  LoopbackServer srv(always(okResponse(R"({"result":"0x04"})")), serverTLS(good));
  base::HttpClient client(base::HttpClientOptions{.tls = clientTrusting(good)});
  // One connection for three calls also means a single handshake, the costly part of a TLS call.
  // This is the TLS counterpart of ReusesKeptAliveConnections.
  for (const auto& r : callInSequence(client, srv.url(), 3)) ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(srv.connections(), 1);
}

}  // namespace
}  // namespace tavro::altls
