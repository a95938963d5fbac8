/* The peer id: 16 characters that name this device to the hub servers and to peers.
 *
 * Built on the first call that finds a hardware address, as its 12 upper-case hex digits
 * followed by "003V", and kept. While no address is found the id reads "XXXXXXXXXXXX003V" and
 * the call answers 1925 (and looks again next time). The hardware address is the first
 * link-level entry of the platform layer's interface listing (ob_get_interfaces) that is not a
 * loopback interface, is not named "en1", does not begin with 00:00:00 and is not
 * 00:50:56:C0:00:01.
 *
 * Threads: any thread (the kept id is under a lock). Callers own every buffer. */
#ifndef OB_PEERID_H
#define OB_PEERID_H

#include "common/ob_define.h"

#define OB_PEERID_ERRORS(X)                                                                \
  X(OB_ERR_NO_PHYSICAL_ADDRESS, 1724, "no usable hardware address")                        \
  X(OB_ERR_PEERID_NOT_BUILT, 1925, "the peer id is the fallback: no hardware address yet")

enum ob_peerid_error {
  OB_PEERID_ERRORS(NB_ERROR_ENUM)
};

#define PEER_ID_SIZE 16
#define PEER_ID_SUFFIX "003V"
#define MAC_ADDRESS_SIZE 6

/* Copies min(length, 17) bytes of the id (16 characters and the NUL). 0 once built from a
 * hardware address, 1925 with the fallback id; 1624 for a null buffer. */
int get_peerid(char* buffer, u32 length);
/* The 6-byte hardware address; *length must be at least 6 on entry (else 1026) and is 6 on
 * return. 1724 when no interface qualifies; the listing's error when it fails. */
int get_physical_address(u8* address, u32* length);

/* Test seam: forgets the kept id so that the next call looks again. */
void peerid_test_reset(void);

#endif
