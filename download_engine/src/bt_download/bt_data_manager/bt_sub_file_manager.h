/* The BitTorrent sub-file manager: one bt_sub_file per selected file of a torrent, each written
 * as an engine file of its own (a file_info with its ".bv" temporary file and ".bv.cfg" resume
 * file), with per-file states, byte counters and the task's totals.
 *
 * This step holds the set-up with the disk check of every selected file (a final file of the
 * right size is finished, one of another size deleted; a ".bv" with its ".bv.cfg" resumes with
 * the stored received count; an empty file is created at once), the per-file and task-wide
 * getters, the chunked downloadable ranges of a file larger than the size budget, and a
 * tear-down for a manager without open engine files. Opening engine files, the per-tick
 * dispatch and the file callbacks come with the next step.
 *
 * Paths: the final path is the data path (a '/' added when missing), then the file's path and
 * name inside the torrent; it and its ".bv" and ".bv.cfg" forms hold at most 1015 bytes, and a
 * final path whose normalised form leaves the data path is refused (6152).
 *
 * The calls into the data manager go through bfm_data_manager_ops (bfm_set_data_manager_ops),
 * which the data manager fills in and tests replace with a recording owner. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_MANAGER_BT_SUB_FILE_MANAGER_H
#define BT_DOWNLOAD_BT_DATA_MANAGER_BT_SUB_FILE_MANAGER_H

#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/map.h"
#include "common/ob_speed_calculator.h"
#include "common/range.h"

struct file_info;

#define BFM_PATH_MAX 1015 /* bytes of a sub-file's path, without its NUL */
#define BFM_DATA_PATH_ROOM 512

enum bfm_status { BFM_WAITING = 0, BFM_DOWNLOADING = 1, BFM_FINISHED = 2, BFM_FAILED = 3 };
enum bfm_file_state { BFM_OPENING = 0, BFM_OPEN = 1, BFM_CLOSING = 2, BFM_CLOSED = 3 };

struct bt_file_manager;

struct bt_sub_file {
  u32 _file_index;
  u32 _status;                 /* bfm_status */
  struct file_info* _file_info; /* while the engine file exists */
  struct bt_file_manager* _owner;
  u64 _file_size;
  u64 _recv_snapshot;
  u64 _write_snapshot;
  u32 _err_code;
  u32 _has_hub_info;
  u32 _accelerate_stopped;
  u32 _wait_for_close;
  u32 _file_state; /* bfm_file_state */
  struct speed_calculator _speed;
  u32 _idle_ticks;
  u32 _start_time;
  u32 _download_seconds;
  u64 _server_bytes;
  u64 _peer_bytes;
  u64 _cdn_bytes;
  u64 _cloud_bytes;
};

struct bt_file_manager {
  struct map _sub_files; /* file index (pointer-sized integer) to bt_sub_file* */
  u32 _open_count;
  void* _owner; /* the BitTorrent data manager */
  struct torrent_parser* _torrent;
  char _data_path[BFM_DATA_PATH_ROOM];
  u32 _data_path_len;
  u64 _recv_total;
  u64 _write_total;
  u64 _torrent_size;
  u64 _selected_size;
  u64 _open_size;
  u32 _closing;
  u32 _stopping;
  u32 _chunk_count;
  struct bt_sub_file* _big_file;
  u32 _all_finished;
  u32 _success_reported;
  u64 _server_bytes;
  u64 _peer_bytes;
  u64 _cdn_bytes;
};

/* What the sub-file manager tells its data manager; any slot may be null. */
struct bfm_data_manager_ops {
  int (*notify_add_file_range)(void* owner, u32 file_index, const struct range* file_range);
  int (*notify_delete_file_range)(void* owner, u32 file_index, const struct range* file_range);
  int (*notify_task_stop_success)(void* owner);
};

/* Replaces the table (null: no calls). */
void bfm_set_data_manager_ops(const struct bfm_data_manager_ops* ops);

/* Reads "bt.max_cur_downloading_size" (314572800), "bt.sub_file_idle_ticks" (300) and
 * "bt.sub_file_max_num" (3). */
int bfm_init_module(void);
int bfm_uninit_module(void);

/* 15364 for an index not below the torrent's file count, 6152 for a path too long or leaving
 * the data path; a failure frees the records. */
int bfm_init_struct(struct bt_file_manager* manager, void* owner, struct torrent_parser* torrent,
                    const u32* selected, u32 selected_count, const char* data_path,
                    u32 data_path_len);
/* Frees the records and reports the stop to the data manager (no engine file may be open). */
int bfm_uninit_struct(struct bt_file_manager* manager);

/* The final path of a selected file into out (room bytes): 15364, 6152. */
int bfm_get_final_path(struct bt_file_manager* manager, u32 file_index, char* out, u32 room);

/* Hands the file's units to the data manager: the whole file, or for a file larger than the
 * budget its next chunk (the previous chunk is withdrawn first). */
int bfm_add_file_downloading_range(struct bt_file_manager* manager, struct bt_sub_file* sub_file);
/* Runs the above for the big file: 1, or 0 without one. */
s32 bfm_update_big_file_downloading_range(struct bt_file_manager* manager);

struct bt_sub_file* bfm_get_sub_file(struct bt_file_manager* manager, u32 file_index);
s32 bfm_get_file_status(struct bt_file_manager* manager, u32 file_index);
s32 bfm_get_file_err_code(struct bt_file_manager* manager, u32 file_index);
u64 bfm_get_sub_file_size(struct bt_file_manager* manager, u32 file_index);
u32 bfm_get_sub_file_percent(struct bt_file_manager* manager, u32 file_index);
u32 bfm_get_downloading_time(struct bt_file_manager* manager, u32 file_index);
u64 bfm_get_sub_file_download_data_size(struct bt_file_manager* manager, u32 file_index);
u64 bfm_get_sub_file_writed_data_size(struct bt_file_manager* manager, u32 file_index);
s32 bfm_is_file_info_opening(struct bt_file_manager* manager, u32 file_index);
s32 bfm_is_waited_success_close_file(struct bt_file_manager* manager, u32 file_index);
/* Each out may be null; 15364 when not selected. */
int bfm_get_sub_file_dl_size(struct bt_file_manager* manager, u32 file_index, u64* server_bytes,
                             u64* peer_bytes, u64* cdn_bytes, u64* cloud_bytes);
/* 1 for a name of a binary kind, 2 for others, 0 when the name cannot be had. */
s32 bfm_get_sub_file_type(struct bt_file_manager* manager, u32 file_index);
u32 bfm_get_total_file_percent(struct bt_file_manager* manager);
u64 bfm_get_total_file_download_data_size(struct bt_file_manager* manager);
u64 bfm_get_total_file_writed_data_size(struct bt_file_manager* manager);
u64 bfm_get_total_file_size(struct bt_file_manager* manager);
u64 bfm_get_file_size(struct bt_file_manager* manager);
int bfm_get_dl_size(struct bt_file_manager* manager, u64* server_bytes, u64* peer_bytes,
                    u64* cdn_bytes);

#endif
