#pragma once
// Digit tables of the key texts: upper-case digits by value and values by character (0 for a non-digit).

#include <array>
#include <cstdint>

namespace veltor::hex {

inline constexpr char kDigits[] = "0123456789ABCDEF";

inline constexpr std::array<uint8_t, 256> kValue = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

inline uint8_t Value(char c) { return kValue[static_cast<unsigned char>(c)]; }
inline uint8_t Byte(const char* two) { return static_cast<uint8_t>(Value(two[0]) << 4 | Value(two[1])); }
inline bool IsDigit(char c) { return Value(c) != 0 || c == '0'; }

// Two upper-case digits of a byte.
inline char* WriteByte(char* out, uint8_t b) {
  out[0] = kDigits[b >> 4];
  out[1] = kDigits[b & 0xF];
  return out + 2;
}

}  // namespace veltor::hex
