// Bytes as lowercase hex text and back, for the tests that compare bytes with what a helper
// prints or takes (hash and cipher vectors, packets logged by the fake servers and peers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/ob_define.h"

namespace nbtest {

inline std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string to_hex(const u8* bytes, size_t n) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// Two digits a byte; a last lone digit is left out.
inline std::vector<u8> from_hex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline const u8* bytes_of(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

}  // namespace nbtest
