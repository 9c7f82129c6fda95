/*
 * Runs the devnet script as a child process that leads its own process group, and talks to it
 * through two pipes. Starting waits for one JSON line on the child's stdout, which carries the
 * node URLs, registry, zones and accounts; the write end of the child's stdin is held open for the
 * object's lifetime. Seeding spawns a second, short-lived child that reaches the nodes through the
 * URLs taken from that line. Waits for a child have a time limit, and signals go to the group, not
 * to single processes.
 */
#include "support/devnet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"

extern char** environ;

namespace tavro::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Spawns argv in a process group of its own with the given stdin/stdout fds
// (-1 leaves them inherited).
base::Result<pid_t> spawnGroup(const std::vector<std::string>& args, int stdinFd, int stdoutFd) {
  std::vector<char*> argv;
  // The pointers borrow from args, which must not change before the spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so the child keeps these descriptors while the
  // O_CLOEXEC originals vanish at exec.
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, STDIN_FILENO);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which is what lets callers use kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(base::Errorf("devnet: cannot run %s: %s", args[0], std::strerror(rc)));
  return pid;
}

// Waits up to `limit` for pid to exit; true when it did.
bool waitExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto end = Clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    // ECHILD means there is no such child left to wait for; *status then keeps the caller's value.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads one line from fd, giving up at the deadline or at end of file.
base::Result<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  char c;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(base::Error::New("devnet: the network did not come up in time"));
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A timeout goes round again and is reported by the deadline check.
    if (r <= 0) continue;
    // One byte at a time, so that nothing after the newline is consumed. Text that ends without a
    // newline counts as an early end.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Error::New("devnet: the script ended without starting the network"));
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::vector<std::string> Devnet::ScriptCommand() { return {"node", TAVRO_DEVNET_SCRIPT}; }

base::Result<std::unique_ptr<Devnet>> Devnet::Start(Options opts) {
  std::vector<std::string> args = ScriptCommand();
  args.insert(args.end(), {"start", "--nodes", std::to_string(opts.nodes), "--seed-json", opts.seed});
  for (const auto& [index, seed] : opts.overlays) {
    // Node 2 with seed {} becomes the arguments --overlay and 2={}; no shell is involved, so the
    // JSON needs no quoting.
    args.insert(args.end(), {"--overlay", std::to_string(index) + "=" + seed});
  }

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::Error::New("devnet: pipe failed"));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::Fail(base::Error::New("devnet: pipe failed"));
  }
  auto spawned = spawnGroup(args, in[0], out[1]);
  // The parent must drop its copies of the child's ends: with out[1] still open here, readLine
  // would never see end of file.
  close(in[0]);
  close(out[1]);
  if (!spawned) {
    close(in[1]);
    close(out[0]);
    return base::Fail(spawned.error());
  }

  // Owned from here on, so each early return below runs the destructor, which stops the group.
  std::unique_ptr<Devnet> net(new Devnet());
  net->pid_ = *spawned;
  net->stdinFd_ = in[1];  // the script stops when this closes
  // The first run on a machine also compiles the contracts.
  auto line = readLine(out[0], Clock::now() + std::chrono::seconds(120));
  close(out[0]);
  if (!line) return base::Fail(line.error());

  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded() || !j.contains("rpc") || !j.contains("registry")) {
    return base::Fail(base::Errorf("devnet: unexpected line %q", *line));
  }
  net->rpc_ = j["rpc"].get<std::vector<std::string>>();
  net->registry_ = j["registry"].get<std::string>();
  net->zones_ = j.value("zones", std::map<std::string, std::string>{});
  net->accounts_ = j.value("accounts", std::vector<std::string>{});
  return net;
}

Devnet::~Devnet() {
  if (stdinFd_ >= 0) close(stdinFd_);
  // Without a child, kill must not run: a pid_ of -1 would make -pid_ name process 1, and 0 would
  // name the caller's own group.
  if (pid_ <= 0) return;
  // The script and its anvil nodes share the group led by the script.
  kill(-pid_, SIGTERM);
  int status = 0;
  if (!waitExit(pid_, std::chrono::seconds(5), &status)) {
    kill(-pid_, SIGKILL);
    waitExit(pid_, std::chrono::seconds(5), &status);
  }
  // Anvil nodes that outlived their parent.
  kill(-pid_, SIGKILL);
}

base::Error Devnet::Seed(const std::string& seedJson, const std::vector<int>& nodes) {
  std::string urls;
  for (size_t i = 0; i < rpc_.size(); ++i) {
    bool wanted = nodes.empty();
    // An empty list selects every node; with three nodes, {0, 2} joins the first and third URL
    // with a comma.
    for (int n : nodes) wanted = wanted || n == static_cast<int>(i);
    if (!wanted) continue;
    if (!urls.empty()) urls += ",";
    urls += rpc_[i];
  }
  std::vector<std::string> args = ScriptCommand();
  args.insert(args.end(), {"seed", "--rpc", urls, "--registry", registry_, "--seed-json", seedJson});
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  auto spawned = spawnGroup(args, devnull, devnull);
  if (devnull >= 0) close(devnull);
  if (!spawned) return spawned.error();
  int status = 0;
  if (!waitExit(*spawned, std::chrono::seconds(60), &status)) {
    // The kill is followed by a second wait so that the child is reaped.
    kill(-*spawned, SIGKILL);
    waitExit(*spawned, std::chrono::seconds(5), &status);
    return base::Error::New("devnet: seeding took longer than 60s");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error::New("devnet: seeding failed");
  return {};
}

}  // namespace tavro::testing
