/* BitTorrent helpers of the peer wire and the tracker client: the local peer id and the
 * escaping of bytes for a tracker URL.
 *
 * Engine thread only (the peer id is made on the first call and kept for the run). */
#ifndef BT_DOWNLOAD_BT_UTILITY_BT_UTILITY_H
#define BT_DOWNLOAD_BT_UTILITY_BT_UTILITY_H

#include "common/ob_define.h"

#define BT_PEER_ID_PREFIX "-UT3000-"
#define BT_PEER_ID_PREFIX_LEN 8

/* The local 20-byte peer id into buffer: -1 when the room is below 20. The id is the prefix
 * followed by 12 bytes of a SHA-1 over the prefix, the time and a random number; the same for
 * every call of a run. */
int bt_get_local_peerid(char* buffer, u32 room);
/* Percent-escapes count bytes into out for a URL: ASCII letters and digits stay, every other
 * byte becomes '%' and two upper-case hex digits; no terminator. *room in: the size of out;
 * out: the bytes written (0 for a count of 0 or less). 1424 when the escapes do not all fit
 * (those that fit are written, none cut in half); 1624 for null pointers. */
int bt_escape_string(const u8* bytes, s32 count, char* out, u32* room);
/* 1 when a peer id begins with "-BC" or "exbc" (a BitComet client), else 0 (also for null). */
s32 bt_is_bitcomet_peer(const u8* peer_id);
/* 1 when a peer id begins with "-UT", else 0. */
s32 bt_is_UT_peer(const u8* peer_id);

#endif
