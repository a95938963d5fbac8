#include "common/sha1.h"

#include <atomic>

#include "common/hash_block.h"
#include "common/sha1_block.h"

using hash_block::load_be32;
using hash_block::rotl;

void sha1_blocks_portable(u32 state[5], const u8* data, u32 blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    u32 w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    auto step = [&](int i, u32 f, u32 k) {
      u32 wi;
      if (i < 16) {
        wi = w[i];
      } else {
        wi = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        w[i & 15] = wi;
      }
      u32 t = rotl(a, 5) + f + e + k + wi;
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    };
    for (int i = 0; i < 20; ++i) step(i, d ^ (b & (c ^ d)), 0x5a827999);
    for (int i = 20; i < 40; ++i) step(i, b ^ c ^ d, 0x6ed9eba1);
    for (int i = 40; i < 60; ++i) step(i, (b & c) | (d & (b | c)), 0x8f1bbcdc);
    for (int i = 60; i < 80; ++i) step(i, b ^ c ^ d, 0xca62c1d6);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

namespace {

using block_function = void (*)(u32*, const u8*, u32);

block_function best_block_function() {
  return sha1_shani_supported() ? sha1_blocks_shani : sha1_blocks_portable;
}

std::atomic<block_function> g_blocks{best_block_function()};

void compress(sha1_context* ctx, const u8* p, u32 n) {
  g_blocks.load(std::memory_order_relaxed)(ctx->_state, p, n);
}

}  // namespace

void sha1_initialize(sha1_context* ctx) {
  ctx->_state[0] = 0x67452301;
  ctx->_state[1] = 0xefcdab89;
  ctx->_state[2] = 0x98badcfe;
  ctx->_state[3] = 0x10325476;
  ctx->_state[4] = 0xc3d2e1f0;
  ctx->_byte_count_low = ctx->_byte_count_high = 0;
}

void sha1_update(sha1_context* ctx, const u8* data, u32 length) {
  if (data == nullptr || length == 0) return;
  u32 used = ctx->_byte_count_low & 63;
  u64 bytes = (static_cast<u64>(ctx->_byte_count_high) << 32 | ctx->_byte_count_low) + length;
  ctx->_byte_count_low = static_cast<u32>(bytes);
  ctx->_byte_count_high = static_cast<u32>(bytes >> 32);
  hash_block::absorb(ctx->_block, used, data, length,
                     [ctx](const u8* p, u32 n) { compress(ctx, p, n); });
}

void sha1_finish(sha1_context* ctx, u8 digest[SHA1_DIGEST_SIZE]) {
  u64 bytes = static_cast<u64>(ctx->_byte_count_high) << 32 | ctx->_byte_count_low;
  hash_block::pad(ctx->_block, static_cast<u32>(bytes) & 63, bytes << 3, true,
                  [ctx](const u8* p, u32 n) { compress(ctx, p, n); });
  for (int i = 0; i < 5; ++i) hash_block::store_be32(digest + 4 * i, ctx->_state[i]);
  sha1_initialize(ctx);
}

s32 sha1_hardware_in_use(void) {
  return g_blocks.load(std::memory_order_relaxed) == sha1_blocks_shani ? TRUE : FALSE;
}

void sha1_use_hardware(s32 enable) {
  g_blocks.store(enable ? best_block_function() : sha1_blocks_portable, std::memory_order_relaxed);
}
