/*
 * Builds the whole line first, with timestamp, escaping and newline, and takes the mutex just for
 * the write and flush. That mutex also guards the output pointer, so switching the output cannot
 * fall in the middle of a line.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>

namespace tavro::base {

namespace {
std::mutex g_mu;
std::FILE* g_out = nullptr;
}  // namespace

void SetLogOutput(std::FILE* f) {
  std::lock_guard lock(g_mu);
  g_out = f;
}

std::string EscapeLineBreaks(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // Two hex digits, high half first: byte 0x1b becomes \x1b.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // NEL is the UTF-8 pair c2 85. The length test keeps a sequence cut off at the end from
      // being read past; its bytes are copied unchanged.
      out += "\\u0085";  // NEL
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogTimestamp();
  line += ' ';
  // Must come before escaping: "a\n\n" loses one newline here and the other is written out as \n.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line += EscapeLineBreaks(message);
  line += '\n';
  std::lock_guard lock(g_mu);
  std::FILE* out = g_out ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace tavro::base
