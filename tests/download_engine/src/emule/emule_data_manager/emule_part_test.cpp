// eD2k part arithmetic at the edges, and which part-hash sets are kept.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/md4.h"
#include "emule/emule_data_manager/emule_part.h"

namespace {

constexpr u64 P = EMULE_PART_SIZE;
constexpr u64 U = EMULE_UNIT_SIZE;

TEST(EmulePart, CountsSizesAndUnitsTable) {
  const struct {
    u64 size;
    u32 parts;
    u32 hash_entries;
    s64 last_part_size;
    range last_part_units;
  } cases[] = {
      {1, 1, 1, 1, {0, 1}},
      {P - 1, 1, 1, static_cast<s64>(P - 1), {0, 594}},
      {P, 1, 2, static_cast<s64>(P), {0, 594}},
      {P + 100, 2, 2, 100, {593, 1}},
      {2 * P, 2, 3, static_cast<s64>(P), {593, 595}},
      {(1ull << 32) + 5, 442, 442, static_cast<s64>((1ull << 32) + 5 - 441 * P),
       {static_cast<u32>(441 * P / U), static_cast<u32>(((1ull << 32) + 4) / U - 441 * P / U + 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(emule_get_part_count(c.size), c.parts);
    EXPECT_EQ(emule_get_part_hash_count(c.size), c.hash_entries);
    EXPECT_EQ(emule_get_part_size(c.size, c.parts - 1), c.last_part_size);
    EXPECT_EQ(emule_get_part_size(c.size, c.parts), -1);
    const range r = emule_part_index_to_range(c.size, c.parts - 1);
    EXPECT_EQ(r._index, c.last_part_units._index);
    EXPECT_EQ(r._num, c.last_part_units._num);
    const range beyond = emule_part_index_to_range(c.size, c.parts);
    EXPECT_EQ(beyond._num, 0u);
  }
}

TEST(EmulePart, RangesAndTheWholePartsInsideThem) {
  const u64 size = 2 * P + 100;  // parts 0, 1 and a last one of 100 bytes
  const u32 last_unit = static_cast<u32>((size - 1) / U);
  const range mid{10, 4};
  EXPECT_EQ(emule_get_range_size(size, &mid), 4 * U);
  const range tail{last_unit, 1};
  EXPECT_EQ(emule_get_range_size(size, &tail), size - last_unit * U);
  const range past{last_unit, 2};
  EXPECT_EQ(emule_get_range_size(size, &past), 0u);
  const struct {
    const char* name;
    range r;
    u32 first;
    u32 count;
  } cases[] = {
      {"everything", {0, last_unit + 1}, 0, 3},
      {"part 0 exactly as its units", emule_part_index_to_range(size, 0), 0, 1},
      // Part 1's last unit is the file's last: it holds all of the 100-byte part 2.
      {"part 1's units", emule_part_index_to_range(size, 1), 1, 2},
      {"part 1 less its last unit", {593, last_unit - 593}, 1, 0},
      {"less than a part", {0, 593}, 0, 0},
      {"from part 1 to the end", {593, last_unit + 1 - 593}, 1, 2},
      {"only the last unit", {last_unit, 1}, 2, 1},
  };
  for (const auto& c : cases) {
    u32 first = 99, count = 99;
    emule_range_to_include_part_index(size, &c.r, &first, &count);
    EXPECT_EQ(count, c.count) << c.name;
    if (c.count > 0) {
      EXPECT_EQ(first, c.first) << c.name;
    }
  }
  // Units wholly inside parts: part 1 alone leaves out the unit it shares with part 0 and the one
  // it shares with part 2; parts 0 and 1 together cover the shared unit 593.
  const range p1 = emule_part_to_include_range(size, 1, 1);
  EXPECT_EQ(p1._index, 594u);
  EXPECT_EQ(p1._num, static_cast<u32>(2 * P / U) - 594);
  const range p01 = emule_part_to_include_range(size, 0, 2);
  EXPECT_EQ(p01._index, 0u);
  EXPECT_EQ(p01._num, static_cast<u32>(2 * P / U));
  // The 100-byte part 2 lies inside the last unit, which part 1 shares: alone it covers no unit;
  // with part 1 the last partial unit counts as inside.
  const range p2 = emule_part_to_include_range(size, 2, 1);
  EXPECT_EQ(p2._num, 0u);
  const range p12 = emule_part_to_include_range(size, 1, 2);
  EXPECT_EQ(p12._index, 594u);
  EXPECT_EQ(p12._num, last_unit + 1 - 594);
  const range exact = emule_part_to_include_range(P, 0, 1);
  EXPECT_EQ(exact._num, 594u);
}

std::vector<u8> md4_of(const u8* data, size_t n) {
  md4_context ctx;
  md4_initialize(&ctx);
  md4_update(&ctx, data, static_cast<u32>(n));
  std::vector<u8> d(16);
  md4_finish(&ctx, d.data());
  return d;
}

TEST(EmulePart, APartHashSetIsKeptOnlyWhenItHashesToTheFileHash) {
  // Two parts and the empty last entry of an exact multiple.
  const u64 size = 2 * P;
  std::vector<u8> set;
  for (int i = 0; i < 3; ++i) {
    std::vector<u8> h = i < 2 ? std::vector<u8>(16, static_cast<u8>(i + 1)) : md4_of(nullptr, 0);
    set.insert(set.end(), h.begin(), h.end());
  }
  const std::vector<u8> file_hash = md4_of(set.data(), set.size());
  EXPECT_TRUE(emule_part_hash_set_is_acceptable(size, file_hash.data(), set.data(), 48));
  EXPECT_FALSE(emule_part_hash_set_is_acceptable(size, file_hash.data(), set.data(), 32))
      << "the wrong count";
  std::vector<u8> forged = set;
  forged[0] ^= 1;
  EXPECT_FALSE(emule_part_hash_set_is_acceptable(size, file_hash.data(), forged.data(), 48));
  const std::vector<u8> small_hash(16, 7);
  EXPECT_TRUE(emule_part_hash_set_is_acceptable(P - 1, small_hash.data(), small_hash.data(), 16));
  EXPECT_FALSE(emule_part_hash_set_is_acceptable(P - 1, small_hash.data(), set.data(), 16));
  EXPECT_FALSE(emule_part_hash_set_is_acceptable(size, file_hash.data(), nullptr, 48));
}

}  // namespace
