// The consent dialog with the real zenity on a virtual display, answered with
// a key press as a user would: Return takes the default (agree) button,
// Escape closes the dialog (decline).
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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
    ::unsetenv("WAYLAND_DISPLAY");
  }

  // Asks, then presses `key` in the dialog once it is on the screen.
  Answer AskAndPress(const std::string& key) {
    auto asked = std::async(std::launch::async, [] {
      return askYesNo("Tavro Browser", "Sites <b>open</b> & load\n\nstraight from this device", "Switch on",
                      "Not now");
    });
    const std::string cmd = "win=$(timeout 30 xdotool search --sync --name '^Tavro Browser$' | head -n1) && "
                            "[ -n \"$win\" ] && xdotool windowfocus --sync \"$win\" key " + key;
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "the dialog did not appear on " << display_;
    if (asked.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog did not close";
      return Answer::CannotAsk;
    }
    Asked a = asked.get();
    return a.answer;
  }

  std::optional<tavro::testing::VirtualDisplay> xvfb_;
  std::string display_;
};

TEST_F(ZenityOnXvfb, ReturnAgreesAndEscapeDeclines) {
  EXPECT_EQ(AskAndPress("Return"), Answer::Agree);
  EXPECT_EQ(AskAndPress("Escape"), Answer::Decline);
}

}  // namespace
}  // namespace tavro::browser
