/* The peer capability byte that the peer-to-peer protocols exchange.
 *
 * Bits: 0 behind a NAT, 2 behind the same NAT as this peer, 4 a CDN server peer, 6 supports
 * the new UDT transport; bits 1, 3 and 5 are carried without a name of their own. This peer's
 * own byte is 0x6A (bits 1, 3, 5 and 6) plus bit 0 when its local IP is private; it is computed
 * on first use and kept.
 *
 * Threads: any thread; the kept byte is atomic. */
#ifndef OB_PEER_CAPABILITY_H
#define OB_PEER_CAPABILITY_H

#include "common/ob_define.h"

#define OB_OWN_CAPABILITY_BASE 0x6A

/* This peer's own byte. */
u8 get_peer_capability(void);
/* The seven flags, in argument order, become bits 0 to 6 of *capability (non-zero = set). */
int set_peer_capability(u8* capability, s32 is_nated, s32 bit1, s32 is_same_nat, s32 bit3,
                        s32 is_cdn, s32 bit5, s32 is_support_new_udt);
s32 is_nated(u8 capability);
s32 is_same_nat(u8 capability);
s32 is_cdn(u8 capability);
s32 is_support_new_udt(u8 capability);

/* Test seam: forgets the kept byte so that the next call computes it again. */
void peer_capability_test_reset(void);

#endif
