// Byte-buffer fields. Each field is assembled byte by byte, so the host's byte order and the
// cursor's alignment never matter.
#include "common/bytebuffer.h"

#include <cstring>

namespace {

// Reads a width-byte unsigned value; big_endian selects the order of the bytes in the buffer.
template <typename U, bool big_endian>
inline U load(const unsigned char* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    const size_t shift = big_endian ? (sizeof(U) - 1 - i) * 8 : i * 8;
    // The byte is widened to U before the shift, since an int would be too narrow for the upper
    // bytes of a 64-bit field. The bytes 12 34 give 0x3412 little-endian and 0x1234 big-endian.
    v |= static_cast<U>(static_cast<U>(p[i]) << shift);
  }
  return v;
}

// The reverse of load: each byte is the low 8 bits of v shifted down, so 0x1234 is stored as 34 12
// little-endian.
template <typename U, bool big_endian>
inline void store(unsigned char* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) {
    const size_t shift = big_endian ? (sizeof(U) - 1 - i) * 8 : i * 8;
    p[i] = static_cast<unsigned char>(v >> shift);
  }
}

// The typed reads all end here. The size test comes before any access, so value, cursor and count
// change together or not at all. S and U must have the same size.
template <typename S, typename U, bool big_endian>
inline int get_field(char** cursor, s32* remaining, S* value) {
  constexpr s32 width = static_cast<s32>(sizeof(S));
  if (*remaining < width) return OB_ERR_BUFFER_SHORT;
  const U v = load<U, big_endian>(reinterpret_cast<const unsigned char*>(*cursor));
  // Copies the bit pattern, so the bytes FF FF read as s16 give -1 without a numeric conversion.
  std::memcpy(value, &v, sizeof(S));
  *cursor += width;
  *remaining -= width;
  return SUCCESS;
}

// Counterpart of get_field for writes. The conversion to U wraps modulo its range, so -2 as a
// 32-bit field goes out as FE FF FF FF little-endian.
template <typename S, typename U, bool big_endian>
inline int set_field(char** cursor, s32* remaining, S value) {
  constexpr s32 width = static_cast<s32>(sizeof(S));
  if (*remaining < width) return OB_ERR_BUFFER_SHORT;
  store<U, big_endian>(reinterpret_cast<unsigned char*>(*cursor), static_cast<U>(value));
  *cursor += width;
  *remaining -= width;
  return SUCCESS;
}

}  // namespace

// A single byte has no order: its only shift is 0, so the false argument makes no difference.
int ob_get_int8(char** cursor, s32* remaining, s8* value) {
  return get_field<s8, u8, false>(cursor, remaining, value);
}
int ob_set_int8(char** cursor, s32* remaining, s8 value) {
  return set_field<s8, u8, false>(cursor, remaining, value);
}

int ob_get_int16_from_lt(char** cursor, s32* remaining, s16* value) {
  return get_field<s16, u16, false>(cursor, remaining, value);
}
int ob_set_int16_to_lt(char** cursor, s32* remaining, s16 value) {
  return set_field<s16, u16, false>(cursor, remaining, value);
}
int ob_get_int32_from_lt(char** cursor, s32* remaining, s32* value) {
  return get_field<s32, u32, false>(cursor, remaining, value);
}
int ob_set_int32_to_lt(char** cursor, s32* remaining, s32 value) {
  return set_field<s32, u32, false>(cursor, remaining, value);
}
int ob_get_int64_from_lt(char** cursor, s32* remaining, s64* value) {
  return get_field<s64, u64, false>(cursor, remaining, value);
}
int ob_set_int64_to_lt(char** cursor, s32* remaining, s64 value) {
  return set_field<s64, u64, false>(cursor, remaining, value);
}

int ob_get_int16_from_bg(char** cursor, s32* remaining, s16* value) {
  return get_field<s16, u16, true>(cursor, remaining, value);
}
int ob_set_int16_to_bg(char** cursor, s32* remaining, s16 value) {
  return set_field<s16, u16, true>(cursor, remaining, value);
}
int ob_get_int32_from_bg(char** cursor, s32* remaining, s32* value) {
  return get_field<s32, u32, true>(cursor, remaining, value);
}
int ob_set_int32_to_bg(char** cursor, s32* remaining, s32 value) {
  return set_field<s32, u32, true>(cursor, remaining, value);
}

// The count is tested before n = 0 is accepted, so a negative count is short even for an empty
// read; otherwise an empty read leaves dest unused.
int ob_get_bytes(char** cursor, s32* remaining, char* dest, s32 n) {
  if (n < 0) return OB_ERR_INVALID_ARGUMENT;
  if (*remaining < n) return OB_ERR_BUFFER_SHORT;
  if (n == 0) return SUCCESS;
  std::memcpy(dest, *cursor, static_cast<size_t>(n));
  *cursor += n;
  *remaining -= n;
  return SUCCESS;
}

// An empty run is refused here, which is why byte_writer and bb_writer_of skip the call for n = 0.
// src must not overlap the destination, as memcpy needs separate ranges.
int ob_set_bytes(char** cursor, s32* remaining, const char* src, s32 n) {
  if (n <= 0) return OB_ERR_INVALID_ARGUMENT;
  if (*remaining < n) return OB_ERR_BUFFER_SHORT;
  std::memcpy(*cursor, src, static_cast<size_t>(n));
  *cursor += n;
  *remaining -= n;
  return SUCCESS;
}

char* bytebuffer_init(char* buffer) { return buffer; }
