/* BitTorrent helpers for the tracker client: the local peer id and the escaping of bytes for
 * a tracker URL.
 *
 * Not in this build: both answer -1 and write nothing. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_UTILITY_H
#define BT_DOWNLOAD_BT_UTILITY_H

#include "common/ob_define.h"

/* The local 20-byte peer id into buffer (room at least 20). */
int bt_get_local_peerid(char* buffer, u32 room);
/* Percent-escapes count bytes into out; *room in: its size, out: the bytes written. */
int bt_escape_string(const u8* bytes, s32 count, char* out, u32* room);

#endif
