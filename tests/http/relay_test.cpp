#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/http/tunnel.h"
#include "support/testsupport.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace tavro::base::http {
namespace {

// Enough to be moved through the kernel pipe, not copied: written in one
// call, it comes to the relay in reads far beyond a TLS record.
constexpr size_t kBulk = 8 << 20;
constexpr size_t kSmall = 1000;

// A browser `x` and an origin `y` (blocking sockets on the test's threads),
// and between them the relay's sockets `a` (to x) and `b` (to y), relayed
// on a thread of their own.
class RelayRig {
 public:
  RelayRig() : a(io), b(io), x(peers), y(peers) {
    Connect(x, a);
    Connect(b, y);
  }
  ~RelayRig() {
    io.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Starts the relay; bytes the peers sent before are waiting in its
  // sockets, as a tunnel's first bytes may be.
  void Start() {
    done_ = asio::co_spawn(io, Relay(a, true, b), asio::use_future);
    thread_ = std::thread([this] { io.run(); });
  }
  // Whether the relay has ended within a generous limit; its thread ends
  // with it.
  bool Ended() {
    if (done_.wait_for(30s) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }

  asio::io_context io;
  tcp::socket a, b;
  asio::io_context peers;
  tcp::socket x, y;

 private:
  // Connects `out` to a fresh listener and accepts `in` from it.
  void Connect(tcp::socket& out, tcp::socket& in) {
    tcp::acceptor acceptor(peers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    out.connect(acceptor.local_endpoint());
    tcp::socket accepted(in.get_executor());
    acceptor.accept(accepted);
    in = std::move(accepted);
  }

  std::thread thread_;
  std::future<void> done_;
};

// Writes `data` and ends the sending side.
void SendAndEnd(tcp::socket& s, const std::string& data) {
  asio::write(s, asio::buffer(data));
  s.shutdown(tcp::socket::shutdown_send);
}

// Reads until the end of the stream (or a failure).
std::string ReadToEnd(tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// Aborts the connection: the peer sees a reset, not an end.
void Reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

int BufferBytes(tcp::socket& s, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(s.native_handle(), SOL_SOCKET, option, &value, &len);
  return value;
}

TEST(Relay, CarriesBothWaysAndPassesEachEnd) {
  struct Case {
    const char* name;
    size_t size;
    bool browserEndsFirst;
    bool bothAtOnce;  // both directions under way together
  };
  const Case cases[] = {
      {"small, the browser ends first", kSmall, true, false},
      {"small, the origin ends first", kSmall, false, false},
      {"bulk, the browser ends first", kBulk, true, false},
      {"bulk, the origin ends first", kBulk, false, false},
      {"bulk both ways at once", kBulk, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRig rig;
    tcp::socket& first = c.browserEndsFirst ? rig.x : rig.y;
    tcp::socket& second = c.browserEndsFirst ? rig.y : rig.x;
    const std::string there = testing::PseudoRandomBytes(c.size, 1), back = testing::PseudoRandomBytes(c.size, 2);
    // The first bytes come before the relay runs, the rest after.
    asio::write(first, asio::buffer(there.data(), 100));
    rig.Start();
    std::thread sender([&] {
      asio::write(first, asio::buffer(there.data() + 100, there.size() - 100));
      first.shutdown(tcp::socket::shutdown_send);
    });
    std::thread answerer;
    if (c.bothAtOnce) answerer = std::thread([&] { SendAndEnd(second, back); });
    EXPECT_TRUE(ReadToEnd(second) == there);
    sender.join();
    // The ended direction leaves the other open: it still carries bytes.
    if (!c.bothAtOnce) answerer = std::thread([&] { SendAndEnd(second, back); });
    EXPECT_TRUE(ReadToEnd(first) == back);
    answerer.join();
    EXPECT_TRUE(rig.Ended());
  }
}

TEST(Relay, AResetEndsItWithoutTakingTheProcessDown) {
  // Bulk flows towards the side that goes away; the relay's next writes to
  // it fail. A splice into a socket that can no longer send raises SIGPIPE,
  // which would end this test's process.
  struct Case {
    const char* name;
    bool browserGoes;
    bool endsItsSideFirst;  // a FIN first: the reset then comes to a closing socket
  };
  const Case cases[] = {
      {"the browser resets", true, false},
      {"the origin resets", false, false},
      {"the browser ends its side, then resets", true, true},
      {"the origin ends its side, then resets", false, true},
  };
  const std::string bulk = testing::PseudoRandomBytes(kBulk, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRig rig;
    tcp::socket& goes = c.browserGoes ? rig.x : rig.y;
    tcp::socket& sender = c.browserGoes ? rig.y : rig.x;
    rig.Start();
    std::thread writer([&] {
      boost::system::error_code ec;
      while (!ec) asio::write(sender, asio::buffer(bulk), ec);
    });
    std::string some(1 << 20, '\0');
    asio::read(goes, asio::buffer(some));
    // The relay passes the end on to the sender and ends, though the sender
    // has not ended its side.
    if (c.endsItsSideFirst) {
      goes.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(ReadToEnd(sender), "");
      Reset(goes);
    } else {
      Reset(goes);
      EXPECT_EQ(ReadToEnd(sender), "");
    }
    ASSERT_TRUE(rig.Ended());
    // Its owner closes the relay's sockets; the sender's writes fail then.
    rig.a.close();
    rig.b.close();
    writer.join();
  }
}

TEST(Relay, APeerThatStopsReadingStopsItsSender) {
  RelayRig rig;
  rig.Start();
  // The origin writes while the browser reads nothing, until no more goes.
  rig.y.non_blocking(true);
  std::string sent;
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < 300ms) {
    const std::string chunk = testing::PseudoRandomBytes(64 << 10, static_cast<uint32_t>(sent.size()));
    boost::system::error_code ec;
    size_t n = rig.y.write_some(asio::buffer(chunk), ec);
    if (n > 0) {
      sent.append(chunk, 0, n);
      quietSince = std::chrono::steady_clock::now();
    } else {
      ASSERT_EQ(ec, asio::error::would_block) << ec.message();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_LT(sent.size(), size_t(1) << 30) << "the relay takes bytes without bound";
  }
  // What went is what the four socket buffers hold and a pipe or buffer of
  // the relay's.
  const size_t held = BufferBytes(rig.y, SO_SNDBUF) + BufferBytes(rig.b, SO_RCVBUF) + BufferBytes(rig.a, SO_SNDBUF) +
                      BufferBytes(rig.x, SO_RCVBUF);
  EXPECT_LE(sent.size(), held + (128 << 10));
  // Once read again, every byte comes, in order.
  rig.y.non_blocking(false);
  rig.y.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(ReadToEnd(rig.x) == sent);
  rig.x.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(rig.Ended());
}

}  // namespace
}  // namespace tavro::base::http
