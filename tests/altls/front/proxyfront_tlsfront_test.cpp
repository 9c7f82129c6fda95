// The proxy front handing its tunnels to the real TLS front: the server name
// must be read from the ClientHello whether it came with the CONNECT request
// or after the 200 line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "altls/core/diagnosis.h"
#include "altls/front/proxyfront.h"
#include "altls/front/tlsfront.h"
#include "base/gofmt.h"
#include "base/http/server.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;

namespace tavro::altls {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// The client reads exactly this many bytes, 39, before it looks at anything else, so a change to
// the reply's wording must be made here too.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

using testing::ClientHello;

// A pin source that notes every name it is asked for and knows none.
class NotingPins final : public PinSource {
 public:
  asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context&, std::string_view name) override {
    // Runs on the thread driving the io_context, while the test body reads the list from its own
    // thread.
    std::lock_guard lock(mu);
    asked.emplace_back(name);
    // The %w wrapping keeps ErrChainUnavailable recognisable, which the err.Is check at the end of
    // the test relies on.
    co_return base::Fail(base::Errorf("%w: nothing published for %s", ErrChainUnavailable, name));
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST(ProxyFrontToTLSFront, ServerNameReadFromTheTunnel) {
  auto pins = std::make_shared<NotingPins>();
  std::mutex mu;
  std::vector<std::pair<std::string, base::Error>> errors;
  auto tlsFront = std::make_shared<TLSFront>(TLSFrontOptions{
      .Pins = pins,
      .OnError =
          [&](const std::string& name, const base::Error& err) {
            std::lock_guard lock(mu);
            errors.emplace_back(name, err);
          },
  });
  auto front = std::make_shared<ProxyFront>();
  front->Zones = {"ulvo", "tavro", "rt"};
  front->TLS = TunnelTo(tlsFront);

  asio::io_context io;
  // Port 0 lets the kernel choose a free port; the client reads it back through local_endpoint().
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<void> served;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Comes back once the acceptor is closed, and only then is the promise set, so waiting on
        // it proves that serving has ended.
        co_await base::http::Serve(acceptor, front);
        served.set_value();
      },
      asio::detached);
  std::thread runner([&] { io.run(); });

  // The hello spells the name in mixed case and the CONNECT line in lower case. The final checks
  // want "site.ulvo" once per connection, so both spellings must count as one name.
  const std::string hello = ClientHello("Site.Ulvo");
  ASSERT_FALSE(hello.empty());
  for (bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "hello with the request" : "hello after the 200 line");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A silent server makes recv return -1 after ten seconds, which fails the checks below instead
    // of hanging the test.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(acceptor.local_endpoint().port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "CONNECT site.ulvo:443 HTTP/1.1\r\nHost: site.ulvo:443\r\n\r\n";
    if (pipelined) req += hello;
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    while (got.size() < kEstablished.size()) {
      // Asks only for what is still missing: after a first read of 20 bytes the next asks for 19.
      // Anything sent behind the 200 line thus stays queued and makes the closing recv fail.
      ssize_t n = recv(fd, buf, kEstablished.size() - got.size(), 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, kEstablished);
    if (!pipelined) {
      ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    }
    // The TLS front refuses the name (no pins) and closes without a word.
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
  }

  // Closing is posted because the acceptor is in use on the runner thread and is not made for
  // concurrent calls.
  asio::post(io, [&] { acceptor.close(); });
  served.get_future().wait();
  runner.join();

  // No lock is needed from here on, as the thread that filled both lists has been joined.
  EXPECT_EQ(pins->asked, (std::vector<std::string>{"site.ulvo", "site.ulvo"}));
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& [name, err] : errors) {
    EXPECT_EQ(name, "site.ulvo");
    EXPECT_TRUE(err.Is(ErrChainUnavailable)) << err.text();
  }
}

}  // namespace
}  // namespace tavro::altls
