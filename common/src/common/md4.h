/* MD4 message digest (RFC 1320): the eD2k hashes of file parts and whole files.
 *
 * Any thread; each context belongs to one caller. md4_update ignores a null pointer or a
 * length of 0. md4_finish writes the 16-byte digest and leaves the context initialised again.
 * No call fails. */
#ifndef MD4_H
#define MD4_H

#include "common/ob_define.h"

constexpr u32 MD4_DIGEST_SIZE = 16;

struct md4_context {
  u32 _byte_count_low;
  u32 _byte_count_high;
  u32 _state[4];
  u8 _block[64];
};

void md4_initialize(md4_context* ctx);
void md4_update(md4_context* ctx, const u8* data, u32 length);
void md4_finish(md4_context* ctx, u8 digest[MD4_DIGEST_SIZE]);

#endif
