// The relay itself: passing, cutting and stalling the target's answer.
#include "support/relay.h"

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace tavro::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A target that answers every connection with `answer` once it has read one
// byte, then keeps the connection open until the client leaves.
class Answerer {
 public:
  explicit Answerer(std::string answer)
      : answer_(std::move(answer)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        char c;
        asio::read(s, asio::buffer(&c, 1), ec);
        asio::write(s, asio::buffer(answer_), ec);
        while (!ec) s.read_some(asio::buffer(&c, 1), ec);
      }
    });
  }
  ~Answerer() {
    // A blocking accept is woken by one last connection.
    stopping_ = true;
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(endpoint(), ec);
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  std::string answer_;
  std::atomic<bool> stopping_{false};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Sends one byte through the relay and reads until the relay closes or
// `want` bytes are in.
std::string exchange(const Relay& relay, size_t want) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(relay.endpoint());
  asio::write(s, asio::buffer("?", 1));
  std::string got(want, '\0');
  boost::system::error_code ec;
  size_t n = asio::read(s, asio::buffer(got), ec);
  got.resize(n);
  return got;
}

TEST(Relay, PassesCutsAndStalls) {
  const std::string answer(5000, 'x');
  Answerer target(answer);

  // The counters are final once the relay has let the connection go.
  Relay pass(target.endpoint());
  EXPECT_EQ(exchange(pass, answer.size()), answer);
  EXPECT_TRUE(pass.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(pass.bytesToClients(), answer.size());
  EXPECT_EQ(pass.interrupted(), 0u);

  Relay cut(target.endpoint(), {.closeAfter = 100});
  EXPECT_EQ(exchange(cut, answer.size()), answer.substr(0, 100));  // then the relay closes
  EXPECT_TRUE(cut.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(cut.interrupted(), 1u);

  // A stalled connection passes its first 100 bytes and then nothing more,
  // yet stays open until the client leaves.
  Relay stall(target.endpoint(), {.stallAfter = 100});
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(stall.endpoint());
    asio::write(s, asio::buffer("?", 1));
    std::string got(100, '\0');
    asio::read(s, asio::buffer(got));
    EXPECT_EQ(got, answer.substr(0, 100));
    asio::write(s, asio::buffer("more", 4));  // swallowed, and the connection holds
    EXPECT_EQ(stall.open(), 1u);
  }
  EXPECT_TRUE(stall.WaitIdle(std::chrono::seconds(10)));  // the client left
  EXPECT_EQ(stall.bytesToClients(), 100u);
  EXPECT_EQ(stall.interrupted(), 1u);
  EXPECT_EQ(stall.accepted(), 1u);
}

TEST(Relay, ResetsAndDelays) {
  const std::string answer(5000, 'x');
  Answerer target(answer);

  // A reset, unlike a close, shows as an error to the client.
  Relay reset(target.endpoint(), {.resetAfter = 100});
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(reset.endpoint());
    asio::write(s, asio::buffer("?", 1));
    std::string got(answer.size(), '\0');
    boost::system::error_code ec;
    size_t n = asio::read(s, asio::buffer(got), ec);
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    EXPECT_LE(n, 100u);
  }
  EXPECT_TRUE(reset.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(reset.interrupted(), 1u);

  // A delayed link still passes every byte, in order, and cuts where told.
  Relay slow(target.endpoint(), {.closeAfter = 3000, .delay = std::chrono::milliseconds(20)});
  EXPECT_EQ(exchange(slow, answer.size()), answer.substr(0, 3000));
  slow.Set({.delay = std::chrono::milliseconds(20)});
  EXPECT_EQ(exchange(slow, answer.size()), answer);
}

}  // namespace
}  // namespace tavro::testing
