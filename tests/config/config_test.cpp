/*
 * Checks that the provider list, the state directory and the client settings are read from
 * environment variables, which each test changes only through a guard that puts the old values
 * back at the end of its block.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavro::config {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(key)) old_ = old, had_ = true;
    if (value) setenv(key, value, 1);
    else unsetenv(key);
  }
  ~ScopedEnv() {
    if (had_) setenv(key_, old_.c_str(), 1);
    else unsetenv(key_);
  }

 private:
  const char* key_;
  std::string old_;
  bool had_ = false;
};

TEST(Config, ProviderListIsSplitTrimmedAndCompacted) {
  ScopedEnv e("ULVO_CHAIN_RPC_URLS", " a , ,b,");
  EXPECT_EQ(orList({}, kEnvChainRPCs), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(orList({"x"}, kEnvChainRPCs), (std::vector<std::string>{"x"}));
  // Guards are undone in reverse order: this one brings back the list above, then the first
  // restores the original.
  ScopedEnv empty("ULVO_CHAIN_RPC_URLS", "");
  EXPECT_TRUE(orList({}, kEnvChainRPCs).empty());
}

TEST(Config, StateDirFromEnvironmentOrHome) {
  {
    ScopedEnv e("ULVO_STATE_DIR", "/tmp/x-state");
    EXPECT_EQ(ResolveStateDir(), "/tmp/x-state");
  }
  // Set but empty counts as not set, so HOME decides.
  ScopedEnv unset("ULVO_STATE_DIR", "");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(ResolveStateDir(), "/home/someone/.ulvo");
}

TEST(Config, DirectFromEnvFillsTheThreeFields) {
  ScopedEnv a("ULVO_STATE_DIR", "/s");
  ScopedEnv b("ULVO_CHAIN_RPC_URLS", "http://127.0.0.1:1,http://127.0.0.1:2");
  ScopedEnv c("ULVO_CHAIN_ZONE_REGISTRY", "0xabc");
  Client cl = DirectFromEnv();
  EXPECT_EQ(cl.StateDir, "/s");
  EXPECT_EQ(cl.UlvoChainRPCs.size(), 2u);
  EXPECT_EQ(cl.UlvoZoneRegistry, "0xabc");
  EXPECT_EQ(cl.UlvoChainMinAgree, 0);
}

}  // namespace
}  // namespace tavro::config
