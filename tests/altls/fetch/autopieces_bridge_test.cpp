// The automatic piece mode as the bridge runs it: the real keep-alive and
// pieced transports over verified TLS connections to a real origin, with a
// network that freezes transfers in between (the origin itself, or the
// cutting relay).
#include <gtest/gtest.h>

#include <mutex>

#include "altls/fetch/autopieces.h"
#include "altls/fetch/bridge.h"
#include "altls/core/hostonly.h"
#include "http/http_testkit.h"
#include "support/relay.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;
using altls::PieceState;
using altls::PinSet;

// One pinned name whose origin is at a fixed address.
class OnePin final : public altls::PinSource, public altls::AddrSource {
 public:
  OnePin(std::string pin, std::string addr) : pin_(std::move(pin)), addr_(std::move(addr)) {}
  asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context&, std::string_view) override {
    co_return PinSet{.Digests = {pin_}};
  }
  asio::awaitable<base::Result<std::string>> AddrFor(const base::Context&, std::string_view) override {
    co_return addr_;
  }

 private:
  std::string pin_;
  std::string addr_;
};

class AutoPiecesBridge : public ::testing::Test {
 protected:
  // Serves the bridge, in the automatic mode with the default piece
  // settings, for one site whose connections go to `addr`.
  void Start(const std::string& addr, base::Duration gap) {
    bridge = std::make_shared<altls::Bridge>(altls::BridgeOptions{
        .Pins = std::make_shared<OnePin>(cert.pin, addr),
        .OnError =
            [this](const std::string& name, const base::Error& err) {
              std::lock_guard lock(mu);
              errors.push_back(name + ": " + err.text());
            },
        .Pieces = altls::DefaultPieces,
        .Marks = marks,
        .OnAutoPieces =
            [this](const std::string& name, PieceState s) {
              std::lock_guard lock(mu);
              marked.emplace_back(name, s);
            },
        .StallGap = gap,
    });
    served.Serve([b = bridge](tcp::acceptor& ln) { return altls::serveHTTP(ln, b); });
  }

  // One GET on a new browser connection; the whole answer.
  bhttp::response<bhttp::string_body> Get(const std::string& target) {
    RawClient c(address);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
    return c.Read();
  }

  std::vector<std::pair<std::string, PieceState>> Marked() {
    std::lock_guard lock(mu);
    return marked;
  }

  TestCert cert = MakeTestCert({.host = "site.ulvo"});
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  TestServer origin{TestOriginHandler(seen), {.host = "127.0.0.1", .port = 0, .cert = &cert}};
  std::shared_ptr<altls::PieceMarks> marks = std::make_shared<altls::PieceMarks>();
  std::mutex mu;
  std::vector<std::pair<std::string, PieceState>> marked;
  std::vector<std::string> errors;
  IoThreads io{1};
  std::shared_ptr<altls::Bridge> bridge;
  ServedListener served{io};
  const std::string& address = served.address();
};

const std::string_view kStalling = std::string_view(BigBody()).substr(0, 2 << 20);

TEST_F(AutoPiecesBridge, AnswersThatAreAlreadyHereAreNotHeldForTheStallGap) {
  // With an hour's gap, any wait for it would outlast the client's reads.
  Start(origin.address(), 1h);
  for (const char* target : {"/headers", "/304", "/big", "/headers"}) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    EXPECT_EQ(res.result_int(), 200);
  }
  EXPECT_TRUE(Marked().empty());
  EXPECT_EQ(marks->State("site.ulvo"), altls::StatePlain);
}

TEST_F(AutoPiecesBridge, AStallBeforeTheProbeIsAnsweredInPiecesAndTheBridgeGoesOn) {
  Start(origin.address(), 300ms);
  auto res = Get("/stalls?after=5000");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.body() == kStalling) << "got " << res.body().size() << " bytes";
  EXPECT_EQ(Marked(), (std::vector<std::pair<std::string, PieceState>>{{"site.ulvo", altls::StatePieced}}));
  // The next download of the site goes in pieces at once and climbs.
  res = Get("/stalls?after=5000");
  EXPECT_TRUE(res.body() == kStalling);
  // (The level climbs when the bridge reads the end of the body, which may
  // come just after the browser has every byte.)
  EXPECT_TRUE(WaitFor([&] { return marks->Level("site.ulvo", 8) == 4; })) << marks->Level("site.ulvo", 8);
  EXPECT_EQ(Get("/headers").result_int(), 200);
}

TEST_F(AutoPiecesBridge, AStallLaterGoesOnInPiecesAndTheNextDownloadIsPieced) {
  // Every connection freezes after 40 000 bytes: a plain download gets past
  // the probe and then stops; each piece fits under the limit. The origin
  // serves ranges, so the frozen transfer goes on in pieces.
  Relay relay(origin.endpoint(), {.stallAfter = 40000});
  Start(relay.address(), 300ms);
  auto first = Get("/big");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_TRUE(first.body() == BigBody()) << "got " << first.body().size() << " bytes";
  EXPECT_EQ(Marked(), (std::vector<std::pair<std::string, PieceState>>{{"site.ulvo", altls::StatePieced}}));
  auto res = Get("/big");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.body() == BigBody()) << "got " << res.body().size() << " bytes";
  EXPECT_EQ(Get("/headers").result_int(), 200);
}

}  // namespace
}  // namespace tavro::testing
