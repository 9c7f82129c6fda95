// One local network and one bridge with its own authority for every test of
// the suite (the suite runs as one process).
#pragma once

#include <gtest/gtest.h>

#include "e2e/ulvonet.h"

namespace tavro::e2e {

class BridgeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (net) return;
    auto started = UlvoNet::Start();
    if (!started) {
      startError = new std::string(started.error().text());
      return;
    }
    net = started->release();
    bridge = net->StartBridge().release();
  }
  static void TearDownTestSuite() {
    delete bridge;
    bridge = nullptr;
    delete net;
    net = nullptr;
  }
  void SetUp() override { ASSERT_NE(net, nullptr) << (startError ? *startError : "the local network did not start"); }

  static inline UlvoNet* net = nullptr;
  static inline TestBridge* bridge = nullptr;
  static inline std::string* startError = nullptr;
};

}  // namespace tavro::e2e
