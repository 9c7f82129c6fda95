// Memory goes back to the system once a burst of connections is over, and
// not for every connection that closes.
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/memreturn.h"

namespace tavro::base {
namespace {

TEST(MemoryReturn, AfterABurstEndsNotAfterEachConnection) {
  boost::asio::io_context io;
  const int64_t before = MemoryReturns();
  std::vector<std::unique_ptr<LiveConnection>> open;
  for (int i = 0; i < 2 * kBurstConnections; ++i) open.push_back(std::make_unique<LiveConnection>(io.get_executor()));
  EXPECT_EQ(LiveConnections(), 2 * kBurstConnections);

  // A few closing out of many is no burst's end.
  open.resize(open.size() - 8);
  io.run();
  io.restart();
  EXPECT_EQ(MemoryReturns(), before);

  // Down to half the peak: memory is returned once, after a moment.
  open.resize(kBurstConnections);
  open.resize(kBurstConnections / 2);
  io.run();
  io.restart();
  EXPECT_EQ(MemoryReturns(), before + 1);

  // The peak starts again from what is open; the rest closing is no burst.
  open.clear();
  io.run();
  EXPECT_EQ(MemoryReturns(), before + 1);
  EXPECT_EQ(LiveConnections(), 0);
}

}  // namespace
}  // namespace tavro::base
