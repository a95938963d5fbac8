/* The codes of the magnet task and its metadata collectors. 15390 is also the peer-wire pipe's
 * code for a message of 256 KiB or more (bt_cmd.h), which a refused metadata size or piece fails
 * the pipe with. */
#ifndef BT_DOWNLOAD_BT_MAGNET_BT_MAGNET_ERRORS_H
#define BT_DOWNLOAD_BT_MAGNET_BT_MAGNET_ERRORS_H

#include "common/ob_define.h"

#define BT_MAGNET_ERRORS(X)                                                                         \
  X(BT_ERR_CMD_TOO_LONG, 15390,                                                                     \
    "a peer message of 256 KiB or more, or a bad metadata size or metadata piece")                  \
  X(BT_ERR_MAGNET_FETCH_FAILED, 15414, "the magnet link's metadata could not be fetched")           \
  X(BT_ERR_MAGNET_TO_TASK, 15415, "the .torrent made from the metadata did not become a task")      \
  X(BT_ERR_METADATA_HASH, 15417, "the collected metadata's SHA-1 is not the info hash")

enum bt_magnet_error { BT_MAGNET_ERRORS(NB_ERROR_ENUM) };

#endif
