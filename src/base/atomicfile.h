// Replacing a file whole: the new content goes to a fresh 0600 file beside
// it, is synced, and is renamed into place, so a reader (or a crash) sees the
// old file or the new one, never half of one, and never with wider
// permissions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro::base {

// Where a replacement failed: the step ("create", "chmod", "write", "sync",
// "close" or "rename"), its errno, and the temporary file's name.
struct ReplaceFailure {
  std::string_view step;
  int errnum = 0;
  std::string tmp;
};

// Writes `data` to `path` through a temporary file made from `tmpTemplate`
// (a path in the same directory ending in "XXXXXX"). The temporary file is
// gone again whatever fails.
std::optional<ReplaceFailure> ReplaceFileAtomic(const std::string& path, std::string_view data,
                                                std::string tmpTemplate);

}  // namespace tavro::base
