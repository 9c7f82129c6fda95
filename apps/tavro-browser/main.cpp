// tavro-browser: the product's entry. Keeps one launcher per user, asks once
// for consent to open the network's sites directly, starts the bridge,
// prepares the browser profile and runs Chromium through the bridge's PAC
// file until the user quits it; then stops the bridge.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/statefile.h"
#include "browserlog.h"
#include "clientflow/direct.h"
#include "clientflow/prose.h"
#include "clientflow/stored.h"
#include "config/config.h"
#include "instance.h"
#include "launcher.h"
#include "platform.h"
#include "process.h"

namespace tavro::browser {
namespace {

using Clock = std::chrono::steady_clock;

// Replaceable hooks; a platform that wants to react to a bridge warning or to
// the browser's end sets them before the flow runs.
std::function<void(const std::string&)> onBridgeWarn = [](const std::string&) {};
std::function<void(const Paths&, const base::Error&, Clock::duration)> onChromiumExit =
    [](const Paths&, const base::Error&, Clock::duration) {};

// A browser that ends with an error this soon after its start did not start.
constexpr auto kStartWindow = std::chrono::seconds(10);
// How long a second start waits for a first one that is still starting.
constexpr auto kHandOverWait = std::chrono::seconds(30);

std::FILE* g_logFile = nullptr;

// The only fatal path: log, alert, end at once with status 1. The bridge's
// listeners close with the process; the PID file's lock goes with it.
[[noreturn]] void fail(const std::string& msg) {
  base::LogLine(msg);
  alert(kTitle, msg);
  if (g_logFile) std::fflush(g_logFile);
  std::_Exit(1);
}

// Creates `dir` and its missing parents, each 0700; `created` gets the ones
// this call made, outermost first.
base::Error makeDir(const std::string& dir, std::vector<std::string>* created = nullptr) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0700) == 0) {
      if (created) created->push_back(it->string());
    } else if (errno != EEXIST) {
      return base::Error::New(std::strerror(errno));
    }
  }
  if (!std::filesystem::is_directory(p, ec)) return base::Error::New("not a directory");
  return {};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Edits the profile's preferences once: `marker` records that it was done.
void editOnce(const Paths& p, const std::string& marker, const char* what,
              const std::function<base::Error(const std::string& prefs)>& edit) {
  if (markerExists(p.State, marker)) return;
  base::Error err;
  if (profileInUse(p.Profile)) {
    // A browser running on the profile would write its own copy back at exit.
    err = base::Error::New("a running Chromium holds the profile; trying again at the next start");
  } else {
    err = edit(preferencesPath(p.Profile));
  }
  if (err) {
    base::Logf("%s: %v", what, err);
    return;
  }
  (void)writeMarker(p.State, marker);
}

// Pins one extension once.
void pinOnce(const Paths& p, const std::string& marker, std::string_view id, bool atEnd, const char* what) {
  editOnce(p, marker, what, [&](const std::string& prefs) { return pinExtension(prefs, id, atEnd); });
}

// Another launcher holds the lock. Once its bridge is up and its browser
// holds the profile, a browser started on the same profile hands the check
// page to it. Returns false when this start should become the instance after
// all (the other one ended meanwhile).
bool handOver(const Paths& p, const std::string& pidFile) {
  auto deadline = Clock::now() + kHandOverWait;
  const std::string bridgeFile = p.State + "/" + kBridgeFile;
  for (;;) {
    auto info = readBridgeInfo(bridgeFile);
    if (info && profileInUse(p.Profile)) {
      // Without a browser on the profile this one would be the session's
      // browser, so it gets the PAC file and the allow-list as well.
      auto args = chromiumArgs(p, info->pac, info->spki, {std::string(kCheckPageURL)}, platformBrowserArgs());
      // No log file: the running browser writes to "chromium.log", which a
      // cut here would take from under it. This one only passes an address.
      (void)Spawn(p.Chromium, args, SpawnOptions{.newSession = true});
      return true;
    }
    if (Foreground::Get().StopRequested()) return true;
    auto lock = InstanceLock::TryAcquire(pidFile);
    if (lock && *lock) {
      (*lock)->Release();
      return false;
    }
    if (Clock::now() >= deadline) {
      auto pid = readPID(pidFile);
      std::fprintf(stderr, "%s is already starting (process %s); it opens the browser when it is ready\n", kTitle,
                   pid ? std::to_string(*pid).c_str() : "unknown");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  HandleStopSignals();
  Foreground& fg = Foreground::Get();

  // 1-2. Where everything is.
  auto exe = executablePath();
  if (!exe) fail("cannot find its own path: " + exe.error().text());
  const Paths p = layout(*exe);

  // 3. The launcher's own directory holds the single-instance lock; the
  // bridge's state and the profile wait for the consent, so that a user who
  // declines is left with nothing.
  std::vector<std::string> createdDirs;
  if (base::Error err = makeDir(p.State, &createdDirs)) fail("cannot create " + p.State + ": " + err.text());
  // What another user could have put there is not used: the consent, the
  // stored choices, the authority's keys, the running instance's PAC file.
  for (const std::string& dir : {p.State, p.Core}) {
    if (base::Error err = base::CheckStateDir(dir)) {
      fail("refusing to use the state directory: " + err.text() +
           ". It must belong to you and be writable only by you (chmod 700 " + dir + ")");
    }
  }

  // 4. One instance per user.
  const std::string pidFile = p.State + "/" + kPIDFile;
  std::optional<InstanceLock> lock;
  for (;;) {
    auto got = InstanceLock::TryAcquire(pidFile);
    if (!got) {
      // Without the lock this instance is invisible to the next start.
      base::Logf("single instance: %v", got.error());
      break;
    }
    if (*got) {
      lock.emplace(std::move(**got));
      // A bridge file left by a launcher that crashed names a bridge that is gone.
      std::remove((p.State + "/" + kBridgeFile).c_str());
      break;
    }
    if (handOver(p, pidFile)) return 0;
  }

  // Every orderly exit from here on.
  std::shared_ptr<altls::Service> service;
  auto cleanUp = [&] {
    if (service) service->Stop();
    std::remove((p.State + "/" + kBridgeFile).c_str());
    if (lock) lock->Release();
    base::SetLogOutput(nullptr);
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = nullptr;
  };

  // 7. Settings from the environment; the bridge's state lives with ours.
  config::Client cfg = config::DirectFromEnv();
  cfg.StateDir = p.Core;

  // 8. Consent, once.
  if (!clientflow::DirectOn(p.Core)) {
    const std::string lang = uiLang();
    const std::string text = join(clientflow::BrowserConsent(lang, cfg), "\n\n");
    auto [agree, decline] = clientflow::BrowserConsentButtons(lang);
    Asked asked = askYesNo(kTitle, text, agree, decline);
    if (asked.answer == Answer::CannotAsk) {
      fail("cannot ask for the consent to open Tavro Internet sites: " + asked.reason + ". " + asked.advice);
    }
    if (asked.answer == Answer::Decline || fg.StopRequested()) {
      cleanUp();
      // Nothing of ours stays behind; directories that hold anything else do.
      for (auto it = createdDirs.rbegin(); it != createdDirs.rend(); ++it) rmdir(it->c_str());
      if (asked.answer == Answer::Decline && !fg.StopRequested()) notice(kTitle, clientflow::BrowserDeclined(lang));
      return 0;
    }
    if (base::Error err = makeDir(p.Core)) fail("cannot create " + p.Core + ": " + err.text());
    if (base::Error err = clientflow::SetDirect(p.Core, true)) {
      fail("cannot record the consent: " + err.text());
    }
  }

  // 3 (the rest) and 5: with consent, the bridge's state, the profile and the log.
  for (const std::string& dir : {p.Core, p.Profile}) {
    if (base::Error err = makeDir(dir)) fail("cannot create " + dir + ": " + err.text());
  }
  if (auto logFile = openLogFile(p.State + "/" + kBridgeLog, O_WRONLY | O_CREAT | O_TRUNC)) {
    fchmod(*logFile, 0600);
    g_logFile = fdopen(*logFile, "w");
  }
  // Without the file the log is discarded.
  if (!g_logFile) g_logFile = std::fopen("/dev/null", "we");
  if (g_logFile) base::SetLogOutput(g_logFile);

  // 9-10. The bridge.
  auto event = [](bool warning, const std::string& message) {
    if (warning) {
      base::Logf("ulvo-internet WARN: %s", message);
      onBridgeWarn(message);
    } else {
      base::Logf("ulvo-internet: %s", message);
    }
  };
  auto bridge = clientflow::StartTavroBrowserBridge(cfg, p.Chromium, event);
  if (!bridge) fail("The Tavro Internet bridge did not start: " + bridge.error().text());
  service = bridge->service;

  // 11.
  base::Logf("bridge up: PAC %s", bridge->pacURL);
  if (fg.StopRequested()) {
    cleanUp();
    return 0;
  }

  // 12-13. The toolbar pins, once each.
  pinOnce(p, kToolbarPinned, kToolbarExtensionID, false, "pin the toolbar button");
  if (!p.WebStore.empty()) pinOnce(p, kWebStorePinned, kWebStoreExtensionID, true, "pin Chromium Web Store");
  editOnce(p, kPrivateDefaults, "private defaults", setPrivateDefaults);
  // At every start: the user may have picked another engine since, which
  // then becomes the one ours hands searches to.
  if (!profileInUse(p.Profile)) {
    if (base::Error err = setSearchProvider(preferencesPath(p.Profile))) base::Logf("search provider: %v", err);
  }

  // 14. The browser's command line and log.
  auto args = chromiumArgs(p, bridge->pacURL, bridge->spki, startURLs(p.Profile), platformBrowserArgs());
  const std::string logPath = p.State + "/" + kChromiumLog;
  auto log = openBrowserLog(logPath);
  int logFd = log ? log->fd : -1;

  // 15. Run it and wait.
  base::Error err;
  bool interrupted = false;
  const auto started = Clock::now();
  auto pid = fg.Start(p.Chromium, args, SpawnOptions{.out = logFd, .err = logFd});
  if (logFd >= 0) close(logFd);  // 16 begins: the browser has its own copy
  if (!pid) {
    err = pid.error();
    interrupted = fg.StopRequested();
  } else {
    // A second start hands its page over once this file is there.
    (void)writeBridgeInfo(p.State + "/" + kBridgeFile, BridgeInfo{bridge->pacURL, bridge->spki});
    Finished f = fg.Wait(*pid);
    interrupted = f.interrupted;
    if (!WIFEXITED(f.status) || WEXITSTATUS(f.status) != 0) err = base::Error::New(ExitText(f.status));
  }
  const auto ran = Clock::now() - started;
  if (err) base::Logf("chromium: %v", err);
  onChromiumExit(p, err, ran);

  // A browser that could not start is not a quiet success.
  bool failedToStart = err && !interrupted && (!pid || ran < kStartWindow);
  std::string tail = failedToStart && log ? logTail(logPath, log->start) : std::string();

  // 16.
  cleanUp();
  if (failedToStart) {
    std::string msg = "Chromium did not start (" + p.Chromium + "): " + err.text();
    if (!tail.empty()) msg += "\n\nThe end of " + logPath + ":\n" + tail;
    alert(kTitle, msg);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tavro::browser

int main() { return tavro::browser::run(); }
