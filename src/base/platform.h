#pragma once

#include <string_view>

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

}  // namespace tavro::base
