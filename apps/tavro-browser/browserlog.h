// "chromium.log": the browser's standard output and error, appended across
// runs but kept within a bound, and the tail of one run for an alert.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tavro::browser {

// Past kLogLimit bytes at a start, the log is cut to its last kLogKeep bytes
// (from a line start) before the new run appends to it.
inline constexpr off_t kLogLimit = 4 << 20;
inline constexpr off_t kLogKeep = 512 << 10;

struct BrowserLog {
  int fd = -1;       // write-only, appending, close-on-exec
  off_t start = 0;   // where this run's output begins
};

// Opens a log file with `flags` (creating it 0600): never blocks on what the
// name points at, and gives only a regular file (a FIFO or a device is an
// error), so the launcher cannot hang on its own logs.
base::Result<int> openLogFile(const std::string& path, int flags);

// Opens (creating, 0600) the log at `path` for appending, cut first when it
// has grown past `limit`.
base::Result<BrowserLog> openBrowserLog(const std::string& path, off_t limit = kLogLimit, off_t keep = kLogKeep);

// The last `lines` lines (at most `maxBytes` bytes) written to `path` since
// offset `start`.
std::string logTail(const std::string& path, off_t start, size_t lines = 15, size_t maxBytes = 2000);

}  // namespace tavro::browser
