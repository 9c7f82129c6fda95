// The consent dialog with the real zenity on a virtual display, answered with
// a key press as a user would: Return takes the default (agree) button,
// Escape closes the dialog (decline).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clientflow/prose.h"
#include "platform.h"
#include "process.h"
#include "support/xvfb.h"

namespace tavro::browser {
namespace {

using namespace std::chrono_literals;

class ZenityOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindExecutable("Xvfb").empty() || FindExecutable("zenity").empty() || FindExecutable("xdotool").empty()) {
      GTEST_SKIP() << "needs Xvfb, zenity and xdotool (scripts/setup installs them)";
    }
    xvfb_.emplace("1024x768x24");
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    display_ = xvfb_->Display();
    ::setenv("DISPLAY", display_.c_str(), 1);
    // No accessibility bus here: without this the toolkit may wait for one
    // before it shows the window.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }

  // Asks, then presses `key` in the dialog once it is on the screen; the
  // dialog's width in pixels goes to *width when given.
  Answer AskAndPress(const std::string& key, const std::string& text = "Sites <b>open</b> & load\n\nstraight from this device",
                     const std::string& agree = "Switch on", const std::string& decline = "Not now",
                     int* width = nullptr) {
    auto asked = std::async(std::launch::async, [&] { return askYesNo("Tavro Browser", text, agree, decline); });
    // Apart from other test processes running at the same time.
    const std::string geometry = ::testing::TempDir() + "/zenity-geometry-" + std::to_string(::getpid());
    std::remove(geometry.c_str());
    // The dialog is the window of the zenity this process started (the
    // server may still hold the window of the last one, which exited a
    // moment ago); it is on the screen once viewable, and the key goes to it
    // once the server has given it the focus.
    const std::string cmd =
        "z=; for i in $(seq 600); do z=$(pgrep -n -x -P $PPID zenity) && break; sleep 0.1; done; [ -n \"$z\" ] && "
        "win=$(timeout 60 xdotool search --sync --onlyvisible --pid \"$z\" --name '^Tavro Browser$' | head -n1) && "
        "[ -n \"$win\" ] && xdotool getwindowgeometry --shell \"$win\" > '" +
        geometry + "' && xdotool windowfocus --sync \"$win\" key " + key;
    int rc = std::system(cmd.c_str());
    if (width) {
      std::ifstream in(geometry);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("WIDTH=")) *width = std::stoi(line.substr(6));
      }
    }
    EXPECT_EQ(rc, 0) << "the dialog did not appear on " << display_;
    if (asked.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog did not close";
      // Ends the dialog, so the test fails instead of hanging.
      Foreground::Get().RequestStop();
      asked.wait();
      return Answer::CannotAsk;
    }
    Asked a = asked.get();
    EXPECT_NE(a.answer, Answer::CannotAsk) << a.reason;
    return a.answer;
  }

  std::optional<tavro::testing::VirtualDisplay> xvfb_;
  std::string display_;
};

TEST_F(ZenityOnXvfb, ReturnAgreesAndEscapeDeclines) {
  EXPECT_EQ(AskAndPress("Return"), Answer::Agree);
  EXPECT_EQ(AskAndPress("Escape"), Answer::Decline);
}

// The consent as a Russian user meets it: a locale the system does not have,
// the translated paragraphs, a dialog narrow enough to read.
TEST_F(ZenityOnXvfb, TheConsentInALocaleTheSystemLacksShowsReadably) {
  const char* lang = std::getenv("LANG");
  const std::string savedLang = lang ? lang : "";
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  ::unsetenv("LC_ALL");
  config::Client cfg;
  std::string text;
  for (const auto& line : clientflow::BrowserConsent("ru", cfg)) text += (text.empty() ? "" : "\n\n") + line;
  auto [agree, decline] = clientflow::BrowserConsentButtons("ru");
  int width = 0;
  EXPECT_EQ(AskAndPress("Return", text, agree, decline, &width), Answer::Agree);
  // The screen is 1024 px wide; unwrapped, the longest paragraph fills it.
  EXPECT_GT(width, 0);
  EXPECT_LT(width, 720) << "the text does not wrap";
  if (lang) ::setenv("LANG", savedLang.c_str(), 1);
  else ::unsetenv("LANG");
}

}  // namespace
}  // namespace tavro::browser
