// Whole files through a network that cuts every connection after a few
// kilobytes.
#include <gtest/gtest.h>

#include "altls/fetch/pieces.h"
#include "altls/fetch/pieces_testkit.h"
#include "support/relay.h"
#include "support/testsupport.h"

using namespace std::chrono_literals;

namespace tavro::altls {
namespace {

using testing::Relay;
using testing::DirectTransport;
using testing::Fetched;
using testing::FetchThrough;
using testing::RangeOrigin;

TEST(PiecesThroughACuttingNetwork, TenMegabytesArriveWholeOnlyInPieces) {
  const std::string data = testing::PseudoRandomBytes(10 * 1024 * 1024, 42);
  RangeOrigin origin({data, "\"ten\"", ""});
  // Room for a response header and one default piece, not much more.
  Relay relay(origin.endpoint(), {.closeAfter = 16 * 1024});
  auto throughRelay = std::make_shared<DirectTransport>(relay.endpoint());

  Fetched plain = FetchThrough(*throughRelay);
  ASSERT_FALSE(plain.err) << plain.err.text();
  EXPECT_EQ(plain.status, 200u);
  EXPECT_TRUE(plain.bodyErr) << "the cut must show as an error, not as a short file";
  EXPECT_LT(plain.body.size(), 16u * 1024);
  EXPECT_GE(relay.interrupted(), 1u);

  piecedTransport pt(throughRelay, DefaultPieces);
  Fetched pieced = FetchThrough(pt);
  ASSERT_FALSE(pieced.err) << pieced.err.text();
  EXPECT_EQ(pieced.status, 200u);
  EXPECT_EQ(pieced.contentLength, data.size());
  EXPECT_FALSE(pieced.bodyErr) << pieced.bodyErr.text();
  EXPECT_EQ(pieced.body.size(), data.size());
  EXPECT_TRUE(pieced.body == data) << "the joined body differs from the file";
  // The plain attempt, then one request per piece: 10 MiB in pieces of 14000 bytes.
  EXPECT_EQ(origin.SeenCount(), 1 + (data.size() + 13999) / 14000);
}

}  // namespace
}  // namespace tavro::altls
