/* Bit maps: a sized array of bits with set, test, range test, copy, compare and XOR.
 *
 * Bit i lives in byte i / 8 under the mask 0x80 >> (i % 8), the order of piece fields and
 * acknowledgement maps; the bitmap_emule_ pair uses the mask 1 << (i % 8) instead (part maps
 * that run from the least significant bit).
 *
 * Threads: one thread at a time per bit map; no shared state.
 * Ownership: the storage belongs to the bit map (from ob_malloc) and is freed by bitmap_uninit.
 * It is never shrunk: a resize to a smaller count keeps it (so that never fails), clearing it.
 * bitmap_get_bits lends the storage; it stays valid until the next resize, from_bits or uninit.
 * Failures: 1624 for bad arguments to the copying and comparing operations, -1 for an index out
 * of range (bitmap_set) or a length that does not match the bit count (bitmap_from_bits), and
 * the allocator's error unchanged; a failed call leaves the bit map as it was.
 */
#ifndef COMMON_BITMAP_H
#define COMMON_BITMAP_H

#include "common/ob_define.h"

struct bitmap {
  u8* _bits;      /* the storage, or null */
  u32 _bit_count; /* bits in use */
  u32 _mem_size;  /* storage bytes, at least (_bit_count + 7) / 8 */
};

/* Empty: no storage, 0 bits. */
int bitmap_init(struct bitmap* map);
/* Frees the storage; empty. */
int bitmap_uninit(struct bitmap* map);
/* Empty, then bitmap_resize to n when n is not 0. */
int bitmap_init_with_bit_count(struct bitmap* map, u32 n);
/* n bits, all clear. Storage smaller than (n + 7) / 8 bytes is replaced (contents dropped). */
int bitmap_resize(struct bitmap* map, u32 n);

/* Sets (v not 0) or clears bit i; -1 without storage or when i is not below the bit count. */
int bitmap_set(struct bitmap* map, u32 i, int v);
/* 1 when bit i is set; 0 when clear or out of range. */
int bitmap_at(const struct bitmap* map, u32 i);
int bitmap_emule_set(struct bitmap* map, u32 i, int v);
int bitmap_emule_at(const struct bitmap* map, u32 i);

u32 bitmap_bit_count(const struct bitmap* map);
u8* bitmap_get_bits(const struct bitmap* map);

/* Loads n packed bits from length bytes: -1 unless length = (n + 7) / 8. */
int bitmap_from_bits(struct bitmap* map, const char* bytes, u32 length, u32 n);
/* 1 when every bit from first to last (both included) is set; 0 when either index is out of
 * range, first > last, or a bit is clear. */
int bitmap_range_is_all_set(const struct bitmap* map, u32 first, u32 last);

/* Copies the source's storage bytes into the destination, whose bit count stays; 1624 unless
 * the destination's bit count and storage size are at least the source's and both have
 * storage. */
int bitmap_copy(const struct bitmap* source, struct bitmap* destination);
/* *out = 1, -1 or 0 as a's storage bytes compare (unsigned, in order) with b's; 1624 unless b's
 * bit count and storage size are at least a's, both have storage and a's size is not 0. */
int bitmap_compare(const struct bitmap* a, const struct bitmap* b, s32* out);
/* 1 when both have equal bit counts, equal storage sizes, storage, and equal bytes from byte
 * (n + 7) / 8 to the end of the storage; else 0. */
int bitmap_is_equal(const struct bitmap* a, const struct bitmap* b, u32 n);
/* out (given empty) is made a's size with each byte a's XOR b's; 1624 unless a and b have equal
 * bit counts, equal storage sizes and storage. */
int bitmap_xor(const struct bitmap* a, const struct bitmap* b, struct bitmap* out);
/* Does nothing. */
int bitmap_print(const struct bitmap* map);

#endif
