#include "base/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace tavro::base {

namespace {

// Closes a descriptor on every path.
class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string octal(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// Why a file or directory with this status may not be trusted: another user
// (root excepted: root can change anything anyway) owns it, or the group or
// others may write it. Empty when it may be trusted.
std::string untrusted(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Sprintf("%s is owned by another user (uid %d)", path, static_cast<int64_t>(st.st_uid));
  }
  if (st.st_mode & S_IWOTH) return Sprintf("%s is writable by others (mode %s)", path, octal(st.st_mode));
  if (st.st_mode & S_IWGRP) return Sprintf("%s is writable by its group (mode %s)", path, octal(st.st_mode));
  return {};
}

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

StateFile damaged(std::string problem) {
  StateFile f;
  f.status = StateFile::Damaged;
  f.problem = std::move(problem);
  return f;
}

StateFile refused(std::string problem) {
  StateFile f;
  f.status = StateFile::Refused;
  f.problem = std::move(problem);
  return f;
}

}  // namespace

Error CheckStateDir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    // Not there (yet): whoever makes it says why it cannot be made.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Errorf("%s: %s", dir, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", dir);
  if (std::string why = untrusted(dir, st); !why.empty()) return Error::New(why);
  return {};
}

StateFile ReadStateFile(const std::string& path, const StateFileOptions& opts) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  // The directory is opened once and the file looked up in it, so the
  // directory that was checked is the one the file is read from.
  fdGuard dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) {
    if (errno == ENOENT) return {};
    return damaged(Sprintf("%s: %s", dir, std::strerror(errno)));
  }
  struct stat dst{};
  if (::fstat(dfd.get(), &dst) != 0) return damaged(Sprintf("%s: %s", dir, std::strerror(errno)));
  if (std::string why = untrusted(dir, dst); !why.empty()) return refused(std::move(why));

  // Look before opening: opening a device may do something by itself.
  struct stat before{};
  if (::fstatat(dfd.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return damaged(Sprintf("%s: %s", path, std::strerror(errno)));
  }
  if (!S_ISREG(before.st_mode)) return damaged(Sprintf("%s is %s", path, kindOf(before.st_mode)));

  // O_NONBLOCK and O_NOFOLLOW hold should the name be replaced between the
  // look and the open; the second look makes sure it was not.
  fdGuard fd(::openat(dfd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return damaged(Sprintf("%s is a symbolic link", path));
    return damaged(Sprintf("%s: %s", path, std::strerror(errno)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return damaged(Sprintf("%s: %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return damaged(Sprintf("%s is %s", path, kindOf(st.st_mode)));
  if (std::string why = untrusted(path, st); !why.empty()) return refused(std::move(why));
  if (static_cast<uint64_t>(st.st_size) > opts.limit) {
    return damaged(Sprintf("%s is larger than %d bytes", path, static_cast<int64_t>(opts.limit)));
  }

  StateFile f;
  if (opts.secret && (st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0600) != 0) return refused(Sprintf("%s is readable by others (mode %s) and cannot be "
                                                              "made private: %s",
                                                              path, octal(st.st_mode), std::strerror(errno)));
    f.narrowed = st.st_mode & 07777;
  }

  // Read on past the size the look gave, so that a file that grew since
  // still ends within the limit.
  f.text.reserve(static_cast<size_t>(st.st_size));
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return damaged(Sprintf("%s: %s", path, std::strerror(errno)));
    }
    if (n == 0) break;
    if (f.text.size() + static_cast<size_t>(n) > opts.limit) {
      return damaged(Sprintf("%s is larger than %d bytes", path, static_cast<int64_t>(opts.limit)));
    }
    f.text.append(buf, static_cast<size_t>(n));
  }
  f.status = StateFile::Fine;
  return f;
}

}  // namespace tavro::base
