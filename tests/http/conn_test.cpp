/*
 * Checks that a connection delivers a list of buffers whole and in order, and that writing after a
 * close fails. Each run joins two loopback sockets, wraps one or both ends as connections and
 * drives them from a coroutine. In the ordering test the writer and the reader run side by side:
 * the writer closes its sending half when done, and that end of stream is what lets the reader
 * stop.
 */
#include "base/http/conn.h"

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace asio = boost::asio;

namespace tavro::base::http {
namespace {

using namespace asio::experimental::awaitable_operators;

// A connected pair of loopback sockets on the calling coroutine's executor.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> Pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which the connect below reads back from the
  // acceptor.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex), b(ex);
  // The accept finishes only when a connection arrives, so both are awaited together rather than
  // one after the other.
  co_await (acceptor.async_accept(b, asio::use_awaitable) && a.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  co_return std::pair{std::move(a), std::move(b)};
}

// A write goes out at once as far as the socket takes it and waits for the
// rest; the pieces must still arrive whole and in order, whether the reader
// keeps up or starts only after the socket's buffers are full.
TEST(ConnWrite, BuffersArriveInOrderWhateverTheSocketTakesAtOnce) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int readerDelayMs;
  };
  const Case cases[] = {
      {"small pieces, reader waiting", {3, 0, 40, 1}, 0},
      {"large middle piece, late reader", {100, 8 << 20, 20}, 100},
      {"many pieces beyond one system call, late reader", std::vector<size_t>(40, 300 << 10), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    std::vector<std::string> pieces;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      pieces.push_back(testing::PseudoRandomBytes(c.sizes[i], static_cast<int>(i)));
      all += pieces.back();
    }
    testing::RunCo([&]() -> asio::awaitable<void> {
      auto [a, b] = co_await Pair();
      ConnPtr writer = MakeConn(std::move(a));
      ConnPtr reader = MakeConn(std::move(b));
      auto write = [&]() -> asio::awaitable<Error> {
        // These buffers only point into pieces, which must stay unchanged until the write has
        // finished.
        std::vector<asio::const_buffer> bufs;
        for (const auto& p : pieces) bufs.push_back(asio::buffer(p));
        Error err = co_await writer->Write(bufs);
        // Without this the reader would not see ErrEOF and its loop would not end.
        writer->CloseWrite();
        co_return err;
      };
      auto read = [&]() -> asio::awaitable<std::string> {
        asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::milliseconds(c.readerDelayMs));
        co_await late.async_wait(asio::use_awaitable);
        std::string got;
        std::string buf(100000, '\0');
        for (;;) {
          auto n = co_await reader->ReadSome(asio::buffer(buf));
          if (!n) {
            EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().text();
            break;
          }
          got.append(buf.data(), *n);
        }
        co_return got;
      };
      auto [err, got] = co_await (write() && read());
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(got.size(), all.size());
      // Compared as a bool so that a mismatch does not print megabytes of data.
      EXPECT_TRUE(got == all);
    }(), 1);
  }
}

TEST(ConnWrite, WriteToAClosedConnectionFails) {
  testing::RunCo([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await Pair();
    ConnPtr writer = MakeConn(std::move(a));
    // The other end stays open, so the failure comes from this side's own close.
    writer->Close();
    const std::string data = "hello";
    Error err = co_await writer->Write(asio::buffer(data));
    EXPECT_TRUE(err.Is(ErrClosed)) << err.text();
  }(), 1);
}

}  // namespace
}  // namespace tavro::base::http
