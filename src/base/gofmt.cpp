/*
 * Turns values into text and text into values, following Go's conventions for quoting, durations,
 * integer literals and printf-style verbs. Formatting runs through one internal formatter that
 * walks the format string, takes one argument per verb, renders it by type and pads the result;
 * the two public entry points differ in whether the error kinds met by %w are collected into an
 * Error or dropped. Quoting and duration rendering are public functions that the formatter also
 * uses for its arguments. The two parsers stand apart from it and report unusable input as an
 * empty optional. Nothing here keeps state between calls.
 */
#include "base/gofmt.h"

#include <cmath>
#include <cstdio>

namespace tavro::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Yields the six payload bits of the k-th following byte, or -1 when the string ends first or
  // the byte is not a continuation byte, so a truncated sequence is never read past its end.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Example: C3 A9
  // gives (3 << 6) | 0x29 = 0xE9, length 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Three bytes must not encode a value that fits in two, nor a surrogate half; either makes the
    // lead byte invalid, and the caller goes on from the next byte.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // The lead byte F4 can still reach past 0x10FFFF and F0 can encode values below 0x10000, so
    // the lead byte test alone is not enough.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// An approximation of unicode.IsPrint: letters, marks, numbers, punctuation,
// symbols and the ASCII space; not other spaces, format or control characters,
// private use, surrogates or non-characters.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x1680: case 0x180E: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as 0xFFFE, 0xFFFF and 0x1FFFE, whatever
  // the plane number in the upper bits.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Peels `prec` decimal digits off the low end of v, leaves the whole part in `*rest` and returns
// the fraction with its dot, or an empty string when the fraction is zero. Example: v = 1050 with
// prec 3 returns ".05" and sets rest to 1.
std::string FormatFrac(uint64_t v, int prec, uint64_t* rest) {
  // Writes the fraction of v below 10^prec without trailing zeros, Go style.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits arrive from the right, so output starts at the first nonzero one; zeros after that
    // are significant and must stay.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}

}  // namespace

// Wraps the text in double quotes, copying printable runes unchanged and escaping the rest, so the
// result holds no raw control characters or invalid UTF-8.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // An invalid byte is escaped alone and decoding resumes at the very next byte, so a valid rune
    // following it is kept.
    if (r < 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
            out += buf;
          } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
            out += buf;
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Below one second a single unit is chosen, so 1500 ns prints as "1.5µs". From one second on, the
// text is built from the seconds leftwards: 90.5 s splits into 90 and ".5", giving "30.5s" and
// then "1m30.5s". Once a larger unit appears the smaller ones stay even when zero, as in "1h0m0s".
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the most negative count valid; negating it as int64_t
  // would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Under a second: a single unit, with a fraction.
    int prec;
    const char* unit;
    if (u < 1'000ULL) {
      return std::string(neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = FormatFrac(u, prec, &rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = FormatFrac(u, 9, &rest);
    uint64_t secs = rest;
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Reads an integer from the front of the text and ignores whatever follows it, so "12abc" gives
// 12. Whitespace and one sign may come first, and a prefix selects the base: "0x1F" is 31 and
// "017" is 15. The result is empty when no digit is found or the value does not fit int64_t.
std::optional<int64_t> ScanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  auto digit_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than any base used here, so a non-digit fails the same `>= base` test that rejects a
    // digit too big for the base.
    return 99;
  };
  // The number must open with a decimal digit even if it turns out to be hexadecimal: "ff" is
  // rejected, "0xff" is read.
  if (i >= s.size() || digit_value(s[i]) > 9) return std::nullopt;
  int base = 10;
  if (s[i] == '0' && i + 1 < s.size()) {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
    // A prefix not followed by a digit of its base still read the leading zero.
    if (i >= s.size() || digit_value(s[i]) >= base) return 0;
  }
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    int dv = digit_value(s[i]);
    if (dv >= base) break;
    // Tested before multiplying, since unsigned wraparound would otherwise go unnoticed: v * base
    // + dv fits exactly when v is at most (UINT64_MAX - dv) / base.
    if (v > (UINT64_MAX - static_cast<uint64_t>(dv)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(dv);
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // The negative range reaches one further than the positive one, and the unsigned 0 - v below
  // yields that lowest value without signed overflow.
  if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Sums number-and-unit pairs in nanoseconds and applies the leading sign at the end, so "-1h30m"
// is -(3600 + 1800) seconds. Units may come in any order and may repeat.
std::optional<Duration> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" and "+0"
  // pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A digit on either side of the dot is enough: "1.s" and ".5s" are accepted, ".s" is not.
    if (!digits) return std::nullopt;
    // The unit extends to the next digit or dot, so spaces or signs between pairs become part of
    // it and match no known unit.
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return std::nullopt;
    total += v * mult;
    // Checked after each pair, which keeps the total within range for the conversion to int64_t
    // and makes the later negation free of overflow.
    if (total > static_cast<long double>(INT64_MAX)) return std::nullopt;
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

namespace {

// The plain rendering of an argument, chosen by its stored type; most verbs start from it. An
// Error holding no error prints as "<nil>".
std::string ArgText(const FmtArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", v);
          return buf;
        } else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, Error>) return v ? v.text() : "<nil>";
        else if constexpr (std::is_same_v<T, const ErrorKind*>) return std::string(v->text());
        else if constexpr (std::is_same_v<T, FmtArg::Dur>) return FormatDuration(v.d);
        else {
          // What remains is a list of strings, joined by spaces inside brackets: "a" and "b" give
          // "[a b]".
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ' ';
            out += v[i];
          }
          return out + "]";
        }
      },
      a.value());
}

// Widens s to `width` bytes and never shortens it. Left alignment takes precedence over zero
// filling.
std::string Pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  size_t fill = static_cast<size_t>(width) - s.size();
  if (left) return s + std::string(fill, ' ');
  if (zero) {
    // Zeros go between the sign and the digits, so "-5" at width 4 becomes "-005" and not "00-5".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

// %x / %X: an integer in hexadecimal, anything else its text's bytes.
std::string hexText(bool upper, const FmtArg& a) {
  if (auto* u = std::get_if<uint64_t>(&a.value())) {
    char buf[32];
    std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(*u));
    return buf;
  }
  if (auto* s = std::get_if<int64_t>(&a.value())) {
    char buf[32];
    std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(*s));
    return buf;
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (unsigned char b : ArgText(a)) {
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  return hex;
}

// The text of one argument for `verb` (with the precision and the '+' flag
// it was given); %w also collects the argument's error kinds into `kinds`.
std::string verbText(char verb, const FmtArg& a, int prec, bool plus, std::vector<const ErrorKind*>* kinds) {
  std::string piece;
  switch (verb) {
    case 'w':
      // `kinds` is null when the caller only wants text; %w then still prints its argument.
      if (kinds) {
        if (auto* e = std::get_if<Error>(&a.value())) {
          kinds->insert(kinds->end(), e->kinds().begin(), e->kinds().end());
        } else if (auto* k = std::get_if<const ErrorKind*>(&a.value())) {
          kinds->push_back(*k);
        }
      }
      piece = ArgText(a);
      break;
    case 'q':
      if (auto* v = std::get_if<std::vector<std::string>>(&a.value())) {
        piece = "[";
        for (size_t k = 0; k < v->size(); ++k) piece += (k ? " " : "") + Quote((*v)[k]);
        piece += "]";
      } else {
        piece = Quote(ArgText(a));
      }
      break;
    case 'x':
    case 'X':
      return hexText(verb == 'X', a);
    case 'f':
    case 'g': {
      // Integers are converted for %f and %g; an argument of any other non-floating type is
      // printed as 0.
      double d = 0;
      if (auto* v = std::get_if<double>(&a.value())) d = *v;
      else if (auto* v = std::get_if<int64_t>(&a.value())) d = static_cast<double>(*v);
      else if (auto* v = std::get_if<uint64_t>(&a.value())) d = static_cast<double>(*v);
      char buf[64];
      if (verb == 'f') std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, d);
      else std::snprintf(buf, sizeof buf, "%g", d);
      piece = buf;
      break;
    }
    case 'd':
      piece = ArgText(a);
      if (plus && !piece.empty() && piece[0] != '-') piece = "+" + piece;
      break;
    default:  // s, v, t and anything else print the value's text
      piece = ArgText(a);
      // Precision limits the text in bytes, and only for %s and %v: "%.3s" with "abcdef" gives
      // "abc".
      if (prec >= 0 && (verb == 's' || verb == 'v') && piece.size() > static_cast<size_t>(prec)) {
        piece.resize(static_cast<size_t>(prec));
      }
      break;
  }
  return piece;
}

// Expands verbs of the form %, flags, width, .precision, letter. Example: "%05.1f" with 2.5 sets
// the zero flag, width 5 and precision 1, renders "2.5" and pads it to "002.5".
std::string Format(std::string_view format, const std::vector<FmtArg>& args,
                   std::vector<const ErrorKind*>* kinds) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false, plus = false;
    // Flags are consumed before the width, so a leading 0 counts as a flag and the width starts at
    // the next digit.
    for (; i < format.size(); ++i) {
      if (format[i] == '-') left = true;
      else if (format[i] == '0') zero = true;
      else if (format[i] == '+') plus = true;
      else break;
    }
    // A precision of -1 means none was given, which differs from a lone dot, read as precision 0.
    int width = 0, prec = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') width = width * 10 + (format[i++] - '0');
    if (i < format.size() && format[i] == '.') {
      ++i;
      prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') prec = prec * 10 + (format[i++] - '0');
    }
    if (i >= format.size()) break;
    char verb = format[i];
    // A literal percent sign uses up no argument, so it is handled before the argument check.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a visible marker, such as "%!d(MISSING)", and formatting carries on
    // with the rest of the string.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    std::string piece = verbText(verb, args[argi++], prec, plus, kinds);
    // Zero filling is dropped for left-aligned output and for %s and %q, which are padded with
    // spaces instead.
    out += Pad(std::move(piece), width, left, zero && !left && verb != 's' && verb != 'q');
  }
  return out;
}

}  // namespace

std::string VSprintf(std::string_view format, const std::vector<FmtArg>& args) {
  return Format(format, args, nullptr);
}

// Kinds are gathered in the order the %w verbs appear in the format and passed on in that order;
// without any %w the list is empty and the error carries only its text.
Error VErrorf(std::string_view format, const std::vector<FmtArg>& args) {
  std::vector<const ErrorKind*> kinds;
  std::string text = Format(format, args, &kinds);
  return Error::Make(std::move(text), std::move(kinds));
}

}  // namespace tavro::base
