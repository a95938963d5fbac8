/* eD2k part arithmetic: a file is hashed in parts of 9,728,000 bytes (MD4 each), while the
 * engine's range lists count units of 16,384 bytes, so a part does not start on a unit boundary
 * and one unit can belong to two parts. All functions take the file's size in bytes (> 0).
 *
 * Parts fetched and checked: ceil(size / 9,728,000). The part bitmap, the part counts sent to
 * peers and a part-hash set have size / 9,728,000 + 1 entries, so the set of a file whose size is
 * an exact multiple ends with the MD4 of no bytes, which checks no data. A file smaller than one
 * part has no set on the wire: its one part's hash is the file hash.
 *
 * Pure functions; any thread. */
#ifndef EMULE_EMULE_DATA_MANAGER_EMULE_PART_H
#define EMULE_EMULE_DATA_MANAGER_EMULE_PART_H

#include "common/ob_define.h"
#include "common/range.h"

#define EMULE_PART_SIZE 9728000ull
#define EMULE_UNIT_SIZE 16384ull
#define EMULE_HASH_SIZE 16

/* ceil(size / 9,728,000). */
u32 emule_get_part_count(u64 file_size);
/* Entries of the bitmap and of a part-hash set: size / 9,728,000 + 1. */
u32 emule_get_part_hash_count(u64 file_size);
/* 9,728,000 for a part before the last, the rest for the last, -1 beyond. */
s64 emule_get_part_size(u64 file_size, u32 part);
/* The bytes of a unit range: all its units before the file's last unit, the rest of the file when
 * it ends with the last unit, 0 when it goes beyond (or is empty). */
u64 emule_get_range_size(u64 file_size, const range* r);
/* The units that touch the part; {0, 0} for a part beyond the file. */
range emule_part_index_to_range(u64 file_size, u32 part);
/* The parts wholly inside the range's bytes (a range ending at the end of the file includes the
 * last part); *count 0 when none. */
void emule_range_to_include_part_index(u64 file_size, const range* r, u32* first, u32* count);
/* The units wholly inside the bytes of the parts (the file's last partial unit counts as
 * inside). */
range emule_part_to_include_range(u64 file_size, u32 first_part, u32 count);

/* Whether a part-hash set offered for the file can be kept: for a file of 9,728,000 bytes or
 * more, exactly emule_get_part_hash_count entries of 16 bytes whose concatenation's MD4 is the
 * file hash; for a smaller file, the file hash itself. */
bool emule_part_hash_set_is_acceptable(u64 file_size, const u8 file_hash[EMULE_HASH_SIZE],
                                       const u8* hashes, u32 length);

#endif
