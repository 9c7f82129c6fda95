// One local network and one bridge with its own authority for every test of
// the suite (the suite runs as one process).
#pragma once

#include <gtest/gtest.h>

#include "e2e/ulvonet.h"
#include "support/suiteshared.h"

namespace tavro::e2e {

class BridgeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net.Start([] { return UlvoNet::Start(); });
    if (net && !bridge) bridge = net->StartBridge().release();
  }
  static void TearDownTestSuite() {
    delete bridge;
    bridge = nullptr;
    net.Stop();
  }
  void SetUp() override { net.Require(); }

  static inline tavro::testing::SuiteShared<UlvoNet> net;
  static inline TestBridge* bridge = nullptr;
};

}  // namespace tavro::e2e
