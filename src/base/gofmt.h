// Text helpers shared by every message of the system: Go-style formatting verbs
// (%s %v %d %q %w %x %t %%), double-quoted escaping, the short duration form and
// lenient integer scanning.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tavro::base {

using Duration = std::chrono::nanoseconds;

// Go's strconv.Quote: double quotes, backslash escapes, \x.. for bytes that are
// not valid UTF-8 or are control characters, \u/\U for other unprintable runes.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "250ms", "1.5s", "1m30s", "1h0m0s", "1µs".
std::string FormatDuration(Duration d);

// Reads an integer the way a general formatted scanner does: leading blanks,
// optional sign, base prefix (0b, 0o, 0x, or a leading 0 for octal), digits;
// stops at the first character that cannot continue the number. Empty when the
// text does not begin with a number.
std::optional<int64_t> ScanInt(std::string_view s);

// Go's time.ParseDuration: "90s", "1m30s", "1.5h", "250ms", "-2m". Empty on bad input.
std::optional<Duration> ParseDuration(std::string_view s);

// One formatting argument.
class FmtArg {
 public:
  struct Dur {
    Duration d;
  };
  using Value = std::variant<std::string_view, std::string, int64_t, uint64_t, double, bool, Error,
                             const ErrorKind*, Dur, std::vector<std::string>>;

  FmtArg(const char* s) : v_(std::string_view(s ? s : "")) {}         // NOLINT
  FmtArg(std::string_view s) : v_(s) {}                                // NOLINT
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}           // NOLINT
  FmtArg(const Error& e) : v_(e) {}                                    // NOLINT
  FmtArg(const ErrorKind& k) : v_(&k) {}                               // NOLINT
  FmtArg(bool b) : v_(b) {}                                            // NOLINT
  FmtArg(double d) : v_(d) {}                                          // NOLINT
  FmtArg(const std::vector<std::string>& v) : v_(v) {}                 // NOLINT
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)                         // NOLINT
      : v_(Dur{std::chrono::duration_cast<Duration>(d)}) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FmtArg(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FmtArg(T i) : v_(static_cast<uint64_t>(i)) {}  // NOLINT

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string VSprintf(std::string_view format, const std::vector<FmtArg>& args);
Error VErrorf(std::string_view format, const std::vector<FmtArg>& args);

// Go's fmt.Sprintf for the verbs listed above.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VSprintf(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Go's fmt.Errorf: "%w" inserts an Error's or ErrorKind's text and keeps its
// kinds; with several "%w" the result carries all their kinds in order.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return VErrorf(format, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace tavro::base
