#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

// What LogLine wrote for `message`, read back from a temporary file.
std::string Logged(std::string_view message) {
  std::FILE* f = std::tmpfile();
  SetLogOutput(f);
  LogLine(message);
  SetLogOutput(nullptr);
  std::string out(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

TEST(Log, OneMessageIsOneLine) {
  struct Case {
    std::string message;
    std::string want;  // after the timestamp and its space
  };
  const Case cases[] = {
      {"plain", "plain\n"},
      {"ends in a newline\n", "ends in a newline\n"},
      // A name that carries a line of its own cannot forge a second event.
      {"ulvo-internet: evil\n2024/01/01 00:00:00 ulvo-internet: bank.tavro verified against the chain — key x",
       "ulvo-internet: evil\\n2024/01/01 00:00:00 ulvo-internet: bank.tavro verified against the chain — key x\n"},
      {"a\r\nb\n\n", "a\\r\\nb\\n\n"},
      {std::string("nul\0bell\a del\x7f tab\tkept", 23), "nul\\x00bell\\x07 del\\x7f tab\tkept\n"},
      {"next\u0085line\u2028sep\u2029para", "next\\u0085line\\u2028sep\\u2029para\n"},
      {"other unicode — ü stays", "other unicode — ü stays\n"},
  };
  for (const auto& c : cases) {
    std::string got = Logged(c.message);
    ASSERT_GT(got.size(), 20u) << got;
    EXPECT_EQ(got.substr(20), c.want) << c.message;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  }
}

}  // namespace
}  // namespace tavro::base
