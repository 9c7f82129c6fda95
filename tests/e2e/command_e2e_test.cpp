// The tavro-bridge command against the local network: what it prints for a
// browser, that its root certificate lets an ordinary client verify the
// leaves, the log line of each event, the signals that stop it, and its
// answers to command-line mistakes.
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/authority/truststore.h"
#include "clientflow/prose.h"
#include "clientflow/stored.h"
#include "config/settings.h"
#include "e2e/bridge_fixture.h"
#include "e2e/child.h"

namespace tavro::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

constexpr const char* kBridgeBin = TAVRO_BRIDGE_BIN;

using tavro::testing::ReadFile;

// Puts a comma before an item only once something has been written: {"a", "b"} gives "a,b", while
// {"", "b"} gives just "b".
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Runs the command to its end; (wait status, standard output, standard error).
std::tuple<int, std::string, std::string> RunToEnd(const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env) {
  // Declared before the child so that it is destroyed after it: the process group is killed before
  // the directory holding its log goes away.
  tavro::testing::TempDir dir;
  auto child = Child::Start(kBridgeBin, args, env, dir.path() + "/stderr");
  if (!child) return {-1, "", child.error().text()};
  // ReadLine comes back empty at the end of the output and also after 30 s of silence, so a hung
  // command leaves this loop too.
  std::string out;
  while (auto line = (*child)->ReadLine(30s)) out += *line + "\n";
  auto status = (*child)->Wait(30s);
  // A command still running after the wait is reported as -1, which WIFEXITED does not take for a
  // normal exit, so the caller's check fails.
  return {status.value_or(-1), out, ReadFile(dir.path() + "/stderr")};
}

// The lines "key: value" the command prints for a browser, up to its root
// certificate; `log` is its log, shown when it stops before.
void ReadWhatItSays(Child& child, const std::string& log, std::map<std::string, std::string>& said) {
  // Stops at root-cert, which therefore has to be the last line the callers need; later output
  // stays unread. The ASSERTs only leave this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  while (!said.contains("root-cert")) {
    auto line = child.ReadLine(60s);
    ASSERT_TRUE(line) << "the bridge stopped talking; its log:\n" << ReadFile(log);
    // Splits at the first colon followed by a space, so the colons inside a URL or a host:port
    // value do not count.
    size_t colon = line->find(": ");
    ASSERT_NE(colon, std::string::npos) << *line;
    said[line->substr(0, colon)] = line->substr(colon + 2);
  }
}

// Port 0 lets the system choose a free port, so the real address is known only from the "proxy"
// line. The flags are given in both spellings, "--flag value" and "--flag=value".
TEST_F(BridgeE2E, TheCommandServesABrowserItDidNotStart) {
  tavro::testing::TempDir dir;
  const std::string state = dir.path() + "/state";
  const std::string log = dir.path() + "/bridge.log";
  // The flag replaces the environment's registry.
  auto child = Child::Start(kBridgeBin, {"--registry", net->Registry(), "--listen=127.0.0.1:0", "--pieces", "off"},
                            {{"ULVO_STATE_DIR", state},
                             {"ULVO_CHAIN_RPC_URLS", Join(net->RPCs())},
                             {"ULVO_CHAIN_ZONE_REGISTRY", "0x00000000000000000000000000000000000000aa"}},
                            log);
  ASSERT_TRUE(child) << child.error().text();

  std::map<std::string, std::string> said;
  ASSERT_NO_FATAL_FAILURE(ReadWhatItSays(**child, log, said));
  EXPECT_THAT(said["proxy"], MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(said["pac-url"], "http://" + said["proxy"] + "/proxy.pac");
  // Two SHA-256 digests in base64: 32 bytes become 43 characters and one "=" of padding.
  EXPECT_THAT(said["spki-list"], MatchesRegex("[A-Za-z0-9+/]{43}=,[A-Za-z0-9+/]{43}="));
  EXPECT_EQ(said["root-cert"], state + "/altls-ca/root.crt");
  ASSERT_TRUE(std::filesystem::exists(said["root-cert"]));

  // An ordinary client that trusts only the printed root verifies the leaf,
  // host name and name constraints included.
  auto run = altls::ExecRunnerWithDeadline(60s);
  // There is no -k here: curl must build the chain from the printed root alone, or it fails and
  // page.Err is set.
  const std::vector<std::string> viaProxy{"-sS", "--max-time", "30", "--proxy", "http://" + said["proxy"],
                                          "--cacert", said["root-cert"]};
  auto args = viaProxy;
  args.push_back("https://site.tavro/");
  auto page = run({}, "curl", args);
  EXPECT_FALSE(page.Err) << page.Err.text();
  EXPECT_THAT(page.Output, HasSubstr(kGenuineMarker));

  args = viaProxy;
  args.push_back("https://impostor.tavro/");
  auto impostor = run({}, "curl", args);
  // Curl without --fail delivers the body of an error reply too, so the refusal is recognised by
  // its text.
  EXPECT_THAT(impostor.Output, HasSubstr("This is not the site it claims to be"));
  EXPECT_THAT(impostor.Output, ::testing::Not(HasSubstr(kImpostorMarker)));

  (*child)->Signal(SIGTERM);
  // The log is read only after the exit, when the final "stopping" line has been written.
  auto status = (*child)->Wait(30s);
  ASSERT_TRUE(status) << "SIGTERM did not stop the bridge";
  // WIFEXITED tells a bridge that handled the signal and returned 0 from one that the signal
  // killed.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  std::string text = ReadFile(log);
  // No --agree flag was given, so "2 of 3" is the default for the three providers passed in.
  EXPECT_THAT(text, ContainsRegex(stamp + "ulvo-internet: Tavro-Internet without the VPN: on — 2 of 3 chain providers "
                                          "must agree; PAC at http://127\\.0\\.0\\.1:[0-9]+/proxy\\.pac\n"));
  EXPECT_THAT(text, HasSubstr("ulvo-internet: site.tavro verified against the chain — key " +
                              net->Genuine().cert().pin + "\n"));
  // The match ends before the reason, whose wording is left open.
  EXPECT_THAT(text, HasSubstr("ulvo-internet WARN: impostor.tavro refused: "));
  EXPECT_THAT(text, HasSubstr("tavro-bridge: stopping on SIGTERM\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("fetching in pieces")));
}

// Without chain flags or variables the command reads the choices the
// settings page stored in its state directory, as the launcher does, and
// names the providers it asks since nobody consented to them in a dialog.
TEST_F(BridgeE2E, TheCommandStartsFromTheStoredChoices) {
  // With no registry flag or variable the child falls back on its built-in address, so the test
  // only makes sense when the local network's registry sits there.
  if (net->Registry() != config::DefaultZoneRegistry()) GTEST_SKIP() << "this build's default registry is elsewhere";
  tavro::testing::TempDir dir;
  const std::string state = dir.path() + "/state";
  const std::string log = dir.path() + "/bridge.log";
  // Both calls return an error that is false on success. Requiring 3 providers differs from the
  // default of 2, so the "3 of 3" in the log below can only come from the stored choice.
  ASSERT_FALSE(clientflow::SaveDirectChain(state, net->RPCs(), 3));
  ASSERT_FALSE(clientflow::SavePiecesMode(state, "off", altls::DefaultPieces));
  // Empty values remove the variables from the child's environment, so settings of the shell
  // running the tests cannot override the stored ones.
  auto child = Child::Start(kBridgeBin, {"--listen=127.0.0.1:0"},
                            {{"ULVO_STATE_DIR", state}, {"ULVO_CHAIN_RPC_URLS", ""}, {"ULVO_CHAIN_ZONE_REGISTRY", ""}},
                            log);
  ASSERT_TRUE(child) << child.error().text();
  std::map<std::string, std::string> said;
  ASSERT_NO_FATAL_FAILURE(ReadWhatItSays(**child, log, said));
  auto run = altls::ExecRunnerWithDeadline(60s);
  auto page = run({}, "curl", {"-sS", "--max-time", "30", "--proxy", "http://" + said["proxy"], "--cacert",
                               said["root-cert"], "https://site.tavro/"});
  EXPECT_FALSE(page.Err) << page.Err.text();
  EXPECT_THAT(page.Output, HasSubstr(kGenuineMarker));
  (*child)->Signal(SIGTERM);
  ASSERT_TRUE((*child)->Wait(30s));

  // Rebuilds the list in the order of RPCs(); the line feed after it in the check below means no
  // further host may follow.
  std::string hosts;
  for (const auto& h : clientflow::hostsOf(net->RPCs())) hosts += (hosts.empty() ? "" : ", ") + h;
  std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("ulvo-internet: Tavro-Internet without the VPN: on — 3 of 3 chain providers must agree"));
  EXPECT_THAT(text, HasSubstr("ulvo-internet: the chain providers asked: " + hosts + "\n"));
  EXPECT_THAT(text, HasSubstr("ulvo-internet: site.tavro verified against the chain"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("fetching in pieces")));
  // Saving the providers and running the command must both leave the consent flag off.
  EXPECT_FALSE(clientflow::DirectOn(state)) << "the command records no consent";
}

TEST_F(BridgeE2E, TheCommandExplainsMistakes) {
  // Removes both variables for the child, so each case depends on its own arguments.
  const std::map<std::string, std::string> noChain{{"ULVO_CHAIN_RPC_URLS", ""}, {"ULVO_CHAIN_ZONE_REGISTRY", ""}};
  // `out` and `err` are substrings to look for; an empty one matches any text, so that stream goes
  // unchecked.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
  };
  // Help exits with 0 and each mistake with 2. In the last case the first URL is acceptable and
  // only the second, plain http to another machine, is named in the message.
  const Case cases[] = {
      {"help", {"--help"}, 0, "usage: tavro-bridge", ""},
      {"an unknown flag", {"--bogus"}, 2, "", "tavro-bridge: unknown flag \"--bogus\""},
      {"a flag without its value", {"--rpc"}, 2, "", "tavro-bridge: --rpc wants a value"},
      {"a bad number", {"--agree", "two"}, 2, "", "--agree wants a whole number"},
      {"an address other machines reach", {"--listen", "0.0.0.0:47101"}, 2, "",
       "--listen wants a loopback address, not \"0.0.0.0:47101\""},
      {"a provider the settings page would refuse", {"--rpc", "https://a.example,http://b.example:8545"}, 2, "",
       "tavro-bridge: --rpc wants https URLs (or http to this machine), not \"http://b.example:8545\""},
  };
  // One directory serves all the cases and keeps the command away from the user's own state.
  tavro::testing::TempDir state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = noChain;
    env["ULVO_STATE_DIR"] = state.path();
    auto [status, out, err] = RunToEnd(c.args, env);
    // Comes before WEXITSTATUS, which has a meaning only after a normal exit; a failed start or a
    // timeout (-1) ends the test here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit);
    EXPECT_THAT(out, HasSubstr(c.out));
    EXPECT_THAT(err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace tavro::e2e
