// A virtual X display for tests that need a window (dialogs, a windowed
// browser): Xvfb on a display number it picks itself, stopped on destruction.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavro::testing {

class VirtualDisplay {
 public:
  // `screen` is Xvfb's screen geometry, e.g. "1280x800x24".
  explicit VirtualDisplay(const std::string& screen);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty when Xvfb did not start.
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tavro::testing
