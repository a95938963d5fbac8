// eD2k part arithmetic. See emule_part.h.
#include "emule/emule_data_manager/emule_part.h"

#include <algorithm>
#include <cstring>

#include "common/md4.h"

namespace {
// Converts between the 9,728,000-byte parts that are hashed and the 16,384-byte units of range
// lists, and tests offered part-hash sets. A part is 593.75 units long, so the conversions either
// round outward, to what is touched, or inward, to what lies wholly inside. Both build on the size
// functions, which cut the last part or unit at the end of the file. Nothing here keeps state.
constexpr u64 kPart = EMULE_PART_SIZE;
constexpr u64 kUnit = EMULE_UNIT_SIZE;

u64 ceil_div(u64 a, u64 b) { return (a + b - 1) / b; }
}  // namespace

u32 emule_get_part_count(u64 file_size) { return static_cast<u32>(ceil_div(file_size, kPart)); }

u32 emule_get_part_hash_count(u64 file_size) { return static_cast<u32>(file_size / kPart + 1); }

s64 emule_get_part_size(u64 file_size, u32 part) {
  if (file_size == 0) return -1;
  // Dividing file_size - 1 keeps an exact multiple from gaining an empty last part: 19,456,000
  // bytes end with part 1 at full size, and part 2 gives -1.
  const u64 last = (file_size - 1) / kPart;
  if (part < last) return static_cast<s64>(kPart);
  if (part == last) return static_cast<s64>(file_size - last * kPart);
  return -1;
}

u64 emule_get_range_size(u64 file_size, const range* r) {
  if (file_size == 0 || r->_num == 0) return 0;
  const u64 last_unit = (file_size - 1) / kUnit;
  const u64 end_unit = static_cast<u64>(r->_index) + r->_num - 1;
  if (end_unit < last_unit) return r->_num * kUnit;
  if (end_unit == last_unit) return file_size - r->_index * kUnit;
  return 0;
}

range emule_part_index_to_range(u64 file_size, u32 part) {
  const s64 size = emule_get_part_size(file_size, part);
  if (size <= 0) return range{0, 0};
  // Rounds outward, so neighbours can share a unit: in a longer file part 0 gives units 0 to 593
  // and part 1 gives 593 to 1187.
  const u64 start = part * kPart;
  const u64 first = start / kUnit;
  const u64 last = (start + static_cast<u64>(size) - 1) / kUnit;
  return range{static_cast<u32>(first), static_cast<u32>(last - first + 1)};
}

void emule_range_to_include_part_index(u64 file_size, const range* r, u32* first, u32* count) {
  *first = 0;
  *count = 0;
  const u64 bytes = emule_get_range_size(file_size, r);
  if (bytes == 0) return;
  const u64 start = r->_index * kUnit;
  const u64 end = start + bytes;
  // The start rounds up and the end down: units 1 to 594 cover bytes 16,384 to 9,748,479, which
  // hold no whole part, so the count is 0.
  const u64 first_part = ceil_div(start, kPart);
  u64 end_part = end / kPart;
  // The last part ends with the file, however short it is; an exact multiple's empty last entry
  // is no part to fetch or check.
  if (end == file_size) end_part = emule_get_part_count(file_size);
  *first = static_cast<u32>(first_part);
  *count = end_part > first_part ? static_cast<u32>(end_part - first_part) : 0;
}

range emule_part_to_include_range(u64 file_size, u32 first_part, u32 count) {
  const u64 start = first_part * kPart;
  if (count == 0 || start >= file_size) return range{0, 0};
  const u64 end = std::min<u64>((static_cast<u64>(first_part) + count) * kPart, file_size);
  const u64 first_unit = ceil_div(start, kUnit);
  // Away from the end of the file, a unit shared with the next part is left out: part 0 alone
  // gives units 0 to 592, while parts 0 and 1 together give 0 to 1186, unit 593 included.
  const u64 end_unit = end == file_size ? ceil_div(end, kUnit) : end / kUnit;
  if (end_unit <= first_unit) return range{static_cast<u32>(first_unit), 0};
  return range{static_cast<u32>(first_unit), static_cast<u32>(end_unit - first_unit)};
}

bool emule_part_hash_set_is_acceptable(u64 file_size, const u8 file_hash[EMULE_HASH_SIZE],
                                       const u8* hashes, u32 length) {
  if (!hashes || !file_hash) return false;
  if (file_size < kPart)
    return length == EMULE_HASH_SIZE && std::memcmp(hashes, file_hash, EMULE_HASH_SIZE) == 0;
  if (length != static_cast<u64>(emule_get_part_hash_count(file_size)) * EMULE_HASH_SIZE)
    return false;
  md4_context ctx;
  md4_initialize(&ctx);
  md4_update(&ctx, hashes, length);
  u8 digest[MD4_DIGEST_SIZE];
  md4_finish(&ctx, digest);
  return std::memcmp(digest, file_hash, EMULE_HASH_SIZE) == 0;
}
