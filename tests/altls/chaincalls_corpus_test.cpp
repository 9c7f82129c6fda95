// Replays the fuzz corpus through the decoders, each seed whole and cut at
// every length, so the bounds are exercised on every test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "chaincalls_decoders.h"

namespace tavro::altls {
namespace {

TEST(ChainCorpus, EverySeedAndEveryPrefixDecodesSafely) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TAVRO_FUZZ_CORPUS)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string seed = ss.str();
    ++seeds;
    for (size_t n = 0; n <= seed.size(); ++n) {
      // A copy of exactly n bytes, so reading past it is caught by sanitizers.
      std::string cut = seed.substr(0, n);
      std::string broken = fuzz::RunChainDecoders(cut);
      ASSERT_EQ(broken, "") << entry.path().filename() << " cut at " << n;
    }
  }
  EXPECT_GE(seeds, 5);
}

}  // namespace
}  // namespace tavro::altls
