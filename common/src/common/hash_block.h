/* Private to the block hashes (MD4, MD5, SHA-1): the buffering of partial 64-byte blocks and the
 * final padding that the three share. Not for other modules. */
#ifndef HASH_BLOCK_H
#define HASH_BLOCK_H

#include <bit>
#include <cstring>

#include "common/ob_define.h"

namespace hash_block {

constexpr u32 kBlockSize = 64;

inline u32 load_le32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline u32 load_be32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(u8* p, u32 v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void store_be32(u8* p, u32 v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline u32 rotl(u32 x, int n) { return std::rotl(x, n); }

/* Feeds data into a hash whose pending partial block holds `used` bytes (the byte count modulo
 * 64 before this call). compress(pointer, block count) runs the compression function over
 * whole blocks. */
template <class Compress>
void absorb(u8* block, u32 used, const u8* data, u32 length, Compress&& compress) {
  if (used != 0) {
    u32 room = kBlockSize - used;
    if (length < room) {
      std::memcpy(block + used, data, length);
      return;
    }
    std::memcpy(block + used, data, room);
    compress(block, 1);
    data += room;
    length -= room;
  }
  u32 whole = length / kBlockSize;
  if (whole != 0) compress(data, whole);
  std::memcpy(block, data + whole * kBlockSize, length % kBlockSize);
}

/* Appends the 0x80 byte, the zeros and the 64-bit message length in bits, and compresses the
 * last block or two. */
template <class Compress>
void pad(u8* block, u32 used, u64 bit_count, bool big_endian_length, Compress&& compress) {
  block[used++] = 0x80;
  if (used > kBlockSize - 8) {
    std::memset(block + used, 0, kBlockSize - used);
    compress(block, 1);
    used = 0;
  }
  std::memset(block + used, 0, kBlockSize - 8 - used);
  u32 high = static_cast<u32>(bit_count >> 32);
  u32 low = static_cast<u32>(bit_count);
  if (big_endian_length) {
    store_be32(block + 56, high);
    store_be32(block + 60, low);
  } else {
    store_le32(block + 56, low);
    store_le32(block + 60, high);
  }
  compress(block, 1);
}

/* The update and finish steps of a hash whose context counts the message in a 64-bit
 * counter split into two words. unit_shift is 0 for a byte count and 3 for a bit count. */
template <class Compress>
void update(u32& count_low, u32& count_high, int unit_shift, u8* block, const u8* data,
            u32 length, Compress&& compress) {
  if (data == nullptr || length == 0) return;
  u32 used = (count_low >> unit_shift) & (kBlockSize - 1);
  u64 count = (static_cast<u64>(count_high) << 32 | count_low) +
              (static_cast<u64>(length) << unit_shift);
  count_low = static_cast<u32>(count);
  count_high = static_cast<u32>(count >> 32);
  absorb(block, used, data, length, compress);
}

template <class Compress>
void finish(u32 count_low, u32 count_high, int unit_shift, u8* block, bool big_endian_length,
            Compress&& compress) {
  u64 count = static_cast<u64>(count_high) << 32 | count_low;
  pad(block, static_cast<u32>(count >> unit_shift) & (kBlockSize - 1), count << (3 - unit_shift),
      big_endian_length, compress);
}

}  // namespace hash_block

#endif
