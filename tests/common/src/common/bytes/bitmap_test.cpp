/*
 * Drives the bitmap functions through a small owning wrapper and checks both their return codes
 * and the raw bytes they leave behind. Each test sizes its maps, sets or loads bits, makes the
 * call under test and reads the storage back. The plain calls number bits from the high end of
 * each byte and the emule calls from the low end, over the same array. Bit count and storage size
 * are checked separately, since storage may be larger than the bits in use.
 */
#include "common/bitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A bit map that frees its storage when it goes.
struct Map {
  bitmap m;
  explicit Map(u32 bits = 0) { EXPECT_EQ(bitmap_init_with_bit_count(&m, bits), 0); }
  ~Map() { bitmap_uninit(&m); }
  // A memberwise copy would hold the same _bits pointer, and both destructors would then release
  // it.
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  void set_all(std::initializer_list<u32> bits) {
    for (u32 b : bits) EXPECT_EQ(bitmap_set(&m, b, 1), 0) << b;
  }
  // Takes all _mem_size bytes, not just those the bit count covers, so stale bytes past the count
  // show up in comparisons.
  std::vector<u8> bytes() const { return {m._bits, m._bits + m._mem_size}; }
};

TEST(Bitmap, BitOrderAndBounds) {
  Map a(10);
  EXPECT_EQ(a.m._mem_size, 2u);
  EXPECT_EQ(bitmap_bit_count(&a.m), 10u);
  EXPECT_EQ(bitmap_set(&a.m, 0, 1), 0);
  EXPECT_EQ(a.bytes(), (std::vector<u8>{0x80, 0x00}));
  EXPECT_EQ(bitmap_emule_set(&a.m, 0, 1), 0);
  EXPECT_EQ(a.bytes(), (std::vector<u8>{0x81, 0x00}));
  // Bit 9 is byte 1, second from the top: 0x80 >> 1 = 0x40. The emule bit 9 is 0x02 of that byte,
  // so it still reads 0.
  EXPECT_EQ(bitmap_set(&a.m, 9, 1), 0);
  EXPECT_EQ(a.bytes(), (std::vector<u8>{0x81, 0x40}));
  EXPECT_EQ(bitmap_at(&a.m, 9), 1);
  EXPECT_EQ(bitmap_emule_at(&a.m, 9), 0);
  EXPECT_EQ(bitmap_emule_at(&a.m, 0), 1);
  EXPECT_EQ(bitmap_set(&a.m, 0, 0), 0);
  EXPECT_EQ(bitmap_at(&a.m, 0), 0);
  EXPECT_EQ(bitmap_emule_at(&a.m, 0), 1);
  // Bit 10 is out of range.
  EXPECT_EQ(bitmap_set(&a.m, 10, 1), -1);
  EXPECT_EQ(bitmap_emule_set(&a.m, 10, 1), -1);
  // An out-of-range read gives 0, just like a clear bit; only the setters report the bad index.
  EXPECT_EQ(bitmap_at(&a.m, 10), 0);
  EXPECT_EQ(bitmap_emule_at(&a.m, 10), 0);

  Map none;
  EXPECT_EQ(bitmap_get_bits(&none.m), nullptr);
  EXPECT_EQ(bitmap_set(&none.m, 0, 1), -1);
  EXPECT_EQ(bitmap_at(&none.m, 0), 0);
  EXPECT_EQ(bitmap_print(&none.m), 0);
}

TEST(Bitmap, ResizeNeverShrinksAndClears) {
  Map a(40);
  a.set_all({0, 39});
  u8* storage = bitmap_get_bits(&a.m);
  // Shrinking from 40 bits to 9 keeps the same five bytes but zeroes them all, including the last,
  // where bit 39 was.
  ASSERT_EQ(bitmap_resize(&a.m, 9), 0);
  EXPECT_EQ(bitmap_get_bits(&a.m), storage);
  EXPECT_EQ(a.m._mem_size, 5u);
  EXPECT_EQ(bitmap_bit_count(&a.m), 9u);
  EXPECT_EQ(a.bytes(), std::vector<u8>(5, 0));
  ASSERT_EQ(bitmap_resize(&a.m, 100), 0);
  EXPECT_EQ(a.m._mem_size, 13u);
  EXPECT_EQ(a.bytes(), std::vector<u8>(13, 0));
  ASSERT_EQ(bitmap_resize(&a.m, 0), 0);
  EXPECT_EQ(bitmap_set(&a.m, 0, 1), -1);
}

TEST(Bitmap, RangeIsAllSet) {
  Map a(20);
  // The run crosses a byte boundary: byte 0 becomes 0x1F and byte 1 becomes 0xF8. Both ends of a
  // queried range are inclusive, and a reversed range or an index of 20 gives 0.
  for (u32 i = 3; i <= 12; ++i) bitmap_set(&a.m, i, 1);
  struct {
    u32 first, last;
    int expected;
  } cases[] = {
      {3, 12, 1}, {2, 12, 0}, {3, 13, 0}, {4, 11, 1}, {5, 5, 1}, {3, 7, 1},
      {8, 12, 1}, {12, 3, 0}, {3, 20, 0}, {20, 20, 0}, {0, 0, 0}, {13, 19, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitmap_range_is_all_set(&a.m, c.first, c.last), c.expected) << c.first << ".." << c.last;
  }
  // Spans of several whole bytes, with one clear bit in the middle.
  Map b(64);
  for (u32 i = 1; i < 63; ++i) bitmap_set(&b.m, i, 1);
  EXPECT_EQ(bitmap_range_is_all_set(&b.m, 1, 62), 1);
  bitmap_set(&b.m, 33, 0);
  EXPECT_EQ(bitmap_range_is_all_set(&b.m, 1, 62), 0);
  EXPECT_EQ(bitmap_range_is_all_set(&b.m, 34, 62), 1);
}

TEST(Bitmap, FromBits) {
  Map a;
  const char packed[] = {'\xA5', '\x80'};
  // The byte count must be the bit count rounded up to whole bytes, so 9 bits need exactly 2.
  EXPECT_EQ(bitmap_from_bits(&a.m, packed, 2, 8), -1);
  EXPECT_EQ(bitmap_from_bits(&a.m, packed, 1, 9), -1);
  ASSERT_EQ(bitmap_from_bits(&a.m, packed, 2, 9), 0);
  EXPECT_EQ(bitmap_bit_count(&a.m), 9u);
  EXPECT_EQ(bitmap_at(&a.m, 0), 1);
  EXPECT_EQ(bitmap_at(&a.m, 1), 0);
  EXPECT_EQ(bitmap_at(&a.m, 8), 1);
  // Loading fewer bits into larger storage keeps the storage and leaves no stale bytes.
  Map big(64);
  for (u32 i = 0; i < 64; ++i) bitmap_set(&big.m, i, 1);
  ASSERT_EQ(bitmap_from_bits(&big.m, packed, 1, 8), 0);
  EXPECT_EQ(big.m._mem_size, 8u);
  EXPECT_EQ(big.bytes(), (std::vector<u8>{0xA5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Bitmap, CopyCompareEqualXor) {
  Map a(16), b(16), small(8), larger(24), none;
  a.set_all({0, 9});
  b.set_all({1, 9});

  // Compare: a's first byte 0x80 is above b's 0x40.
  s32 cmp = 7;
  ASSERT_EQ(bitmap_compare(&a.m, &b.m, &cmp), 0);
  EXPECT_EQ(cmp, 1);
  ASSERT_EQ(bitmap_compare(&b.m, &a.m, &cmp), 0);
  EXPECT_EQ(cmp, -1);
  ASSERT_EQ(bitmap_compare(&a.m, &a.m, &cmp), 0);
  EXPECT_EQ(cmp, 0);
  ASSERT_EQ(bitmap_compare(&a.m, &larger.m, &cmp), 0);
  EXPECT_EQ(bitmap_compare(&a.m, &small.m, &cmp), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(bitmap_compare(&none.m, &a.m, &cmp), OB_ERR_INVALID_ARGUMENT);

  // Equality from a byte on: the first bytes differ, the second ones match.
  EXPECT_EQ(bitmap_is_equal(&a.m, &b.m, 0), 0);
  EXPECT_EQ(bitmap_is_equal(&a.m, &b.m, 8), 1);
  // Starting at the bit count leaves nothing to compare, which counts as equal.
  EXPECT_EQ(bitmap_is_equal(&a.m, &b.m, 16), 1);
  EXPECT_EQ(bitmap_is_equal(&a.m, &larger.m, 0), 0);
  EXPECT_EQ(bitmap_is_equal(&none.m, &none.m, 0), 0);

  Map x;
  ASSERT_EQ(bitmap_xor(&a.m, &b.m, &x.m), 0);
  EXPECT_EQ(bitmap_bit_count(&x.m), 16u);
  EXPECT_EQ(x.bytes(), (std::vector<u8>{0xC0, 0x00}));
  Map y;
  EXPECT_EQ(bitmap_xor(&a.m, &larger.m, &y.m), OB_ERR_INVALID_ARGUMENT);

  // The destination may be larger: it keeps its 24 bits and the byte past the source is zero.
  ASSERT_EQ(bitmap_copy(&a.m, &larger.m), 0);
  EXPECT_EQ(bitmap_bit_count(&larger.m), 24u);
  EXPECT_EQ(larger.bytes(), (std::vector<u8>{0x80, 0x40, 0x00}));
  EXPECT_EQ(bitmap_copy(&a.m, &small.m), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(bitmap_copy(&none.m, &a.m), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(small.bytes(), (std::vector<u8>{0x00}));
}

}  // namespace
