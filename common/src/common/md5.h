/* MD5 message digest (RFC 1321): password digests, packet keys, the privacy password.
 *
 * Any thread; each context belongs to one caller. md5_finish writes the 16-byte digest and
 * leaves the context initialised again, ready for a new message. No call fails. */
#ifndef MD5_H
#define MD5_H

#include "common/ob_define.h"

constexpr u32 MD5_DIGEST_SIZE = 16;

struct md5_context {
  u32 _state[4];
  u32 _bit_count_low;
  u32 _bit_count_high;
  u8 _block[64];
};

void md5_initialize(md5_context* ctx);
void md5_update(md5_context* ctx, const u8* data, u32 length);
void md5_finish(md5_context* ctx, u8 digest[MD5_DIGEST_SIZE]);

#endif
