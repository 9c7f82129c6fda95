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

// The launcher's own directory (the single-instance lock lives there); the
// directories it had to create, outermost first. The bridge's state and the
// profile wait for the consent, so that a user who declines is left with
// nothing.
std::vector<std::string> makeStateDirs(const Paths& p) {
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
  return createdDirs;
}

// The single-instance lock, when it can be had; `handedOver` when another
// instance runs and has been given this start's page.
std::optional<InstanceLock> takeInstance(const Paths& p, const std::string& pidFile, bool& handedOver) {
  for (;;) {
    auto got = InstanceLock::TryAcquire(pidFile);
    if (!got) {
      // Without the lock this instance is invisible to the next start.
      base::Logf("single instance: %v", got.error());
      return std::nullopt;
    }
    if (*got) {
      // A bridge file left by a launcher that crashed names a bridge that is gone.
      std::remove((p.State + "/" + kBridgeFile).c_str());
      return std::move(**got);
    }
    if (handOver(p, pidFile)) {
      handedOver = true;
      return std::nullopt;
    }
  }
}

// The bridge's log file, written from here on; without the file the log is
// discarded.
void openBridgeLog(const Paths& p) {
  if (auto logFile = openLogFile(p.State + "/" + kBridgeLog, O_WRONLY | O_CREAT | O_TRUNC)) {
    fchmod(*logFile, 0600);
    g_logFile = fdopen(*logFile, "w");
  }
  if (!g_logFile) g_logFile = std::fopen("/dev/null", "we");
  if (g_logFile) base::SetLogOutput(g_logFile);
}

// The toolbar pins and the private defaults, once each, and the search
// provider at every start: the user may have picked another engine since,
// which then becomes the one ours hands searches to.
void prepareProfile(const Paths& p) {
  pinOnce(p, kToolbarPinned, kToolbarExtensionID, false, "pin the toolbar button");
  if (!p.WebStore.empty()) pinOnce(p, kWebStorePinned, kWebStoreExtensionID, true, "pin Chromium Web Store");
  editOnce(p, kPrivateDefaults, "private defaults", setPrivateDefaults);
  if (!profileInUse(p.Profile)) {
    if (base::Error err = setSearchProvider(preferencesPath(p.Profile))) base::Logf("search provider: %v", err);
  }
}

enum class Consent { Given, Declined, Stopped };

// Asks for the consent once: recorded in the bridge's state when given.
// Stopped when a stop was asked for meanwhile.
Consent consentOnce(const Paths& p, const config::Client& cfg, Foreground& fg) {
  if (clientflow::DirectOn(p.Core)) return Consent::Given;
  const std::string lang = uiLang();
  const std::string text = join(clientflow::BrowserConsent(lang, cfg), "\n\n");
  auto [agree, decline] = clientflow::BrowserConsentButtons(lang);
  Asked asked = askYesNo(kTitle, text, agree, decline);
  if (asked.answer == Answer::CannotAsk) {
    fail("cannot ask for the consent to open Tavro Internet sites: " + asked.reason + ". " + asked.advice);
  }
  if (fg.StopRequested()) return Consent::Stopped;
  if (asked.answer == Answer::Decline) return Consent::Declined;
  if (base::Error err = makeDir(p.Core)) fail("cannot create " + p.Core + ": " + err.text());
  if (base::Error err = clientflow::SetDirect(p.Core, true)) {
    fail("cannot record the consent: " + err.text());
  }
  return Consent::Given;
}

// How the browser's run went.
struct BrowserRun {
  base::Error err;
  bool interrupted = false;
  bool spawned = false;
  Clock::duration ran{};
  std::string logPath;
  std::optional<off_t> logStart;
};

// Starts the browser with its command line and log, and waits for it.
BrowserRun runBrowser(const Paths& p, Foreground& fg, const clientflow::BrowserBridge& bridge) {
  auto args = chromiumArgs(p, bridge.pacURL, bridge.spki, startURLs(p.Profile), platformBrowserArgs());
  const std::string logPath = p.State + "/" + kChromiumLog;
  auto log = openBrowserLog(logPath);
  int logFd = log ? log->fd : -1;

  BrowserRun r{.logPath = logPath};
  if (log) r.logStart = log->start;
  const auto started = Clock::now();
  auto pid = fg.Start(p.Chromium, args, SpawnOptions{.out = logFd, .err = logFd});
  if (logFd >= 0) close(logFd);  // 16 begins: the browser has its own copy
  if (!pid) {
    r.err = pid.error();
    r.interrupted = fg.StopRequested();
  } else {
    // A second start hands its page over once this file is there.
    (void)writeBridgeInfo(p.State + "/" + kBridgeFile, BridgeInfo{bridge.pacURL, bridge.spki});
    Finished f = fg.Wait(*pid);
    r.interrupted = f.interrupted;
    if (!WIFEXITED(f.status) || WEXITSTATUS(f.status) != 0) r.err = base::Error::New(ExitText(f.status));
  }
  r.spawned = pid.has_value();
  r.ran = Clock::now() - started;
  if (r.err) base::Logf("chromium: %v", r.err);
  onChromiumExit(p, r.err, r.ran);
  return r;
}

// The bridge's events, into its log; warnings also to the user.
void bridgeEvent(bool warning, const std::string& message) {
  if (warning) {
    base::Logf("ulvo-internet WARN: %s", message);
    onBridgeWarn(message);
  } else {
    base::Logf("ulvo-internet: %s", message);
  }
}

// A browser that could not start is not a quiet success: what the user is
// shown then, with the end of its log.
std::optional<std::string> failedStart(const Paths& p, const BrowserRun& r) {
  const bool failedToStart = r.err && !r.interrupted && (!r.spawned || r.ran < kStartWindow);
  if (!failedToStart) return std::nullopt;
  std::string tail = r.logStart ? logTail(r.logPath, *r.logStart) : std::string();
  std::string msg = "Chromium did not start (" + p.Chromium + "): " + r.err.text();
  if (!tail.empty()) msg += "\n\nThe end of " + r.logPath + ":\n" + tail;
  return msg;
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
  const std::vector<std::string> createdDirs = makeStateDirs(p);

  // 4. One instance per user.
  const std::string pidFile = p.State + "/" + kPIDFile;
  bool handedOver = false;
  std::optional<InstanceLock> lock = takeInstance(p, pidFile, handedOver);
  if (handedOver) return 0;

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
  if (Consent c = consentOnce(p, cfg, fg); c != Consent::Given) {
    cleanUp();
    // Nothing of ours stays behind; directories that hold anything else do.
    for (auto it = createdDirs.rbegin(); it != createdDirs.rend(); ++it) rmdir(it->c_str());
    if (c == Consent::Declined) notice(kTitle, clientflow::BrowserDeclined(uiLang()));
    return 0;
  }

  // 3 (the rest) and 5: with consent, the bridge's state, the profile and the log.
  for (const std::string& dir : {p.Core, p.Profile}) {
    if (base::Error err = makeDir(dir)) fail("cannot create " + dir + ": " + err.text());
  }
  openBridgeLog(p);

  // 9-10. The bridge.
  auto bridge = clientflow::StartTavroBrowserBridge(cfg, p.Chromium, bridgeEvent);
  if (!bridge) fail("The Tavro Internet bridge did not start: " + bridge.error().text());
  service = bridge->service;

  // 11.
  base::Logf("bridge up: PAC %s", bridge->pacURL);
  if (fg.StopRequested()) {
    cleanUp();
    return 0;
  }

  // 12-13. The toolbar pins and the profile's defaults.
  prepareProfile(p);

  // 14-15. The browser, run to its end.
  const BrowserRun r = runBrowser(p, fg, *bridge);
  const std::optional<std::string> failure = failedStart(p, r);

  // 16.
  cleanUp();
  if (failure) {
    alert(kTitle, *failure);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tavro::browser

int main() { return tavro::browser::run(); }
