/*
 * Runs the MD4 compression over 64-byte blocks, while the shared hash_block templates do the
 * buffering and padding and call md4_blocks back through a lambda. A context must be initialised
 * before its first update, because the fill level of the partial block is derived from the byte
 * count.
 */
#include "common/md4.h"

#include "common/hash_block.h"

namespace {

using hash_block::load_le32;
using hash_block::rotl;

// A bitwise choice: where a bit of x is 1 the result takes y, where it is 0 it takes z.
inline u32 md4_f(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// A bitwise majority: with bits 1, 0, 1 the result is 1.
inline u32 md4_g(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }
inline u32 md4_h(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

void md4_blocks(u32 state[4], const u8* data, u32 blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    u32 x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    u32 v[4] = {state[0], state[1], state[2], state[3]};
    // Each round walks the four words a, b, c, d as a rotating window over v.
    constexpr int kShift1[4] = {3, 7, 11, 19};
    constexpr int kShift2[4] = {3, 5, 9, 13};
    constexpr int kShift3[4] = {3, 9, 11, 15};
    constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      // The word being replaced steps backwards through v: index 0, 3, 2, 1 for i = 0 to 3. At i =
      // 1 it is v[3], and the inputs are v[0], v[1], v[2].
      u32& a = v[(16 - i) & 3];
      a = rotl(a + md4_f(v[(17 - i) & 3], v[(18 - i) & 3], v[(19 - i) & 3]) + x[i], kShift1[i & 3]);
    }
    for (int i = 0; i < 16; ++i) {
      u32& a = v[(16 - i) & 3];
      a = rotl(a + md4_g(v[(17 - i) & 3], v[(18 - i) & 3], v[(19 - i) & 3]) + x[kOrder2[i]] +
                   0x5a827999,
               kShift2[i & 3]);
    }
    for (int i = 0; i < 16; ++i) {
      u32& a = v[(16 - i) & 3];
      a = rotl(a + md4_h(v[(17 - i) & 3], v[(18 - i) & 3], v[(19 - i) & 3]) + x[kOrder3[i]] +
                   0x6ed9eba1,
               kShift3[i & 3]);
    }
    for (int i = 0; i < 4; ++i) state[i] += v[i];
  }
}

}  // namespace

void md4_initialize(md4_context* ctx) {
  ctx->_byte_count_low = ctx->_byte_count_high = 0;
  ctx->_state[0] = 0x67452301;
  ctx->_state[1] = 0xefcdab89;
  ctx->_state[2] = 0x98badcfe;
  ctx->_state[3] = 0x10325476;
}

void md4_update(md4_context* ctx, const u8* data, u32 length) {
  hash_block::update(ctx->_byte_count_low, ctx->_byte_count_high, 0, ctx->_block, data, length,
                     [ctx](const u8* p, u32 n) { md4_blocks(ctx->_state, p, n); });
}

void md4_finish(md4_context* ctx, u8 digest[MD4_DIGEST_SIZE]) {
  // The shift of 0 marks a byte count; finish turns it into bits, so a 3-byte message records a
  // length of 24.
  hash_block::finish(ctx->_byte_count_low, ctx->_byte_count_high, 0, ctx->_block, false,
                     [ctx](const u8* p, u32 n) { md4_blocks(ctx->_state, p, n); });
  for (int i = 0; i < 4; ++i) hash_block::store_le32(digest + 4 * i, ctx->_state[i]);
  md4_initialize(ctx);
}
