// The Linux platform layer: the interface language, where the state lives,
// which browser runs, and the consent and alert dialogs through stand-in
// zenity and kdialog tools that record their arguments and pick the answer.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform.h"
#include "platform_linux.h"
#include "support/testsupport.h"

namespace tavro::browser {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tavro::testing::TempDir;

// The lambda owns a copy of the map, so the pointers it returns outlive a temporary map passed in,
// as long as the function object itself lives. An unset name gives nullptr, as getenv does, which
// keeps it distinct from a variable set to an empty string.
EnvFunc FromMap(const std::map<std::string, std::string>& m) {
  return [m](const char* name) -> const char* {
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second.c_str();
  };
}

// The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and empty values are passed over. LANGUAGE is
// a colon-separated list whose first non-empty entry counts, so ":de_DE" gives "de" even with
// LANG=ru_RU. Region, encoding and modifier are cut off, and C, POSIX or nothing at all means
// "en".
TEST(LangFromEnv, TheFirstSetVariableDecides) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "en"},
      {{{"LANG", "de_AT.UTF-8"}}, "de"},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "pl_PL.UTF-8"}}, "pl"},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "pl_PL"}, {"LC_ALL", "cs_CZ.UTF-8"}}, "cs"},
      {{{"LANGUAGE", "es:de"}, {"LC_ALL", "cs_CZ.UTF-8"}}, "es"},
      {{{"LANGUAGE", ":de_DE"}, {"LANG", "ru_RU"}}, "de"},
      {{{"LANGUAGE", ""}, {"LANG", "ru_RU"}}, "ru"},
      {{{"LANG", "C"}}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LC_ALL", "POSIX"}}, "en"},
      {{{"LANG", "sr_RS@latin"}}, "sr"},
      {{{"LANG", "pt-BR"}}, "pt"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (auto& [k, v] : c.env) text += k + "=" + v + " ";
    SCOPED_TRACE(text);
    EXPECT_EQ(langFromEnv(FromMap(c.env)), c.want);
  }
}

TEST(DataHome, XDGFirstThenHome) {
  EXPECT_EQ(dataHome(FromMap({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}})), "/data");
  // An empty XDG_DATA_HOME counts as unset. The row after it also ends HOME in a slash, which must
  // not show up doubled in the result.
  EXPECT_EQ(dataHome(FromMap({{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}})), "/home/u/.local/share");
  // A relative XDG_DATA_HOME is not valid and is ignored.
  EXPECT_EQ(dataHome(FromMap({{"XDG_DATA_HOME", "rel/dir"}, {"HOME", "/home/u/"}})), "/home/u/.local/share");
}

// A directory of stand-in tools on PATH. Each tool records its arguments
// (NUL-separated) and the exit-code variables it was given, then behaves as
// `behaviour` says.
class StandIns {
 public:
  StandIns() {
    std::filesystem::create_directories(dir_.path() + "/bin");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* display = std::getenv("DISPLAY");
    // The optional keeps an unset DISPLAY apart from an empty one, so the destructor can unset it
    // again instead of leaving it empty.
    oldDisplay_ = display ? std::optional<std::string>(display) : std::nullopt;
    ::setenv("PATH", (dir_.path() + "/bin").c_str(), 1);
    ::setenv("DISPLAY", ":tavro-test", 1);
  }
  ~StandIns() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (oldDisplay_) ::setenv("DISPLAY", oldDisplay_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }

  // behaviour: a shell line run after recording, e.g. "exit 0".
  void Tool(const std::string& name, const std::string& behaviour) {
    const std::string path = dir_.path() + "/bin/" + name;
    std::ofstream(path) << "#!/bin/bash\n"
                        << "printf '%s\\0' \"$@\" > '" << dir_.path() << "/" << name << ".args'\n"
                        << "echo \"${ZENITY_CANCEL:-}/${ZENITY_ESC:-}\" > '" << dir_.path() << "/" << name
                        << ".codes'\n"
                        << behaviour << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // The arguments file appears as soon as the tool starts, even when it then fails, so its
  // presence shows that the tool was run.
  bool Ran(const std::string& name) const { return std::filesystem::exists(dir_.path() + "/" + name + ".args"); }
  // A tool that never ran has no file and gives an empty list. One run without arguments gives a
  // single empty string, because bash's printf still writes one NUL.
  std::vector<std::string> Args(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name + ".args", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
  }
  std::string Codes(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name + ".codes");
    std::string s;
    std::getline(in, s);
    return s;
  }

 private:
  TempDir dir_;
  std::string oldPath_;
  std::optional<std::string> oldDisplay_;
};

// A consent text of the kind that breaks a dialog reading markup.
const std::string kText = "Sites <b>open</b> & \"load\"\n\nfrom C:\\temp — {hosts}";

TEST(AskYesNo, ZenityShowsTheTextExactlyAndTheButtonDecides) {
  struct Case {
    const char* name;
    const char* behaviour;
    Answer want;
  };
  const std::vector<Case> cases = {
      {"agree", "exit 0", Answer::Agree},
      {"the decline button", "exit \"$ZENITY_CANCEL\"", Answer::Decline},
      {"the window closed", "exit \"$ZENITY_ESC\"", Answer::Decline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns tools;
    tools.Tool("zenity", c.behaviour);
    // This kdialog would agree if asked. The check at the end of the loop shows that it is not
    // tried once zenity has answered, so a decline cannot be turned into a second question.
    tools.Tool("kdialog", "exit 0");
    Asked asked = askYesNo("Tavro Browser", kText, "Switch on", "Not now");
    EXPECT_EQ(asked.answer, c.want) << asked.reason;
    EXPECT_THAT(tools.Args("zenity"),
                ElementsAre("--question", "--no-markup", "--title=Tavro Browser", "--text=" + kText,
                            "--ok-label=Switch on", "--cancel-label=Not now", "--width=520"));
    EXPECT_FALSE(tools.Ran("kdialog"));
  }
}

// kdialog shows its text as rich text; what it gets is escaped to show the
// text as it is.
const std::string kKdialogText =
    "<qt>Sites &lt;b&gt;open&lt;/b&gt; &amp; \"load\"<br><br>from C:\\temp — {hosts}</qt>";

TEST(AskYesNo, KdialogWhenZenityIsMissingOrCannotShowADialog) {
  struct Case {
    const char* name;
    const char* zenity;  // nullptr: not installed
    const char* kdialog;
    Answer want;
    // Rows that leave out the last two fields get the common consent text and its escaped form;
    // only the row with its own text overrides them.
    std::string text = kText;
    std::string shown = kKdialogText;
  };
  // The same status means different things for the two tools: 1 from kdialog is a decline, while 1
  // from zenity is a failure that passes the question on to kdialog.
  const std::vector<Case> cases = {
      {"no zenity, agree", nullptr, "exit 0", Answer::Agree},
      {"no zenity, decline", nullptr, "exit 1", Answer::Decline},
      // A toolkit that cannot open the display ends zenity with status 1.
      {"zenity cannot open the display", "echo 'cannot open display: :0' >&2; exit 1", "exit 0", Answer::Agree},
      // Text that already reads as escaped markup stays as written.
      {"escaped-looking text", nullptr, "exit 0", Answer::Agree, "a &amp; b &lt;i&gt;",
       "<qt>a &amp;amp; b &amp;lt;i&amp;gt;</qt>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns tools;
    if (c.zenity) tools.Tool("zenity", c.zenity);
    tools.Tool("kdialog", c.kdialog);
    Asked asked = askYesNo("Tavro Browser", c.text, "Zapnout", "Teď ne");
    EXPECT_EQ(asked.answer, c.want) << asked.reason;
    EXPECT_THAT(tools.Args("kdialog"), ElementsAre("--title", "Tavro Browser", "--yes-label", "Zapnout",
                                                   "--no-label", "Teď ne", "--yesno", c.shown));
  }
}

TEST(AskYesNo, CannotAskIsNotADecline) {
  struct Case {
    const char* name;
    const char* zenity;  // nullptr: not installed
    const char* kdialog;
    bool display;
    std::vector<std::string> reasonHas;
    bool adviceInstall;  // the advice names a program to install
  };
  // Installing is advised only when neither tool exists. The third row lacks kdialog but still
  // expects no such advice, because zenity is present and failed for another reason. In the second
  // row kdialog kills itself, so its reason must name a signal where zenity's names an exit
  // status.
  const std::vector<Case> cases = {
      {"no tool at all", nullptr, nullptr, true,
       {"zenity is not installed", "kdialog is not installed", "standard input is not a terminal"}, true},
      {"both tools fail", "echo 'cannot open display' >&2; exit 1", "kill -ABRT $$", true,
       {"zenity: exit status 1 (cannot open display)", "kdialog: signal: Aborted"}, false},
      // A tool that is there but refuses its arguments is not missing.
      {"zenity refuses its arguments", "echo 'This option is not available.' >&2; exit 255", nullptr, true,
       {"zenity: exit status 255 (This option is not available.)", "kdialog is not installed"}, false},
      {"no display", "exit 0", "exit 0", false, {"DISPLAY and WAYLAND_DISPLAY are not set"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns tools;
    if (c.zenity) tools.Tool("zenity", c.zenity);
    if (c.kdialog) tools.Tool("kdialog", c.kdialog);
    // Only WAYLAND_DISPLAY is saved by hand, since StandIns already restores DISPLAY. It has to go
    // in all rows: left set, it would count as a display in the row that wants none.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string savedWayland = wayland ? wayland : "";
    ::unsetenv("WAYLAND_DISPLAY");
    if (!c.display) ::unsetenv("DISPLAY");
    // The test's standard input is not a terminal.
    int saved = ::dup(0);
    // Replacing descriptor 0 rules out the question on the terminal even when the tests are
    // started from one. The original is put back before the checks.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    Asked asked = askYesNo("Tavro Browser", kText, "Switch on", "Not now");
    ::dup2(saved, 0);
    ::close(saved);
    ::close(null);
    if (wayland) ::setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);
    EXPECT_EQ(asked.answer, Answer::CannotAsk);
    // Every way that was tried has to leave its own part in the reason, so a later failure must
    // not overwrite an earlier one.
    for (const auto& part : c.reasonHas) EXPECT_THAT(asked.reason, HasSubstr(part));
    EXPECT_FALSE(asked.advice.empty());
    EXPECT_EQ(asked.advice.find("Install") != std::string::npos, c.adviceInstall) << asked.advice;
    // Both tools would agree in this row, so the check shows that the missing display is noticed
    // before anything is started.
    if (!c.display) {
      EXPECT_FALSE(tools.Ran("zenity"));
    }
  }
}

// zenity reports its own failures with status 1, which is also its default status for the cancel
// button. Setting other codes through the environment is what lets askYesNo tell a refusal from a
// dialog that never appeared.
TEST(AskYesNo, ZenitysAnswersAreMovedAwayFromItsFailureStatus) {
  StandIns tools;
  tools.Tool("zenity", "exit 0");
  (void)askYesNo("t", "x", "a", "d");
  const std::string codes = tools.Codes("zenity");
  EXPECT_NE(codes, "/");
  // The text before the slash is the code for declining: "5/6" would pass, "1/6" would not.
  EXPECT_THAT(codes, ::testing::Not(HasSubstr("1/"))) << "decline must not exit 1";
}

TEST(AskYesNo, OnATerminalWhenNoDialogToolExists) {
  struct Case {
    const char* typed;
    Answer want;
  };
  // An answer that is neither choice leads to another read, and spaces around the number are
  // ignored, so "maybe" followed by " 1 " agrees. The end of input declines rather than counting
  // as a failure to ask.
  const std::vector<Case> cases = {
      {"1\n", Answer::Agree},
      {"2\n", Answer::Decline},
      {"maybe\n 1 \n", Answer::Agree},
      {"\x04", Answer::Decline},  // end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    StandIns tools;  // no tools on PATH
    int master = -1, slave = -1;
    // The question is put on the terminal only if standard input is one, so a pseudo-terminal's
    // slave side stands in for it.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The answer is written before the question is asked. It waits in the terminal's input queue,
    // so no second thread is needed to type it.
    ASSERT_EQ(::write(master, c.typed, std::strlen(c.typed)), static_cast<ssize_t>(std::strlen(c.typed)));
    int saved = ::dup(0);
    ::dup2(slave, 0);
    Asked asked = askYesNo("Tavro Browser", "the question", "Switch on", "Not now");
    ::dup2(saved, 0);
    ::close(saved);
    ::close(slave);
    ::close(master);
    EXPECT_EQ(asked.answer, c.want);
  }
}

TEST(AskYesNo, ALocaleTheSystemLacksGivesWayToOneItHas) {
  // The C library of the test machine has C.UTF-8 and not the made-up one.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;  // LC_ALL as the tool sees it
  };
  // The replacement is expected in LC_ALL because that variable overrides LANG and the other
  // locale variables. An empty expectation means the tool must see no LC_ALL, as an installed
  // locale is left alone.
  const std::vector<Case> cases = {
      {"not installed", {{"LANG", "xx_YY.UTF-8"}, {"LC_ALL", ""}}, "C.UTF-8"},
      {"LC_ALL not installed", {{"LANG", "C.UTF-8"}, {"LC_ALL", "xx_YY.UTF-8"}}, "C.UTF-8"},
      {"installed", {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::optional<std::string>> saved;
    // An empty value in a row means that the variable is removed. The previous state is noted
    // first, with nullopt for unset, so that the loop at the end can restore both kinds.
    for (const auto& [k, v] : c.env) {
      const char* old = std::getenv(k.c_str());
      saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    StandIns tools;
    TempDir seen;
    tools.Tool("zenity", "echo \"${LC_ALL:-}\" > '" + seen.path() + "/lc_all'; exit 0");
    EXPECT_EQ(askYesNo("Tavro Browser", "Öffnet Seiten", "Einschalten", "Nicht jetzt").answer, Answer::Agree);
    std::ifstream in(seen.path() + "/lc_all");
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, c.want);
    for (const auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
}

TEST(WrapText, LinesBreakAtSpacesCountingCharactersNotBytes) {
  struct Case {
    std::string in;
    size_t columns;
    std::string want;
  };
  // With 9 columns "one two" takes 7, and adding " three" would make 13, so the line breaks there
  // and the space is dropped. "один два" is 8 characters but 15 bytes, so counting bytes would
  // split it. Line breaks already in the text are kept, blank lines included.
  const std::vector<Case> cases = {
      {"one two three four", 9, "one two\nthree\nfour"},
      {"short\n\nkept as it is", 40, "short\n\nkept as it is"},
      // Cyrillic letters are two bytes each: still nine characters a line.
      {"один два три четыре", 9, "один два\nтри\nчетыре"},
      // A word longer than the line stays whole on a line of its own.
      {"a https://very.long.example/path b", 10, "a\nhttps://very.long.example/path\nb"},
      {"", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapText(c.in, c.columns), c.want) << c.in;
}

TEST(Alert, ShowsTheTextAsItIs) {
  StandIns tools;
  tools.Tool("zenity", "exit 0");
  alert("Tavro Browser", kText);
  EXPECT_THAT(tools.Args("zenity"),
              ElementsAre("--error", "--no-markup", "--title=Tavro Browser", "--text=" + kText, "--width=520"));

  // Made while the first set still exists, this one replaces PATH with its own directory, which
  // hides the first set's zenity. The destructors run in reverse order, so PATH steps back to the
  // first set's value and then to the original.
  StandIns onlyKde;
  onlyKde.Tool("kdialog", "exit 0");
  alert("Tavro Browser", kText);
  EXPECT_THAT(onlyKde.Args("kdialog"), ElementsAre("--title", "Tavro Browser", "--error", kKdialogText));
}

// The tools and their order are the same as for alert, with the information kind of dialog in
// place of the error kind. No button labels are passed, as there is nothing to choose.
TEST(Notice, AnInformationDialogThenKdialog) {
  StandIns tools;
  tools.Tool("zenity", "exit 0");
  notice("Tavro Browser", kText);
  EXPECT_THAT(tools.Args("zenity"),
              ElementsAre("--info", "--no-markup", "--title=Tavro Browser", "--text=" + kText, "--width=520"));

  StandIns onlyKde;
  onlyKde.Tool("kdialog", "exit 0");
  notice("Tavro Browser", kText);
  EXPECT_THAT(onlyKde.Args("kdialog"), ElementsAre("--title", "Tavro Browser", "--msgbox", kKdialogText));
}

// Each step adds a candidate of higher rank while the lower ones stay in place: first the browser
// on PATH, then the build's own file, then TAVRO_CHROMIUM. The variable's path is returned as
// given, although the test never creates that file.
TEST(ChromiumPath, SettingThenBuildThenPath) {
  StandIns tools;
  tools.Tool("chromium-browser", "exit 0");
  TempDir dir;
  const std::string builtIn = dir.path() + "/chromium";
  // The build's browser is missing: the one on PATH.
  EXPECT_THAT(chromiumPath(FromMap({}), builtIn), ::testing::EndsWith("/bin/chromium-browser"));
  std::ofstream(builtIn) << "#!/bin/sh\n";
  // The file is made executable, as a real browser would be, before it is expected to win over the
  // one on PATH.
  std::filesystem::permissions(builtIn, std::filesystem::perms::owner_all);
  EXPECT_EQ(chromiumPath(FromMap({}), builtIn), builtIn);
  EXPECT_EQ(chromiumPath(FromMap({{"TAVRO_CHROMIUM", "/opt/wrapper"}}), builtIn), "/opt/wrapper");
  // Nothing anywhere: the build's, so the failure names it.
  std::filesystem::remove(builtIn);
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(chromiumPath(FromMap({}), builtIn), builtIn);
}

TEST(Layout, APrefixAndTheXDGDataDirectory) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/home/u/.data", 1);
  // The prefix is the directory above the executable's own: /opt/tavro/bin/tavro-browser gives
  // /opt/tavro, and the shipped files lie under its share directory. State, core and profile
  // follow XDG_DATA_HOME instead, so they do not depend on where the program is installed.
  Paths p = layout("/opt/tavro/bin/tavro-browser");
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(p.Extension, "/opt/tavro/share/tavro-browser/extension");
  EXPECT_EQ(p.WebStore, "/opt/tavro/share/tavro-browser/web-store");
  EXPECT_EQ(p.State, "/home/u/.data/tavro-browser");
  EXPECT_EQ(p.Core, "/home/u/.data/tavro-browser/core");
  EXPECT_EQ(p.Profile, "/home/u/.data/tavro-browser/profile");
}

// Unlike langFromEnv, this keeps the region and joins it with a hyphen: "de_AT.UTF-8" becomes
// "de-AT" and "sr_RS@latin" becomes "sr-RS". Where no language is set, or it is C or POSIX, the
// result is empty rather than "en".
TEST(ChromiumLocale, TheSameVariablesInTheBrowsersForm) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"LANG", "de_AT.UTF-8"}}, "de-AT"},
      {{{"LANGUAGE", "ru:en"}, {"LANG", "de_DE.UTF-8"}}, "ru"},
      {{{"LC_ALL", "pt_BR"}, {"LANG", "de_DE.UTF-8"}}, "pt-BR"},
      {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LC_ALL", "POSIX"}}, ""},
  };
  for (const Case& c : cases) {
    std::string text;
    for (auto& [k, v] : c.env) text += k + "=" + v + " ";
    SCOPED_TRACE(text);
    EXPECT_EQ(chromiumLocale(FromMap(c.env)), c.want);
  }
}

TEST(PlatformBrowserArgs, TheUsersLanguageAndNoSandboxOnlyForRoot) {
  std::map<std::string, std::optional<std::string>> saved;
  // All four variables are cleared first, because one left over from the tester's own environment
  // could outrank the LANG set below.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name);
  }
  ::setenv("LANG", "de_DE.UTF-8", 1);
  auto args = platformBrowserArgs();
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  // Chromium refuses to start as root with its sandbox on, so root gets the extra switch. Both
  // lists are matched in full, so the switch turning up for an ordinary user would fail the test.
  if (::geteuid() == 0) {
    EXPECT_THAT(args, ElementsAre("--lang=de-DE", "--no-sandbox"));
  } else {
    EXPECT_THAT(args, ElementsAre("--lang=de-DE"));
  }
}

}  // namespace
}  // namespace tavro::browser
