/* The hub packet: a 12-byte little-endian header (u32 version, u32 sequence, u32 length of the
 * bytes that follow) and a body enciphered with AES-128 in blocks of 16 (ECB, PKCS#7 padding)
 * under a key that is the MD5 digest of the packet's first 8 bytes. It travels as the body of
 * an HTTP POST whose target is written in absolute form. The hub commands, the statistics
 * reports and the cloud command server's binary commands use it (docs/hub-packet.md).
 *
 * Threads: any; nothing here keeps state (build_http_header reads the hub settings record,
 * which the module fills at its start). Callers own every buffer. */
#ifndef RES_QUERY_RES_QUERY_PACKET_H
#define RES_QUERY_RES_QUERY_PACKET_H

#include "common/ob_define.h"

#define HUB_PACKET_HEADER_LEN 12
#define HUB_VERSION_SHUB 54  /* server hub, BitTorrent hub, statistics hub */
#define HUB_VERSION_PHUB 65  /* peer hub, partner tracker */

/* The length of the enciphered body of a plain body of plain_len bytes (padding included). */
static inline u32 hub_encrypted_body_len(u32 plain_len) { return (plain_len + 16) & ~15u; }
/* The whole packet's length after encryption: the Content-Length of its POST. */
static inline u32 hub_encrypted_packet_len(u32 plain_body_len) {
  return HUB_PACKET_HEADER_LEN + hub_encrypted_body_len(plain_body_len);
}

/* Enciphers the packet in place: *length in is the plain packet's length (at least 12), out
 * the enciphered one; the length field at offset 8 becomes the enciphered body's length. The
 * buffer must hold 16 bytes more than the plain packet. 1624 for a null argument or a packet
 * shorter than its header. */
int aes_encrypt(char* packet, u32* length);
/* The same, for the eMule code. */
int res_query_aes_encrypt(char* packet, u32* length);
/* Deciphers a received packet in place. A length whose remainder modulo 16 is not 12 is taken
 * as a plain packet and left as it is (0). Otherwise the padding byte must be 1 to 16 and
 * *length drops by it; -1 for a wrong padding byte or a packet of only its header. The length
 * field at offset 8 is left as received. */
int aes_decrypt(char* packet, u32* length);

/* The POST header for hub kind 0, 1, 2, 3, 4, 5 or 9 (-1 for another kind): "POST
 * http://host:port/ HTTP/1.1", "Host: host:port", "Content-Length: content_length",
 * "Content-Type: application/octet-stream", "Connection: Close", "User-Agent: Mozilla/4.0",
 * an Accept line for any type and the empty line. *size in: the buffer's room; out: the header's length.
 * 1624 for a null argument, 1424 when the header does not fit. */
int build_http_header(char* buffer, u32* size, u32 content_length, u32 hub_kind);

#endif
