// Hex helpers for the hash and cipher tests.
#pragma once

#include <string>
#include <vector>

#include "common/ob_define.h"

// Writes two lower-case digits per byte, high nibble first.
inline std::string to_hex(const u8* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Reads whole pairs only, so an odd last digit is dropped; std::stoi throws on a pair without a
// leading hex digit.
inline std::vector<u8> from_hex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Points into the string, which must outlive the result.
inline const u8* bytes_of(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
