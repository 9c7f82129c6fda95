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
    // Without a value, PiecesFromFlags has nothing to replace and the stored choice stands.
    std::optional<std::pair<std::string, altls::Pieces>> want;
  };
  // Stored on with 2048, 2 and 100ms, "--pieces auto" changes the mode and keeps the three
  // numbers. When the resulting mode is off, the numbers are dropped, even one given by a flag:
  // stored off with "--piece-size 4096" gives off with empty Pieces. A parallel count that is too
  // high is lowered and not refused: 99 becomes 16.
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
    // A directory for each case, so that the row with nothing stored does not find the choice an
    // earlier row saved.
    tavro::testing::TempDir dir;
    if (c.stored) {
      ASSERT_FALSE(clientflow::SavePiecesMode(dir.path(), c.stored->first, c.stored->second));
    }
    config::Client env;
    env.StateDir = dir.path();
    // PiecesFromFlags gets only the parsed options, so the state directory has to be in env before
    // the arguments are parsed.
    auto opts = ParseArgs(c.args, env);
    ASSERT_TRUE(opts) << opts.error().text();
    EXPECT_EQ(PiecesFromFlags(*opts), c.want);
  }
}

TEST(ParseArgs, ProviderFlagsAreCheckedLikeTheSettingsPage) {
  config::Client env;
  // Parsing must succeed although this directory does not exist.
  env.StateDir = "/nonexistent";
  auto ok = ParseArgs({"--rpc", "http://127.0.0.1:8545, https://a.example,https://a.example"}, env);
  ASSERT_TRUE(ok) << ok.error().text();
  // A repeated provider is kept here: the bring-up asks it once and says so.
  EXPECT_EQ(ok->rpcs, (std::vector<std::string>{"http://127.0.0.1:8545", "https://a.example", "https://a.example"}));
  // Eleven spellings of one provider are one provider; eleven providers are
  // too many.
  std::string spellings, eleven;
  // The spellings differ only in the number of slashes at the end, from one to eleven, while the
  // other list names the hosts rpc0 to rpc10. Both lists end in a comma, and the item it leaves
  // behind must be neither refused nor counted.
  for (int i = 0; i < 11; ++i) {
    spellings += "http://localhost:8545/" + std::string(i, '/') + ",";
    eleven += "https://rpc" + std::to_string(i) + ".example,";
  }
  EXPECT_TRUE(ParseArgs({"--rpc", spellings}, env));
  auto many = ParseArgs({"--rpc", eleven}, env);
  ASSERT_FALSE(many);
  // The limit counts different providers, not list items: the eleven spellings above pass, eleven
  // hosts do not.
  EXPECT_EQ(many.error().text(), "--rpc takes at most 10 providers");
  auto bad = ParseArgs({"--rpc", "rpc.example"}, env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "--rpc wants https URLs (or http to this machine), not \"rpc.example\"");
  // Zero is refused with a pointer to the right flag, unlike the parallel count of 99, which is
  // quietly lowered.
  auto zero = ParseArgs({"--piece-size", "0"}, env);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "--piece-size 0 turns pieces off: use --pieces off");
}

TEST(ParseArgs, ResolverModeTakesAResolverOnThisMachine) {
  struct Case {
    std::vector<std::string> args;
    std::string resolver;  // when accepted
    std::string error;     // when refused
  };
  // Both ways of writing a flag are covered, "--resolver x" and "--resolver=x". An IPv6 address
  // needs brackets to set its port apart, so "::1" fails as host:port while "[::1]:53" passes.
  // 99999 is above the highest port, 65535. Of the two names, localhost is taken and dns.example
  // is not.
  const Case cases[] = {
      {{}, "", ""},
      {{"--resolver", "127.0.0.1:5353"}, "127.0.0.1:5353", ""},
      {{"--resolver=[::1]:53", "--no-ca"}, "[::1]:53", ""},
      {{"--resolver", "localhost:53", "--listen", "127.0.0.2:8080"}, "localhost:53", ""},
      {{"--resolver", "127.0.0.1"}, "", "--resolver wants host:port, not \"127.0.0.1\""},
      {{"--resolver", "::1"}, "", "--resolver wants host:port, not \"::1\""},
      {{"--resolver", "127.0.0.1:99999"}, "", "--resolver wants host:port, not \"127.0.0.1:99999\""},
      // Its answers are taken on trust: never one from another machine.
      {{"--resolver", "9.9.9.9:53"}, "", "--resolver wants a resolver on this machine, not \"9.9.9.9:53\""},
      {{"--resolver", "dns.example:53"}, "", "--resolver wants a resolver on this machine, not \"dns.example:53\""},
      {{"--resolver"}, "", "--resolver wants a value"},
  };
  config::Client env;
  env.StateDir = "/nonexistent";
  for (const auto& c : cases) {
    // The rows have no name, so the arguments themselves identify a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = ParseArgs(c.args, env);
    // The error column decides which half of the row counts: the resolver is compared only for
    // arguments that must be accepted.
    if (c.error.empty()) {
      ASSERT_TRUE(o) << o.error().text();
      EXPECT_EQ(o->resolver, c.resolver);
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavro::bridgeapp
