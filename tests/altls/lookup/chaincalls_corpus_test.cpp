// Replays the fuzz corpus through the decoders, each seed whole and cut at
// every length, so the bounds are exercised on every test run.
#include <gtest/gtest.h>

#include "chaincalls_decoders.h"
#include "support/corpus.h"

namespace tavro::altls {
namespace {

TEST(ChainCorpus, EverySeedAndEveryPrefixDecodesSafely) {
  EXPECT_GE(tavro::testing::ReplayCorpus(TAVRO_FUZZ_CORPUS, fuzz::RunChainDecoders), 5);
}

}  // namespace
}  // namespace tavro::altls
