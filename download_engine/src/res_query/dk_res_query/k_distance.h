/* Bit strings of the Kademlia engine: node ids, distances and bucket prefixes.
 *
 * Bit 0 is the most significant bit of the first byte. Distances are the XOR of two ids of equal
 * length, compared as unsigned big-endian numbers. The storage is a bit map of its own (freed by
 * k_distance_uninit); a zeroed k_distance is empty.
 * Threads: engine thread only. Failures: 1624 for strings of unequal length, the allocator's
 * error. */
#ifndef DK_RES_QUERY_K_DISTANCE_H
#define DK_RES_QUERY_K_DISTANCE_H

#include "common/bitmap.h"
#include "common/ob_define.h"

struct k_distance {
  struct bitmap _bits;
};

/* length x 8 bits from the bytes; an empty string for length 0. */
int k_distance_init_with_bytes(k_distance* d, const u8* bytes, u32 length);
int k_distance_uninit(k_distance* d);
/* out (empty) becomes a copy of source. */
int k_distance_copy(const k_distance* source, k_distance* out);
/* out (empty) becomes source extended by one bit of the given value. */
int k_distance_child(const k_distance* source, u32 bit, k_distance* out);
int k_distance_set_bit(k_distance* d, u32 index, u32 bit);
u32 k_distance_get_bit(const k_distance* d, u32 index);
u32 k_distance_bit_count(const k_distance* d);
const u8* k_distance_bytes(const k_distance* d);
/* out (empty) = a XOR b. */
int k_distance_xor(const k_distance* a, const k_distance* b, k_distance* out);
/* -1, 0 or 1: the byte strings compared unsigned from the first byte. */
s32 k_distance_compare(const k_distance* a, const k_distance* b);
/* The bits from the first set bit on as an unsigned number (at most 64 of them); 0 without a
 * set bit. */
u64 k_distance_get_value(const k_distance* d);

#endif
