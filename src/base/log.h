// The process-wide log: whole lines "YYYY/MM/DD HH:MM:SS message" in local
// time, written atomically so lines from concurrent tasks never interleave.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/gofmt.h"

namespace tavro::base {

// Directs the log to `f` (stderr by default). The caller keeps `f` open while
// it is in use; pass nullptr to return to stderr.
void SetLogOutput(std::FILE* f);
// Writes one line (a trailing newline is added when missing).
void LogLine(std::string_view message);

template <typename... A>
void Logf(std::string_view format, const A&... args) {
  LogLine(Sprintf(format, args...));
}

// "YYYY/MM/DD HH:MM:SS" for the current local time.
std::string LogTimestamp();

}  // namespace tavro::base
