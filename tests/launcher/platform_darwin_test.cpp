// The macOS platform layer with stand-in osascript and defaults: the quoting
// of dialog texts, the dialog's script and answers, the language, and the
// bundle's layout.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform.h"
#include "platform_darwin.h"
#include "support/testsupport.h"

namespace tavro::browser {
namespace {

using ::testing::ElementsAre;
using tavro::testing::TempDir;

// The result is a complete AppleScript string literal, outer quotes included, so it can go
// straight into a script. A backslash or double quote gains a backslash in front; newlines,
// ampersands and angle brackets pass through, and empty text still yields the two quotes.
TEST(AppleQuote, EscapesBackslashesAndQuotesOnly) {
  EXPECT_EQ(appleQuote(""), R"("")");
  EXPECT_EQ(appleQuote("plain"), R"("plain")");
  EXPECT_EQ(appleQuote(R"(say "hi" \ bye)"), R"("say \"hi\" \\ bye")");
  EXPECT_EQ(appleQuote("two\nlines & <b>"), "\"two\nlines & <b>\"");
}

// The input is the list as "defaults read" prints it, with quoted or bare entries. The first entry
// wins and is cut at its first hyphen, so "zh-Hans-CN" gives "zh". Empty output and an empty list
// both give "en".
TEST(FirstAppleLanguage, TheFirstEntryCutAtItsRegion) {
  EXPECT_EQ(firstAppleLanguage("(\n    \"de-AT\",\n    en\n)\n"), "de");
  EXPECT_EQ(firstAppleLanguage("(\n    \"zh-Hans-CN\"\n)"), "zh");
  EXPECT_EQ(firstAppleLanguage("(\n    en\n)"), "en");
  EXPECT_EQ(firstAppleLanguage(""), "en");
  EXPECT_EQ(firstAppleLanguage("(\n)\n"), "en");
}

// osascript and defaults on PATH as scripts that record their arguments.
class MacTools {
 public:
  MacTools() {
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~MacTools() { ::setenv("PATH", old_.c_str(), 1); }
  void Tool(const std::string& name, const std::string& behaviour) {
    const std::string path = dir_.path() + "/" + name;
    // A NUL after each argument keeps arguments with spaces or newlines whole. Recording comes
    // before the behaviour because that line may exit.
    std::ofstream(path) << "#!/bin/bash\nprintf '%s\\0' \"$@\" > '" << dir_.path() << "/" << name << ".args'\n"
                        << behaviour << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> Args(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name + ".args", std::ios::binary);
    std::vector<std::string> out;
    std::string a;
    while (std::getline(in, a, '\0')) out.push_back(a);
    return out;
  }

 private:
  TempDir dir_;
  std::string old_;
};

TEST(MacAskYesNo, TheScriptAndTheAnswers) {
  const std::string script =
      "button returned of (display dialog \"Say \\\"yes\\\"\" with title \"Tavro Browser\" buttons "
      "{\"Not now\", \"Switch on\"} default button \"Switch on\" cancel button \"Not now\")";
  struct Case {
    const char* name;
    const char* behaviour;
    Answer want;
  };
  // Agreement needs the exact label on standard output, not just status 0: "Switch" declines. Two
  // rows fail with the same status 1, so the error text alone separates a cancel (-128) from a
  // dialog that could not be shown (-1713).
  const std::vector<Case> cases = {
      {"agree", "echo 'Switch on'; exit 0", Answer::Agree},
      // Noise on standard error is not the answer.
      {"agree with warnings", "echo 'osascript: OpenScripting.framework: warning' >&2; echo 'Switch on'; exit 0",
       Answer::Agree},
      {"another label", "echo 'Switch'; exit 0", Answer::Decline},
      {"cancel", "echo 'execution error: User canceled. (-128)' >&2; exit 1", Answer::Decline},
      {"no session to show it in", "echo 'execution error: No user interaction allowed. (-1713)' >&2; exit 1",
       Answer::CannotAsk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacTools tools;
    tools.Tool("osascript", c.behaviour);
    Asked asked = askYesNo("Tavro Browser", "Say \"yes\"", "Switch on", "Not now");
    EXPECT_EQ(asked.answer, c.want) << asked.reason;
    EXPECT_THAT(tools.Args("osascript"), ElementsAre("-e", script));
  }
  // Kept for its destructor, which restores PATH. The next line must overwrite PATH because the
  // constructor leaves /usr/bin on it, where a real osascript could be found.
  MacTools none;  // osascript missing
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(askYesNo("t", "x", "a", "d").answer, Answer::CannotAsk);
}

TEST(MacAlert, ACriticalAlert) {
  MacTools tools;
  tools.Tool("osascript", "exit 0");
  alert("Tavro Browser", "it \\ failed");
  EXPECT_THAT(tools.Args("osascript"),
              ElementsAre("-e", "display alert \"Tavro Browser\" message \"it \\\\ failed\" as critical"));
}

TEST(MacNotice, ADialogWithOneButton) {
  MacTools tools;
  tools.Tool("osascript", "exit 0");
  notice("Tavro Browser", "choose \"Switch on\"");
  // Unlike the question's script, this one has no "button returned of", since there is no answer
  // to read.
  EXPECT_THAT(tools.Args("osascript"),
              ElementsAre("-e", "display dialog \"choose \\\"Switch on\\\"\" with title \"Tavro Browser\" buttons "
                                "{\"OK\"} default button 1"));
}

TEST(MacUILang, FromDefaults) {
  MacTools tools;
  tools.Tool("defaults", "printf '(\\n    \"ru-RU\",\\n    en\\n)\\n'");
  EXPECT_EQ(uiLang(), "ru");
  EXPECT_THAT(tools.Args("defaults"), ElementsAre("read", "-g", "AppleLanguages"));
  // The warning holds "(de)", which could pass for a list if standard error were mixed into the
  // output. Getting "fr" shows that the streams stay apart.
  tools.Tool("defaults", "echo '2027-01-02 defaults[42:7] warning: (de) not a domain' >&2; printf '(\\n    fr,\\n    en\\n)\\n'");
  EXPECT_EQ(uiLang(), "fr") << "standard error is not the list";
  tools.Tool("defaults", "exit 1");
  EXPECT_EQ(uiLang(), "en");
}

TEST(MacLayout, TheBundleAndApplicationSupport) {
  const char* old = std::getenv("HOME");
  // A copy is needed because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/Users/u", 1);
  // The program's files are found from the executable's path, inside its Contents directory, while
  // state, core and profile hang off HOME.
  Paths p = layout("/Applications/Tavro Browser.app/Contents/MacOS/tavro-browser");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(p.Chromium,
            "/Applications/Tavro Browser.app/Contents/Helpers/Tavro Browser.app/Contents/MacOS/Chromium");
  EXPECT_EQ(p.Extension, "/Applications/Tavro Browser.app/Contents/Resources/extension");
  EXPECT_EQ(p.WebStore, "/Applications/Tavro Browser.app/Contents/Resources/web-store");
  EXPECT_EQ(p.State, "/Users/u/Library/Application Support/Tavro Browser");
  EXPECT_EQ(p.Core, "/Users/u/Library/Application Support/Tavro Browser/core");
  EXPECT_EQ(p.Profile, "/Users/u/Library/Application Support/Tavro Browser/profile");
  EXPECT_TRUE(platformBrowserArgs().empty());
}

}  // namespace
}  // namespace tavro::browser
