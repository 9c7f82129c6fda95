#pragma once

#include <string_view>

#if !defined(_WIN32)
#include <fcntl.h>
#endif

namespace tavro::base {

// The platform this program was built for, in the short form the platform
// tables use: "darwin", "windows", "linux", or "other".
constexpr std::string_view RunningOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

// Marks a descriptor close-on-exec, so child processes (the browser, the
// trust-store tools) do not inherit listeners and connections.
inline void SetCloseOnExec([[maybe_unused]] int fd) {
#if !defined(_WIN32)
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#endif
}

}  // namespace tavro::base
