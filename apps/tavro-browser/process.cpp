/*
 * Runs the launcher's child processes and lets a stop signal reach the one in the foreground.
 * Spawn finds and starts a program; Foreground::Start does so under a lock and records the child,
 * Wait clears that record, and Capture joins the two to collect a tool's output. The lock mu_
 * guards the child's ID and the stop flag, which stays set once raised and makes later starts
 * fail. The thread from HandleStopSignals raises it, then kills what remains after the grace
 * period.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/gofmt.h"
#include "base/spawn.h"

extern char** environ;

namespace tavro::browser {

using base::Errorf;

namespace {

// The regular-file test matters because directories usually pass the X_OK check too.
bool IsExecutable(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

// A name with a slash is tested as it is, without PATH. Otherwise the first match wins: with PATH
// "/a::/b", the name x is tried as /a/x, ./x and /b/x. The result is empty when nothing fits.
std::string FindExecutable(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

base::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts) {
  std::string exe = FindExecutable(path);
  if (exe.empty()) return base::Fail(Errorf("exec: %q: executable file not found", path));

  base::SpawnAttrs sa;
  const int fds[3] = {opts.in, opts.out, opts.err};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0) {
      // A negative descriptor connects the stream to /dev/null.
      posix_spawn_file_actions_addopen(&sa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      // dup2 leaves the copy without close-on-exec, so Capture's O_CLOEXEC pipes survive as the
      // child's streams. The actions run in the order added, so these copies must precede the
      // closing of everything from 3 up.
      posix_spawn_file_actions_adddup2(&sa.actions, fds[i], i);
    }
  }
  // Nothing else crosses over: not the bridge's sockets, not the instance lock.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

  // KillForeground signals a process group by the child's ID, so the child must lead its own
  // group. A signal mask is inherited too, and HandleStopSignals blocks the very signals a child
  // should react to.
  sa.OwnGroupCleanSignals(opts.newSession, {SIGTERM, SIGINT, SIGHUP, SIGQUIT});

  std::vector<char*> argv = base::SpawnArgv(path, args);

  // Entries from opts.env replace inherited ones of the same name: LC_ALL=C drops an inherited
  // LC_ALL but keeps LANG. The pointers borrow from opts.env and environ, so neither may change
  // before posix_spawn returns.
  std::vector<char*> envp;
  for (const std::string& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(opts.env.begin(), opts.env.end(), [&](const std::string& o) {
      return std::string_view(o).substr(0, o.find('=')) == name;
    });
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int rc = posix_spawn(&pid, exe.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return base::Fail(Errorf("fork/exec %s: %s", exe, std::strerror(rc)));
  return pid;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(status)));
  }
  return "unknown wait status";
}

// Never destroyed, because the detached signal thread may still use it while the process exits.
Foreground& Foreground::Get() {
  static Foreground* fg = new Foreground();  // lives until the process ends
  return *fg;
}

Foreground::Foreground() {
  // Non-blocking, so that RequestStop cannot hang on the write while it holds the lock. If the
  // pipe fails, the ends stay -1, which poll ignores and RequestStop checks for.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

base::Result<pid_t> Foreground::Start(const std::string& path, const std::vector<std::string>& args,
                                      const SpawnOptions& opts) {
  // Held across Spawn, so a stop comes either before the start, which then fails, or after the
  // child is recorded and can be signalled.
  std::lock_guard lock(mu_);
  if (stop_) return base::Fail(base::Error::New("stopping"));
  if (child_ > 0) return base::Fail(base::Error::New("another child is in the foreground"));
  auto pid = Spawn(path, args, opts);
  if (pid) child_ = *pid;
  return pid;
}

Finished Foreground::Wait(pid_t pid) {
  Finished f;
  // Wait without reaping, so the ID stays ours while the stop path may still
  // signal it; reap only after it is no longer the foreground child.
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) break;
  }
  {
    std::lock_guard lock(mu_);
    if (child_ == pid) child_ = -1;
    // True whenever a stop was requested by now, even if the child ended by itself.
    f.interrupted = stop_;
  }
  while (waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
  }
  return f;
}

base::Result<Finished> Foreground::Capture(const std::string& path, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  // Two pipes: what a tool says on standard error (warnings, locale noise)
  // must never be taken for its answer.
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(Errorf("pipe: %s", std::strerror(errno)));
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return base::Fail(Errorf("pipe: %s", std::strerror(e)));
  }
  auto pid = Start(path, args, SpawnOptions{.in = -1, .out = out[1], .err = err[1], .env = env});
  // The parent must drop its write ends, or the reads below would never see the end of the output.
  close(out[1]);
  close(err[1]);
  if (!pid) {
    close(out[0]);
    close(err[0]);
    return base::Fail(pid.error());
  }
  // Both are read until both end, so that a tool never blocks on a full pipe.
  std::string text[2];
  pollfd fds[2] = {{.fd = out[0], .events = POLLIN, .revents = 0}, {.fd = err[0], .events = POLLIN, .revents = 0}};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it from now on
        continue;
      }
      // A dialog tool prints little; keep at most 64 KiB of a chatty one.
      if (text[i].size() < 65536) text[i].append(buf, static_cast<size_t>(n));
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  Finished f = Wait(*pid);
  f.output = std::move(text[0]);
  f.errors = std::move(text[1]);
  return f;
}

void Foreground::RequestStop() {
  std::lock_guard lock(mu_);
  // Only the first stop writes a byte. Nothing here reads it, so the wake descriptor stays
  // readable for later polls.
  if (!stop_ && wake_[1] >= 0) {
    char b = 1;
    (void)!write(wake_[1], &b, 1);
  }
  stop_ = true;
  // The check matters: kill with -1 would signal every process the user may signal.
  if (child_ > 0) kill(child_, SIGTERM);
}

void Foreground::KillForeground() {
  std::lock_guard lock(mu_);
  // The negative ID reaches the whole group, including helpers the child started.
  if (child_ > 0) kill(-child_, SIGKILL);
}

bool Foreground::StopRequested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool Foreground::Busy() const {
  std::lock_guard lock(mu_);
  return child_ > 0;
}

void HandleStopSignals(std::chrono::milliseconds grace) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Must run before other threads start: they inherit the mask, and a thread without it could take
  // the signal with its default action, ending the launcher.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, grace] {
    while (sigwaitinfo(&set, nullptr) < 0) {
    }
    Foreground& fg = Foreground::Get();
    fg.RequestStop();
    // The child has `grace` to end; a further signal cuts that short.
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
      // tv_nsec must stay below one second, so 2500 ms is split into 2 s and 500000000 ns.
      timespec ts{static_cast<time_t>(s.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - s).count())};
      int sig = sigtimedwait(&set, nullptr, &ts);
      if (sig > 0) break;
      // EAGAIN means the time is up; after an interruption the loop recomputes what is left of the
      // fixed deadline.
      if (errno == EAGAIN) break;
    }
    fg.KillForeground();
    // Later signals only kill whatever is in the foreground then.
    for (;;) {
      if (sigwaitinfo(&set, nullptr) > 0) fg.KillForeground();
    }
  }).detach();
}

}  // namespace tavro::browser
