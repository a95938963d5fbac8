/*
 * Checks the cursor-style field readers and writers, which take a pointer to the current position
 * and a pointer to the count of bytes remaining. On success both move by the field's width, so
 * calls can be chained to walk a record; on failure neither moves. A table runs the same room
 * checks over the field operations, and further tests cover byte order, a full write-then-read
 * record and byte runs of zero or negative length.
 */
#include "common/bytebuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace {

// One field operation run against a buffer with the given number of bytes remaining.
struct FieldCase {
  const char* name;
  // Bytes the operation uses up, and so the smallest remaining count with which it succeeds.
  s32 width;
  std::function<int(char**, s32*)> op;
};

// The array size must match the number of rows. With fewer rows the leftover entries would hold an
// empty std::function, which throws when called.
const std::array<FieldCase, 14> kFields = {{
    {"get_int8", 1, [](char** c, s32* r) { s8 v = 0; return ob_get_int8(c, r, &v); }},
    {"set_int8", 1, [](char** c, s32* r) { return ob_set_int8(c, r, 7); }},
    {"get_int16_lt", 2, [](char** c, s32* r) { s16 v = 0; return ob_get_int16_from_lt(c, r, &v); }},
    {"set_int16_lt", 2, [](char** c, s32* r) { return ob_set_int16_to_lt(c, r, 7); }},
    {"get_int32_lt", 4, [](char** c, s32* r) { s32 v = 0; return ob_get_int32_from_lt(c, r, &v); }},
    {"set_int32_lt", 4, [](char** c, s32* r) { return ob_set_int32_to_lt(c, r, 7); }},
    {"get_int64_lt", 8, [](char** c, s32* r) { s64 v = 0; return ob_get_int64_from_lt(c, r, &v); }},
    {"set_int64_lt", 8, [](char** c, s32* r) { return ob_set_int64_to_lt(c, r, 7); }},
    {"get_int16_bg", 2, [](char** c, s32* r) { s16 v = 0; return ob_get_int16_from_bg(c, r, &v); }},
    {"set_int16_bg", 2, [](char** c, s32* r) { return ob_set_int16_to_bg(c, r, 7); }},
    {"get_int32_bg", 4, [](char** c, s32* r) { s32 v = 0; return ob_get_int32_from_bg(c, r, &v); }},
    {"set_int32_bg", 4, [](char** c, s32* r) { return ob_set_int32_to_bg(c, r, 7); }},
    {"get_bytes", 5, [](char** c, s32* r) { char d[5]; return ob_get_bytes(c, r, d, 5); }},
    {"set_bytes", 5, [](char** c, s32* r) { return ob_set_bytes(c, r, "abcde", 5); }},
}};

TEST(ByteBuffer, EveryFieldChecksRoomAndMovesTheCursorOnlyOnSuccess) {
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(f.name);
    char buf[16] = {};
    // one byte short, a negative count, nothing left; then exactly the width and more
    for (s32 have : {f.width - 1, s32{-1}, s32{0}}) {
      // The count is only what the call is told: buf holds 16 bytes throughout, more than the
      // largest request of 8 + 3.
      char* cur = buf;
      s32 rem = have;
      EXPECT_EQ(f.op(&cur, &rem), OB_ERR_BUFFER_SHORT) << have;
      EXPECT_EQ(cur, buf);
      EXPECT_EQ(rem, have);
    }
    for (s32 have : {f.width, f.width + 3}) {
      char* cur = buf;
      s32 rem = have;
      EXPECT_EQ(f.op(&cur, &rem), 0) << have;
      EXPECT_EQ(cur, buf + f.width);
      EXPECT_EQ(rem, have - f.width);
    }
  }
}

TEST(ByteBuffer, ByteOrderOfReads) {
  // Every byte differs, so the value read shows which byte went where: the first two give 0x0201
  // little-endian and 0x0102 big-endian. The narrower reads go through unsigned locals, so
  // widening to u64 adds no sign bits.
  char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct {
    const char* name;
    std::function<int(char**, s32*, u64*)> read;
    u64 expected;
  } cases[] = {
      {"int16_lt", [](char** c, s32* r, u64* o) { u16 v; int e = ob_get_int16_from_lt(c, r, &v); *o = v; return e; }, 0x0201},
      {"int16_bg", [](char** c, s32* r, u64* o) { u16 v; int e = ob_get_int16_from_bg(c, r, &v); *o = v; return e; }, 0x0102},
      {"int32_lt", [](char** c, s32* r, u64* o) { u32 v; int e = ob_get_int32_from_lt(c, r, &v); *o = v; return e; }, 0x04030201},
      {"int32_bg", [](char** c, s32* r, u64* o) { u32 v; int e = ob_get_int32_from_bg(c, r, &v); *o = v; return e; }, 0x01020304},
      {"int64_lt", [](char** c, s32* r, u64* o) { return ob_get_int64_from_lt(c, r, o); }, 0x0807060504030201ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* cur = buf;
    s32 rem = sizeof buf;
    u64 got = 0;
    ASSERT_EQ(c.read(&cur, &rem, &got), 0);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ByteBuffer, WritesRoundTripThroughReadsInOneRecord) {
  char buf[32];
  char* w = buf;
  s32 room = sizeof buf;
  // The fields are packed without padding or tags, at offsets 0, 1, 3, 5, 9, 13 and 21, for 24
  // bytes in all. The reads below must therefore follow the same order and widths.
  ASSERT_EQ(ob_set_int8(&w, &room, -2), 0);
  ASSERT_EQ(ob_set_int16_to_lt(&w, &room, -3), 0);
  ASSERT_EQ(ob_set_int16_to_bg(&w, &room, 0x1234), 0);
  ASSERT_EQ(ob_set_int32_to_lt(&w, &room, static_cast<s32>(0xDEADBEEF)), 0);
  ASSERT_EQ(ob_set_int32_to_bg(&w, &room, static_cast<s32>(0x80000001)), 0);
  ASSERT_EQ(ob_set_int64_to_lt(&w, &room, INT64_MIN + 5), 0);
  ASSERT_EQ(ob_set_bytes(&w, &room, "xyz", 3), 0);
  const s32 used = static_cast<s32>(w - buf);
  EXPECT_EQ(used, 1 + 2 + 2 + 4 + 4 + 8 + 3);
  EXPECT_EQ(room, static_cast<s32>(sizeof buf) - used);
  // The big-endian fields are laid out most significant byte first.
  EXPECT_EQ(static_cast<unsigned char>(buf[3]), 0x12);
  EXPECT_EQ(static_cast<unsigned char>(buf[9]), 0x80);

  char* r = buf;
  // Starts from the bytes written, not the buffer size, so the last read must bring the count to
  // exactly 0.
  s32 left = used;
  s8 a;
  s16 b;
  u16 c;
  u32 d;
  s32 e;
  s64 f;
  char g[3];
  ASSERT_EQ(ob_get_int8(&r, &left, &a), 0);
  ASSERT_EQ(ob_get_int16_from_lt(&r, &left, &b), 0);
  ASSERT_EQ(ob_get_int16_from_bg(&r, &left, &c), 0);
  ASSERT_EQ(ob_get_int32_from_lt(&r, &left, &d), 0);
  ASSERT_EQ(ob_get_int32_from_bg(&r, &left, &e), 0);
  ASSERT_EQ(ob_get_int64_from_lt(&r, &left, &f), 0);
  ASSERT_EQ(ob_get_bytes(&r, &left, g, 3), 0);
  EXPECT_EQ(a, -2);
  EXPECT_EQ(b, -3);
  EXPECT_EQ(c, 0x1234);
  EXPECT_EQ(d, 0xDEADBEEFu);
  EXPECT_EQ(e, static_cast<s32>(0x80000001));
  EXPECT_EQ(f, INT64_MIN + 5);
  EXPECT_EQ(std::string(g, 3), "xyz");
  EXPECT_EQ(left, 0);
  // The record is used up: one more byte is short and the read leaves its variable alone.
  a = 99;
  EXPECT_EQ(ob_get_int8(&r, &left, &a), OB_ERR_BUFFER_SHORT);
  EXPECT_EQ(a, 99);
}

TEST(ByteBuffer, ZeroAndNegativeByteRuns) {
  char buf[4] = {};
  char* cur = buf;
  s32 rem = 4;
  char out[1];
  // A zero-length read succeeds and does nothing, while a zero-length write is refused. Negative
  // lengths are refused both ways as invalid arguments, not as a short buffer.
  EXPECT_EQ(ob_get_bytes(&cur, &rem, out, 0), 0);
  EXPECT_EQ(ob_set_bytes(&cur, &rem, "a", 0), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ob_get_bytes(&cur, &rem, out, -1), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ob_set_bytes(&cur, &rem, "a", -1), OB_ERR_INVALID_ARGUMENT);
  // None of the four calls above may have moved the cursor or changed the count.
  EXPECT_EQ(cur, buf);
  EXPECT_EQ(rem, 4);
  EXPECT_EQ(bytebuffer_init(buf), buf);
}

}  // namespace
