/* RC4 stream cipher, used by the eMule protocol obfuscation.
 *
 * rc4_init_key runs the key schedule and then throws away the first 1,024 key-stream bytes, so
 * the stream that rc4_crypt hands out starts at byte 1,025. Any thread; each state belongs to
 * one caller. No call fails. */
#ifndef RC4_H
#define RC4_H

#include "common/ob_define.h"

constexpr u32 RC4_DISCARD_BYTES = 1024;

struct rc4_state {
  u8 _perm[256];
  u8 _i;
  u8 _j;
};

void rc4_init_key(rc4_state* state, const u8* key, u32 key_length);
/* XORs length bytes of input with the key stream into output (the two may be the same). A
 * null input only advances the stream by length bytes and writes nothing. */
void rc4_crypt(const u8* input, u8* output, u32 length, rc4_state* state);

#endif
