// tavro-browser end to end: the local Ulvo network, the real launcher with
// its in-process bridge, and Debian's Chromium made debuggable by
// tools/browser/chromium-headless, driven with playwright-core. The consent
// dialog is a stand-in zenity that agrees and records that it was asked.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/child.h"
#include "e2e/ulvonet.h"
#include "launcher.h"
#include "process.h"
#include "support/testsupport.h"
#include "support/suiteshared.h"
#include "support/xvfb.h"

namespace tavro::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using tavro::testing::TempDir;

constexpr const char* kLauncher = TAVRO_BROWSER_BIN;
const std::string kSource = TAVRO_SOURCE_DIR;

using tavro::testing::ReadFile;

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether something accepts connections on 127.0.0.1:port.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One user's world: a home, the XDG data directory, the dialog stand-ins.
class User {
 public:
  User() {
    std::filesystem::create_directories(dir_.path() + "/bin");
    std::filesystem::create_directories(dir_.path() + "/home");
    // zenity: agrees, and counts how often it was asked.
    Tool("zenity", "echo asked >> '" + dir_.path() + "/zenity.asked'\n"
                   "printf '%s\\n' \"$@\" >> '" + dir_.path() + "/zenity.args'\nexit 0");
  }
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = dir_.path() + "/bin/" + name;
    std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string State() const { return dir_.path() + "/data/tavro-browser"; }
  std::string Profile() const { return State() + "/profile"; }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  int TimesAsked() const { return CountOf(ReadFile(Path("zenity.asked")), "asked"); }

  std::map<std::string, std::string> Env(const UlvoNet& net) const {
    const char* path = std::getenv("PATH");
    return {
        {"HOME", dir_.path() + "/home"},
        {"XDG_DATA_HOME", dir_.path() + "/data"},
        {"PATH", dir_.path() + "/bin:" + (path ? path : "/usr/bin:/bin")},
        {"DISPLAY", ":tavro-e2e"},
        {"WAYLAND_DISPLAY", ""},
        {"LANGUAGE", ""},
        {"LC_ALL", ""},
        {"LANG", "C.UTF-8"},
        {"ULVO_CHAIN_RPC_URLS", Join(net.RPCs())},
        {"ULVO_CHAIN_ZONE_REGISTRY", net.Registry()},
        {"ULVO_STATE_DIR", dir_.path() + "/ignored"},
        {"TAVRO_CHROMIUM", kSource + "/tools/browser/chromium-headless"},
        {"TAVRO_HEADLESS_ARGS_LOG", Path("chromium-args")},
    };
  }

  // Each browser start the wrapper saw: its process ID and arguments.
  struct Start {
    pid_t pid = -1;
    std::vector<std::string> args;
  };
  std::vector<Start> Starts() const {
    std::vector<Start> out;
    std::istringstream in(ReadFile(Path("chromium-args")));
    std::string line;
    Start cur;
    while (std::getline(in, line)) {
      if (line.empty()) {
        out.push_back(cur);
        cur = {};
      } else if (cur.pid < 0 && line.starts_with("pid=")) {
        cur.pid = std::stoi(line.substr(4));
      } else {
        cur.args.push_back(line);
      }
    }
    return out;
  }

  ~User() {
    // A browser left running by a failed test must not outlive it.
    for (const Start& s : Starts()) {
      if (s.pid > 0) ::kill(s.pid, SIGKILL);
    }
  }

 private:
  TempDir dir_;
};

// Where a screenshot for a human look goes: the tests' output under the
// build directory.
std::string Screenshot(const std::string& name) {
  const auto dir = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir / name);
  return (dir / name).string();
}

// Runs tools/browser/drive.js against the profile's browser; its JSON lines.
std::vector<nlohmann::json> Drive(const std::string& profile, const std::vector<std::string>& cmds,
                                  const std::map<std::string, std::string>& env = {}) {
  TempDir dir;
  std::vector<std::string> args{kSource + "/tools/browser/drive.js", "--profile", profile};
  args.insert(args.end(), cmds.begin(), cmds.end());
  auto child = Child::Start(browser::FindExecutable("node"), args, env, dir.path() + "/stderr");
  std::vector<nlohmann::json> out;
  if (!child) {
    ADD_FAILURE() << child.error().text();
    return out;
  }
  while (auto line = (*child)->ReadLine(150s)) {
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  auto status = (*child)->Wait(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ReadFile(dir.path() + "/stderr");
  return out;
}

// A search engine of the test's own on 127.0.0.5: it records every request
// target and answers each with a small page.
class StandInEngine {
 public:
  StandInEngine() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000005);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandInEngine() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Origin() const { return "http://127.0.0.5:" + std::to_string(port_); }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t sp = req.find(' ');
      if (sp != std::string::npos) {
        std::lock_guard lock(mu_);
        targets_.push_back(req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1));
      }
      const std::string body = "<html><title>engine</title>the engine's results</html>";
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

// Types `text` into the address bar of the browser window on `display` and
// presses Return, as a user would.
bool TypeInAddressBar(const std::string& display, const std::string& text) {
  const std::string cmd = "export DISPLAY=" + display +
                          "; win=$(timeout 30 xdotool search --sync --onlyvisible --class chromium | tail -n1) && "
                          "[ -n \"$win\" ] && xdotool key --window \"$win\" ctrl+l && sleep 0.5 && "
                          "xdotool type --delay 60 '" + text + "' && sleep 0.5 && xdotool key Return";
  return std::system(cmd.c_str()) == 0;
}

class LauncherE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (browser::FindExecutable("node").empty() ||
        !std::filesystem::exists(kSource + "/tools/browser/node_modules/playwright-core")) {
      net.Fail("playwright-core is missing: run scripts/setup");
      return;
    }
    net.Start([] { return UlvoNet::Start(); });
  }
  static void TearDownTestSuite() { net.Stop(); }
  void SetUp() override { net.Require(); }

  std::unique_ptr<Child> Launch(const User& user, std::map<std::string, std::string> extra = {},
                                const std::string& name = "launcher") {
    auto env = user.Env(*net);
    for (auto& [k, v] : extra) env[k] = v;
    auto child = Child::Start(kLauncher, {}, env, user.Path(name + ".stderr"));
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    return child ? std::move(*child) : nullptr;
  }

  static int ExitCode(std::optional<int> status) {
    if (!status) return -1000;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
  }

  static inline tavro::testing::SuiteShared<UlvoNet> net;
};

// The toolbar button on a site's tab: the bridge's report on that site
// (results[4]); on the impostor's tab, the explanation of its refusal
// (results[5]).
void CheckToolbarReports(const std::vector<nlohmann::json>& results, const UlvoNet& net) {
  const std::string onSite = results[4]["text"].get<std::string>();
  EXPECT_EQ(results[4]["error"], "") << results[4].dump();
  EXPECT_THAT(onSite, HasSubstr("site.tavro\nVerified against the chain")) << onSite;
  EXPECT_THAT(onSite, HasSubstr("\nKeys\n" + net.Genuine().cert().pin + "\n")) << onSite;
  EXPECT_THAT(onSite, HasSubstr("2 of 3 must agree")) << onSite;
  for (const std::string& rpc : net.RPCs()) {
    std::string host = rpc.substr(rpc.find("://") + 3);
    EXPECT_THAT(onSite, HasSubstr(host.substr(0, host.find('/')))) << onSite;
  }
  const std::string onImpostor = results[5]["text"].get<std::string>();
  EXPECT_EQ(results[5]["error"], "") << results[5].dump();
  // The explanation's title; the technical text folded under it.
  EXPECT_THAT(onImpostor, HasSubstr("impostor.tavro\nThis is not the site it claims to be\nTechnical details"))
      << onImpostor;
  EXPECT_EQ(results[5]["overflow"], false) << results[5].dump();
  // No key is shown as the site's: none was verified.
  EXPECT_THAT(onImpostor, ::testing::Not(HasSubstr("\nKeys\n"))) << onImpostor;
}

// The pages the browser showed: the genuine site, never the impostor's, and
// on a new profile the check page.
void CheckPagesShown(const std::vector<nlohmann::json>& results) {
  EXPECT_EQ(results[0]["status"], 200) << results[0].dump();
  EXPECT_THAT(results[0]["text"].get<std::string>(), HasSubstr(std::string(kGenuineMarker)));
  // The impostor presents a key other than the published one: never shown.
  EXPECT_THAT(results[1]["text"].get<std::string>(), ::testing::Not(HasSubstr(std::string(kImpostorMarker))));
  EXPECT_THAT(results[2]["tabs"], Contains(std::string(browser::kCheckPageURL)));
}

// The browser got the bridge, the extension, the check page; root needs no
// sandbox. `args`: its command line.
void CheckBrowserStart(const User& user, std::vector<std::string>& args) {
  auto starts = user.Starts();
  ASSERT_EQ(starts.size(), 1u);
  args = starts[0].args;
  EXPECT_THAT(args, Contains("--user-data-dir=" + user.Profile()));
  EXPECT_THAT(args, Contains(StartsWith("--proxy-pac-url=http://127.0.0.1:")));
  EXPECT_THAT(args, Contains(StartsWith("--ignore-certificate-errors-spki-list=")));
  EXPECT_THAT(args, Contains("--load-extension=" + std::filesystem::path(kLauncher).parent_path().parent_path().string() +
                             "/share/tavro-browser/extension"));
  EXPECT_EQ(args.back(), browser::kCheckPageURL);
  if (::geteuid() == 0) {
    EXPECT_THAT(args, Contains("--no-sandbox"));
  }
}

// The toolbar button was pinned once, and the browser kept it.
void CheckToolbarPinned(const User& user) {
  EXPECT_TRUE(std::filesystem::exists(user.State() + "/toolbar-pinned"));
  auto prefs = nlohmann::json::parse(ReadFile(user.Profile() + "/Default/Preferences"), nullptr, false);
  ASSERT_FALSE(prefs.is_discarded());
  EXPECT_THAT(prefs["extensions"]["pinned_extensions"], Contains(std::string(browser::kToolbarExtensionID)));
}

TEST_F(LauncherE2E, AskOnceBrowseThroughTheBridgeAndStopWithTheBrowser) {
  User user;
  auto launcher = Launch(user);
  ASSERT_TRUE(launcher);

  // The toolbar extension is loaded under the ID the launcher pins.
  const std::string extension(browser::kToolbarExtensionID);
  const std::string popup = "chrome-extension://" + extension + "/popup.html";
  auto results = Drive(user.Profile(), {"open", "https://site.tavro/", "open", "https://impostor.tavro/", "tabs",
                                        "open", popup, "popup", extension, "https://site.tavro/", "popup", extension,
                                        "https://impostor.tavro/", Screenshot("popup_en.png"), "pref", "translate.enabled", "pref",
                                        "signin.allowed_on_next_startup", "pref", "search.suggest_enabled", "pref",
                                        "alternate_error_pages.enabled", "pref", "privacy_sandbox.m1.topics_enabled",
                                        "close"});
  ASSERT_EQ(results.size(), 12u) << ReadFile(user.State() + "/bridge.log");
  // The browser runs with the private defaults: no translation service, no
  // sign-in, nothing sent while typing, no web service for failed pages, no
  // advertising topics.
  for (size_t i = 6; i < 11; ++i) EXPECT_EQ(results[i]["value"], false) << results[i].dump();
  EXPECT_THAT(results[3]["text"].get<std::string>(), HasSubstr("Open the check page")) << results[3].dump();

  CheckToolbarReports(results, *net);
  CheckPagesShown(results);

  // Closing the browser ends the launcher, cleanly.
  EXPECT_EQ(ExitCode(launcher->Wait(60s)), 0) << ReadFile(user.Path("launcher.stderr"));
  EXPECT_FALSE(std::filesystem::exists(user.State() + "/launcher.pid"));
  EXPECT_FALSE(std::filesystem::exists(user.State() + "/bridge.json"));
  EXPECT_EQ(user.TimesAsked(), 1);

  const std::string log = ReadFile(user.State() + "/bridge.log");
  EXPECT_THAT(log, HasSubstr("bridge up: PAC http://127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("site.tavro verified against the chain"));
  EXPECT_THAT(log, HasSubstr("ulvo-internet WARN: impostor.tavro refused"));

  std::vector<std::string> args;
  ASSERT_NO_FATAL_FAILURE(CheckBrowserStart(user, args));

  // The bridge stopped with the launcher.
  std::string pac;
  for (const auto& a : args) {
    if (a.starts_with("--proxy-pac-url=")) pac = a.substr(16);
  }
  int port = std::stoi(pac.substr(pac.rfind(':') + 1));
  EXPECT_FALSE(Listening(port));

  ASSERT_NO_FATAL_FAILURE(CheckToolbarPinned(user));

  // A second run does not ask again.
  auto again = Launch(user);
  ASSERT_TRUE(again);
  auto closed = Drive(user.Profile(), {"close"});
  EXPECT_EQ(ExitCode(again->Wait(60s)), 0);
  EXPECT_EQ(user.TimesAsked(), 1);
}

TEST_F(LauncherE2E, ASecondStartHandsOverToTheRunningBrowser) {
  // A browser window on a virtual display: only a windowed browser hands a
  // second start's address to the running one.
  if (browser::FindExecutable("Xvfb").empty()) GTEST_SKIP() << "needs Xvfb (scripts/setup installs it)";
  tavro::testing::VirtualDisplay xvfb("1280x800x24");
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";

  User user;
  // The stand-in zenity answers whatever DISPLAY says.
  const std::map<std::string, std::string> window{{"DISPLAY", xvfb.Display()}, {"TAVRO_HEADLESS", "0"}};
  auto first = Launch(user, window, "first");
  ASSERT_TRUE(first);
  auto tabs = Drive(user.Profile(), {"wait-tabs", "check.tavro.ulvo", "1"});
  ASSERT_EQ(tabs.size(), 1u);
  const std::string pid = ReadFile(user.State() + "/launcher.pid");
  // A log past the size at which a start cuts it: the running browser keeps
  // writing to this file, so a hand-over must leave it as it is.
  const std::string chromiumLog = user.State() + "/chromium.log";
  std::ofstream(chromiumLog, std::ios::app) << std::string(5 << 20, 'x') << "\n";
  struct stat logBefore{};
  ASSERT_EQ(::stat(chromiumLog.c_str(), &logBefore), 0);

  auto second = Launch(user, window, "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(ExitCode(second->Wait(60s)), 0) << ReadFile(user.Path("second.stderr"));
  struct stat logAfter{};
  ASSERT_EQ(::stat(chromiumLog.c_str(), &logAfter), 0);
  EXPECT_EQ(logAfter.st_ino, logBefore.st_ino) << "the hand-over replaced the running browser's log";
  EXPECT_GE(logAfter.st_size, logBefore.st_size);
  // The running browser opened the check page a second time.
  tabs = Drive(user.Profile(), {"wait-tabs", "check.tavro.ulvo", "2"});
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0]["count"], 2);

  // The second start brought the PAC file and the allow-list along, and left
  // the first one's files alone.
  auto starts = user.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_THAT(starts[1].args, Contains(StartsWith("--proxy-pac-url=http://127.0.0.1:")));
  EXPECT_THAT(starts[1].args, Contains(StartsWith("--ignore-certificate-errors-spki-list=")));
  EXPECT_EQ(starts[1].args.back(), browser::kCheckPageURL);
  EXPECT_EQ(ReadFile(user.State() + "/launcher.pid"), pid);
  EXPECT_EQ(CountOf(ReadFile(user.State() + "/bridge.log"), "bridge up"), 1);

  Drive(user.Profile(), {"close"});
  EXPECT_EQ(ExitCode(first->Wait(60s)), 0);
  EXPECT_FALSE(std::filesystem::exists(user.State() + "/launcher.pid"));
}

TEST_F(LauncherE2E, NamesTypedInTheAddressBarOpenAndNeverReachTheSearchEngine) {
  if (browser::FindExecutable("Xvfb").empty() || browser::FindExecutable("xdotool").empty()) {
    GTEST_SKIP() << "needs Xvfb and xdotool (scripts/setup installs them)";
  }
  tavro::testing::VirtualDisplay xvfb("1280x800x24");
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
  StandInEngine engine;

  // A returning user: their engine is the profile's default, with its
  // suggestions switched on (the private defaults were applied before and
  // turned back on since).
  User user;
  const std::string prefs = user.Profile() + "/Default/Preferences";
  std::filesystem::create_directories(user.Profile() + "/Default");
  nlohmann::json seeded = {
      {"default_search_provider_data",
       {{"template_url_data",
         {{"short_name", "Engine"}, {"keyword", "engine.test"}, {"url", engine.Origin() + "/search?q={searchTerms}"},
          {"suggestions_url", engine.Origin() + "/suggest?q={searchTerms}"}, {"prepopulate_id", 0},
          {"safe_for_autoreplace", false}, {"id", "42"}, {"sync_guid", "1c8a7a52-0b1d-4a36-9c64-6a6b2d1f0a42"},
          {"input_encodings", {"UTF-8"}}, {"is_active", 1}}}}},
      {"search", {{"suggest_enabled", true}}}};
  std::ofstream(prefs) << seeded.dump();
  std::ofstream(user.State() + "/private-defaults").flush();

  // A German desktop, whose locale this machine does not even have.
  const std::map<std::string, std::string> window{
      {"DISPLAY", xvfb.Display()}, {"TAVRO_HEADLESS", "0"}, {"LANG", "de_DE.UTF-8"}};
  auto launcher = Launch(user, window);
  ASSERT_TRUE(launcher);
  auto tabs = Drive(user.Profile(), {"wait-tabs", "check.tavro.ulvo", "1", "read", "check.tavro.ulvo"});
  ASSERT_EQ(tabs.size(), 2u);
  ASSERT_EQ(tabs[0]["count"], 1) << ReadFile(user.State() + "/bridge.log");
  // The browser speaks the user's language, so the pages do.
  EXPECT_EQ(tabs[1]["lang"], "de") << tabs[1].dump();
  EXPECT_THAT(tabs[1]["text"].get<std::string>(), HasSubstr("Was Tavro geprüft hat"));
  ASSERT_EQ(user.Starts().size(), 1u);
  EXPECT_THAT(user.Starts()[0].args, Contains("--lang=de-DE"));

  // A bare name opens as the site.
  ASSERT_TRUE(TypeInAddressBar(xvfb.Display(), "site.tavro"));
  auto site = Drive(user.Profile(), {"wait-tabs", "https://site.tavro/", "1", "read", "https://site.tavro/"});
  ASSERT_EQ(site.size(), 2u);
  EXPECT_EQ(site[0]["count"], 1) << site[1].dump();
  EXPECT_THAT(site[1]["text"].get<std::string>(), HasSubstr(std::string(kGenuineMarker)));

  // Text that names a site stays on this computer.
  ASSERT_TRUE(TypeInAddressBar(xvfb.Display(), "what is site.tavro"));
  auto kept = Drive(user.Profile(), {"wait-tabs", "/tavro/search", "1", "read", "/tavro/search"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_THAT(kept[1]["text"].get<std::string>(), HasSubstr("Nicht an eine Suchmaschine geschickt")) << kept[1].dump();

  // Anything else goes to the user's own engine, once, when Return is pressed.
  ASSERT_TRUE(TypeInAddressBar(xvfb.Display(), "hello world"));
  auto searched = Drive(user.Profile(), {"wait-tabs", engine.Origin() + "/search", "1"});
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0]["count"], 1);

  std::vector<std::string> asked;
  for (const std::string& t : engine.Targets()) {
    if (t != "/favicon.ico") asked.push_back(t);
  }
  EXPECT_THAT(asked, ::testing::ElementsAre("/search?q=hello+world"));

  Drive(user.Profile(), {"close"});
  EXPECT_EQ(ExitCode(launcher->Wait(60s)), 0);
}

TEST_F(LauncherE2E, TheToolbarButtonExplainsARefusalInTheUsersLanguage) {
  User user;
  auto launcher = Launch(user, {{"LANG", "ru_RU.UTF-8"}});
  ASSERT_TRUE(launcher);
  const std::string extension(browser::kToolbarExtensionID);
  const std::string shot = Screenshot("popup_ru.png");
  auto results = Drive(user.Profile(), {"open", "https://impostor.tavro/", "popup", extension, "https://impostor.tavro/",
                                        shot, "close"});
  ASSERT_EQ(results.size(), 3u) << ReadFile(user.State() + "/bridge.log");
  const auto& popup = results[1];
  EXPECT_EQ(popup["error"], "") << popup.dump();
  EXPECT_EQ(popup["lang"], "ru") << popup.dump();
  EXPECT_THAT(popup["text"].get<std::string>(),
              HasSubstr("impostor.tavro\nЭто не тот сайт, за который он себя выдаёт\nТехнические подробности"))
      << popup.dump();
  EXPECT_EQ(popup["overflow"], false) << popup.dump();
  EXPECT_TRUE(std::filesystem::exists(shot));
  EXPECT_EQ(ExitCode(launcher->Wait(60s)), 0);
}

TEST_F(LauncherE2E, StartsRacingEachOtherLeaveOneBridgeAndSIGTERMStopsIt) {
  User user;
  auto a = Launch(user, {}, "a");
  auto b = Launch(user, {}, "b");
  ASSERT_TRUE(a && b);
  // One of them hands over and ends; the other runs the session.
  Child* winner = nullptr;
  for (auto deadline = std::chrono::steady_clock::now() + 90s; !winner && std::chrono::steady_clock::now() < deadline;) {
    if (auto s = a->Wait(100ms)) {
      EXPECT_EQ(ExitCode(s), 0);
      winner = b.get();
    } else if (auto s2 = b->Wait(100ms)) {
      EXPECT_EQ(ExitCode(s2), 0);
      winner = a.get();
    }
  }
  ASSERT_NE(winner, nullptr) << "neither start ended";
  EXPECT_EQ(user.TimesAsked(), 1);
  EXPECT_EQ(CountOf(ReadFile(user.State() + "/bridge.log"), "bridge up"), 1);
  ASSERT_TRUE(std::filesystem::exists(user.State() + "/launcher.pid"));

  // Logging out: the browser is asked to quit, the bridge stops, the PID
  // file goes.
  winner->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(winner->Wait(60s)), 0);
  EXPECT_FALSE(std::filesystem::exists(user.State() + "/launcher.pid"));
  // The loser started a browser only to hand over, with the winner's bridge.
  auto starts = user.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].args, starts[0].args) << "same profile, PAC file, allow-list and start page";
  // The session's browser (the first one started) is gone; the launcher
  // waited for it.
  EXPECT_NE(::kill(starts[0].pid, 0), 0) << "browser " << starts[0].pid << " still runs";
}

TEST_F(LauncherE2E, ABrowserThatCannotStartIsShownNotSwallowed) {
  User user;
  user.Tool("broken-chromium", "echo 'chromium: cannot open shared object libfoo.so' >&2\nexit 127");
  auto launcher = Launch(user, {{"TAVRO_CHROMIUM", user.Path("bin/broken-chromium")}});
  ASSERT_TRUE(launcher);
  EXPECT_EQ(ExitCode(launcher->Wait(90s)), 1);
  // The alert (zenity --error) named the failure and the log's last lines.
  const std::string shown = ReadFile(user.Path("zenity.args"));
  EXPECT_THAT(shown, HasSubstr("--error"));
  EXPECT_THAT(shown, HasSubstr("Chromium did not start"));
  EXPECT_THAT(shown, HasSubstr("cannot open shared object libfoo.so"));
  EXPECT_FALSE(std::filesystem::exists(user.State() + "/launcher.pid"));
}

TEST_F(LauncherE2E, DecliningLeavesNothingAndSaysHowToSwitchOnLater) {
  User user;
  user.Tool("zenity", "echo asked >> '" + user.Path("zenity.asked") + "'\n"
                      "printf '%s\\n' \"$@\" >> '" + user.Path("zenity.args") + "'\n"
                      "case \"$1\" in --question) exit \"$ZENITY_CANCEL\";; esac\nexit 0");
  auto declined = Launch(user, {{"LANG", "de_DE.UTF-8"}});
  ASSERT_TRUE(declined);
  EXPECT_EQ(ExitCode(declined->Wait(60s)), 0);
  EXPECT_EQ(CountOf(ReadFile(user.Path("zenity.args")), "--question"), 1);
  EXPECT_TRUE(user.Starts().empty());
  // Nothing was set up: no state, no profile, no log, not even the directory.
  EXPECT_FALSE(std::filesystem::exists(user.State())) << "left behind: " << user.State();
  // A line in the user's language says how to switch on later.
  const std::string shown = ReadFile(user.Path("zenity.args"));
  EXPECT_THAT(shown, HasSubstr("--info"));
  EXPECT_THAT(shown, HasSubstr("„Einschalten“"));
  EXPECT_THAT(ReadFile(user.Path("launcher.stderr")), HasSubstr("Tavro Browser erneut"));
}

TEST_F(LauncherE2E, CannotAskSaysWhyWithoutBlamingAToolThatIsThere) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string zenity;  // the stand-in's body; empty: the agreeing one
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no display, no terminal", {{"DISPLAY", ""}}, "", "from the desktop"},
      {"zenity fails", {}, "echo 'This option is not available.' >&2; exit 255", "exit status 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    if (!c.zenity.empty()) user.Tool("zenity", c.zenity);
    auto cannot = Launch(user, c.env, "cannot");
    ASSERT_TRUE(cannot);
    EXPECT_EQ(ExitCode(cannot->Wait(60s)), 1);
    const std::string err = ReadFile(user.Path("cannot.stderr"));
    EXPECT_THAT(err, HasSubstr(c.says));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("Install zenity"))) << "zenity is installed";
    EXPECT_TRUE(user.Starts().empty());
  }
}

}  // namespace
}  // namespace tavro::e2e
