// Child processes of the launcher: the browser, the hand-over browser and the
// desktop's dialog tools.
//
// Every child starts with descriptors 0-2 of our choosing and nothing else
// (the bridge's listeners and the instance lock must never leak into a
// browser that may outlive us), a default signal mask and its own process
// group. The one child the launcher waits for is "in the foreground": an
// orderly stop (SIGTERM, SIGINT) asks it to end, and kills its group when it
// does not end in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::browser {

struct SpawnOptions {
  // Descriptors for standard input, output and error; -1 means /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  // A session of its own (detached from our terminal), else a process group
  // of its own.
  bool newSession = false;
  // "NAME=value" entries added to (or replacing those in) our environment.
  std::vector<std::string> env;
};

// Starts `path` (a full path, or a name looked up on $PATH) with `args`.
base::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts);

// A wait status as text: "exit status 2", "signal: Killed".
std::string ExitText(int status);

// The full path of an executable: a name with a slash as it is, otherwise the
// first match on $PATH. Empty when there is none.
std::string FindExecutable(const std::string& name);

// What a foreground child did.
struct Finished {
  int status = 0;                // the wait status
  std::string output;            // standard output, when captured
  std::string errors;            // standard error, when captured
  bool interrupted = false;      // an orderly stop asked it to end
};

// The process-wide stop controller and the foreground child.
class Foreground {
 public:
  static Foreground& Get();

  // Starts a child in the foreground. Refused once a stop was requested.
  base::Result<pid_t> Start(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts);
  // Waits for the foreground child `pid` and reaps it.
  Finished Wait(pid_t pid);
  // Runs a child in the foreground to its end with standard output and
  // standard error captured apart (standard input /dev/null).
  base::Result<Finished> Capture(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {});

  // The orderly stop: from now on StopRequested() holds, WakeFd() is
  // readable, and the foreground child (if any) gets SIGTERM. Safe from any
  // thread except a signal handler.
  void RequestStop();
  // Kills the foreground child's process group (a child that ignored the
  // request, or a second request).
  void KillForeground();
  bool StopRequested() const;
  // Whether a child is in the foreground now.
  bool Busy() const;
  // Readable once a stop has been requested (for poll()).
  int WakeFd() const { return wake_[0]; }

 private:
  Foreground();
  mutable std::mutex mu_;
  pid_t child_ = -1;
  bool stop_ = false;
  int wake_[2] = {-1, -1};
};

// Blocks SIGTERM, SIGINT and SIGHUP in this thread (call before any other
// thread starts, so every thread inherits the mask) and starts a thread that
// turns them into Foreground::RequestStop(); a child still running `grace`
// after the first signal, or at a second signal, is killed.
void HandleStopSignals(std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace tavro::browser
