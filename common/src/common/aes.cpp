/*
 * Encrypts and decrypts single 16-byte blocks with AES under a 16, 24 or 32-byte key. The
 * substitution tables are computed at compile time. aes_init expands the key into the context's
 * round keys, which aes_cipher then walks forwards and aes_invcipher backwards, so it must succeed
 * before either is called. Both work in the context's _state buffer, so two threads must not use
 * one context at the same time.
 */
#include "common/aes.h"

#include <array>
#include <cstring>

namespace {

// Multiplies by 2 in GF(2^8). A bit shifted out of the top is folded back with 0x1b, so 0x80
// becomes 0x1b.
constexpr u8 xtime(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication: each set bit of b adds (XORs) a, doubled once per bit position.
// For b = 9 that is a ^ 8a, so gf_mul(2, 9) is 0x12.
constexpr u8 gf_mul(u8 a, u8 b) {
  u8 r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// The S-box from its definition: the multiplicative inverse in GF(2^8) followed by the affine
// transformation. Inverses come from powers of the generator 3 (x^-1 = 3^(255 - log x)).
constexpr std::array<u8, 256> make_sbox() {
  std::array<u8, 256> power{};
  std::array<u8, 256> log{};
  u8 p = 1;
  for (int i = 0; i < 255; ++i) {
    power[i] = p;
    log[p] = static_cast<u8>(i);
    p = static_cast<u8>(p ^ xtime(p));  // p * 3
  }
  std::array<u8, 256> box{};
  for (int x = 0; x < 256; ++x) {
    // 0 has no inverse and maps to itself. The modulo matters for x = 1: its log is 0, and
    // power[255] is never filled, so the index must come back to 0.
    u8 inv = x == 0 ? 0 : power[(255 - log[x]) % 255];
    u8 s = inv;
    u8 r = inv;
    // XORs the inverse with its four left rotations. For x = 1 this gives 0x1f, and 0x1f ^ 0x63 is
    // 0x7c.
    for (int i = 0; i < 4; ++i) {
      r = static_cast<u8>((r << 1) | (r >> 7));
      s ^= r;
    }
    box[x] = static_cast<u8>(s ^ 0x63);
  }
  return box;
}

constexpr std::array<u8, 256> make_inverse(const std::array<u8, 256>& box) {
  std::array<u8, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[box[i]] = static_cast<u8>(i);
  return inv;
}

constexpr std::array<u8, 256> kSbox = make_sbox();
constexpr std::array<u8, 256> kInvSbox = make_inverse(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed &&
              kSbox[0xff] == 0x16 && kInvSbox[0x63] == 0x00);

// XOR undoes itself, so both directions share this step.
void add_round_key(u8* state, const u8* round_key) {
  for (int i = 0; i < 16; ++i) state[i] ^= round_key[i];
}

void sub_bytes(u8* state, const std::array<u8, 256>& box) {
  for (int i = 0; i < 16; ++i) state[i] = box[state[i]];
}

// state[r + 4c] is row r of column c. Row r moves left by r columns (right for the inverse).
void shift_rows(u8* state, bool inverse) {
  u8 copy[16];
  std::memcpy(copy, state, 16);
  for (int r = 1; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // For row 1, column 3 reads column 0 when encrypting and column 2 when decrypting.
      int from = inverse ? (c + 4 - r) % 4 : (c + r) % 4;
      state[r + 4 * c] = copy[r + 4 * from];
    }
}

void mix_columns(u8* state) {
  for (int c = 0; c < 4; ++c) {
    u8* col = state + 4 * c;
    u8 a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    // A short form of 2*a0 ^ 3*a1 ^ a2 ^ a3 and its rotations: XORing all into a0 leaves a1 ^ a2 ^
    // a3, and xtime adds the doubled pair. The copies are needed because col[3] still uses a0
    // after col[0] has changed.
    u8 all = a0 ^ a1 ^ a2 ^ a3;
    col[0] ^= all ^ xtime(a0 ^ a1);
    col[1] ^= all ^ xtime(a1 ^ a2);
    col[2] ^= all ^ xtime(a2 ^ a3);
    col[3] ^= all ^ xtime(a3 ^ a0);
  }
}

void inv_mix_columns(u8* state) {
  for (int c = 0; c < 4; ++c) {
    u8* col = state + 4 * c;
    u8 a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = gf_mul(a0, 14) ^ gf_mul(a1, 11) ^ gf_mul(a2, 13) ^ gf_mul(a3, 9);
    col[1] = gf_mul(a0, 9) ^ gf_mul(a1, 14) ^ gf_mul(a2, 11) ^ gf_mul(a3, 13);
    col[2] = gf_mul(a0, 13) ^ gf_mul(a1, 9) ^ gf_mul(a2, 14) ^ gf_mul(a3, 11);
    col[3] = gf_mul(a0, 11) ^ gf_mul(a1, 13) ^ gf_mul(a2, 9) ^ gf_mul(a3, 14);
  }
}

void expand_key(aes_context* ctx) {
  const int nk = ctx->_key_words;
  // One word per column for each round plus the initial key addition: 44 words for a 16-byte key,
  // 60 for a 32-byte one.
  const int total = 4 * (ctx->_rounds + 1);
  u8* w = ctx->_round_keys;
  std::memcpy(w, ctx->_key, 4 * nk);
  u8 rcon = 1;
  for (int i = nk; i < total; ++i) {
    u8 t[4] = {w[4 * (i - 1)], w[4 * (i - 1) + 1], w[4 * (i - 1) + 2], w[4 * (i - 1) + 3]};
    if (i % nk == 0) {
      u8 first = t[0];
      t[0] = static_cast<u8>(kSbox[t[1]] ^ rcon);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      for (u8& b : t) b = kSbox[b];
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = static_cast<u8>(w[4 * (i - nk) + j] ^ t[j]);
  }
}

}  // namespace

// The context is cleared before the key is copied, so key must not point into it. A bad length
// leaves the context zeroed, without a key schedule.
s32 aes_init(aes_context* ctx, s32 key_length, const u8* key) {
  if (ctx == nullptr || key == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memset(ctx, 0, sizeof(*ctx));
  switch (key_length) {
    case 16: ctx->_key_words = 4; ctx->_rounds = 10; break;
    case 24: ctx->_key_words = 6; ctx->_rounds = 12; break;
    case 32: ctx->_key_words = 8; ctx->_rounds = 14; break;
    default: return OB_ERR_INVALID_ARGUMENT;
  }
  ctx->_block_words = 4;
  std::memcpy(ctx->_key, key, key_length);
  expand_key(ctx);
  return SUCCESS;
}

void aes_cipher(aes_context* ctx, const u8 source[AES_BLOCK_SIZE], u8 destination[AES_BLOCK_SIZE]) {
  u8* state = ctx->_state;
  // The source is copied before destination is written, so both may be the same buffer.
  std::memcpy(state, source, 16);
  add_round_key(state, ctx->_round_keys);
  for (int round = 1; round <= ctx->_rounds; ++round) {
    sub_bytes(state, kSbox);
    shift_rows(state, false);
    if (round != ctx->_rounds) mix_columns(state);
    add_round_key(state, ctx->_round_keys + 16 * round);
  }
  std::memcpy(destination, state, 16);
}

void aes_invcipher(aes_context* ctx, const u8 source[AES_BLOCK_SIZE],
                   u8 destination[AES_BLOCK_SIZE]) {
  u8* state = ctx->_state;
  std::memcpy(state, source, 16);
  add_round_key(state, ctx->_round_keys + 16 * ctx->_rounds);
  for (int round = ctx->_rounds - 1; round >= 0; --round) {
    shift_rows(state, true);
    sub_bytes(state, kInvSbox);
    add_round_key(state, ctx->_round_keys + 16 * round);
    // The round keys are those of encryption, so the column step has to follow the key addition.
    // The step for round 0 is left out because the last encryption round does not mix columns.
    if (round != 0) inv_mix_columns(state);
  }
  std::memcpy(destination, state, 16);
}
