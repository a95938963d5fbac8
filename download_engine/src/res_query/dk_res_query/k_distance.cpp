/*
 * Builds, copies, extends, XORs and orders bit strings held in a bitmap. The functions that fill
 * an out argument initialise its bitmap first, so out must own no storage when passed in, and
 * k_distance_uninit releases it afterwards. XOR and comparison work on whole bytes, extension and
 * value extraction bit by bit.
 */
#include "res_query/dk_res_query/k_distance.h"

#include <cstring>

int k_distance_init_with_bytes(k_distance* d, const u8* bytes, u32 length) {
  bitmap_init(&d->_bits);
  if (length == 0) return SUCCESS;
  const int ret = bitmap_resize(&d->_bits, length * 8);
  if (ret != SUCCESS) return ret;
  std::memcpy(bitmap_get_bits(&d->_bits), bytes, length);
  return SUCCESS;
}

int k_distance_uninit(k_distance* d) { return bitmap_uninit(&d->_bits); }

int k_distance_copy(const k_distance* source, k_distance* out) {
  const u32 n = k_distance_bit_count(source);
  bitmap_init(&out->_bits);
  if (n == 0) return SUCCESS;
  const int ret = bitmap_resize(&out->_bits, n);
  if (ret != SUCCESS) return ret;
  std::memcpy(bitmap_get_bits(&out->_bits), k_distance_bytes(source), (n + 7) / 8);
  return SUCCESS;
}

// The bits are copied singly and the new one goes to index n, which may open a new byte: a source
// of 8 bits gives 9, an empty one gives 1.
int k_distance_child(const k_distance* source, u32 bit, k_distance* out) {
  const u32 n = k_distance_bit_count(source);
  bitmap_init(&out->_bits);
  const int ret = bitmap_resize(&out->_bits, n + 1);
  if (ret != SUCCESS) return ret;
  for (u32 i = 0; i < n; ++i) bitmap_set(&out->_bits, i, bitmap_at(&source->_bits, i));
  bitmap_set(&out->_bits, n, static_cast<int>(bit));
  return SUCCESS;
}

int k_distance_set_bit(k_distance* d, u32 index, u32 bit) {
  return bitmap_set(&d->_bits, index, static_cast<int>(bit));
}

u32 k_distance_get_bit(const k_distance* d, u32 index) {
  return static_cast<u32>(bitmap_at(&d->_bits, index));
}

u32 k_distance_bit_count(const k_distance* d) { return bitmap_bit_count(&d->_bits); }

const u8* k_distance_bytes(const k_distance* d) { return bitmap_get_bits(&d->_bits); }

int k_distance_xor(const k_distance* a, const k_distance* b, k_distance* out) {
  const u32 n = k_distance_bit_count(a);
  if (n != k_distance_bit_count(b) || n == 0) return OB_ERR_INVALID_ARGUMENT;
  const int ret = k_distance_init_with_bytes(out, k_distance_bytes(a), (n + 7) / 8);
  if (ret != SUCCESS) return ret;
  // out already holds a's bytes and is XORed in place; the equal bit counts keep the loop inside
  // b's bytes.
  u8* bytes = bitmap_get_bits(&out->_bits);
  const u8* other = k_distance_bytes(b);
  for (u32 i = 0; i < (n + 7) / 8; ++i) bytes[i] ^= other[i];
  return SUCCESS;
}

s32 k_distance_compare(const k_distance* a, const k_distance* b) {
  const u32 na = (k_distance_bit_count(a) + 7) / 8;
  const u32 nb = (k_distance_bit_count(b) + 7) / 8;
  const u32 n = na < nb ? na : nb;
  const u8* pa = k_distance_bytes(a);
  const u8* pb = k_distance_bytes(b);
  for (u32 i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  // With an equal common part the shorter byte string is the smaller: 01 against 01 00 gives -1.
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

u64 k_distance_get_value(const k_distance* d) {
  const u32 n = k_distance_bit_count(d);
  u32 first = 0;
  while (first < n && k_distance_get_bit(d, first) == 0) ++first;
  u64 value = 0;
  // Leading zeros do not use up the 64 places: the bytes 00 05 give 5. Of a longer remainder the
  // top 64 bits are kept.
  for (u32 i = first, taken = 0; i < n && taken < 64; ++i, ++taken) {
    value = (value << 1) | k_distance_get_bit(d, i);
  }
  return value;
}
