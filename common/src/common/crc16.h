/* CRC-16/X-25 (reflected polynomial 0x1021, table 0x8408, initial value 0xFFFF, final XOR
 * 0xFFFF): the record checksums of the service's stores and the node-id check bytes.
 *
 * Any thread; no state is shared. ob_get_crc16 is the whole computation; a running value is
 * started at 0xFFFF, fed with ob_add_crc16 and ended with ob_inv_crc16. */
#ifndef CRC16_H
#define CRC16_H

#include "common/ob_define.h"

u16 ob_get_crc16(const u8* data, u32 length);
/* Feeds bytes into a running value, without the initial and final steps. */
u16 ob_add_crc16(u16 crc, const u8* data, u32 length);
/* The final step: crc XOR 0xFFFF. */
u16 ob_inv_crc16(u16 crc);

#endif
