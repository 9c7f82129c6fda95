// tavro-bridge's piece flags: each flag replaces its part of the stored
// choice, and without any the stored choice applies as it is.
#include "options.h"

#include <gtest/gtest.h>

#include "clientflow/stored.h"
#include "support/testsupport.h"

namespace tavro::bridgeapp {
namespace {

using namespace std::chrono_literals;

TEST(PiecesFromFlags, FlagsReplaceOnlyWhatTheyName) {
  struct Case {
    const char* what;
    std::optional<std::pair<std::string, altls::Pieces>> stored;  // nothing stored when empty
    std::vector<std::string> args;
    std::optional<std::pair<std::string, altls::Pieces>> want;
  };
  const Case cases[] = {
      {"no piece flag", std::pair{std::string("on"), altls::Pieces{2048, 2, 0ms}}, {"--agree", "2"}, std::nullopt},
      {"the mode alone keeps the stored numbers", std::pair{std::string("on"), altls::Pieces{2048, 2, 100ms}},
       {"--pieces", "auto"}, std::pair{std::string("auto"), altls::Pieces{2048, 2, 100ms}}},
      {"a size alone keeps the stored mode", std::pair{std::string("off"), altls::Pieces{2048, 2, 0ms}},
       {"--piece-size", "4096"}, std::pair{std::string("off"), altls::Pieces{}}},
      {"nothing stored: the defaults under the flags", std::nullopt, {"--piece-parallel", "99", "--pieces=on"},
       std::pair{std::string("on"), altls::Pieces{14000, 16, 0ms}}},
      {"off turns everything off", std::pair{std::string("on"), altls::Pieces{2048, 2, 0ms}},
       {"--pieces", "off", "--piece-delay", "1s"}, std::pair{std::string("off"), altls::Pieces{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavro::testing::TempDir dir;
    if (c.stored) {
      ASSERT_FALSE(clientflow::SavePiecesMode(dir.path(), c.stored->first, c.stored->second));
    }
    config::Client env;
    env.StateDir = dir.path();
    auto opts = ParseArgs(c.args, env);
    ASSERT_TRUE(opts) << opts.error().text();
    EXPECT_EQ(PiecesFromFlags(*opts), c.want);
  }
}

TEST(ParseArgs, ProviderFlagsAreCheckedLikeTheSettingsPage) {
  config::Client env;
  env.StateDir = "/nonexistent";
  auto ok = ParseArgs({"--rpc", "http://127.0.0.1:8545, https://a.example,https://a.example"}, env);
  ASSERT_TRUE(ok) << ok.error().text();
  // A repeated provider is kept here: the bring-up asks it once and says so.
  EXPECT_EQ(ok->rpcs, (std::vector<std::string>{"http://127.0.0.1:8545", "https://a.example", "https://a.example"}));
  auto bad = ParseArgs({"--rpc", "rpc.example"}, env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "--rpc wants https URLs (or http to this machine), not \"rpc.example\"");
  auto zero = ParseArgs({"--piece-size", "0"}, env);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "--piece-size 0 turns pieces off: use --pieces off");
}

}  // namespace
}  // namespace tavro::bridgeapp
