/* The hub work of a BitTorrent task's files, on the engine thread.
 *
 * Per-file query (bt_query): the BitTorrent hub is asked, by info hash and file index, for a
 * chosen file's content ids when the data manager wants them. Query state of the file: 1 sent,
 * 2 answered, 3 failed (error code 131; every such file is asked again when the 120 s one-shot
 * retry timer fires while the task runs and the file downloads), 4 over (answered without
 * information, the file stopped downloading, or the task stopped).
 *
 * Acceleration (bt_accelerate): the largest downloading file that the hub knows (query state 2,
 * hub info received) gets a sub connect manager of its own, filled with the server resources the
 * server hub knows for its CID (at most "res_query.max_query_shub_retry_count", default 2,
 * queries) and the peers that the peer hub and the partner tracker know for its GCID, asked
 * again every 120 s while more are wanted. At most "bt.max_bt_accelerate_num" (default 1) files
 * of a task at once. Ending cancels every query of the file and deletes its sub-manager; the
 * file's acceleration state is then 4 for the rest of the run.
 *
 * Every hub query carries an identity that the hub's callback gives back: the query record
 * (bt_query_para) for the per-file query, the file's res_query_user_data (task, file index) for
 * the acceleration queries, which is also what the hub's resource handlers use to find the
 * sub-manager. A cancelled query's answer never arrives, so the records may be freed right
 * after their cancel. */
#ifndef BT_DOWNLOAD_BT_ACCELERATE_H
#define BT_DOWNLOAD_BT_ACCELERATE_H

#include "asyn_frame/msg.h"
#include "bt_download/bt_task.h"
#include "res_query/res_query_interface.h"

#define BT_HUB_RETRY_MS 120000u
#define BT_QUERY_ERR_CODE 131 /* a file's error code after a failed per-file query */

/* One outstanding or retried per-file query. */
struct bt_query_para {
  struct bt_task* _task;
  u32 _file_index;
};

/* Query states of an accelerated file's sources. */
enum bt_source_query_state {
  BT_SRC_QUERYING = 1,
  BT_SRC_ANSWERED = 2,
  BT_SRC_FAILED = 3,
  BT_SRC_STOPPED = 4
};

/* One accelerated file, in the task's acceleration map under its index. */
struct bt_file_task_info {
  u32 _marker;          /* 1 */
  u32 _timer_id;        /* the repeating re-query timer, 0 when none */
  u32 _tracker_cookie;  /* the last partner-tracker answer's, sent with the next query */
  u32 _shub_seq;
  u32 _shub_count;      /* server-hub queries sent */
  u32 _shub_state;
  u32 _phub_state;
  u32 _tracker_state;
  u32 _cdn_state;       /* 4 after the first round: never asked */
  u32 _gcid_known;      /* the data manager had the hub's GCID when the acceleration began */
  u32 _bcid_valid;      /* the block hashes agree with a hub answer or were installed from one */
  u32 _answer_value;    /* the last server-hub answer's */
  struct res_query_user_data _query;
};

/* The hub commands the task sends; a seam for the tests (null entries: the hub query module). */
struct bt_hub_ops {
  int (*bt_info)(void* user_data, res_query_bt_info_handler callback, const u8* info_hash,
                 u32 file_index, u32 flag, u32 query_times);
  int (*shub_by_cid)(void* user_data, res_query_shub_handler callback, const u8* cid,
                     u64 file_size, u32 by_gcid, const void* url_or_gcid, u32 flag, u32 count,
                     u8 bonus, u32 query_times, u8 extra);
  int (*phub)(void* user_data, res_query_phub_handler callback, const u8* cid, const u8* gcid,
              u64 file_size, u8 count, u8 net_kind);
  int (*tracker)(void* user_data, res_query_tracker_handler callback, u32 cookie,
                 const u8* gcid, u64 file_size, u8 count, u32 unused, u32 four_bytes, u16 last);
  int (*cancel)(void* user_data, u32 kind);
};
void bt_set_hub_ops(const struct bt_hub_ops* ops);
const struct bt_hub_ops* bt_hub_ops_now(void);

/* Module start and end: the query and acceleration slabs and the task base's peer-GCID hook. */
int bt_hub_module_init(void);
void bt_hub_module_uninit(void);

/* ---- per-file queries ---- */

int bt_start_query_hub_for_single_file(struct bt_task* bt, u32 file_index);
/* Cancels the retry timer and every query; the files still querying get state 4. */
int bt_stop_query_hub(struct bt_task* bt);
int bt_query_info_callback(void* user_data, s32 error, u32 result, u32 has_info, u64 file_size,
                           const u8* cid, const u8* gcid, u32 gcid_level, const u8* bcids,
                           u32 bcid_bytes, u32 block_size, u32 value);
void bt_handle_query_info_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed,
                                  u32 msgid);

/* ---- acceleration ---- */

/* Starts the largest eligible file (the lowest index among equals); 0 when none. */
int bt_start_next_accelerate(struct bt_task* bt);
int bt_start_accelerate(struct bt_task* bt, struct bt_file_info* info, u32 file_index);
/* The lookup's error when the file is not accelerated. */
int bt_stop_accelerate(struct bt_task* bt, u32 file_index);
int bt_clear_accelerate(struct bt_task* bt);
/* Sends the queries of an accelerated file that are due; 4219 without a known CID. */
int bt_start_res_query_accelerate(struct bt_task* bt, struct bt_file_task_info* rec);
int bt_res_query_shub_callback(void* user_data, s32 error, u32 no_result, u64 file_size,
                               const u8* cid, const u8* gcid, u32 gcid_level, const u8* bcids,
                               u32 bcid_bytes, u32 block_size, u8 extra, const char* suffix,
                               u32 control_value);
int bt_res_query_phub_callback(void* user_data, s32 error, u32 result, u32 interval);
int bt_res_query_tracker_callback(void* user_data, s32 error, u32 result, u32 interval,
                                  u32 cookie);
void bt_handle_query_accelerate_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed,
                                        u32 msgid);

/* ---- shared with the task ---- */

struct bt_file_info* bt_find_file_info(struct bt_task* bt, u32 file_index);
struct bt_file_task_info* bt_find_accelerate(struct bt_task* bt, u32 file_index);
const struct ds_timer_ops* bt_timer_ops(void);
int bt_hub_query_slab_create(void);
void bt_hub_query_slab_destroy(void);

#endif
