/*
 * Pins the exact results of Go-style text helpers for quoting, durations, lenient integer scanning
 * and printf-like formatting, mostly as tables of input and expected output.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tavro::base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  // Invalid UTF-8 is escaped byte by byte, while a valid but unprintable non-ASCII character is
  // escaped whole, by code point. The explicit length of 3 keeps the NUL, at which a plain literal
  // would end.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},                // not UTF-8
      {"\xc3", R"("\xc3")"},                        // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // surrogate
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // printable non-ASCII stays
      {"\xe2\x80\x8b", R"("\u200b")"},              // zero-width space
      {"\xc2\xa0", R"("\u00a0")"},                  // no-break space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},      // language tag
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, Table) {
  struct Case {
    Duration in;
    std::string want;
  };
  // Hours bring their zero minutes and seconds along, as in 1h0m0s; below a second one unit with a
  // fraction is used.
  const Case cases[] = {
      {0s, "0s"},         {1ns, "1ns"},         {1100ns, "1.1µs"},   {250ms, "250ms"},
      {1500ms, "1.5s"},   {90s, "1m30s"},       {1h, "1h0m0s"},      {-2s, "-2s"},
      {10s, "10s"},       {3723s + 500ms, "1h2m3.5s"},               {1ms + 500us, "1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(ParseDuration, Table) {
  EXPECT_EQ(ParseDuration("90s"), Duration(90s));
  EXPECT_EQ(ParseDuration("1m30s"), Duration(90s));
  EXPECT_EQ(ParseDuration("5m"), Duration(5min));
  EXPECT_EQ(ParseDuration("1.5s"), Duration(1500ms));
  EXPECT_EQ(ParseDuration("-250ms"), Duration(-250ms));
  EXPECT_EQ(ParseDuration("0"), Duration(0));
  EXPECT_FALSE(ParseDuration(""));
  // A number needs a unit; only zero goes without.
  EXPECT_FALSE(ParseDuration("90"));
  EXPECT_FALSE(ParseDuration("abc"));
  EXPECT_FALSE(ParseDuration("1x"));
}

TEST(ScanInt, Lenient) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // The longest valid prefix counts, and its start picks the base: 017 is 1*8+7 = 15. In "08" the
  // 0 selects octal, where 8 is no digit, so the scan stops at 0. No digits, or a value beyond
  // int64_t, gives nullopt.
  const Case cases[] = {
      {"3", 3},     {"3x", 3},    {"-12abc", -12}, {"+7", 7},      {"0x1f", 31},   {"017", 15},
      {"08", 0},    {"0", 0},     {"0b101", 5},    {"x", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt},        {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanInt(c.in), c.want) << c.in;
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d %q %v%%", "a", -3, "x\"y", true), "a=-3 \"x\\\"y\" true%");
  EXPECT_EQ(Sprintf("%02x|%5d|%-3s|", 10u, 42, "a"), "0a|   42|a  |");
  EXPECT_EQ(Sprintf("took %v", 1500ms), "took 1.5s");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab")), "01ab");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])");
  // A missing argument leaves a marker in the text instead of failing.
  EXPECT_EQ(Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)");
  // The double nearest to 1.005 lies slightly below it, so it rounds down.
  EXPECT_EQ(Sprintf("%.2f", 1.005), "1.00");
}

}  // namespace
}  // namespace tavro::base
