/* Random bytes from the operating system's generator (getrandom(2)), for every value a peer or
 * another process must not be able to guess or share: UDT ports and sequence bases, broker
 * sequence numbers, connection ids, the eMule user hash, obfuscation markers.
 *
 * Threads: any thread; no state. */
#ifndef OB_RANDOM_H
#define OB_RANDOM_H

#include "common/ob_define.h"

/* Fills len bytes; 0, or errno when the generator cannot be read (buffer then unspecified). */
s32 ob_random_bytes(void* buffer, u32 len);
/* A random 16-bit and 32-bit value; 0 only by chance or when the generator fails. */
u16 ob_random_u16(void);
u32 ob_random_u32(void);

#endif
