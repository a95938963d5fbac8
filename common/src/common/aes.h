/* AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys, one 16-byte block at a time.
 *
 * The cloud, hub and statistics protocols encrypt their bodies with it; the block modes and the
 * padding belong to those protocols. Any thread; each context belongs to one caller. aes_init
 * answers 1624 for a key length other than 16, 24 or 32 bytes (or a null argument) and leaves
 * the context unusable; the block functions cannot fail. */
#ifndef AES_H
#define AES_H

#include "common/ob_define.h"

constexpr u32 AES_BLOCK_SIZE = 16;

struct aes_context {
  s32 _block_words; /* 4 */
  s32 _key_words;   /* 4, 6 or 8 */
  s32 _rounds;      /* 10, 12 or 14 */
  u8 _state[16];    /* column order */
  u8 _key[32];
  u8 _round_keys[240];
};

s32 aes_init(aes_context* ctx, s32 key_length, const u8* key);
void aes_cipher(aes_context* ctx, const u8 source[AES_BLOCK_SIZE], u8 destination[AES_BLOCK_SIZE]);
void aes_invcipher(aes_context* ctx, const u8 source[AES_BLOCK_SIZE],
                   u8 destination[AES_BLOCK_SIZE]);

#endif
