/* The BitTorrent task module as the engine's task manager calls it: module start and stop,
 * task create, build, start, stop, delete and the one-second refresh, the look-ups of the task
 * manager and the reporter, the peer adder of the tracker and DHT queries, and the notices of
 * the BitTorrent data manager.
 *
 * A task downloads the chosen files of one .torrent into a data directory: it owns the parsed
 * torrent, embeds its data manager right after the download-task base, and runs a BitTorrent
 * connect manager and a dispatcher. Peers come from the torrent's HTTP trackers (announced at
 * the start and again 120 s after an answer while the connect manager wants peers) and from the
 * DHT. Once a second the progress of every chosen file is published on the task's own share
 * board, which bt_get_file_info reads from any thread.
 *
 * Switch: "bt.enable_bt_download" (default 1), read at the module start. With 0, bt_init_task
 * and bt_start_task answer 15365, bt_stop_task only sets state 5 and bt_delete_task answers 0.
 *
 * Deletion of a built task answers 4120: the data manager closes its files and the record is
 * freed on the close notice (bt_notify_file_closing_result_event), which also deletes the
 * files when the task manager asked for it, and signals the task manager.
 *
 * Threads: the engine thread only, except bt_get_file_info. Ownership: the task record is this
 * module's; the task manager holds it from bt_create_task until the delete's answer. */
#ifndef BT_DOWNLOAD_BT_TASK_H
#define BT_DOWNLOAD_BT_TASK_H

#include "asyn_frame/msg.h"
#include "bt_download/bt_data_manager/bt_data_manager.h"
#include "bt_download/bt_define.h"
#include "common/list.h"
#include "common/map.h"
#include "common/set.h"
#include "dispatcher/dispatcher.h"
#include "download_task/download_task.h"

/* Tracker state: 0 never asked, 1 asking, 2 last answer good, 3 failed, 4 stopped. DHT state:
 * 1 searching, 3 registration failed, 4 stopped. */
enum bt_query_state {
  BT_QUERY_NONE = 0,
  BT_QUERY_RUNNING = 1,
  BT_QUERY_SUCCESS = 2,
  BT_QUERY_FAILED = 3,
  BT_QUERY_STOPPED = 4
};

/* Acceleration of one file: 0 none, 1 accelerating, 4 not to be accelerated or ended. */
enum bt_accelerate_state { BT_ACCELERATE_NONE = 0, BT_ACCELERATING = 1, BT_ACCELERATE_END = 4 };

#define BT_TRACKER_RETRY_MS 120000u
#define BT_SEED_PATH_ROOM 1016
#define BT_DATA_PATH_ROOM 512

/* What bt_init_task builds a task from (the task manager copies it out of its creation record).
 * Texts need not be terminated at their lengths; the data path ends in '/'. */
struct bt_task_para {
  const char* _seed_path;
  u32 _seed_path_len;
  const char* _data_path;
  u32 _data_path_len;
  const u32* _file_indexes;
  u32 _file_num;
  u32 _switch_mode; /* 0 to 5, the torrent parser's text-encoding modes */
};

/* One chosen file. */
struct bt_file_info {
  u32 _file_index;
  const char* _file_name; /* borrowed from the torrent's entry */
  u32 _file_name_len;
  u64 _file_size;
  u64 _downloaded_data_size;
  u64 _written_data_size;
  u32 _file_percent;
  u32 _file_status; /* 0 waiting, 1 downloading, 2 finished, 3 failed */
  u32 _query_result; /* hub query state */
  u32 _error_code;
  u32 _hub_result;  /* the hub's last returned value */
  u32 _has_record;  /* 1 when the hub supplied the file's content ids */
  u32 _accelerate_state;
  u32 _publish;     /* 1: copy into the user record on the next tick */
};

struct bt_task {
  struct download_task _task;
  struct bt_data_manager _data_manager;
  struct torrent_parser* _torrent; /* owned */
  struct map _file_info_map;       /* file index to bt_file_info* */
  struct map _file_task_info_map;  /* file index to the file's acceleration record */
  struct list _query_para_list;    /* outstanding per-file hub queries */
  struct list* _tracker_url_list;  /* borrowed from the torrent */
  struct set _wanted_files;        /* the chosen indexes, which the torrent reads */
  char _data_path[BT_DATA_PATH_ROOM];
  u32 _data_path_len;
  u32 _tracker_state;
  u32 _dht_state;
  u32 _query_hub_timer_id;
  u32 _query_hub_seq;
  u32 _tracker_timer_id;
  struct rw_sharebrd* _board;                      /* over _user_files */
  struct bt_file_info_for_user* _user_files;       /* sorted by file index */
  u32 _file_num;
  void* _magnet_task; /* null for a task made from a .torrent file */
  u32 _magnet_mode;
  u32 _is_magnet;
  /* A failed conversion whose data manager still closes: 1 while the task manager holds the
   * record, 2 once its delete waits for the close notice. */
  u32 _conversion_closing;
};

static inline struct bt_task* bt_of(struct download_task* task) { return (struct bt_task*)task; }

int init_bt_download_module(void);
int uninit_bt_download_module(void);
/* The switch as read at the module start. */
s32 bt_is_enable_download(void);

int bt_create_task(struct download_task** out);
struct bt_magnet_task;
/* A made record becomes the holder of a running magnet task (bmt_create_task), which it owns
 * from now on: it starts and stops as state only, and its refresh turns it into a BitTorrent
 * task over the fetched .torrent (text-encoding mode switch_mode) once the metadata is in (15414
 * when the fetch fails, 15415 when the .torrent does not become a task; -1 after a conversion
 * when the magnet task asked for a restart). A failed one keeps its record, failed, until its
 * delete: freed at once (0), or by the close notice (DM_ERR_DEFERRED) when the failed build
 * left its data manager closing. No operation of the engine makes one: tests and benchmarks do. */
int bt_init_magnet_task(struct download_task* task, struct bt_magnet_task* magnet, u32 switch_mode);
/* *out_closing: 1 when the record was kept for a deferred answer, 0 when it was freed. */
int bt_init_task(const struct bt_task_para* para, struct download_task* task, u32* out_closing);
int bt_start_task(struct download_task* task);
int bt_stop_task(struct download_task* task);
int bt_delete_task(struct download_task* task);
int bt_update_info(struct download_task* task);
/* 1 when the task's torrent has that 20-byte info hash, else 0. */
s32 bt_is_task_exist_by_info_hash(struct download_task* task, const u8* info_hash);
s32 bt_is_task_exist_by_gcid(struct download_task* task, const u8* gcid);
/* The connect manager of the first file with that GCID, its index in *file_index; none. */
struct connect_manager* bt_get_task_connect_manager(struct download_task* task, const u8* gcid,
                                                    u32* file_index);
int bt_get_file_info_pool(struct download_task* task, struct bt_file_info_pool* slot);
/* Any thread: one user record by binary search, under the board's read flag. 1174 while the
 * engine thread writes the records, 15364 when the index is not chosen. */
int bt_get_file_info(struct bt_file_info_pool* slot, struct bt_file_info_for_user* out,
                     u32 file_index);
/* The peer adder that the tracker and DHT queries call (requester: the task). 7174 when the
 * connect manager knows the peer already. */
int bt_add_bt_peer_resource(void* requester, u32 ip, u16 port);

/* Notices of the data manager. */
int bt_notify_file_closing_result_event(struct download_task* task);
int bt_notify_report_task_success(struct download_task* task);
s32 bt_report_single_file(struct download_task* task, u32 file_index, s32 success);
int bt_query_hub_for_single_file(struct download_task* task, u32 file_index);
int bt_notify_have_piece(struct download_task* task, u32 piece_index);
int bt_update_pipe_can_download_range(struct download_task* task);

/* The tracker announces' end (owner: the task) and the re-announce timer. */
int bt_res_query_bt_tracker_callback(void* owner, s32 result);
void bt_handle_query_bt_tracker_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed,
                                        u32 msgid);

/* ---- seams ---- */

/* What the task asks of the task manager above it. */
struct bt_task_manager_ops {
  /* 1 when another BitTorrent task (magnet tasks aside) has the info hash. */
  s32 (*tm_is_task_exist_by_info_hash)(const u8* info_hash);
  void (*tm_signal_sevent_handle)(void);
};
/* Copied; null (or null entries) restores "no other task" and a signal that does nothing. */
void bt_set_task_manager_ops(const struct bt_task_manager_ops* ops);
/* The re-announce timer; null restores start_timer and cancel_timer. */
void bt_set_timer_ops(const struct ds_timer_ops* ops);
/* Test seam: every further build's last step (the dispatcher's) fails with code; 0 turns it off. */
void bt_test_fail_dispatcher_step(int code);

#endif
