/*
 * Hashes byte streams with SHA-1, handing whole 64-byte blocks to one block function whose address
 * sits in an atomic pointer. The pointer is set during static initialisation from what the
 * processor offers and can be switched later. Update and finish leave buffering and padding to the
 * hash_block helpers, which call back with runs of blocks. The paired update goes straight to the
 * interleaved hardware function when it can and sends the rest down the ordinary path. A context
 * must be initialised before its first update, and finishing makes it ready for the next message.
 */
#include "common/sha1.h"

#include <atomic>
#include <initializer_list>

#include "common/hash_block.h"
#include "common/sha1_block.h"

using hash_block::load_be32;
using hash_block::rotl;

// The message schedule lives in a ring of 16 words; each round renames the five working words
// instead of moving them, so the rounds are written out with the names rotated.
#define SHA1_W(i) \
  (w[(i) & 15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Only e and b change. The sum left in e plays the part of a in the next round, so each call
// passes the names shifted by one place.
#define SHA1_ROUND(a, b, c, d, e, f, k, wi) \
  do {                                      \
    e += rotl(a, 5) + (f) + (k) + (wi);     \
    b = rotl(b, 30);                        \
  } while (0)
// Picks c where b has a 1 bit and d where it has a 0, without needing a complement: for b = 1 the
// term becomes d ^ c ^ d = c.
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Five rounds bring the names back to their starting places, so groups can follow each other
// unchanged. Each schedule macro must expand once per round and in rising order, because SHA1_W
// overwrites the ring slot it computes.
#define SHA1_FIVE(i, f, k, wf)                                \
  SHA1_ROUND(a, b, c, d, e, f(b, c, d), k, wf(i));            \
  SHA1_ROUND(e, a, b, c, d, f(a, b, c), k, wf((i) + 1));      \
  SHA1_ROUND(d, e, a, b, c, f(e, a, b), k, wf((i) + 2));      \
  SHA1_ROUND(c, d, e, a, b, f(d, e, a), k, wf((i) + 3));      \
  SHA1_ROUND(b, c, d, e, a, f(c, d, e), k, wf((i) + 4))
#define SHA1_LOADED(i) w[i]

void sha1_blocks_portable(u32 state[5], const u8* data, u32 blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    u32 w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    SHA1_FIVE(0, SHA1_CH, 0x5a827999u, SHA1_LOADED);
    SHA1_FIVE(5, SHA1_CH, 0x5a827999u, SHA1_LOADED);
    SHA1_FIVE(10, SHA1_CH, 0x5a827999u, SHA1_LOADED);
    // The function and constant hold up to round 19, but the loaded words end at round 15, so this
    // group is written out. SHA1_W(16) reads slots 13, 8, 2 and 0 and then replaces slot 0.
    SHA1_ROUND(a, b, c, d, e, SHA1_CH(b, c, d), 0x5a827999u, w[15]);
    SHA1_ROUND(e, a, b, c, d, SHA1_CH(a, b, c), 0x5a827999u, SHA1_W(16));
    SHA1_ROUND(d, e, a, b, c, SHA1_CH(e, a, b), 0x5a827999u, SHA1_W(17));
    SHA1_ROUND(c, d, e, a, b, SHA1_CH(d, e, a), 0x5a827999u, SHA1_W(18));
    SHA1_ROUND(b, c, d, e, a, SHA1_CH(c, d, e), 0x5a827999u, SHA1_W(19));
    SHA1_FIVE(20, SHA1_PARITY, 0x6ed9eba1u, SHA1_W);
    SHA1_FIVE(25, SHA1_PARITY, 0x6ed9eba1u, SHA1_W);
    SHA1_FIVE(30, SHA1_PARITY, 0x6ed9eba1u, SHA1_W);
    SHA1_FIVE(35, SHA1_PARITY, 0x6ed9eba1u, SHA1_W);
    SHA1_FIVE(40, SHA1_MAJ, 0x8f1bbcdcu, SHA1_W);
    SHA1_FIVE(45, SHA1_MAJ, 0x8f1bbcdcu, SHA1_W);
    SHA1_FIVE(50, SHA1_MAJ, 0x8f1bbcdcu, SHA1_W);
    SHA1_FIVE(55, SHA1_MAJ, 0x8f1bbcdcu, SHA1_W);
    SHA1_FIVE(60, SHA1_PARITY, 0xca62c1d6u, SHA1_W);
    SHA1_FIVE(65, SHA1_PARITY, 0xca62c1d6u, SHA1_W);
    SHA1_FIVE(70, SHA1_PARITY, 0xca62c1d6u, SHA1_W);
    SHA1_FIVE(75, SHA1_PARITY, 0xca62c1d6u, SHA1_W);
    // 80 rounds are a multiple of five, so each working word is back under its own name and is
    // added to the matching state word.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#undef SHA1_LOADED
#undef SHA1_FIVE
#undef SHA1_MAJ
#undef SHA1_PARITY
#undef SHA1_CH
#undef SHA1_ROUND
#undef SHA1_W

namespace {

using block_function = void (*)(u32*, const u8*, u32);

block_function best_block_function() {
  return sha1_shani_supported() ? sha1_blocks_shani : sha1_blocks_portable;
}

// Relaxed order is enough for this pointer: it leads to code and publishes no other data. Both
// candidates use the same state layout.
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
  hash_block::update(ctx->_byte_count_low, ctx->_byte_count_high, 0, ctx->_block, data, length,
                     [ctx](const u8* p, u32 n) { compress(ctx, p, n); });
}

void sha1_finish(sha1_context* ctx, u8 digest[SHA1_DIGEST_SIZE]) {
  hash_block::finish(ctx->_byte_count_low, ctx->_byte_count_high, 0, ctx->_block, true,
                     [ctx](const u8* p, u32 n) { compress(ctx, p, n); });
  // The digest is the state in big-endian order: a word 0x67452301 is stored as bytes 67 45 23 01.
  // This must come before the context is initialised again.
  for (int i = 0; i < 5; ++i) hash_block::store_be32(digest + 4 * i, ctx->_state[i]);
  sha1_initialize(ctx);
}

void sha1_update_pair(sha1_context* a, const u8* data_a, u32 length_a, sha1_context* b,
                      const u8* data_b, u32 length_b) {
  // Only while neither holds a partial block: then both can compress straight from the data.
  const bool aligned = (a->_byte_count_low & 63) == 0 && (b->_byte_count_low & 63) == 0;
  // The shorter input sets the number of shared blocks: lengths 200 and 130 give 2 blocks, leaving
  // 72 and 2 bytes for the calls at the end.
  const u32 blocks = (length_a < length_b ? length_a : length_b) / 64;
  if (aligned && blocks != 0 && data_a != nullptr && data_b != nullptr &&
      g_blocks.load(std::memory_order_relaxed) == sha1_blocks_shani) {
    sha1_blocks_shani_pair(a->_state, data_a, b->_state, data_b, blocks);
    const u32 bytes = blocks * 64;
    for (sha1_context* c : {a, b}) {
      // The paired function touches only the state words, so the byte counts are advanced here.
      // Joining both halves carries correctly: a low word of 0xffffffc0 plus 64 becomes 0 and
      // raises the high word by one.
      const u64 count = (static_cast<u64>(c->_byte_count_high) << 32 | c->_byte_count_low) + bytes;
      c->_byte_count_low = static_cast<u32>(count);
      c->_byte_count_high = static_cast<u32>(count >> 32);
    }
    data_a += bytes;
    data_b += bytes;
    length_a -= bytes;
    length_b -= bytes;
  }
  // Takes the tails after a paired run, or the whole of both inputs when the conditions for it did
  // not hold.
  sha1_update(a, data_a, length_a);
  sha1_update(b, data_b, length_b);
}

s32 sha1_hardware_in_use(void) {
  return g_blocks.load(std::memory_order_relaxed) == sha1_blocks_shani ? TRUE : FALSE;
}

void sha1_use_hardware(s32 enable) {
  // Enabling asks the processor again, so the hardware function cannot be selected where it is not
  // supported.
  g_blocks.store(enable ? best_block_function() : sha1_blocks_portable, std::memory_order_relaxed);
}
