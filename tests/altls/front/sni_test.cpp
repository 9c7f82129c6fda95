/*
 * Checks how a ClientHello is picked out of a byte stream and its server name read without a TLS
 * handshake taking place. The first tests feed strings straight into helloCapture, whose result
 * has three outcomes: an error for malformed input, false while more bytes are needed, true once
 * the hello is complete. The later ones run peekSNI over loopback sockets wrapped in
 * PrefixedSocket, where bytes may come from a prefix read earlier, from the socket, or from both.
 * There the bytes handed back matter as much as the name, since whoever handles the connection
 * next needs the hello in full.
 */
#include "altls/front/sni.h"

#include <memory>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/context_asio.h"
#include "base/gofmt.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace tavro::altls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::http::PrefixedSocket;

using testing::ClientHello;

TEST(HelloCapture, ReadsServerNameAsSent) {
  struct Case {
    const char* sni;
    std::string want;
  };
  const Case cases[] = {
      {"site.ulvo", "site.ulvo"},
      {"Shop.Tavro", "Shop.Tavro"},  // normalising is the caller's business
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    helloCapture cap;
    // The nullptr case becomes an empty name, giving a hello without a server name. That still
    // counts as a complete capture, with serverName() empty.
    auto done = cap.feed(ClientHello(c.sni ? c.sni : ""));
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_TRUE(*done);
    EXPECT_EQ(cap.serverName(), c.want);
  }
}

TEST(HelloCapture, NeedsTheWholeHello) {
  std::string hello = ClientHello("site.ulvo");
  helloCapture cap;
  // Stops one byte short of the end; writing i + 1 < size() also avoids the wrap-around of size()
  // - 1 on an empty string. One capture takes all the pieces, so it has to keep its state between
  // calls.
  for (size_t i = 0; i + 1 < hello.size(); ++i) {
    auto done = cap.feed(hello.substr(i, 1));
    ASSERT_TRUE(done.has_value()) << "byte " << i << ": " << done.error().text();
    ASSERT_FALSE(*done) << "captured after only " << i + 1 << " of " << hello.size() << " bytes";
  }
  auto done = cap.feed(hello.substr(hello.size() - 1));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  EXPECT_EQ(cap.serverName(), "site.ulvo");
}

TEST(HelloCapture, BytesAfterTheHelloAreIgnored) {
  helloCapture cap;
  auto done = cap.feed(ClientHello("site.ulvo") + "more bytes the client sent at once");
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_TRUE(*done);
  EXPECT_EQ(cap.serverName(), "site.ulvo");
}

TEST(HelloCapture, GarbageFails) {
  const std::string inputs[] = {
      "GET / HTTP/1.1\r\nHost: site.ulvo\r\n\r\n",
      std::string("\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00", 10),  // a handshake record, but no ClientHello
      std::string(64, '\xff'),
  };
  for (const auto& in : inputs) {
    helloCapture cap;
    auto done = cap.feed(in);
    EXPECT_FALSE(done.has_value()) << "accepted " << base::Quote(in);
  }
}

TEST(HelloCapture, MalformedServerNameFails) {
  std::string hello = ClientHello("site.ulvo");
  size_t at = hello.find("site.ulvo");
  ASSERT_NE(at, std::string::npos);
  // Keeps at - 5 inside the string. For the nine letters of "site.ulvo" the list length is 1 + 2 +
  // 9 = 12, or 0x000c; overwriting its high byte with 0x7f claims 0x7f0c, or 32524 bytes, while
  // the lengths around it stay right.
  ASSERT_GE(at, 5u);
  // The extension body is list length (2), name type (1), name length (2),
  // name; a list length that overruns the extension is malformed.
  hello[at - 5] = '\x7f';
  helloCapture cap;
  auto done = cap.feed(hello);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "tls: malformed server name extension");
}

// A connected pair of loopback sockets on the calling coroutine's executor.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> SocketPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  // The listener is already open, so the kernel completes this connection from its backlog and one
  // coroutine can connect first and accept afterwards.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

TEST(PeekSNI, PrefixThenSocketReplayedExactly) {
  testing::RunCo([]() -> asio::awaitable<void> {
    auto [client, server] = co_await SocketPair();
    std::string hello = ClientHello("site.ulvo");
    // The first bytes were already read by someone else; the rest arrive later.
    PrefixedSocket conn(std::move(server), hello.substr(0, 7));
    // Finishes before anything reads, because the few bytes of a hello fit in the socket buffers.
    co_await asio::async_write(client, asio::buffer(hello.substr(7)), asio::use_awaitable);
    auto got = co_await peekSNI(base::Context(), conn);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    // The ASSERT macros use a plain return, which a coroutine may not contain, so failures are
    // noted with EXPECT and left by hand.
    if (!got) co_return;
    EXPECT_EQ(got->name, "site.ulvo");
    EXPECT_EQ(got->bytes, hello);
    // The seven prefix bytes are already in got->bytes; left pending as well, they would reach the
    // next reader twice.
    EXPECT_TRUE(conn.pending().empty());
  }());
}

TEST(PeekSNI, HelloInThePrefixAlone) {
  testing::RunCo([]() -> asio::awaitable<void> {
    auto [client, server] = co_await SocketPair();
    std::string hello = ClientHello("site.ulvo");
    PrefixedSocket conn(std::move(server), hello);
    // The client sends nothing and stays open, so a read from the socket here would wait without
    // end: the prefix has to be enough.
    auto got = co_await peekSNI(base::Context(), conn);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->bytes, hello);
    }
  }());
}

TEST(PeekSNI, EndOfStreamMidHello) {
  testing::RunCo([]() -> asio::awaitable<void> {
    auto [client, server] = co_await SocketPair();
    std::string hello = ClientHello("site.ulvo");
    co_await asio::async_write(client, asio::buffer(hello.substr(0, 20)), asio::use_awaitable);
    // Ends only the sending direction, so the server sees an orderly end of stream after 20 bytes
    // rather than a reset.
    client.shutdown(tcp::socket::shutdown_send);
    PrefixedSocket conn(std::move(server));
    auto got = co_await peekSNI(base::Context(), conn);
    EXPECT_FALSE(got.has_value());
    if (!got) {
      EXPECT_TRUE(got.error().Is(base::ErrEOF)) << got.error().text();
    }
  }());
}

TEST(PeekSNI, SilentClientStopsWithTheContext) {
  testing::RunCo([]() -> asio::awaitable<void> {
    auto [client, server] = co_await SocketPair();
    PrefixedSocket conn(std::move(server));
    // With the client open but silent, neither data nor an end of stream can finish the read; only
    // this 50 ms limit does.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
    auto got = co_await peekSNI(ctx, conn);
    EXPECT_FALSE(got.has_value());
    if (!got) {
      EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded)) << got.error().text();
    }
  }());
}

}  // namespace
}  // namespace tavro::altls
