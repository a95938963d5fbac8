// Bytes as hex text and back, for the tests that compare bytes with what a helper prints or
// takes (hash and cipher vectors, packets logged by the fake servers and peers), and the SHA-1
// of bytes that such tests compare.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/ob_define.h"
#include "common/sha1.h"

namespace nbtest {

inline std::string to_hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string to_hex(const u8* bytes, size_t n, bool upper = false) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes), n), upper);
}

// Upper-case digits, as the engine writes hashes into names and links.
inline std::string to_upper_hex(std::string_view bytes) { return to_hex(bytes, true); }
inline std::string to_upper_hex(const u8* bytes, size_t n) { return to_hex(bytes, n, true); }

// Two digits a byte; a last lone digit is left out.
inline std::vector<u8> from_hex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline const u8* bytes_of(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// The SHA-1 digest of bytes: its 20 bytes, and as lowercase hex (as sha1sum prints it).
inline std::string sha1_of(std::string_view bytes) {
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
  u8 digest[SHA1_DIGEST_SIZE];
  sha1_finish(&ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}
inline std::string sha1_hex(std::string_view bytes) { return to_hex(sha1_of(bytes)); }

}  // namespace nbtest
