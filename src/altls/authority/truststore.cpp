/*
 * Runs the platform's certificate tools as child processes and uses them to add or remove a root
 * certificate in the macOS, Windows and NSS stores. storesFor chooses the stores and gives each a
 * copy of one Runner. InstallRoot and RemoveRoot visit them in order through ForEachStore, which
 * asks Available before it acts, so one store's failure does not stop the next. To install, a
 * store writes the PEM to a temporary file that must outlive the tool run. The default Runner ends
 * in Run, which spawns the tool, drains its output, waits for its exit and then reaps it, in that
 * order.
 */
#include "altls/authority/truststore.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "base/gofmt.h"
#include "base/spawn.h"
#include "base/ascii.h"

extern char** environ;

namespace tavro::altls {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

// Adds a slash only where one is missing: "/tmp" and "/tmp/" joined with "x" both give "/tmp/x".
// An empty first part returns the second unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// $TMPDIR or /tmp; whether it exists shows when a file is made in it.
std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

// A close-on-exec pipe.
bool MakePipe(int fds[2]) {
#if defined(__linux__)
  // Setting the flag within the call leaves no moment in which a child spawned by another thread
  // could inherit the ends.
  if (pipe2(fds, O_CLOEXEC) == 0) return true;
#else
  if (pipe(fds) == 0) {
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
  }
#endif
  // Both ends become -1, the value that CloseFd and Wake take to mean no descriptor.
  fds[0] = fds[1] = -1;
  return false;
}

// The reset to -1 makes a second call do nothing, so it cannot close a number that has since been
// reused.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A pipe that a context callback writes one byte into, so poll() wakes when
// the context is done. Shared with the callback, which may outlive the run.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (!MakePipe(fds)) return;
    // With non-blocking ends, a wake cannot stall the thread that runs the context callback, even
    // if the pipe is full.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
  }
  ~WakePipe() {
    CloseFd(fds[0]);
    CloseFd(fds[1]);
  }
  void Wake() const {
    char b = 1;
    // Nothing drains this byte, so the read end stays readable and later polls on it return at
    // once. The `!` keeps compilers from warning about the ignored result, which a plain void cast
    // does not always do.
    if (fds[1] >= 0) (void)!write(fds[1], &b, 1);
  }
};

// Turns a raw wait status into text: a tool that calls exit(3) gives "exit status 3", and one
// ended by SIGKILL gives "signal: killed". SIGKILL has a fixed word because strsignal's wording
// depends on the platform.
std::string ExitCause(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : strsignal(sig);
    return std::string("signal: ") + (name ? name : std::to_string(sig));
  }
  return "unknown wait status";
}

// Appends the tool's output to `output` until every writer has closed it;
// false when the context ended first (or poll failed) and the tool's process
// group was killed.
bool readOutput(const base::Context& ctx, pid_t pid, int fd, const WakePipe& wake, std::string& output) {
  // Polling the wake pipe beside the output is what allows the infinite timeout below:
  // cancellation arrives as a readable descriptor.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
  for (;;) {
    // Checked on every pass, so a tool that prints without end is still stopped. The negative pid
    // signals the whole process group, which requires the child to lead a group of its own.
    if (ctx.Done()) {
      kill(-pid, SIGKILL);
      return false;
    }
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      kill(-pid, SIGKILL);
      return false;
    }
    // When the last writer closes with no data left, poll may report POLLHUP without POLLIN.
    // Reading in that case too returns 0 and ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[8192];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return true;  // every writer has closed: the tool is finishing
      output.append(buf, static_cast<size_t>(got));
    }
  }
}

// Waits for the tool's exit, still honouring the deadline; false when the
// context ended first and the process group was killed. The leader stays
// unreaped while waiting, so its group id cannot be reused.
bool awaitExit(const base::Context& ctx, pid_t pid, const WakePipe& wake) {
  for (;;) {
    // With WNOHANG, waitid also returns 0 when the child is still running. Zeroing info first
    // makes si_pid tell the cases apart: it stays 0 until the child has exited.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (ctx.Done()) {
      kill(-pid, SIGKILL);
      return false;
    }
    pollfd w{wake.fds[0], POLLIN, 0};
    // An exit makes no descriptor ready here, so it is noticed by asking again about every 20 ms.
    // The wake pipe cuts the pause short when the context ends.
    poll(&w, 1, 20);
  }
}

RunOutput Run(const base::Context& parent, const std::string& name, const std::vector<std::string>& args,
              std::chrono::nanoseconds limit) {
  RunOutput out;
  // Output collected so far stays in the result and is also quoted, trimmed, in the error: exit
  // code 1 after printing "no entry\n" reads "certutil: exit status 1: no entry".
  auto fail = [&](const Error& cause) {
    out.Err = Errorf("%s: %w: %s", name, cause, base::TrimSpace(out.Output));
    return out;
  };
  std::optional<std::string> path = lookPath(name);
  if (!path) return fail(Errorf("exec: %q: %w", name, errNotFound));
  if (Error err = parent.Err()) return fail(err);

  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::duration_cast<base::Clock::duration>(limit));
  auto wake = std::make_shared<WakePipe>();
  // A failed constructor shows as descriptor -1. errno still belongs to the pipe call, because the
  // constructor returns straight after it.
  if (wake->fds[0] < 0) return fail(Errorf("pipe: %s", std::strerror(errno)));
  // The callback holds its own reference, so a late wake cannot write to a descriptor number that
  // was closed and reused.
  base::Registration reg = ctx.AfterDone([wake] { wake->Wake(); });

  int outPipe[2];
  if (!MakePipe(outPipe)) return fail(Errorf("pipe: %s", std::strerror(errno)));
  base::SpawnAttrs sa;
  // A tool that asks for input sees end of file instead of waiting on our standard input. Standard
  // output and error share one pipe, which keeps their text in the order it was written.
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, outPipe[1], 2);
  // The tool gets no descriptor of ours beyond these three: no listener or
  // connection stays open, or bound, while it runs.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  // Its own process group, so a deadline kills the tool and anything it started.
  sa.OwnGroupCleanSignals();

  std::vector<char*> argv = base::SpawnArgv(name, args);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below. The
  // tool inherits our environment.
  int rc = posix_spawn(&pid, path->c_str(), &sa.actions, &sa.attr, argv.data(), environ);
  // Our copy of the write end must be closed before reading. While it is open the pipe still has a
  // writer, and readOutput would not see end of file.
  CloseFd(outPipe[1]);
  if (rc != 0) {
    CloseFd(outPipe[0]);
    return fail(Errorf("fork/exec %s: %s", *path, std::strerror(rc)));
  }

  // Output is drained before waiting, since a tool that fills the pipe blocks in write and cannot
  // exit. A background process that keeps the output open also holds this step until it closes it
  // or the deadline passes.
  bool killed = !readOutput(ctx, pid, outPipe[0], *wake, out.Output);
  CloseFd(outPipe[0]);
  // A tool can close its output and go on running, so the wait for its exit needs the deadline as
  // well.
  if (!killed) killed = !awaitExit(ctx, pid, *wake);
  int status = 0;
  // Reaps the child on both paths, killed or not, so no zombie remains. Until this point its pid,
  // and so its group id, stays reserved.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The context's error is preferred because it tells why the tool was killed. If poll failed
  // instead, the context has no error and the wait status supplies the cause.
  if (killed) return fail(ctx.Err() ? ctx.Err() : Error::New(ExitCause(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error::New(ExitCause(status)));
  return out;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Collects the missing directories from the innermost outwards, then creates them in reverse. For
// "/home/u/.pki/nssdb" with "/home/u" present, the list is nssdb, .pki, and .pki is made first.
// Directories that already exist keep their mode.
Error MakeDirs0700(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::vector<std::filesystem::path> missing;
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    // The root is its own parent, so without this stop the walk would not end there.
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the directory in between. The check
    // after the loop catches a name taken by something other than a directory.
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %s", it->string(), std::strerror(errno));
    }
  }
  if (!IsDir(path)) return Errorf("mkdir %s: not a directory", path);
  return {};
}

// A temporary directory removed with everything in it when destroyed.
class TempDir {
 public:
  static base::Result<TempDir> Make(std::string_view prefix) {
    std::string name(prefix);
    name.append("XXXXXX");
    std::string tmpl = JoinPath(TempDirectory(), name);
    // mkdtemp replaces the six X's in place, so tmpl must be a writable buffer and holds the real
    // path afterwards.
    if (!mkdtemp(tmpl.data())) return Fail(Errorf("mkdtemp %s: %s", tmpl, std::strerror(errno)));
    return TempDir(tmpl);
  }
  // Emptying the source's path leaves one owner, so the directory is deleted once, by the last
  // object to hold it.
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Changes only ASCII letters, whatever the locale: 'f' (102) becomes 'F' (70), while digits and
// other bytes stay.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return s;
}

// Returns a reference to either the argument or a static, so the result must not be used after the
// argument is gone. The stores copy it.
const Runner& OrExec(const Runner& run) {
  static const Runner exec = ExecRunner;
  return run ? run : exec;
}

}  // namespace

// ---- running tools -------------------------------------------------------------

std::optional<std::string> lookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    // Directories usually pass the X_OK test too, so the regular-file check is what rules them
    // out. stat follows symbolic links, so a link to a program counts.
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable(p) ? std::optional(p) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  for (;;) {
    size_t colon = dirs.find(':');
    // Without a colon, substr takes the whole rest, and the loop ends only after that last element
    // is tried: "/usr/bin:/bin" gives "/usr/bin", then "/bin".
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

RunOutput ExecRunner(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  return Run(ctx, name, args, execDeadline);
}

Runner ExecRunnerWithDeadline(std::chrono::nanoseconds deadline) {
  // The deadline is captured by value and counted afresh for each run, not from the creation of
  // the Runner.
  return [deadline](const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    return Run(ctx, name, args, deadline);
  };
}

// ---- helpers -------------------------------------------------------------------

void TempCertFile::cleanup() {
  // Forgetting the path means that a later call, or the destructor, cannot unlink a new file that
  // has taken the same name.
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

base::Result<TempCertFile> tempCert(std::string_view certPEM) {
  std::string tmpl = JoinPath(TempDirectory(), "ulvo-root-XXXXXX.crt");
  // The 4 is the length of ".crt", which tells mkostemps that the X's to replace end before the
  // suffix.
  int fd = mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open %s: %s", tmpl, std::strerror(errno)));
  TempCertFile file(tmpl);  // removed on every path below unless handed out
  if (fchmod(fd, 0600) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    close(fd);
    return Fail(Errorf("chmod %s: %s", tmpl, std::strerror(e)));
  }
  size_t off = 0;
  while (off < certPEM.size()) {
    // write may accept only part of the data: if 1000 of 1200 bytes go out, off becomes 1000 and
    // the next pass sends the remaining 200.
    ssize_t n = write(fd, certPEM.data() + off, certPEM.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Fail(Errorf("write %s: %s", tmpl, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(fd) != 0) return Fail(Errorf("close %s: %s", tmpl, std::strerror(errno)));
  // Returning moves the object and empties the local's path, so the local's destructor leaves the
  // file in place for the caller.
  return file;
}

// This names the certificate to `security` and Windows `certutil`, and finds it in the exported
// trust settings. Each byte gives two digits, high half first: 0x3F becomes "3F".
std::string thumbprint(X509* cert) {
  std::string der = pki::CertDER(cert);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : md) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Only the first block is used. Its type is not looked at, so rejecting a block that holds
// something else is left to the DER parser.
base::Result<pki::X509Ptr> parseCertPEM(std::string_view certPEM) {
  auto block = pki::FirstPEMBlock(certPEM);
  if (!block) return Fail(Error::New("altls: the root is not PEM"));
  return pki::ParseCertDER(block->bytes);
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // getpwuid returns storage that a later call may overwrite, so the directory is copied into the
  // returned string at once.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string loginKeychainPath() { return JoinPath(homeDir(), "Library/Keychains/login.keychain-db"); }

// ---- the login keychain --------------------------------------------------------

std::pair<bool, std::string> macKeychain::Available(const base::Context&) {
  // This looks on the search path itself and not through run_, so a store with a custom Runner
  // still needs the tool to be present.
  if (!lookPath("security")) {
    return {false, "the `security` tool was not found — install the certificate manually via Keychain Access"};
  }
  return {true, {}};
}

Error macKeychain::Install(const base::Context& ctx, std::string_view certPEM, std::string_view) {
  // The file is deleted when this object goes out of scope, so it has to stay alive until the tool
  // has returned.
  auto file = tempCert(certPEM);
  if (!file) return file.error();
  RunOutput r = run_(ctx, "security",
                     {"add-trusted-cert", "-r", "trustRoot", "-k", loginKeychainPath(), file->path()});
  if (r.Err) return r.Err;
  return confirmTrust(ctx, certPEM);
}

// `add-trusted-cert` can succeed without recording trust (for example when the
// user dismisses the authorisation prompt), so read the trust settings back.
Error macKeychain::confirmTrust(const base::Context& ctx, std::string_view certPEM) {
  auto cert = parseCertPEM(certPEM);
  if (!cert) return cert.error();
  std::string digest = thumbprint(cert->get());
  // The export writes to a path that the tool opens itself. The directory around it is removed on
  // every return from here on.
  auto dir = TempDir::Make("ulvo-trust");
  if (!dir) return dir.error();
  std::string plist = JoinPath(dir->path(), "trust.plist");
  // By now the certificate has been added, so these failures say so instead of reading like a
  // failed install.
  auto unreadable = [](const Error& err) {
    return Errorf("the certificate was added but its trust settings could not be read back: %w", err);
  };
  if (RunOutput r = run_(ctx, "security", {"trust-settings-export", plist}); r.Err) return unreadable(r.Err);
  // The export is converted to XML on standard output so that the digest can be searched for as
  // plain text.
  RunOutput xml = run_(ctx, "plutil", {"-convert", "xml1", "-o", "-", plist});
  if (xml.Err) return unreadable(xml.Err);
  // Trust settings are keyed by the certificate's SHA-1 in hex. Raising the output to upper case
  // makes the match independent of the letter case used there.
  if (Upper(xml.Output).find(digest) == std::string::npos) {
    return Error::New(
        "the certificate was added to the login keychain but is NOT trusted there — macOS recorded no trust "
        "settings for it, so browsers will still refuse ulvo sites. Open Keychain Access, find \"ulvo local "
        "root\" and set it to \"Always Trust\"");
  }
  return {};
}

// Deletes by hash and not by name, so another certificate with the same common name is left alone.
Error macKeychain::Remove(const base::Context& ctx, X509* cert, std::string_view) {
  return run_(ctx, "security", {"delete-certificate", "-Z", thumbprint(cert), loginKeychainPath()}).Err;
}

// ---- the Windows store ---------------------------------------------------------

std::pair<bool, std::string> windowsStore::Available(const base::Context&) {
  if (!lookPath("certutil")) {
    return {false,
            "certutil was not found — it ships with Windows, so this is unusual; install the certificate manually "
            "via certmgr.msc"};
  }
  return {true, {}};
}

Error windowsStore::Install(const base::Context& ctx, std::string_view certPEM, std::string_view) {
  auto file = tempCert(certPEM);
  if (!file) return file.error();
  return run_(ctx, "certutil", {"-user", "-addstore", "Root", file->path()}).Err;
}

Error windowsStore::Remove(const base::Context& ctx, X509* cert, std::string_view) {
  return run_(ctx, "certutil", {"-user", "-delstore", "Root", thumbprint(cert)}).Err;
}

// ---- NSS databases -------------------------------------------------------------

std::pair<bool, std::string> nssStore::Available(const base::Context&) {
  if (!lookPath("certutil")) {
    return {false,
            "the NSS `certutil` tool was not found (Debian/Ubuntu: libnss3-tools, Fedora: nss-tools). Without it "
            "this store must be updated by hand"};
  }
  // Reached only once the tool is found, so no directory is created when it is missing. A store
  // built with create_ set makes its directory here, so asking for availability can change the
  // disk.
  struct stat st{};
  if (stat(dir_.c_str(), &st) != 0) {
    if (!create_) return {false, "no such profile: " + dir_};
    if (Error err = MakeDirs0700(dir_)) return {false, "could not create " + dir_ + ": " + err.text()};
  }
  return {true, {}};
}

Error nssStore::Install(const base::Context& ctx, std::string_view certPEM, std::string_view nickname) {
  // Written before the old entry is deleted, so a failure to create the file leaves the database
  // as it was.
  auto file = tempCert(certPEM);
  if (!file) return file.error();
  // The "sql:" prefix selects the SQLite format, whose certificate file is the cert9.db that
  // firefoxProfiles looks for.
  std::string db = "sql:" + dir_;
  std::string nick(nickname);
  // Replace an older entry of the same nickname; it is usually absent.
  (void)run_(ctx, "certutil", {"-d", db, "-D", "-n", nick});
  // In "C,,", the first field trusts the root to issue server certificates. The empty second and
  // third fields grant nothing for e-mail or object signing.
  return run_(ctx, "certutil", {"-d", db, "-A", "-t", "C,,", "-n", nick, "-i", file->path()}).Err;
}

// The entry is found by nickname alone, so the caller must pass the same one that Install was
// given.
Error nssStore::Remove(const base::Context& ctx, X509*, std::string_view nickname) {
  return run_(ctx, "certutil", {"-d", "sql:" + dir_, "-D", "-n", std::string(nickname)}).Err;
}

// ---- store lists ---------------------------------------------------------------

std::vector<std::string> firefoxProfiles(std::string_view goos) {
  std::string home = homeDir();
  std::string root = goos == "darwin"    ? JoinPath(home, "Library/Application Support/Firefox/Profiles")
                     : goos == "windows" ? JoinPath(home, "AppData/Roaming/Mozilla/Firefox/Profiles")
                                         : JoinPath(home, ".mozilla/firefox");
  std::vector<std::string> out;
  std::error_code ec;
  // A missing Firefox directory is not an error: the list is simply empty.
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return out;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    if (std::filesystem::exists(it->path() / "cert9.db", e2)) out.push_back(it->path().string());
  }
  // Directory iteration has no defined order, so sorting keeps the order of stores and results
  // stable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

TrustStores storesFor(std::string_view goos, Runner run) {
  const Runner& r = OrExec(run);
  TrustStores out;
  if (goos == "android") return out;
  if (goos == "darwin") {
    out.push_back(std::make_shared<macKeychain>(r));
  } else if (goos == "windows") {
    out.push_back(std::make_shared<windowsStore>(r));
  } else {
    out.push_back(std::make_shared<nssStore>(r, JoinPath(homeDir(), ".pki/nssdb"), "Chrome/Chromium (NSS)", true));
  }
  for (const std::string& profile : firefoxProfiles(goos)) {
    // The last path component tells profiles apart in reports: ".../Profiles/ab12.default" is
    // shown as "Firefox (ab12.default)".
    std::string last = std::filesystem::path(profile).filename().string();
    out.push_back(std::make_shared<nssStore>(r, profile, "Firefox (" + last + ")", false));
  }
  return out;
}

// ---- operations ----------------------------------------------------------------

namespace {
// Gives one Result per store, in one of three states: Skipped with the reason, Done, or neither
// flag set with the error text in Detail.
template <typename Op>
std::vector<Result> ForEachStore(const base::Context& ctx, const TrustStores& stores, Op op) {
  std::vector<Result> out;
  for (const auto& store : stores) {
    Result res{store->Name()};
    auto [ok, reason] = store->Available(ctx);
    if (!ok) {
      res.Skipped = true;
      res.Detail = reason;
    } else if (Error err = op(*store)) {
      res.Detail = err.text();
    } else {
      res.Done = true;
    }
    out.push_back(std::move(res));
  }
  return out;
}
}  // namespace

std::vector<Result> InstallRoot(const base::Context& ctx, const TrustStores& stores, std::string_view certPEM,
                                std::string_view nickname) {
  return ForEachStore(ctx, stores, [&](TrustStore& s) { return s.Install(ctx, certPEM, nickname); });
}

std::vector<Result> RemoveRoot(const base::Context& ctx, const TrustStores& stores, std::string_view certPEM,
                               std::string_view nickname) {
  // Parsed once, before any store is touched. Bad PEM therefore gives a single "all" result and
  // changes nothing.
  auto cert = parseCertPEM(certPEM);
  if (!cert) return {Result{"all", false, false, cert.error().text()}};
  return ForEachStore(ctx, stores, [&](TrustStore& s) { return s.Remove(ctx, cert->get(), nickname); });
}

std::pair<std::vector<Result>, Error> InstallForCA(const base::Context& ctx, const TrustStores& stores,
                                                   const std::shared_ptr<LocalCA>& ca) {
  if (!ca) return {{Result{"all", false, false, "there is no local authority to install"}}, Error()};
  std::vector<Result> results;
  // The old root goes first, under the nickname derived from its own fingerprint. A failed removal
  // does not stop the install, and its results come first in the list.
  if (auto old = ca->Superseded()) {
    results = RemoveRoot(ctx, stores, old->PEM, RootNickname(old->Fingerprint));
  }
  std::vector<Result> installed = InstallRoot(ctx, stores, ca->RootPEM(), RootNickname(ca->RootFingerprint()));
  results.insert(results.end(), installed.begin(), installed.end());
  bool anyDone = std::any_of(results.begin(), results.end(), [](const Result& r) { return r.Done; });
  if (!anyDone) return {std::move(results), Error()};
  return {std::move(results), ca->MarkInstalled()};
}

}  // namespace tavro::altls
