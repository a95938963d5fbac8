/* Records and error codes that the BitTorrent modules share with the engine core.
 *
 * bt_range is complete; the BitTorrent data manager, the range switch and the parser records
 * are declared by name only until the BitTorrent modules complete them. Any engine module may
 * include this. */
#ifndef BT_DOWNLOAD_BT_DEFINE_H
#define BT_DOWNLOAD_BT_DEFINE_H

#include "common/ob_define.h"
#include "data_manager/data_manager.h"

#define BT_ERRORS(X)                                                                   \
  X(BT_ERR_FILE_INDEX, 15364, "no such file in the torrent (or a file index repeats)") \
  X(BT_ERR_DISABLED, 15365, "BitTorrent download is switched off")                     \
  X(BT_ERR_SWITCH_MODE, 15368, "a text-encoding mode outside 0 to 5")                  \
  X(BT_ERR_RANGE_SWITCH, 15378, "a range that the range switch cannot map")

enum bt_error {
  BT_ERRORS(NB_ERROR_ENUM)
  BT_ERR_SUB_FILE_SIZE = DM_ERR_BAD_FILE_SIZE, /* a sub-file's size differs from the known one */
};

/* A range of the torrent's byte stream (without the padding of the unit space). */
struct bt_range {
  u64 _pos;
  u64 _length;
};

struct bt_data_manager;
struct bt_range_switch;
struct bt_file_info;
struct rw_sharebrd;

/* One slot of the task manager's BitTorrent file board (task id 0: free), filled by the
 * BitTorrent task and read through it. */
struct bt_file_info_pool {
  u32 _task_id;
  u32 _file_num;
  struct rw_sharebrd* _brd_ptr;         /* the task's own share board of its file records */
  struct bt_file_info* _file_info_for_user; /* its sorted file records */
};
struct torrent_parser;
struct torrent_file_info;

#endif
