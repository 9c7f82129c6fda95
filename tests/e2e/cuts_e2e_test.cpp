// The product on a network that cuts connections: the service in its
// default mode, a client through the proxy's tunnel, and the tests' relay
// between the bridge and an origin with the genuine site's key that serves
// a file with ranges. The client's first request gets the whole file.
#include <gtest/gtest.h>

#include "e2e/bridge_fixture.h"
#include "e2e/tunnel.h"
#include "support/relay.h"

namespace tavro::e2e {
namespace {

using tavro::testing::Relay;
using tavro::testing::RelaySettings;

boost::asio::awaitable<base::Result<std::string>> fixedAddr(std::string to) { co_return to; }

TEST_F(BridgeE2E, AFileArrivesWholeThroughEveryKindOfCut) {
  const std::string file = tavro::testing::PseudoRandomBytes(1 << 20, 5);
  tavro::testing::TlsOrigin origin({
      .cert = net->Genuine().cert(),
      .handler = tavro::testing::HttpResponder(
          {{"/file.bin",
            {.body = file, .headers = {{"Content-Type", "application/octet-stream"}, {"ETag", "\"f1\""},
                                       {"Accept-Ranges", "bytes"}}}}}),
  });
  struct Case {
    const char* name;
    RelaySettings cut;
  };
  const Case cases[] = {
      {"reset after 16 KiB", {.resetAfter = 16 * 1024}},
      {"closed after 16 KiB", {.closeAfter = 16 * 1024}},
      {"stalled after 20 KiB", {.stallAfter = 20 * 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(origin.endpoint(), c.cut);
    const std::string to = relay.address();
    auto own = net->StartBridge(
        {.originAddr = [to](const base::Context&, std::string_view) { return fixedAddr(to); }});
    auto tunnel = TunnelClient::Open(own->ProxyPort(), "site.tavro", {.readTimeoutSeconds = 60});
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    auto reply = (*tunnel)->Get("/file.bin");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body == file) << "got " << reply->body.size() << " bytes";
    EXPECT_GE(relay.interrupted(), 1u) << "the relay cut the plain transfer";
    EXPECT_TRUE(own->events.Refusals().empty());
  }
}

}  // namespace
}  // namespace tavro::e2e
