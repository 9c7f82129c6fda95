// The consent and bring-up texts: language mapping, the hosts the consent
// names, and the tables in all six languages.
#include "clientflow/prose.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientflow/stored.h"
#include "config/settings.h"
#include "support/testsupport.h"

namespace tavro::clientflow {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Lang, MapsCodesOntoTheSixLanguages) {
  const std::pair<const char*, const char*> cases[] = {
      {"ru_RU.UTF-8", "ru"}, {"de-AT", "de"}, {"EN", "en"},       {" cs ", "cs"}, {"pl_PL@euro", "pl"},
      {"es.UTF-8", "es"},    {"pt-BR", "en"}, {"zh", "en"},       {"", "en"},     {"ru-", "ru"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(Lang(code), want) << code;
}

TEST(Prose, EveryLanguageHasEveryText) {
  std::set<std::string> notes, declined;
  for (std::string_view lang : Langs) {
    SCOPED_TRACE(lang);
    const auto& lines = browserConsentLines(lang);
    ASSERT_EQ(lines.size(), 5u);
    // Only the third price names the providers.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("{hosts}") != std::string::npos, i == 3) << i;
    auto [agree, decline] = BrowserConsentButtons(lang);
    EXPECT_FALSE(agree.empty());
    EXPECT_FALSE(decline.empty());
    notes.insert(PiecesNote(lang));
    // The line after declining names the agree button as the dialog shows it.
    EXPECT_NE(BrowserDeclined(lang).find(agree), std::string::npos) << lang;
    EXPECT_EQ(BrowserDeclined(lang).find('{'), std::string::npos) << lang;
    declined.insert(BrowserDeclined(lang));
  }
  EXPECT_EQ(notes.size(), Langs.size()) << "a language fell back to another's note";
  EXPECT_EQ(declined.size(), Langs.size()) << "a language fell back to another's line";
  EXPECT_EQ(BrowserConsentButtons("fr"), (std::pair<std::string, std::string>{"Switch on", "Not now"}));
  EXPECT_EQ(BrowserConsentButtons("cs_CZ"), (std::pair<std::string, std::string>{"Zapnout", "Teď ne"}));
  EXPECT_EQ(browserConsentLines("ru")[0],
            "Tavro Браузер открывает сайты Tavro Интернета прямо с этого устройства. У этого три цены:");
}

TEST(HostsOf, KeepsHostAndPortOnly) {
  const std::vector<std::string> urls{"https://rpc.example:8545/v1/key", "http://127.0.0.1:8546",
                                      "https://user:secret@rpc.example/path", "https://token@rpc.example",
                                      "HTTPS://Upper.example?x=1", "[::1]:8547"};
  EXPECT_EQ(hostsOf(urls), (std::vector<std::string>{"rpc.example:8545", "127.0.0.1:8546", "rpc.example",
                                                     "rpc.example", "Upper.example", "[::1]:8547"}));
}

TEST(FillHosts, ReplacesEveryPlaceholderAndLeavesTheTableAlone) {
  const std::vector<std::string> lines{"a {hosts} b {hosts}", "none"};
  auto once = fillHosts(lines, {"x:1", "y"});
  EXPECT_EQ(once, (std::vector<std::string>{"a x:1, y b x:1, y", "none"}));
  EXPECT_EQ(fillHosts(lines, {"x:1", "y"}), once);
  // A host that itself reads "{hosts}" is not expanded again.
  EXPECT_EQ(fillHosts({"{hosts}"}, {"{hosts}"}), std::vector<std::string>{"{hosts}"});
}

// The consent names the providers that this configuration will ask.
TEST(BrowserConsent, NamesTheProvidersActuallyAsked) {
  tavro::testing::TempDir dir;
  config::Client cfg;
  cfg.StateDir = dir.path();

  auto third = [&](std::string_view lang) { return BrowserConsent(lang, cfg)[3]; };
  std::string defaults;
  for (const auto& h : hostsOf(config::DefaultChainRPCs())) defaults += (defaults.empty() ? "" : ", ") + h;
  EXPECT_EQ(third("en"), "3. The blockchain providers the browser asks (" + defaults +
                             ") see which names you look up, from your real address.");

  ASSERT_FALSE(SaveDirectChain(dir.path(), {"https://stored.example/v1", "https://user:pw@other.example:444/"}, 2));
  EXPECT_THAT(third("en"), HasSubstr("(stored.example, other.example:444)"));
  EXPECT_THAT(third("de"), HasSubstr("(stored.example, other.example:444)"));
  EXPECT_THAT(third("en"), Not(HasSubstr("pw")));

  // Providers without a registry are not asked.
  cfg.UlvoChainRPCs = {"https://env.example"};
  EXPECT_THAT(third("en"), HasSubstr("(stored.example, other.example:444)"));
  cfg.UlvoZoneRegistry = "0x00000000000000000000000000000000000000aa";
  EXPECT_THAT(third("ru"), HasSubstr("(env.example)"));

  // The stored table keeps its placeholder.
  EXPECT_THAT(browserConsentLines("en")[3], HasSubstr("{hosts}"));
}

}  // namespace
}  // namespace tavro::clientflow
