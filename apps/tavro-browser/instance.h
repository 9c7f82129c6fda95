// One launcher per user: an exclusive lock on "launcher.pid" held for the
// launcher's whole life. The kernel drops the lock when the process ends, so
// neither a stale file nor a reused process ID can fool a later start, and
// two starts at the same moment cannot both win.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::browser {

// The process ID in a PID file: the text trimmed of white space, a decimal
// number greater than 0. Empty when the file cannot be read or holds
// anything else.
std::optional<pid_t> readPID(const std::string& path);

// Whether pid is another live process that we may signal.
bool processAlive(pid_t pid);

// Whether dir/name can be examined.
bool markerExists(const std::string& dir, const std::string& name);

// Writes the empty marker dir/name (0600).
base::Error writeMarker(const std::string& dir, const std::string& name);

class InstanceLock {
 public:
  // Takes the lock on the PID file at `path` and writes our process ID into
  // it. Empty when another live launcher holds it; an error when the file
  // cannot be opened or locked at all.
  static base::Result<std::optional<InstanceLock>> TryAcquire(const std::string& path);

  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock() { Release(); }

  // Removes the file if it is still ours (the same file, holding our ID) and
  // drops the lock.
  void Release();

 private:
  InstanceLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// What a second start needs to hand its page to the running instance.
struct BridgeInfo {
  std::string pac;
  std::vector<std::string> spki;
};

// Reads and writes the running instance's bridge file (0600, replaced whole).
std::optional<BridgeInfo> readBridgeInfo(const std::string& path);
base::Error writeBridgeInfo(const std::string& path, const BridgeInfo& info);

// Writes `data` to `path` through a private temporary file in the same
// directory (0600), flushed to disk and renamed over `path`.
base::Error replaceFile(const std::string& path, std::string_view data);

}  // namespace tavro::browser
