#include "instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/statefile.h"
#include "base/ascii.h"
#include "base/atomicfile.h"

namespace tavro::browser {

using base::Error;
using base::Errorf;

namespace {

// The launcher's own small files, read as state files: nothing the name
// points at can block the launcher, and another user's file is not used.
std::optional<std::string> ReadWhole(const std::string& path) {
  base::StateFile f = base::ReadStateFile(path);
  if (!f.fine()) return std::nullopt;
  return std::move(f.text);
}

}  // namespace

std::optional<pid_t> readPID(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return std::nullopt;
  std::string_view s = base::TrimSpace(*text);
  if (s.empty()) return std::nullopt;
  // Digits only after an optional sign, as a decimal integer parser takes them.
  std::string_view digits = s;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative || v <= 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

bool processAlive(pid_t pid) {
  // kill treats 0 and negative numbers as process groups, so they must not reach it. Our own ID
  // does not count as another process.
  if (pid <= 0 || pid == getpid()) return false;
  // Signal 0 delivers nothing and only checks that the process exists and may be signalled. A
  // process of another user therefore gives false.
  return kill(pid, 0) == 0;
}

bool markerExists(const std::string& dir, const std::string& name) {
  struct stat st{};
  return stat((dir + "/" + name).c_str(), &st) == 0;
}

Error writeMarker(const std::string& dir, const std::string& name) {
  return replaceFile(dir + "/" + name, "");
}

Error replaceFile(const std::string& path, std::string_view data) {
  auto failed = base::ReplaceFileAtomic(path, data, path + ".tavro-tmp-XXXXXX");
  if (!failed) return {};
  const char* why = std::strerror(failed->errnum);
  if (failed->step == "create") return Errorf("create %s: %s", failed->tmp, why);
  if (failed->step == "rename") return Errorf("rename %s %s: %s", failed->tmp, path, why);
  return Errorf("write %s: %s", failed->tmp, why);
}

base::Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(const std::string& path) {
  // A launcher that is leaving removes the file before it drops the lock, so
  // the lock may be won on a file that is no longer at `path`; then try again
  // on the file that is there now.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // There is no O_TRUNC, because the file may belong to a running launcher whose ID must stay
    // readable. O_NOFOLLOW makes the open fail if path is a symbolic link.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Fail(Errorf("open %s: %s", path, std::strerror(errno)));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // errno is saved because close may overwrite it.
      int e = errno;
      close(fd);
      if (e == EWOULDBLOCK) return std::optional<InstanceLock>();
      return base::Fail(Errorf("lock %s: %s", path, std::strerror(e)));
    }
    struct stat held{}, now{};
    // Device and inode together identify a file. A mismatch, or no file at path, means this lock
    // would not stop a launcher that opens path afresh.
    if (fstat(fd, &held) != 0 || stat(path.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
        held.st_ino != now.st_ino) {
      close(fd);
      continue;
    }
    // A file left by an older launcher may have other permissions.
    (void)fchmod(fd, 0600);
    std::string pid = std::to_string(getpid());
    // The file is emptied first: writing "987" over "31245" would otherwise leave "98745".
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The lock holds all the same; only the ID is missing from the file.
    }
    return std::optional<InstanceLock>(InstanceLock(path, fd));
  }
  return base::Fail(Errorf("lock %s: the file keeps changing", path));
}

// The source's descriptor becomes -1, so its destructor releases nothing and the lock has one
// owner.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  struct stat held{}, now{};
  auto pid = readPID(path_);
  // The file is deleted while the lock is still held. After the close, another launcher could own
  // the file at path, and the unlink would take it away. A second call returns at the top because
  // fd_ is -1.
  if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
      held.st_ino == now.st_ino && pid && *pid == getpid()) {
    unlink(path_.c_str());
  }
  close(fd_);
  fd_ = -1;
}

std::optional<BridgeInfo> readBridgeInfo(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object test.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("pac") || !j["pac"].is_string()) return std::nullopt;
  BridgeInfo info;
  info.pac = j["pac"].get<std::string>();
  if (info.pac.empty()) return std::nullopt;
  // A missing "spki" leaves the list empty, but one entry of the wrong type rejects the whole
  // file, so a caller never gets a partial list.
  if (j.contains("spki")) {
    if (!j["spki"].is_array()) return std::nullopt;
    for (const auto& s : j["spki"]) {
      if (!s.is_string()) return std::nullopt;
      info.spki.push_back(s.get<std::string>());
    }
  }
  return info;
}

Error writeBridgeInfo(const std::string& path, const BridgeInfo& info) {
  nlohmann::json j{{"pac", info.pac}, {"spki", info.spki}};
  return replaceFile(path, j.dump());
}

}  // namespace tavro::browser
