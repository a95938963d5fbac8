/* Private to sha1.cpp and sha1_shani.cpp: the SHA-1 block functions. Each compresses whole
 * 64-byte blocks into the five state words. */
#ifndef SHA1_BLOCK_H
#define SHA1_BLOCK_H

#include "common/ob_define.h"

void sha1_blocks_portable(u32 state[5], const u8* data, u32 blocks);

/* Only where sha1_shani_supported() answers true. */
void sha1_blocks_shani(u32 state[5], const u8* data, u32 blocks);
/* Two messages' blocks at once, the same number of each. */
void sha1_blocks_shani_pair(u32 state_a[5], const u8* data_a, u32 state_b[5], const u8* data_b,
                            u32 blocks);
bool sha1_shani_supported();

#endif
