#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavro::base {

// Lower-case hexadecimal, two digits per byte, high nibble first.
inline std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// The value of one hexadecimal digit (either case); -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string HexLower(const unsigned char* p, size_t n) { return HexLower(std::span<const uint8_t>(p, n)); }

}  // namespace tavro::base
