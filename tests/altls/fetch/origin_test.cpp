/*
 * Runs DialOrigin and originAddr against TLS servers inside the test process, checking that a
 * connection stands or falls by its pinned public key and that each failure carries the right
 * error kind and text. Most dials go through Dial, which runs one handshake as a coroutine under
 * RunCo and returns a body, an empty string or the error. The TlsOrigin has to exist first,
 * because its address and its certificate's pin feed the dial; what it recorded is examined
 * afterwards. Tests that need no server pass a dialer that records or counts its calls. The last
 * group checks how originAddr picks between an override, the pin source and the plain name.
 */
#include "altls/fetch/origin.h"

#include <atomic>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/obj_mac.h>

#include "altls/core/diagnosis.h"
#include "base/context_asio.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;

namespace tavro::altls {
namespace {

using namespace std::chrono_literals;
using testing::MakeTestCert;
using testing::OriginMode;
using testing::RunCo;
using testing::TlsOrigin;
namespace http = boost::beast::http;

// Dials, and on success sends one GET for "/" when `get` is set, returning the
// response body. The connection lives and dies inside one io_context.
base::Result<std::string> Dial(const std::string& addr, const PinSet& pins, Dialer* dialer = nullptr,
                               std::optional<base::Duration> timeout = std::nullopt, bool get = false) {
  // The lambda captures the parameters by reference. That holds because RunCo finishes the
  // coroutine before Dial returns its result.
  return RunCo([&]() -> asio::awaitable<base::Result<std::string>> {
    base::Context ctx;
    base::CancelFunc cancel;
    // Without a timeout the context keeps no deadline, which leaves DialOrigin to add its own. The
    // cancel function is declared outside the if so that it lives as long as the connection.
    if (timeout) std::tie(ctx, cancel) = base::WithTimeout(ctx, *timeout);
    // The site name is fixed while the address varies, so the name sent in the handshake never
    // depends on where the socket connects.
    auto conn = co_await DialOrigin(ctx, dialer, addr, "site.ulvo", pins);
    if (!conn) co_return base::Fail(conn.error());
    // Success without a request is an empty string, so callers must test the Result itself and not
    // its text.
    if (!get) co_return std::string();
    http::request<http::empty_body> req(http::verb::get, "/", 11);
    req.set(http::field::host, "site.ulvo");
    // Unlike a failed dial, a failed write or read here is thrown as an exception, because
    // use_awaitable is used without as_tuple.
    co_await http::async_write(*conn, req, asio::use_awaitable);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(*conn, buf, res, asio::use_awaitable);
    co_return res.body();
  }());
}

PinSet Pins(std::vector<std::string> digests) { return PinSet{.Digests = std::move(digests)}; }

TEST(DialOrigin, AcceptsPinnedKeyWhateverTheCertificateSays) {
  // Expired, self-signed and issued for another host: only the key counts.
  auto cert = MakeTestCert({.host = "other.example", .valid_from = -48h, .valid_until = -24h});
  // Ties the helper's pin to the digest the production code computes. If the two differed, the
  // acceptance below would say nothing about the key.
  ASSERT_EQ(SpkiDigest(std::string_view(cert.spki_der)), cert.pin);
  TlsOrigin origin({.cert = cert, .handler = testing::HttpResponder({{"/", {.body = "hello"}}})});

  // The GET shows that the accepted connection also carries application data, not only that the
  // handshake ended well.
  auto body = Dial(origin.address(), Pins({cert.pin}), nullptr, std::nullopt, /*get=*/true);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "hello");
}

// A resumed TLS session sends no certificate, so there would be no presented key to compare with
// the pins. The origin supports two ALPN protocols, which makes an empty offer the client's own
// doing.
TEST(DialOrigin, EveryDialIsAFullHandshakeWithSniAndNoAlpn) {
  auto cert = MakeTestCert();
  TlsOrigin origin({.cert = cert, .alpn = {"h2", "http/1.1"}});
  // One dial could not show resumption; a session kept from the first would appear as resumed on
  // the second.
  for (int i = 0; i < 2; ++i) {
    auto conn = Dial(origin.address(), Pins({cert.pin}));
    ASSERT_TRUE(conn) << conn.error().text();
  }
  // The client can finish before the server has recorded its side, so the records are read only
  // after this wait.
  ASSERT_TRUE(origin.WaitForHandshakes(2));
  auto seen = origin.handshakes();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& h : seen) {
    EXPECT_EQ(h.server_name, "site.ulvo");
    EXPECT_TRUE(h.offered_alpn.empty());
    EXPECT_FALSE(h.resumed);
  }
}

TEST(DialOrigin, KeyExchangeIsX25519WhateverTheSystemPrefers) {
  // The origin takes any group the client offers a key for; a system
  // configuration may put a slow one first (P-384 costs milliseconds a
  // handshake on each end).
  auto cert = MakeTestCert();
  TlsOrigin origin({.cert = cert});
  auto conn = Dial(origin.address(), Pins({cert.pin}));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(origin.WaitForHandshakes(1));
  // The group is the one the server saw negotiated, named by its OpenSSL identifier, so the check
  // does not rely on what the client was configured to offer.
  EXPECT_EQ(origin.handshakes().at(0).group, NID_X25519);
}

TEST(DialOrigin, EitherOfTwoPinsIsAccepted) {
  auto cert = MakeTestCert();
  // Relies on MakeTestCert giving a different key on each call.
  const std::string other = MakeTestCert().pin;
  TlsOrigin origin({.cert = cert});
  // Both orders are tried, so the matching pin is found once in first place and once in second.
  for (const auto& pins : {Pins({cert.pin, other}), Pins({other, cert.pin})}) {
    auto conn = Dial(origin.address(), pins);
    EXPECT_TRUE(conn) << conn.error().text();
  }
}

TEST(DialOrigin, RefusesKeyThatIsNotPinned) {
  auto cert = MakeTestCert();
  const std::string p1 = MakeTestCert().pin, p2 = MakeTestCert().pin;
  TlsOrigin origin({.cert = cert});
  auto conn = Dial(origin.address(), Pins({p1, p2}));
  ASSERT_FALSE(conn);
  // The two kinds must stay apart: a wrong key means that something answered, while unreachable
  // means that no usable answer came.
  EXPECT_TRUE(base::Is(conn.error(), ErrPinMismatch));
  EXPECT_FALSE(base::Is(conn.error(), ErrOriginUnreachable));
  // The message names the presented pin first and then the pinned ones in the order of the set,
  // joined by a comma and a space.
  EXPECT_EQ(conn.error().text(), std::string(ErrPinMismatch.text()) + " (presented " + cert.pin + ", pinned " + p1 +
                                     ", " + p2 + ")");
  // The client gives up before the handshake completes, so the origin records none.
  EXPECT_TRUE(origin.handshakes().empty());
}

TEST(DialOrigin, EmptyPinSetDialsNothing) {
  std::atomic<int> dials{0};
  // Counts calls and then fails, so a dial made by mistake shows up both in the counter and in the
  // error text.
  dialFunc counting([&](const base::Context&, std::string_view,
                        std::string_view) -> asio::awaitable<base::Result<asio::ip::tcp::socket>> {
    ++dials;
    co_return base::Fail(base::Error::New("must not dial"));
  });
  auto conn = Dial("127.0.0.1:9", PinSet{}, &counting);
  ASSERT_FALSE(conn);
  // The text is exactly that of the kind, with no prefix or detail added.
  EXPECT_EQ(conn.error().text(), ErrNoPin.text());
  // Kinds are compared by address. Exactly one is expected, so this error must not count as an
  // unreachable origin as well.
  EXPECT_EQ(conn.error().kinds(), std::vector<const base::ErrorKind*>{&ErrNoPin});
  EXPECT_EQ(dials, 0);
}

TEST(DialOrigin, UsesTheGivenDialer) {
  auto cert = MakeTestCert();
  TlsOrigin origin({.cert = cert});
  std::string askedNetwork, askedAddress;
  // Ignores the address it is asked for and connects to the local origin instead. The handshake
  // can then succeed only if DialOrigin uses the socket this dialer returns.
  dialFunc viaOrigin([&](const base::Context& ctx, std::string_view network,
                         std::string_view address) -> asio::awaitable<base::Result<asio::ip::tcp::socket>> {
    // The views are copied into strings because the test reads them after the dial has ended.
    askedNetwork = network;
    askedAddress = address;
    co_return co_await DefaultDialer().DialContext(ctx, "tcp", origin.address());
  });
  auto conn = Dial("site.ulvo:443", Pins({cert.pin}), &viaOrigin);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(askedNetwork, "tcp");
  // The address reaches the dialer as given, with the name unresolved; resolving is the dialer's
  // job.
  EXPECT_EQ(askedAddress, "site.ulvo:443");
}

TEST(DialOrigin, AddsOriginTimeoutOnlyWhenTheCallerHasNoDeadline) {
  std::optional<base::Clock::time_point> seen;
  dialFunc recording([&](const base::Context& ctx, std::string_view,
                         std::string_view) -> asio::awaitable<base::Result<asio::ip::tcp::socket>> {
    // Records the deadline of the context the dialer receives, then fails, so no network is
    // touched.
    seen = ctx.Deadline();
    co_return base::Fail(base::Error::New("recorded"));
  });
  // The set must hold a pin, since an empty one is refused before the dialer is called.
  const PinSet pins{.Digests = {MakeTestCert().pin}};

  const auto before = base::Clock::now();
  auto conn = Dial("site.ulvo:443", pins, &recording);
  const auto after = base::Clock::now();
  ASSERT_FALSE(conn);
  ASSERT_TRUE(seen);
  // The deadline is set at some moment between before and after, so it must lie between those two
  // times plus originTimeout. This avoids guessing how long the call took.
  EXPECT_GE(*seen, before + originTimeout);
  EXPECT_LE(*seen, after + originTimeout);

  const auto deadline = base::Clock::now() + 2s;
  auto err = RunCo([&]() -> asio::awaitable<base::Error> {
    // The pair is kept in a local so that its cancel half lives until the dial is over.
    auto bounded = base::WithDeadline(base::Context(), deadline);
    auto r = co_await DialOrigin(bounded.first, &recording, "site.ulvo:443", "site.ulvo", pins);
    co_return r ? base::Error() : r.error();
  }());
  // Also fixes the wrapping of a dialer's own error: the unreachable text, a colon, then the
  // error's text.
  EXPECT_EQ(err.text(), "the site did not answer: recorded");
  // Equality is exact: a caller's deadline is neither shortened nor extended, even though it
  // differs from originTimeout. The second dial must have overwritten the value recorded by the
  // first.
  EXPECT_EQ(seen, deadline);
}

TEST(DialOrigin, DefaultDialerResolvesHostNames) {
  auto cert = MakeTestCert();
  TlsOrigin origin({.cert = cert});
  // Gives a name in place of a numeric address, so the default dialer has to resolve it before it
  // can connect.
  auto conn = Dial("localhost:" + std::to_string(origin.endpoint().port()), Pins({cert.pin}));
  EXPECT_TRUE(conn) << conn.error().text();
}

TEST(DialOrigin, SilentOriginFailsWhenTheDeadlinePasses) {
  TlsOrigin origin({.mode = OriginMode::kSilent});
  auto conn = Dial(origin.address(), Pins({origin.cert().pin}), nullptr, 300ms);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrOriginUnreachable));
  // The reason given is the context's error, not the socket error that results from breaking off
  // the handshake.
  EXPECT_EQ(conn.error().text(), "the site did not answer: context deadline exceeded");
  // The origin did accept the TCP connection, so the time ran out in the handshake and not in the
  // connect.
  EXPECT_TRUE(origin.WaitForAccepted(1));
}

TEST(DialOrigin, CanceledContextEndsTheHandshake) {
  TlsOrigin origin({.mode = OriginMode::kSilent});
  auto err = RunCo([&]() -> asio::awaitable<base::Error> {
    auto canceled = base::WithCancel(base::Context());
    const base::Context ctx = canceled.first;
    // A copyable handle to the cancel function, so that the timer's handler can own one.
    auto stop = canceled.second.Shared();
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // Fires on the coroutine's own executor while DialOrigin is suspended in the handshake.
    // Destroying the timer also completes the wait, possibly after this frame is gone, so the
    // handler captures its handle by value. It ignores the error code and calls stop either way.
    timer.async_wait([stop](boost::system::error_code) { stop(); });
    const PinSet pins{.Digests = {origin.cert().pin}};
    auto conn = co_await DialOrigin(ctx, nullptr, origin.address(), "site.ulvo", pins);
    co_return conn ? base::Error() : conn.error();
  }());
  EXPECT_EQ(err.text(), "the site did not answer: context canceled");
}

TEST(DialOrigin, ResetMidHandshakeIsUnreachable) {
  TlsOrigin origin({.mode = OriginMode::kResetMidHandshake});
  // The five seconds are only an upper bound that keeps a hang from blocking the run; the reset
  // should end the dial much sooner.
  auto conn = Dial(origin.address(), Pins({origin.cert().pin}), nullptr, 5s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrOriginUnreachable));
  EXPECT_FALSE(base::Is(conn.error(), ErrPinMismatch));
  // Only the prefix is compared, because what follows depends on how the reset surfaces.
  EXPECT_TRUE(conn.error().text().starts_with("the site did not answer: ")) << conn.error().text();
}

TEST(DialOrigin, ConnectFailureIsUnreachable) {
  // A port held bound but not listening: a connect to it is refused, and no
  // other test's listener can take it meanwhile (as it could a port that was
  // free and closed again).
  asio::io_context io;
  asio::ip::tcp::socket held(io);
  held.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port, which is read back on the next line.
  held.bind({asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = held.local_endpoint().port();
  struct Case {
    std::string addr;
    std::string wantPrefix;
  };
  // The first case gets as far as connecting, and its prefix stops where the system's own wording
  // begins. The second has no colon, so it fails on the address itself, yet is reported in the
  // same form and with the same kind.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port), "the site did not answer: dial tcp 127.0.0.1:" + std::to_string(port) +
                                                ": connect: "},
      {"no-port", "the site did not answer: dial tcp no-port: missing port in address"},
  };
  for (const auto& c : cases) {
    auto conn = Dial(c.addr, Pins({MakeTestCert().pin}), nullptr, 5s);
    ASSERT_FALSE(conn) << c.addr;
    EXPECT_TRUE(base::Is(conn.error(), ErrOriginUnreachable)) << c.addr;
    EXPECT_TRUE(conn.error().text().starts_with(c.wantPrefix)) << conn.error().text();
  }
}

// A TLS 1.2 server written by hand: answers the ClientHello with a ServerHello
// and the given certificate list, which a real TLS library would never send.
testing::RawHandler HandCraftedServer(std::vector<std::string> certs) {
  // The handler runs after this function has returned, so the closure owns a copy of the
  // certificates. The coroutine reads them through the closure, which must therefore outlive it.
  return [certs](asio::ip::tcp::socket& sock) -> asio::awaitable<void> {
    std::array<unsigned char, 5> header;
    co_await asio::async_read(sock, asio::buffer(header), asio::use_awaitable);
    // Bytes 3 and 4 of a TLS record header hold the length, high byte first: 0x02 and 0x00 give
    // 512. The body is read in full but not looked at.
    std::vector<unsigned char> hello(static_cast<size_t>(header[3]) << 8 | header[4]);
    co_await asio::async_read(sock, asio::buffer(hello), asio::use_awaitable);

    // Appends a length as three bytes, high byte first, as TLS handshake messages and certificate
    // lists need. A size of 5 becomes 00 00 05.
    auto u24 = [](std::string& out, size_t n) {
      out += static_cast<char>(n >> 16);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
    };
    // Choosing TLS 1.2 lets the certificate message follow unencrypted. In TLS 1.3 it is
    // encrypted, and this server would have to complete a key exchange first.
    std::string serverHello("\x03\x03", 2);
    serverHello += std::string(32, '\x11');                   // random (no downgrade marker)
    // The explicit length matters here and below: a bare literal ends at its first zero byte, so
    // this one would add nothing and shift the fields after it.
    serverHello += std::string("\x00", 1);                    // empty session id
    serverHello += std::string("\xc0\x2b", 2);                // ECDHE-ECDSA-AES128-GCM-SHA256
    serverHello += std::string("\x00", 1);                    // no compression
    serverHello += std::string("\x00\x05\xff\x01\x00\x01\x00", 7);  // renegotiation_info, empty
    std::string list;
    for (const auto& c : certs) {
      u24(list, c.size());
      list += c;
    }
    // Each certificate has its own length, and the list has one more in front. A 5-byte
    // certificate gives an 8-byte list and an 11-byte body; no certificates give a 3-byte body
    // that holds just the zero length.
    std::string certificate;
    u24(certificate, list.size());
    certificate += list;

    std::string handshake;
    handshake += '\x02';
    u24(handshake, serverHello.size());
    handshake += serverHello;
    handshake += '\x0b';
    u24(handshake, certificate.size());
    handshake += certificate;
    // Both messages travel in one record with a two-byte length. ServerHello has 45 bytes, so with
    // the 5-byte certificate the record holds 4 + 45 + 4 + 11 = 64. Much larger certificates would
    // need splitting, since a plaintext record may hold at most 16384 bytes.
    std::string record("\x16\x03\x03", 3);
    record += static_cast<char>(handshake.size() >> 8);
    record += static_cast<char>(handshake.size());
    record += handshake;
    // The client may hang up during the write. Taking the error as a value keeps that from
    // throwing out of the handler.
    co_await asio::async_write(sock, asio::buffer(record), asio::as_tuple(asio::use_awaitable));
    std::array<char, 512> sink;
    // Holds the socket open until the client closes it, so the dial's error comes from the
    // certificate message and not from a connection that ended under it.
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
}

TEST(DialOrigin, CertificatesTheLibraryCannotUseAreMismatches) {
  struct Case {
    const char* label;
    std::vector<std::string> certs;
    std::string wantPrefix;
  };
  const std::string mismatch(ErrPinMismatch.text());
  const Case cases[] = {
      {"no certificate", {}, mismatch + ": the site presented no certificate"},
      {"not X.509", {std::string("\x30\x03\x02\x01\x00", 5)}, mismatch + ": unreadable certificate: "},
  };
  for (const auto& c : cases) {
    TlsOrigin origin({.mode = OriginMode::kRaw, .raw_handler = HandCraftedServer(c.certs)});
    auto conn = Dial(origin.address(), Pins({MakeTestCert().pin}), nullptr, 5s);
    ASSERT_FALSE(conn) << c.label;
    // The server did answer, so an absent or unreadable certificate counts as a wrong key and not
    // as an unreachable origin.
    EXPECT_TRUE(base::Is(conn.error(), ErrPinMismatch)) << c.label << ": " << conn.error().text();
    EXPECT_TRUE(conn.error().text().starts_with(c.wantPrefix)) << c.label << ": " << conn.error().text();
  }
}

// The test origin's HTTP responder, as other tests rely on it: keep-alive,
// ranges, HEAD and unknown paths, all on one verified connection.
TEST(TlsOriginHttp, ServesRoutesOnOneKeptAliveConnection) {
  auto log = std::make_shared<testing::HttpLog>();
  auto cert = MakeTestCert();
  TlsOrigin origin({.cert = cert,
                    .handler = testing::HttpResponder(
                        {{"/file", {.body = "0123456789", .headers = {{"Content-Type", "application/octet-stream"}}}},
                         {"/gone", {.status = 410, .body = "gone"}}},
                        log)});
  struct Exchange {
    http::verb method;
    std::string target;
    std::string range;
    unsigned wantStatus;
    std::string wantBody;
    std::string wantContentRange;
  };
  // The file has 10 bytes at offsets 0 to 9, and range ends are inclusive. A suffix of 3 starts at
  // 10 - 3 = 7, an end of 100 is cut to 9, and a start of 10 is past the end and gives 416 with
  // only the total. The query does not affect routing, and the 410 route ignores the range.
  const std::vector<Exchange> exchanges{
      {http::verb::get, "/file", "", 200, "0123456789", ""},
      {http::verb::get, "/file?x=1", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {http::verb::get, "/file", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {http::verb::get, "/file", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {http::verb::get, "/file", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {http::verb::get, "/file", "bytes=10-", 416, "", "bytes */10"},
      {http::verb::head, "/file", "", 200, "", ""},
      {http::verb::get, "/gone", "bytes=0-1", 410, "gone", ""},
      {http::verb::get, "/missing", "", 404, "not found", ""},
  };
  // (Braced lists stay outside the coroutine: g++ 12 mishandles them there.)
  const PinSet pins = Pins({cert.pin});
  // Failures are collected as text and compared outside, because the ASSERT macros use a plain
  // return, which a coroutine does not allow.
  auto failures = RunCo([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> bad;
    auto conn = co_await DialOrigin(base::Context(), nullptr, origin.address(), "site.ulvo", pins);
    if (!conn) {
      bad.push_back(conn.error().text());
      co_return bad;
    }
    // One buffer serves the whole connection: a read may take in bytes beyond the current
    // response, and those must still be there for the next one.
    boost::beast::flat_buffer buf;
    for (const auto& x : exchanges) {
      http::request<http::empty_body> req(x.method, x.target, 11);
      req.set(http::field::host, "site.ulvo");
      if (!x.range.empty()) req.set(http::field::range, x.range);
      co_await http::async_write(*conn, req, asio::use_awaitable);
      http::response_parser<http::string_body> parser;
      // A HEAD response announces a length of 10 but sends no body. Without this the parser would
      // wait for bytes that never come.
      parser.skip(x.method == http::verb::head);
      co_await http::async_read(*conn, buf, parser, asio::use_awaitable);
      const auto& res = parser.get();
      const std::string label = x.target + " " + x.range + ": ";
      if (res.result_int() != x.wantStatus) bad.push_back(label + "status " + std::to_string(res.result_int()));
      if (res.body() != x.wantBody) bad.push_back(label + "body " + res.body());
      // A missing header reads as empty, so an empty expectation also demands that no
      // Content-Range was sent.
      if (std::string(res[http::field::content_range]) != x.wantContentRange) {
        bad.push_back(label + "content-range " + std::string(res[http::field::content_range]));
      }
      if (x.method == http::verb::head && res[http::field::content_length] != "10") {
        bad.push_back(label + "HEAD content-length " + std::string(res[http::field::content_length]));
      }
      if (x.target == "/file" && x.range.empty() && res[http::field::content_type] != "application/octet-stream") {
        bad.push_back(label + "content-type " + std::string(res[http::field::content_type]));
      }
    }
    co_return bad;
  }());
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(log->size(), exchanges.size());
  // As many requests as exchanges over a single accepted connection shows that keep-alive held
  // throughout, errors included.
  EXPECT_EQ(origin.accepted(), 1u);
}

// ---- originAddr ----

class FakePins : public PinSource {
 public:
  asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context&, std::string_view) override {
    co_return PinSet{};
  }
};

// Offers both interfaces in one object. originAddr is handed only a PinSource pointer, so it has
// to find the address side by itself.
class FakePinsWithAddr : public FakePins, public AddrSource {
 public:
  explicit FakePinsWithAddr(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  asio::awaitable<base::Result<std::string>> AddrFor(const base::Context&, std::string_view name) override {
    asked.push_back(std::string(name));
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  base::Result<std::string> answer_;
};

base::Result<std::string> Addr(const OriginAddrFunc& overrideFn, PinSource* pins, std::string_view name) {
  // The temporary context and the referenced arguments live until this full expression ends, and
  // RunCo has finished the coroutine by then.
  return RunCo(originAddr(base::Context(), overrideFn, pins, name));
}

TEST(OriginAddr, OverrideDecidesAlone) {
  FakePinsWithAddr pins(std::string("10.0.0.1:443"));
  OriginAddrFunc ok = [](const base::Context&, std::string_view name) -> asio::awaitable<base::Result<std::string>> {
    co_return std::string(name) + ":8443";
  };
  auto got = Addr(ok, &pins, "site.ulvo");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "site.ulvo:8443");

  // A failing override is final: its error is wrapped as unreachable, and the pin source is not
  // asked as a fallback.
  OriginAddrFunc failing = [](const base::Context&, std::string_view) -> asio::awaitable<base::Result<std::string>> {
    co_return base::Fail(base::Error::New("no route"));
  };
  got = Addr(failing, &pins, "site.ulvo");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrOriginUnreachable));
  EXPECT_EQ(got.error().text(), "the site did not answer: no route");
  EXPECT_TRUE(pins.asked.empty());
}

TEST(OriginAddr, AddrSourceAnswersUnchanged) {
  FakePinsWithAddr good(std::string("[2001:db8::1]:443"));
  auto got = Addr({}, &good, "site.ulvo");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[2001:db8::1]:443");
  EXPECT_EQ(good.asked, std::vector<std::string>{"site.ulvo"});

  // An error from the address source keeps its own text and kinds, unlike an override's error,
  // which gains the unreachable prefix.
  const base::Error chainErr = base::Errorf("%w: providers disagree", ErrChainUnavailable);
  FakePinsWithAddr bad{base::Fail(chainErr)};
  got = Addr({}, &bad, "site.ulvo");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), chainErr.text());
  EXPECT_EQ(got.error().kinds(), chainErr.kinds());
}

TEST(OriginAddr, OtherwiseNameOnPort443) {
  FakePins pins;
  // An error would turn into "?" and fail the comparison. A source without addresses and no source
  // at all lead to the same result.
  EXPECT_EQ(Addr({}, &pins, "site.ulvo").value_or("?"), "site.ulvo:443");
  EXPECT_EQ(Addr({}, nullptr, "site.ulvo").value_or("?"), "site.ulvo:443");
}

}  // namespace
}  // namespace tavro::altls
