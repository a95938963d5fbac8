/* The BitTorrent sub-file manager: one bt_sub_file per selected file of a torrent, each written
 * as an engine file of its own (a file_info with its ".bv" temporary file and ".bv.cfg" resume
 * file), with per-file states, byte counters and the task's totals.
 *
 * Set-up checks what lies on disk for every selected file (a final file of the right size is
 * finished, one of another size deleted; a ".bv" with its ".bv.cfg" resumes with the stored
 * received count; an empty file is created at once). Each tick the data manager runs the result
 * pass and the dispatch: slow files fail, the task's success or failure is reported, and waiting
 * files are opened, largest first, while fewer than "bt.sub_file_max_num" are open and their
 * sizes add up to less than "bt.max_cur_downloading_size". A file larger than that budget is
 * handed out in chunks of the budget. A file whose data is all written and verified has its CID
 * (and GCID, with the hub's block hashes) checked, is closed, and on the close takes its final
 * name. Tear-down stops every file and reports to the data manager once every file is closed.
 *
 * Paths: the final path is the data path (a '/' added when missing), then the file's path and
 * name inside the torrent; it and its ".bv" and ".bv.cfg" forms hold at most 1015 bytes, the
 * engine file's directory at most 511 and its ".bv" name at most 503; a final path whose
 * normalised form leaves the data path is refused (6152).
 *
 * The calls into the data manager go through bfm_data_manager_ops (bfm_set_data_manager_ops),
 * which the data manager fills in and tests replace with a recording owner. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_MANAGER_BT_SUB_FILE_MANAGER_H
#define BT_DOWNLOAD_BT_DATA_MANAGER_BT_SUB_FILE_MANAGER_H

#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/map.h"
#include "common/ob_speed_calculator.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

struct file_info;
struct list;
struct range_data_buffer;
struct resource;

#define BFM_PATH_MAX 1015 /* bytes of a sub-file's path, without its NUL */
#define BFM_DATA_PATH_ROOM 512
#define BFM_DIRECTORY_MAX 511 /* bytes of the engine file's directory */
#define BFM_NAME_MAX 503      /* bytes of the engine file's name, ".bv" included */

/* Codes of a sub-file (its error code) and of the manager's calls. */
#define BFM_ERRORS(X)                                                                        \
  X(BFM_ERR_TOO_MANY_CHECK_FAILURES, 15383, "a range of the file failed its checks too often") \
  X(BFM_ERR_NO_FILE_RECORD, 15384, "the sub-file has no engine file")                        \
  X(BFM_ERR_GCID_MISMATCH, 15386, "the sub-file's GCID differs from the hub's")              \
  X(BFM_ERR_SLOW, 15389, "the sub-file received nothing for too long")                       \
  X(BFM_ERR_CID_MISMATCH, 15393, "the sub-file's CID differs from the hub's")                \
  X(BFM_ERR_CREATE_FAILED, 15394, "the sub-file's engine file could not be created")         \
  X(BFM_ERR_WAIT_PIECE_CHECK, 15395, "all data written, waiting for the piece checks")       \
  X(BFM_ERR_CID_NO_MEMORY, 15396, "no memory to compute the sub-file's CID (retried)")       \
  X(BFM_ERR_BCID_NO_MEMORY, 15397, "no memory for the sub-file's block hashes")              \
  X(BFM_ERR_SOME_FILES_FAILED, 15400, "every sub-file ended and not all of them finished")   \
  X(BFM_ERR_FILE_NOT_OPEN, 15403, "the sub-file's engine file is not open")                  \
  X(BFM_ERR_CID_NOT_COMPUTED, 15406, "the sub-file's CID could not be computed")

enum bfm_error {
  BFM_ERRORS(NB_ERROR_ENUM)
  /* A second engine file for a sub-file, or acceleration of a file not downloading. */
  BFM_ERR_REFUSED = BT_ERR_RANGE_SWITCH,
};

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

/* What the sub-file manager tells its data manager (owner: the manager's owner); any slot may
 * be null. */
struct bfm_data_manager_ops {
  int (*notify_add_file_range)(void* owner, u32 file_index, const struct range* file_range);
  int (*notify_delete_file_range)(void* owner, u32 file_index, const struct range* file_range);
  /* received: the units the file's resume file listed. */
  int (*notify_start_file)(void* owner, u32 file_index, struct range_list* received);
  int (*notify_stop_file)(void* owner, u32 file_index);
  int (*query_hub_for_single_file)(void* owner, u32 file_index);
  /* A block check of the file's engine file: its unit range, ok 1 passed, 0 failed. */
  int (*notify_sub_file_range_check_finished)(void* owner, u32 file_index,
                                              const struct range* file_range, s32 ok);
  /* The file's data is all written: are its pieces all verified? */
  int (*check_if_download_success)(void* owner, u32 file_index);
  int (*notify_task_download_success)(void* owner);
  int (*notify_download_failed)(void* owner, s32 code);
  int (*notify_report_task_success)(void* owner);
  int (*notify_del_tmp_file)(void* owner);
  int (*report_single_file)(void* owner, u32 file_index, s32 success);
  /* Tear-down is over: every engine file is closed and the records are freed. */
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
/* Starts tear-down: every waiting or downloading file is stopped; once every engine file is
 * closed (on a later turn of the loop at the earliest) the records are freed and the data
 * manager hears notify_task_stop_success. The manager must stay in place until then. */
int bfm_uninit_struct(struct bt_file_manager* manager);

/* The one-second tick: the result pass, then the dispatch. */
int bfm_handle_file_err_code(struct bt_file_manager* manager);
int bfm_dispatch_common_file(struct bt_file_manager* manager);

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
s32 bfm_range_is_can_read(struct bt_file_manager* manager, u32 file_index);
s32 bfm_range_is_cached(struct bt_file_manager* manager, u32 file_index, const struct range* r);
s32 bfm_range_is_write(struct bt_file_manager* manager, u32 file_index, const struct range* r);
/* Pushes the file record's cached buffers overlapping r onto out; -1 when none. */
int bfm_get_sub_file_cache_data(struct bt_file_manager* manager, u32 file_index,
                                const struct range* r, struct list* out);
/* Reads a written unit range of the temporary file: 15364, 15403, 15384, or the read's answer. */
int bfm_read_data_buffer(struct bt_file_manager* manager, u32 file_index,
                         struct range_data_buffer* buffer, pipe_read_data_callback callback,
                         void* user_data);
/* Stores received data of a unit range of the file: 15364, 15403 (file closing or closed), 15384,
 * or the file record's error (6176 already received: the bytes count as overlap). The buffer is
 * taken on success only. res may be null (counted nowhere). */
int bfm_put_data(struct bt_file_manager* manager, u32 file_index, const struct range* r,
                 char** buffer, u32 data_length, u32 buffer_length, struct resource* res);
int bfm_set_cid(struct bt_file_manager* manager, u32 file_index, const u8* cid);
int bfm_set_gcid(struct bt_file_manager* manager, u32 file_index, const u8* gcid);
/* 1 with the hub's CID, else the CID computed now from the temporary file (stored); 0. */
s32 bfm_get_cid(struct bt_file_manager* manager, u32 file_index, u8* cid);
s32 bfm_get_bcids(struct bt_file_manager* manager, u32 file_index, u32* count, u8** bcids);
s32 bfm_get_shub_gcid(struct bt_file_manager* manager, u32 file_index, u8* gcid);
s32 bfm_get_calc_gcid(struct bt_file_manager* manager, u32 file_index, u8* gcid);
s32 bfm_bcid_is_valid(struct bt_file_manager* manager, u32 file_index);
u32 bfm_get_sub_file_block_size(struct bt_file_manager* manager, u32 file_index);
struct range_list* bfm_get_checked_range_list(struct bt_file_manager* manager, u32 file_index);
u64* bfm_get_report_para(struct bt_file_manager* manager, u32 file_index);
int bfm_handle_err_data_report(struct bt_file_manager* manager, u32 file_index,
                               struct resource* res, u32 length);
/* 1 when the file takes the range unchecked (and without a record). */
s32 bfm_add_no_need_check_range(struct bt_file_manager* manager, u32 file_index,
                                const struct range* r);
int bfm_notify_delete_range_data(struct bt_file_manager* manager, u32 file_index,
                                 const struct range* r);
/* The hub's block data for a file: 0 (nothing done for a finished file), 15364, 15384, or the
 * file record's refusal. */
int bfm_set_hub_return_info(struct bt_file_manager* manager, u32 file_index, u32 block_size,
                            const u8* bcids, u32 bcid_num, u64 size);
/* 0 when acceleration may start (downloading, engine file opening or open); 15378; 15364. */
int bfm_notify_create_speedup_file_info(struct bt_file_manager* manager, u32 file_index);
int bfm_notify_delete_speedup_file_info(struct bt_file_manager* manager, u32 file_index);
/* code 0: the file's success is handled; else the file fails with it. 15364. */
int bfm_set_bt_sub_file_err_code(struct bt_file_manager* manager, u32 file_index, s32 code);
/* The shared buffer pool ran dry: every open file writes its cache now. */
int bfm_notify_flush_data(struct bt_file_manager* manager);

u32 bfm_get_total_file_percent(struct bt_file_manager* manager);
u64 bfm_get_total_file_download_data_size(struct bt_file_manager* manager);
u64 bfm_get_total_file_writed_data_size(struct bt_file_manager* manager);
u64 bfm_get_total_file_size(struct bt_file_manager* manager);
u64 bfm_get_file_size(struct bt_file_manager* manager);
int bfm_get_dl_size(struct bt_file_manager* manager, u64* server_bytes, u64* peer_bytes,
                    u64* cdn_bytes);

#endif
