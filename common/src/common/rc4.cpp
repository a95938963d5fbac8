/*
 * XORs data with bytes drawn from a keyed 256-byte permutation. Encrypting and decrypting are the
 * same operation, so both ends must use the same key and advance by equal byte counts.
 */
#include "common/rc4.h"

#include <utility>

namespace {

inline u8 next_byte(u8* perm, u8& i, u8& j) {
  i = static_cast<u8>(i + 1);
  j = static_cast<u8>(j + perm[i]);
  std::swap(perm[i], perm[j]);
  return perm[static_cast<u8>(perm[i] + perm[j])];
}

}  // namespace

void rc4_init_key(rc4_state* state, const u8* key, u32 key_length) {
  for (int k = 0; k < 256; ++k) state->_perm[k] = static_cast<u8>(k);
  u8 j = 0;
  for (int k = 0; k < 256; ++k) {
    // An empty key would divide by zero here; its bytes count as 0 and key is not read.
    u8 key_byte = key_length != 0 ? key[k % key_length] : 0;
    j = static_cast<u8>(j + state->_perm[k] + key_byte);
    std::swap(state->_perm[k], state->_perm[j]);
  }
  state->_i = 0;
  state->_j = 0;
  rc4_crypt(nullptr, nullptr, RC4_DISCARD_BYTES, state);
}

void rc4_crypt(const u8* input, u8* output, u32 length, rc4_state* state) {
  u8 i = state->_i;
  u8 j = state->_j;
  u8* perm = state->_perm;
  if (input == nullptr) {
    for (u32 n = 0; n < length; ++n) next_byte(perm, i, j);
  } else {
    for (u32 n = 0; n < length; ++n) output[n] = static_cast<u8>(input[n] ^ next_byte(perm, i, j));
  }
  // Stored back so that the next call continues the stream.
  state->_i = i;
  state->_j = j;
}
