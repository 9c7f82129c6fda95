#include "base/http/tls.h"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;

namespace tavro::base::http {
namespace {

namespace ssl = asio::ssl;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() : server_(ssl::context::tls_server), client_(ssl::context::tls_client) {
    auto cert = testing::MakeTestCert({.host = "site.ulvo"});
    server_.use_certificate_chain(asio::buffer(cert.cert_pem));
    server_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    client_.set_verify_mode(ssl::verify_none);
  }

  // A connected pair of loopback sockets on the calling coroutine's executor.
  static asio::awaitable<std::pair<tcp::socket, tcp::socket>> Pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(ex), b(ex);
    co_await (acceptor.async_accept(b, asio::use_awaitable) && a.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
    co_return std::pair{std::move(a), std::move(b)};
  }

  // A pair after its handshake: Asio's TLS stream as `peerRole` on one end,
  // a TlsStream in the other role on the other. Empty if the handshake failed.
  asio::awaitable<std::optional<std::pair<ssl::stream<tcp::socket>, TlsStream>>> PeerPair(
      ssl::stream_base::handshake_type peerRole) {
    auto [a, b] = co_await Pair();
    const bool peerIsClient = peerRole == ssl::stream_base::client;
    ssl::stream<tcp::socket> peer(std::move(a), peerIsClient ? client_ : server_);
    TlsStream ours(std::move(b), (peerIsClient ? server_ : client_).native_handle());
    auto peerShake = [&]() -> asio::awaitable<error_code> {
      auto [ec] = co_await peer.async_handshake(peerRole, kTuple);
      co_return ec;
    };
    auto [pec, oec] = co_await (peerShake() && ours.Handshake(peerIsClient ? TlsStream::Role::kServer
                                                                            : TlsStream::Role::kClient));
    EXPECT_FALSE(pec || oec) << pec.message() << " / " << oec.message();
    if (pec || oec) co_return std::nullopt;
    co_return std::pair{std::move(peer), std::move(ours)};
  }

  // Reads until `want` bytes arrived or the stream failed.
  static asio::awaitable<std::string> ReadAll(TlsStream& s, size_t want) {
    std::string got;
    char buf[10000];  // not a multiple of a record
    while (got.size() < want) {
      auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
      got.append(buf, n);
      if (ec) break;
    }
    co_return got;
  }

  // Writes `data` in pieces of varying size, from one byte to beyond a
  // record. Every 50th piece asks the peer to update its keys too, which makes
  // the peer's reads send a record of their own while its writes go on.
  static asio::awaitable<error_code> WriteInPieces(TlsStream& s, const std::string& data) {
    size_t at = 0, piece = 1;
    for (int i = 1; at < data.size(); ++i) {
      if (i % 50 == 0) SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED);
      size_t n = std::min(piece, data.size() - at);
      asio::const_buffer b(data.data() + at, n);
      if (error_code ec = co_await s.Write(std::span<const asio::const_buffer>(&b, 1))) co_return ec;
      at += n;
      piece = piece * 3 % 200000 + 1;
    }
    co_return error_code();
  }

  ssl::context server_;
  ssl::context client_;
};

TEST_F(TlsStreamTest, BothDirectionsAtOnceArriveWhole) {
  const std::string up = testing::PseudoRandomBytes(3 << 20, 1);
  const std::string down = testing::PseudoRandomBytes(2 << 20, 2);
  testing::RunCo([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await Pair();
    TlsStream client(std::move(a), client_.native_handle());
    TlsStream server(std::move(b), server_.native_handle());
    auto [cec, sec] = co_await (client.Handshake(TlsStream::Role::kClient) &&
                                server.Handshake(TlsStream::Role::kServer));
    EXPECT_FALSE(cec) << cec.message();
    EXPECT_FALSE(sec) << sec.message();
    // Each side reads and writes at the same time, so replies to reads and
    // records of writes meet on the same connection.
    auto [w1, w2, gotUp, gotDown] = co_await (WriteInPieces(client, up) && WriteInPieces(server, down) &&
                                              ReadAll(server, up.size()) && ReadAll(client, down.size()));
    EXPECT_FALSE(w1);
    EXPECT_FALSE(w2);
    EXPECT_TRUE(gotUp == up) << "server got " << gotUp.size() << " bytes of " << up.size();
    EXPECT_TRUE(gotDown == down) << "client got " << gotDown.size() << " bytes of " << down.size();
  }(), 1);
}

TEST_F(TlsStreamTest, PrefixIsReadBeforeTheSocket) {
  testing::RunCo([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await Pair();
    ssl::stream<tcp::socket> client(std::move(a), client_);
    std::optional<TlsStream> server;
    auto connect = [&]() -> asio::awaitable<error_code> {
      auto [ec] = co_await client.async_handshake(ssl::stream_base::client, kTuple);
      co_return ec;
    };
    auto accept = [&](tcp::socket s) -> asio::awaitable<error_code> {
      // Takes the first bytes of the ClientHello off the socket, as a peek
      // at the server name does, and hands them back as the prefix.
      std::string taken(7, '\0');
      co_await asio::async_read(s, asio::buffer(taken), asio::use_awaitable);
      server.emplace(std::move(s), server_.native_handle(), taken);
      co_return co_await server->Handshake(TlsStream::Role::kServer);
    };
    auto [cec, sec] = co_await (connect() && accept(std::move(b)));
    EXPECT_FALSE(cec) << cec.message();
    EXPECT_FALSE(sec) << sec.message();
    if (cec || sec) co_return;
    auto [sent, got] = co_await (asio::async_write(client, asio::buffer("hello", 5), asio::use_awaitable) &&
                                 ReadAll(*server, 5));
    EXPECT_EQ(got, "hello");
  }(), 1);
}

TEST_F(TlsStreamTest, EndOfStreamSaysWhetherThePeerClosedCleanly) {
  struct Case {
    const char* name;
    bool closeNotify;
    size_t bytes;  // sent before the end; a late reader finds them waiting with it
    error_code want;
  };
  const Case cases[] = {
      {"close_notify", true, 4, asio::error::eof},
      {"connection closed", false, 4, ssl::error::stream_truncated},
      {"close_notify after 1 MiB", true, 1 << 20, asio::error::eof},
      {"connection closed after 1 MiB", false, 1 << 20, ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = testing::PseudoRandomBytes(c.bytes, 3);
    testing::RunCo([&]() -> asio::awaitable<void> {
      auto pair = co_await PeerPair(ssl::stream_base::client);
      if (!pair) co_return;
      auto& [peer, server] = *pair;
      auto peerSide = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(peer, asio::buffer(data), asio::use_awaitable);
        if (c.closeNotify) {
          // Sends close_notify, then waits for a reply that never comes:
          // the server closes the connection instead.
          co_await peer.async_shutdown(kTuple);
        } else {
          // The TCP end of stream, with no close_notify before it.
          peer.next_layer().shutdown(tcp::socket::shutdown_send);
        }
      };
      auto serverSide = [&]() -> asio::awaitable<void> {
        asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await late.async_wait(asio::use_awaitable);
        EXPECT_TRUE(co_await ReadAll(server, data.size()) == data);
        char buf[100];
        auto [ec, n] = co_await server.ReadSome(asio::buffer(buf));
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(ec, c.want) << ec.message();
        server.lowest_layer().close();
      };
      co_await (peerSide() && serverSide());
    }(), 1);
  }
}

TEST_F(TlsStreamTest, InputTakenInBehindAnAnswerIsNoticed) {
  // An answer and the peer's close_notify can arrive in one read; a kept
  // connection must then not look idle.
  for (bool closeBehind : {false, true}) {
    SCOPED_TRACE(closeBehind ? "close_notify behind the answer" : "answer alone");
    testing::RunCo([&]() -> asio::awaitable<void> {
      auto pair = co_await PeerPair(ssl::stream_base::server);
      if (!pair) co_return;
      auto& [peer, client] = *pair;
      auto peerSide = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(peer, asio::buffer("answer", 6), asio::use_awaitable);
        if (closeBehind) co_await peer.async_shutdown(kTuple);
      };
      auto clientSide = [&]() -> asio::awaitable<void> {
        asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await late.async_wait(asio::use_awaitable);
        char buf[6];
        auto [ec, n] = co_await client.ReadSome(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, n), "answer");
        EXPECT_EQ(client.HasUnreadInput(), closeBehind);
        client.lowest_layer().close();
      };
      co_await (peerSide() && clientSide());
    }(), 1);
  }
}

// A damaged record behind good ones: the good bytes come first, and the read
// after them reports the failure at once instead of waiting on a peer that
// has nothing more to say.
TEST_F(TlsStreamTest, AFailureBehindBytesComesWithTheNextRead) {
  testing::RunCo([&]() -> asio::awaitable<void> {
    auto pair = co_await PeerPair(ssl::stream_base::client);
    if (!pair) co_return;
    auto& [peer, server] = *pair;
    co_await asio::async_write(peer, asio::buffer("hello", 5), asio::use_awaitable);
    // An application-data record whose tag cannot match.
    const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
    co_await asio::async_write(peer.next_layer(), asio::buffer(forged), asio::use_awaitable);
    asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await late.async_wait(asio::use_awaitable);  // both are here before the first read
    char buf[100];
    auto [ec, n] = co_await server.ReadSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n), "hello") << ec.message();
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto failed = co_await (server.ReadSome(asio::buffer(buf)) || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(failed.index(), 0u) << "the read waited for more input";
    if (failed.index() == 0) {
      auto [fec, fn] = std::get<0>(failed);
      EXPECT_EQ(fn, 0u);
      EXPECT_TRUE(fec) << "a damaged record read as fine";
    }
    server.lowest_layer().close();
  }(), 1);
}

TEST_F(TlsStreamTest, CancelledReadLeavesTheStreamUsable) {
  testing::RunCo([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await Pair();
    TlsStream client(std::move(a), client_.native_handle());
    TlsStream server(std::move(b), server_.native_handle());
    co_await (client.Handshake(TlsStream::Role::kClient) && server.Handshake(TlsStream::Role::kServer));
    char buf[100];
    auto cancelSoon = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      server.lowest_layer().cancel();
    };
    auto r = co_await (server.ReadSome(asio::buffer(buf)) && cancelSoon());
    EXPECT_EQ(r.first, asio::error::operation_aborted);
    const std::string more = "after the cancel";
    asio::const_buffer out(more.data(), more.size());
    EXPECT_FALSE(co_await client.Write(std::span<const asio::const_buffer>(&out, 1)));
    EXPECT_EQ(co_await ReadAll(server, more.size()), more);
  }(), 1);
}

}  // namespace
}  // namespace tavro::base::http
