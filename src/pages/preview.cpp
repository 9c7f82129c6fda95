#include "pages/preview.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "altls/core/diagnosis.h"
#include "base/context_asio.h"
#include "base/gofmt.h"
#include "base/spawn.h"
#include "base/ascii.h"

extern char** environ;

namespace tavro::pages {

namespace asio = boost::asio;
using base::Errorf;
using base::Fail;

namespace {

// A fresh directory under the system's temporary folder, removed with
// everything in it when destroyed.
class tempDir {
 public:
  static base::Result<std::unique_ptr<tempDir>> Make(std::string_view prefix) {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
    if (!mkdtemp(tmpl.data())) return Fail(Errorf("mkdtemp %s: %s", tmpl, std::strerror(errno)));
    return std::unique_ptr<tempDir>(new tempDir(std::move(tmpl)));
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit tempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Starts `path` with `args` in a process group of its own, standard streams on
// /dev/null and no other descriptor of ours (no listener or connection stays
// open in the browser).
base::Result<pid_t> spawnQuiet(const std::string& path, const std::vector<std::string>& args) {
  base::SpawnAttrs sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  sa.OwnGroupCleanSignals();

  std::vector<char*> argv = base::SpawnArgv(path, args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) return Fail(Errorf("fork/exec %s: %s", path, std::strerror(rc)));
  return pid;
}

std::string exitCause(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    const char* name = strsignal(sig);
    return std::string("signal: ") + (name ? name : std::to_string(sig));
  }
  return "unknown wait status";
}

// Waits until the process group led by `pid` is done with: the leader's exit
// (or the context's end, which kills the group), then every process left in
// the group is killed before the leader is reaped, so the group id cannot be
// reused meanwhile and nothing of the run outlives it. Returns the wait
// status, or an error when the exit could not be watched.
asio::awaitable<base::Result<int>> waitGroup(const base::Context& ctx, pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    const int err = errno;
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return Fail(Errorf("pidfd_open: %s", std::strerror(err)));
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor exited(ex, fd);
  {
    // A pidfd turns readable when the process exits; killing the group on
    // the context's end brings that about.
    base::AbortOnDone killer(ctx, ex, [pid] { kill(-pid, SIGKILL); });
    auto [ec] = co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  co_return status;
}

// The picture file when it is usable: readable, not empty, within the cap.
std::string readPicture(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<size_t>(st.st_size) > maxPreviewBytes) {
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::string png(static_cast<size_t>(st.st_size), '\0');
  if (!in.read(png.data(), static_cast<std::streamsize>(png.size()))) return {};
  return png;
}

// Gives a held place back when the holder's frame ends, on every path.
class slotHold {
 public:
  explicit slotHold(slotGate& gate) : gate_(gate) {}
  ~slotHold() { gate_.Release(); }
  slotHold(const slotHold&) = delete;
  slotHold& operator=(const slotHold&) = delete;

 private:
  slotGate& gate_;
};

}  // namespace

std::vector<std::string> previewArgs(const std::string& profile, const std::string& shot, const std::string& proxy,
                                     const std::string& spki, const std::string& name, bool asRoot) {
  std::vector<std::string> args{
      "--headless=new",
      "--use-mock-keychain",
      "--no-first-run",
      "--no-default-browser-check",
      "--hide-scrollbars",
      "--mute-audio",
      "--window-size=1280,800",
      "--user-data-dir=" + profile,
      "--proxy-server=http://" + proxy,
      "--screenshot=" + shot,
  };
  if (!spki.empty()) args.push_back("--ignore-certificate-errors-spki-list=" + spki);
  // Chromium skips the proxy for loopback and link-local addresses unless
  // told otherwise; a site's page could then reach this computer's own
  // services directly. "<-loopback>" sends those through the proxy too, which
  // serves only the zones.
  args.push_back("--proxy-bypass-list=<-loopback>");
  // WebRTC may otherwise talk UDP around the proxy.
  args.push_back("--webrtc-ip-handling-policy=disable_non_proxied_udp");
  if (asRoot) args.push_back("--no-sandbox");
  args.push_back("https://" + name + "/");
  return args;
}

// ---- slot gate ---------------------------------------------------------------

struct slotGate::waiter {
  using channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  channel wake;
  bool granted = false;  // guarded by the gate's mutex
};

asio::awaitable<base::Error> slotGate::Acquire(const base::Context& ctx) {
  if (ctx.Done()) co_return ctx.Err();
  auto w = std::make_shared<waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      co_return base::Error();
    }
    waiters_.push_back(w);
  }
  {
    // The channel is safe to cancel from any thread; a grant sent before the
    // wait begins stays buffered in it.
    base::Registration reg = ctx.AfterDone([w] { w->wake.cancel(); });
    co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    granted = w->granted;
    if (!granted) std::erase(waiters_, w);
  }
  if (!granted) co_return ctx.Err() ? ctx.Err() : base::Error(base::ErrCanceled);
  // Handed a place just as the caller left: pass it on.
  if (ctx.Done()) {
    Release();
    co_return ctx.Err();
  }
  co_return base::Error();
}

void slotGate::Release() {
  std::shared_ptr<waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The place passes straight to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->wake.try_send(boost::system::error_code());
}

// ---- previewer ---------------------------------------------------------------

std::chrono::system_clock::time_point Previewer::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

asio::awaitable<base::Result<std::string>> Previewer::Shot(const base::Context& ctx, const std::string& name) {
  if (Browser.empty() || Proxy.empty()) co_return Fail(altls::ErrNoPreview);
  std::call_once(once, [this] { slots = std::make_unique<slotGate>(previewSlots); });
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(name); it != cache.end()) {
      const auto age = now() - it->second.at;
      const bool ok = !it->second.err;
      if (ok ? age < previewFresh : age < previewFailFresh) {
        if (ok) co_return it->second.png;
        co_return Fail(it->second.err);
      }
    }
  }
  if (base::Error err = co_await slots->Acquire(ctx)) co_return Fail(err);
  base::Result<std::string> r;
  {
    slotHold hold(*slots);
    r = co_await take(ctx, name);
  }
  // A run cut short because the caller left says nothing about the site.
  if (ctx.Done()) co_return Fail(ctx.Err());
  std::lock_guard lock(mu);
  if (cache.size() >= previewCacheNames) cache.clear();
  cache[name] = previewShot{r ? *r : std::string(), r ? base::Error() : r.error(), now()};
  co_return r;
}

asio::awaitable<base::Result<std::string>> Previewer::take(const base::Context& ctx, const std::string& name) const {
  auto dir = tempDir::Make("tavro-preview-");
  if (!dir) co_return Fail(dir.error());
  const std::string shot = (*dir)->path() + "/shot.png";
  const std::string profile = (*dir)->path() + "/profile";

  auto [run, cancel] = base::WithTimeout(ctx, previewDeadline);
  auto pid = spawnQuiet(Browser, previewArgs(profile, shot, Proxy, SPKI, name, geteuid() == 0));
  // A browser that cannot even be started failed as much as one that crashed.
  if (!pid) co_return Fail(Errorf("the background browser failed: %s", std::string(base::TrimSpace(pid.error().text()))));
  auto status = co_await waitGroup(run, *pid);
  if (!status) co_return Fail(status.error());
  const bool late = run.Err() && base::Is(run.Err(), base::ErrDeadlineExceeded) && !ctx.Done();

  std::string png = readPicture(shot);
  if (!png.empty()) co_return png;
  if (late) co_return Fail(Errorf("the site did not finish loading in %s", base::FormatDuration(previewDeadline)));
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    co_return Fail(Errorf("the background browser failed: %s", std::string(base::TrimSpace(exitCause(*status)))));
  }
  co_return Fail(Errorf("the background browser made no picture"));
}

}  // namespace tavro::pages
