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

inline std::string HexLower(const unsigned char* p, size_t n) { return HexLower(std::span<const uint8_t>(p, n)); }

}  // namespace tavro::base
