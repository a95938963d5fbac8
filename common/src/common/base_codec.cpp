/*
 * Turns bytes into base64 text, and base64, base32 or base16 text back into bytes, in buffers the
 * caller supplies. Base64 decoding works on a padded local copy in two passes: the first validates
 * and counts through a table built at compile time, the second writes. The base32 and base16
 * decoders test capacity first, then translate and write in a single pass through per-character
 * helpers, so a bad character can stop them midway.
 */
#include "common/base_codec.h"

#include <array>
#include <cstring>

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr s8 kInvalid = -1;

// Inverts the alphabet. The slots left at kInvalid include '=', so the decoder has to test for
// padding before it looks a character up.
constexpr std::array<s8, 256> make_base64_values() {
  std::array<s8, 256> values{};
  for (auto& v : values) v = kInvalid;
  for (int i = 0; i < 64; ++i) values[static_cast<u8>(kBase64Alphabet[i])] = static_cast<s8>(i);
  return values;
}

constexpr std::array<s8, 256> kBase64Values = make_base64_values();

s32 base32_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

s32 base16_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < '0' || c > 'F') return -1;
  if (c <= '9') return c - '0';
  if (c < 'A') return 9;  // ':' to '@'
  return c - 'A' + 10;
}

}  // namespace

s32 ob_base64_encode(const u8* data, u32 length, char* text) {
  if (data == nullptr || text == nullptr) return -1;
  char* out = text;
  u32 n = 0;
  for (; n + 3 <= length; n += 3) {
    u32 v = static_cast<u32>(data[n]) << 16 | static_cast<u32>(data[n + 1]) << 8 | data[n + 2];
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  // One or two bytes remain, and absent ones count as zero bits: the single byte 0xFF gives v =
  // 0xFF0000, sextets 63 and 48, and so "/w==".
  if (n < length) {
    u32 v = static_cast<u32>(data[n]) << 16;
    if (n + 1 < length) v |= static_cast<u32>(data[n + 1]) << 8;
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = n + 1 < length ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  *out = '\0';
  return 0;
}

s32 ob_base64_decode(const char* text, u8* output, u32 output_size, u32* out_count) {
  if (text == nullptr || output == nullptr) return -1;
  // Scanning one character past the limit is enough to tell a text of exactly 1,023 from a longer
  // one.
  u32 length = static_cast<u32>(strnlen(text, OB_BASE64_MAX_TEXT + 1));
  if (length > OB_BASE64_MAX_TEXT) return -1;
  char copy[OB_BASE64_MAX_TEXT + 4];
  std::memcpy(copy, text, length);
  // At most one '/' goes: FF FF FF encodes as "////", which becomes "///=" here and decodes to FF
  // FF with a reported count of 3.
  if (length > 0 && copy[length - 1] == '/') --length;
  while (length % 4 != 0) copy[length++] = '=';

  // Check the whole text and the room it needs before writing anything.
  const u32 groups = length / 4;
  u32 needed = 0;
  for (u32 g = 0; g < groups; ++g) {
    const char* group = copy + 4 * g;
    bool padded = false;
    for (int k = 0; k < 4; ++k) {
      if (group[k] == '=') {
        // Also refuses a length one beyond a multiple of 4, since the padding supplied above then
        // reaches k = 1.
        if (k < 2 || g + 1 != groups) return -1;
        padded = true;
      } else if (padded || kBase64Values[static_cast<u8>(group[k])] == kInvalid) {
        return -1;
      }
    }
    needed += group[3] == '=' ? 2 : 3;
  }
  if (needed > output_size) return -1;

  u8* out = output;
  for (u32 g = 0; g < groups; ++g) {
    const char* group = copy + 4 * g;
    u32 v = 0;
    for (int k = 0; k < 4; ++k)
      v = v << 6 | static_cast<u32>(group[k] == '=' ? 0 : kBase64Values[static_cast<u8>(group[k])]);
    *out++ = static_cast<u8>(v >> 16);
    *out++ = static_cast<u8>(v >> 8);
    if (group[3] != '=') *out++ = static_cast<u8>(v);
  }
  if (out_count != nullptr) *out_count = needed + 1;
  return 0;
}

s32 ob_decode_base32(const char* text, u32 length, u8* buffer, u32 buffer_size) {
  if (text == nullptr || buffer == nullptr) return -1;
  // A whole number of bytes never leaves 1, 3 or 6 characters after the last full group of 8.
  const u32 tail = length % 8;
  if (tail == 1 || tail == 3 || tail == 6) return -1;
  const u64 expected = static_cast<u64>(length) * 5 / 8;
  if (buffer_size < expected) return -1;
  u64 written = 0;
  u32 bits = 0;
  u32 acc = 0;
  for (u32 n = 0; n < length; ++n) {
    s32 v = base32_value(text[n]);
    if (v < 0) return -1;
    // Fewer than 8 bits are pending before each character, so at most 12 matter and the 16-bit
    // mask loses none. "AE" makes acc = 4 with 10 bits, writes 4 >> 2 = 1 and drops the last 2
    // bits.
    acc = (acc << 5 | static_cast<u32>(v)) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (written == buffer_size) return -1;
      buffer[written++] = static_cast<u8>(acc >> bits);
    }
  }
  return written == expected ? 0 : -1;
}

s32 ob_decode_base16(const char* text, u32 length, u8* buffer, u32 buffer_size) {
  if (text == nullptr || buffer == nullptr) return -1;
  if (buffer_size < (static_cast<u64>(length) + 1) / 2) return -1;
  for (u32 n = 0; n < length; ++n) {
    s32 v = base16_value(text[n]);
    if (v < 0) return -1;
    // The first digit of a pair overwrites the whole byte, so the buffer needs no clearing
    // beforehand; "ABC" gives AB C0.
    if (n % 2 == 0)
      buffer[n / 2] = static_cast<u8>(v << 4);
    else
      buffer[n / 2] = static_cast<u8>(buffer[n / 2] | v);
  }
  return 0;
}
