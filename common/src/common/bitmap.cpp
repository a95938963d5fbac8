// Bit maps.
#include "common/bitmap.h"

#include <cstring>

#include "common/mempool.h"

namespace {

// The sum is formed in 64 bits because bits + 7 can wrap in 32: 4294967295 gives 536870912 bytes,
// where a wrapped sum would give 0.
inline u32 bytes_for(u32 bits) { return static_cast<u32>((static_cast<u64>(bits) + 7) / 8); }

// Makes sure the storage holds at least `size` bytes; smaller storage is replaced, contents
// dropped. On failure the bit map is unchanged.
int reserve(bitmap* map, u32 size) {
  if (map->_mem_size >= size) return SUCCESS;
  void* fresh = nullptr;
  // The new block is not cleared here; bitmap_resize zeroes it and bitmap_from_bits overwrites it.
  int ret = ob_malloc(size, &fresh);
  if (ret != SUCCESS) return ret;
  if (map->_bits != nullptr) ob_free(map->_bits);
  map->_bits = static_cast<u8*>(fresh);
  map->_mem_size = size;
  return SUCCESS;
}

// Serves both bit orders: the caller's mask picks the bit within byte i / 8. The range test uses
// _bit_count, not the storage size, so spare bits stay out of reach.
inline int set_under(bitmap* map, u32 i, int v, u8 mask) {
  if (map->_bits == nullptr || i >= map->_bit_count) return -1;
  if (v != 0) {
    map->_bits[i / 8] |= mask;
  } else {
    map->_bits[i / 8] &= static_cast<u8>(~mask);
  }
  return SUCCESS;
}

inline int test_under(const bitmap* map, u32 i, u8 mask) {
  if (map->_bits == nullptr || i >= map->_bit_count) return 0;
  return (map->_bits[i / 8] & mask) != 0 ? 1 : 0;
}

// For i = 10 both masks apply to byte 1, this one as 0x20 and lsb_mask as 0x04, so a map has to be
// read in the order it was written.
inline u8 msb_mask(u32 i) { return static_cast<u8>(0x80u >> (i % 8)); }
inline u8 lsb_mask(u32 i) { return static_cast<u8>(1u << (i % 8)); }

}  // namespace

int bitmap_init(bitmap* map) {
  map->_bits = nullptr;
  map->_bit_count = 0;
  map->_mem_size = 0;
  return SUCCESS;
}

int bitmap_uninit(bitmap* map) {
  if (map->_bits != nullptr) ob_free(map->_bits);
  return bitmap_init(map);
}

// Forgets any storage the map holds without freeing it, so a map in use needs bitmap_uninit first.
int bitmap_init_with_bit_count(bitmap* map, u32 n) {
  bitmap_init(map);
  return n != 0 ? bitmap_resize(map, n) : SUCCESS;
}

int bitmap_resize(bitmap* map, u32 n) {
  int ret = reserve(map, bytes_for(n));
  if (ret != SUCCESS) return ret;
  map->_bit_count = n;
  // Clears the entire storage, not just the first n bits, because copying and comparing work on
  // _mem_size bytes and would otherwise pick up old data.
  if (map->_bits != nullptr) std::memset(map->_bits, 0, map->_mem_size);
  return SUCCESS;
}

int bitmap_set(bitmap* map, u32 i, int v) { return set_under(map, i, v, msb_mask(i)); }
int bitmap_at(const bitmap* map, u32 i) { return test_under(map, i, msb_mask(i)); }
int bitmap_emule_set(bitmap* map, u32 i, int v) { return set_under(map, i, v, lsb_mask(i)); }
int bitmap_emule_at(const bitmap* map, u32 i) { return test_under(map, i, lsb_mask(i)); }

u32 bitmap_bit_count(const bitmap* map) { return map->_bit_count; }
u8* bitmap_get_bits(const bitmap* map) { return map->_bits; }

int bitmap_from_bits(bitmap* map, const char* bytes, u32 length, u32 n) {
  if (length != bytes_for(n)) return -1;
  int ret = reserve(map, length);
  if (ret != SUCCESS) return ret;
  if (length != 0) std::memcpy(map->_bits, bytes, length);
  // Storage kept from a larger map holds no stale bits past the loaded ones.
  if (map->_mem_size > length) std::memset(map->_bits + length, 0, map->_mem_size - length);
  map->_bit_count = n;
  return SUCCESS;
}

// Tests the two end bytes under masks and the bytes between against 0xFF. For 3 to 12, first_mask
// is 0x1F on byte 0 and last_mask is 0xF8 on byte 1.
int bitmap_range_is_all_set(const bitmap* map, u32 first, u32 last) {
  if (map->_bits == nullptr || first >= map->_bit_count || last >= map->_bit_count || first > last) {
    return 0;
  }
  const u32 fb = first / 8;
  const u32 lb = last / 8;
  const u8 first_mask = static_cast<u8>(0xFFu >> (first % 8));
  const u8 last_mask = static_cast<u8>(0xFFu << (7 - last % 8));
  const u8* b = map->_bits;
  if (fb == lb) {
    // Both ends share a byte, so only the overlap counts: 2 to 5 gives 0x3F & 0xFC = 0x3C.
    const u8 mask = first_mask & last_mask;
    return (b[fb] & mask) == mask ? 1 : 0;
  }
  if ((b[fb] & first_mask) != first_mask || (b[lb] & last_mask) != last_mask) return 0;
  for (u32 i = fb + 1; i < lb; ++i) {
    if (b[i] != 0xFF) return 0;
  }
  return 1;
}

int bitmap_copy(const bitmap* source, bitmap* destination) {
  if (source->_bits == nullptr || destination->_bits == nullptr ||
      destination->_bit_count < source->_bit_count || destination->_mem_size < source->_mem_size) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  std::memcpy(destination->_bits, source->_bits, source->_mem_size);
  return SUCCESS;
}

int bitmap_compare(const bitmap* a, const bitmap* b, s32* out) {
  if (a->_bits == nullptr || b->_bits == nullptr || a->_mem_size == 0 ||
      b->_bit_count < a->_bit_count || b->_mem_size < a->_mem_size) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  // Storage of b beyond a's size takes no part, so 0 means that b begins with a's bytes.
  const int c = std::memcmp(a->_bits, b->_bits, a->_mem_size);
  *out = c > 0 ? 1 : (c < 0 ? -1 : 0);
  return SUCCESS;
}

// Skips the first bytes_for(n) bytes whole: n = 10 starts the comparison at byte 2, so bits 10 to
// 15 are not compared either.
int bitmap_is_equal(const bitmap* a, const bitmap* b, u32 n) {
  if (a->_bits == nullptr || b->_bits == nullptr || a->_bit_count != b->_bit_count ||
      a->_mem_size != b->_mem_size) {
    return 0;
  }
  const u32 from = bytes_for(n);
  if (from >= a->_mem_size) return 1;
  return std::memcmp(a->_bits + from, b->_bits + from, a->_mem_size - from) == 0 ? 1 : 0;
}

int bitmap_xor(const bitmap* a, const bitmap* b, bitmap* out) {
  if (a->_bits == nullptr || b->_bits == nullptr || a->_bit_count != b->_bit_count ||
      a->_mem_size != b->_mem_size) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  // Resets out before a and b are read, so out must be a different map from both. Its storage
  // covers just the bit count and can be smaller than a's.
  int ret = bitmap_init_with_bit_count(out, a->_bit_count);
  if (ret != SUCCESS) return ret;
  const u32 size = bytes_for(a->_bit_count);
  for (u32 i = 0; i < size; ++i) out->_bits[i] = a->_bits[i] ^ b->_bits[i];
  return SUCCESS;
}

int bitmap_print(const bitmap*) { return SUCCESS; }
