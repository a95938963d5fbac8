/* SHA-1 message digest (FIPS 180-1): content ids, BitTorrent info hashes and piece checks.
 *
 * Any thread; each context belongs to one caller. sha1_finish writes the 20-byte digest and
 * leaves the context initialised again. No call fails. On processors with the SHA instruction
 * extensions the block function uses them (checked once at run time); elsewhere a portable
 * block function runs. */
#ifndef SHA1_H
#define SHA1_H

#include "common/ob_define.h"

constexpr u32 SHA1_DIGEST_SIZE = 20;

struct sha1_context {
  u32 _state[5];
  u32 _byte_count_low;
  u32 _byte_count_high;
  u8 _block[64];
};

void sha1_initialize(sha1_context* ctx);
void sha1_update(sha1_context* ctx, const u8* data, u32 length);
void sha1_finish(sha1_context* ctx, u8 digest[SHA1_DIGEST_SIZE]);
/* Two contexts fed at once, each with its own bytes: the same as sha1_update(a, ...) and
 * sha1_update(b, ...), but where both have whole blocks to take the hardware block function
 * runs their rounds interleaved, close to twice as fast. The contexts must differ. */
void sha1_update_pair(sha1_context* a, const u8* data_a, u32 length_a, sha1_context* b,
                      const u8* data_b, u32 length_b);

/* Test seam: TRUE when the hardware block function is in use. sha1_use_hardware(FALSE) forces
 * the portable one, sha1_use_hardware(TRUE) returns to the hardware one where the processor
 * has it. Call it only while no other thread hashes. */
s32 sha1_hardware_in_use(void);
void sha1_use_hardware(s32 enable);

#endif
