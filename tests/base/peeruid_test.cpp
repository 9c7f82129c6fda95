// The owner of the far end of a loopback TCP connection, read from the
// kernel's socket table: our own connections are ours, and a tuple that names
// no live connection (none at all, a TIME_WAIT remnant, a listener) is not
// taken for anyone's.

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "base/peeruid.h"

namespace tavro::base {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair on `host`: the accepted side and the client side.
struct Pair {
  asio::io_context io;
  tcp::acceptor ln;
  tcp::socket client{io}, server{io};
  explicit Pair(const std::string& host) : ln(io, tcp::endpoint(asio::ip::make_address(host), 0)) {
    client.connect(ln.local_endpoint());
    ln.accept(server);
  }
};

TEST(PeerUID, OurOwnConnectionIsOursFromEitherEnd) {
  for (const std::string host : {"127.0.0.1", "127.3.4.5", "::1"}) {
    SCOPED_TRACE(host);
    Pair p(host);
    auto fromServer = PeerUID(p.server);
    ASSERT_TRUE(fromServer) << fromServer.error().text();
    EXPECT_EQ(*fromServer, OwnUID());
    auto fromClient = PeerUID(p.client);
    ASSERT_TRUE(fromClient) << fromClient.error().text();
    EXPECT_EQ(*fromClient, OwnUID());
  }
}

TEST(PeerUID, AnIPv4ClientOfADualStackListenerIsFound) {
  asio::io_context io;
  tcp::acceptor ln(io, tcp::v6());
  ln.set_option(asio::ip::v6_only(false));
  ln.bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
  ln.listen();
  tcp::socket client(io), server(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ln.local_endpoint().port()));
  ln.accept(server);
  ASSERT_TRUE(server.remote_endpoint().address().to_v6().is_v4_mapped());
  auto uid = PeerUID(server);
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_EQ(*uid, OwnUID());
}

TEST(PeerUID, NoLiveConnectionMeansNoOwner) {
  // A peer that closed first leaves a TIME_WAIT entry, which the kernel
  // reports with uid 0; a process running as root must not take that for
  // one of its own.
  Pair gone("127.0.0.1");
  const tcp::endpoint goneLocal = gone.server.local_endpoint(), goneRemote = gone.server.remote_endpoint();
  gone.client.close();
  char byte;
  boost::system::error_code ec;
  asio::read(gone.server, asio::buffer(&byte, 1), ec);
  ASSERT_EQ(ec, asio::error::eof);
  gone.server.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The kernel answers a tuple without a connection with a listener on the
  // address and port, when there is one.
  asio::io_context io;
  tcp::acceptor ln(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint listener = ln.local_endpoint();
  const tcp::endpoint unusedLocal(asio::ip::make_address("127.0.0.1"), 9);

  struct Case {
    const char* what;
    tcp::endpoint local, remote;
  } const cases[] = {
      {"nothing at either end", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9),
       tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1)},
      {"nothing at either end, IPv6", tcp::endpoint(asio::ip::make_address("::1"), 9),
       tcp::endpoint(asio::ip::make_address("::1"), 1)},
      {"the peer closed first (TIME_WAIT)", goneLocal, goneRemote},
      {"the remote end is a listener", unusedLocal, listener},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto uid = PeerUID(c.local, c.remote);
    EXPECT_FALSE(uid) << "owner " << *uid;
  }
}

}  // namespace
}  // namespace tavro::base
