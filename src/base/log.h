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
// Writes one line. One trailing newline is dropped; every other line break
// or control character in `message` is written as a backslash escape, so one
// message is always one line whatever outside text it carries.
void LogLine(std::string_view message);

// `text` with line feeds, carriage returns, the other control characters
// (tab excepted) and the Unicode line separators written as backslash escapes.
std::string EscapeLineBreaks(std::string_view text);

template <typename... A>
void Logf(std::string_view format, const A&... args) {
  LogLine(Sprintf(format, args...));
}

// "YYYY/MM/DD HH:MM:SS" for the current local time.
std::string LogTimestamp();

}  // namespace tavro::base
