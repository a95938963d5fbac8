/* Records and error codes that the BitTorrent modules share with the engine core.
 *
 * The parser's records and codes come from bt_download/torrent_parser/torrent_parser.h, the
 * range switch's (bt_range among them) from bt_download/bt_data_manager/bt_range_switch.h; the
 * BitTorrent data manager is declared by name only until its module completes it. Any engine
 * module may include this. */
#ifndef BT_DOWNLOAD_BT_DEFINE_H
#define BT_DOWNLOAD_BT_DEFINE_H

#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/ob_define.h"
#include "data_manager/data_manager.h"

#define BT_ERRORS(X) X(BT_ERR_DISABLED, 15365, "BitTorrent download is switched off")

enum bt_error {
  BT_ERRORS(NB_ERROR_ENUM)
  BT_ERR_SUB_FILE_SIZE = DM_ERR_BAD_FILE_SIZE, /* a sub-file's size differs from the known one */
};

struct bt_data_manager;
struct rw_sharebrd;

/* The progress of one chosen file of a BitTorrent task as the engine API hands it out. */
struct bt_file_info_for_user {
  u32 _file_index;
  u64 _file_size;
  u64 _downloaded_data_size;
  u64 _written_data_size;
  u32 _file_percent;
  u32 _file_status;      /* 0 waiting, 1 downloading, 2 finished, 3 failed */
  u32 _query_result;     /* hub query: 0 none, 1 querying, 2 answered, 3 to retry, 4 over */
  u32 _error_code;
  u32 _has_record;       /* 1 when the hub supplied the file's content ids */
  u32 _accelerate_state; /* 0 none, 1 accelerating, 4 not to be accelerated or ended */
};

/* One slot of the task manager's BitTorrent file board (task id 0: free), filled by the
 * BitTorrent task and read through it. */
struct bt_file_info_pool {
  u32 _task_id;
  u32 _file_num;
  struct rw_sharebrd* _brd_ptr;         /* the task's own share board of its file records */
  struct bt_file_info_for_user* _file_info_for_user; /* its sorted file records */
};

#endif
