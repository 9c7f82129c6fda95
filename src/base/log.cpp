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
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(g_mu);
  std::FILE* out = g_out ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace tavro::base
