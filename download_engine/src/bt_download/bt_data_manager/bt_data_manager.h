/* The BitTorrent data manager: the data side of one BitTorrent task.
 *
 * It holds the range switch, the sub-file manager, the piece checker with its tmp file, a
 * correct manager and a range manager, the received and needed units (padding ranges of the
 * task's unit space, bt_range_switch.h) and the bitmap of verified pieces. It answers the task's
 * dispatcher through the eight-word dispatcher_data_info, takes every block that a peer-wire
 * pipe or an accelerating HTTP/P2P pipe delivers (the BitTorrent and speed-up pipe function
 * tables call bdm_bt_pipe_put_data and bdm_speedup_pipe_put_data), turns check results into range
 * bookkeeping and blame, copies units held only in the tmp file into their sub-files one at a
 * time, and serves peers' block requests through the upload readers (bt_pipe_reader.h).
 *
 * Status: 101 after set-up, 100 when every sub-file finished, 15400 when every sub-file finished
 * or failed and not all finished, 15378 when a block may only come from the origin, 99 after
 * tear-down.
 *
 * The task reaches it through the bdm_ calls below; it reaches its task only through
 * bdm_task_hooks (the BitTorrent task module installs them; until then every notice does
 * nothing). The record lives inside the task; after bdm_uninit_struct it must stay in place
 * until the task hook notify_file_closing_result_event has run (the sub-files close on later
 * turns of the loop). Ranges are padding ranges unless named file ranges. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_MANAGER_BT_DATA_MANAGER_H
#define BT_DOWNLOAD_BT_DATA_MANAGER_BT_DATA_MANAGER_H

#include "bt_download/bt_data_manager/bt_piece_checker.h"
#include "bt_download/bt_data_manager/bt_pipe_reader.h"
#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/bitmap.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"
#include "data_manager/correct_manager.h"
#include "data_manager/data_manager.h"
#include "data_manager/data_receiver.h"
#include "data_manager/range_manager.h"

struct data_pipe;
struct download_task;
struct resource;

#define BT_REPORT_PARA_COUNT 17

enum bdm_status_code {
  BDM_STATUS_RUNNING = 101,
  BDM_STATUS_SUCCESS = 100,
  BDM_STATUS_STOPPED = 99,
  BDM_STATUS_ORIGIN_ONLY = BT_ERR_RANGE_SWITCH,      /* 15378 */
  BDM_STATUS_SOME_FAILED = BFM_ERR_SOME_FILES_FAILED /* 15400 */
};

/* The received units (stored in a sub-file or the tmp file and not invalidated) and the units
 * the task wants now (those of the open sub-files, or the current chunk of a big file). */
struct bt_range_download_info {
  struct range_list _recv_range_list;
  struct range_list _need_download_range_list;
};

struct bt_data_manager {
  struct bt_file_manager _bt_file_manager; /* first member; its owner is this record */
  struct correct_manager _correct_manager;
  struct range_manager _range_manager;
  struct bt_range_download_info _range_download_info;
  struct bt_range_switch _range_switch;
  struct bt_piece_checker _piece_checker;
  struct bt_pipe_reader_list _pipe_readers;
  u32 _status_code;
  struct download_task* _task;
  u32 _is_vod_mode;    /* always 0 */
  s32 _vod_file_index; /* always -1 */
  struct bitmap _piece_bitmap;       /* one bit per piece, set when its SHA-1 matched */
  struct range_list _tmp_copy_list;  /* units in the tmp file still to copy into sub-files */
  u32 _tmp_copy_busy;                /* 1 while a unit is read from the tmp file for copying */
  struct range_data_buffer _tmp_copy_node; /* that unit and its pool buffer */
  struct torrent_parser* _torrent;   /* borrowed from the task */
  u32 _live;                         /* 1 between set-up and tear-down */
};

/* What the data manager tells its task; null slots (and a null table) do nothing and answer 0. */
struct bdm_task_hooks {
  /* Runs the task's dispatcher for a pipe that finished its ranges. */
  s32 (*dispatch_at_pipe)(struct download_task* task, struct data_pipe* pipe);
  /* A piece was verified: every peer-wire pipe of the task sends have. */
  s32 (*notify_have_piece)(struct download_task* task, u32 piece);
  /* The needed units grew: every pipe rebuilds its downloadable ranges. */
  s32 (*update_pipe_can_download_range)(struct download_task* task);
  s32 (*query_hub_for_single_file)(struct download_task* task, u32 file_index);
  /* A sub-file's report: success 1 or 0. */
  s32 (*report_single_file)(struct download_task* task, u32 file_index, s32 success);
  s32 (*notify_report_task_success)(struct download_task* task);
  /* Every sub-file is closed after tear-down: the task may free itself. */
  s32 (*notify_file_closing_result_event)(struct download_task* task);
  /* The reporter's stop-file report (stop_record: 17 zeroed words). */
  s32 (*report_stop_file)(struct download_task* task, u32 file_index, const u32* stop_record,
                          u32 flag);
};

/* Installs a table (copied); null: no calls. */
void bdm_set_task_hooks(const struct bdm_task_hooks* hooks);

/* Range switch pools, file_info slabs, sub-file manager settings; the first error. */
int bdm_init_module(void);
int bdm_uninit_module(void);

/* Sets the manager up for the task: status 101. 6152 for a data path of 512 bytes or more; the
 * errors of the range switch, piece checker and sub-file manager (earlier steps undone). The
 * torrent stays the caller's and must outlive the manager. */
int bdm_init_struct(struct bt_data_manager* bdm, struct download_task* task,
                    struct torrent_parser* torrent, const u32* selected, u32 selected_count,
                    const char* data_path, u32 data_path_len);
/* Status 99; the sub-files close later, then the readers are cancelled and the task hears
 * notify_file_closing_result_event. */
int bdm_uninit_struct(struct bt_data_manager* bdm);

/* The one-second tick: sub-file results, a tmp copy when idle, the sub-file dispatch. */
int bdm_on_time(struct bt_data_manager* bdm);
u32 bdm_get_status_code(struct bt_data_manager* bdm);

/* ---- the dispatcher data interface ---- */

int bdm_get_dispatcher_data_info(struct bt_data_manager* bdm, struct dispatcher_data_info* out);
u64 bdm_dispatcher_get_file_size(void* bdm);
s32 bdm_is_only_using_origin_res(void* bdm);
s32 bdm_is_origin_resource(void* bdm, struct resource* res);
/* The correct manager's priority units not yet received; 1 (and the list cleared) when none. */
s32 bdm_get_priority_range(void* bdm, struct range_list* out);
/* Needed minus received (a big file's next chunk when that is empty), plus the tmp units still
 * needed. */
s32 bdm_get_uncomplete_range(void* bdm, struct range_list* out);
s32 bdm_get_error_range_block_list(void* bdm, struct list** out);
s32 bdm_dispatcher_ds_is_vod_mod(void* bdm);

/* ---- the pipe function tables' targets ---- */

/* A buffer from the data-buffer pool; when the pool is dry (1025, 6146) every open sub-file
 * writes its cache. The pool's answer. */
int bdm_get_data_buffer(struct bt_data_manager* bdm, char** buffer, u32* length);
int bdm_free_data_buffer(struct bt_data_manager* bdm, char** buffer, u32 length);
/* Each takes the buffer in every case (*buffer cleared). 0, or the file size look-up's error. */
int bdm_speedup_pipe_put_data(struct bt_data_manager* bdm, u32 file_index, const struct range* r,
                              char** buffer, u32 data_length, u32 buffer_length,
                              struct resource* res);
int bdm_bt_pipe_put_data(struct bt_data_manager* bdm, const struct range* r, char** buffer,
                         u32 data_length, u32 buffer_length, struct resource* res);
/* Reads stored data of a file range of the file (-1 without a manager). */
int bdm_asyn_read_data_buffer(struct bt_data_manager* bdm, struct range_data_buffer* buffer,
                              pipe_read_data_callback callback, void* user_data, u32 file_index);
int bdm_notify_dispatch_data_finish(struct bt_data_manager* bdm, struct data_pipe* pipe);
u64 bdm_get_file_size(struct bt_data_manager* bdm);
u64 bdm_get_sub_file_size(struct bt_data_manager* bdm, u32 file_index);
/* 0 when the size equals the known one, else 6153 (the size is never changed). */
int bdm_set_sub_file_size(struct bt_data_manager* bdm, u32 file_index, u64 size);
s32 bdm_get_sub_file_type(struct bt_data_manager* bdm, u32 file_index);
struct range_list* bdm_get_check_range_list(struct bt_data_manager* bdm, u32 file_index);

/* ---- connect manager and peer-wire pipes ---- */

struct bt_range_switch* bdm_get_range_switch(struct bt_data_manager* bdm);
/* The abandon callback of a BitTorrent connect manager; 1. */
s32 bdm_can_abandon_resource(void* data_manager, struct resource* res);
/* 1 when the range overlaps the needed units. */
s32 bdm_range_is_in_need_range(struct bt_data_manager* bdm, const struct range* r);
u32 bdm_get_total_piece_num(struct bt_data_manager* bdm);
u32 bdm_get_piece_size(struct bt_data_manager* bdm);
struct bitmap* bdm_get_complete_bitmap(struct bt_data_manager* bdm);
/* The torrent's 20-byte info hash; null without a torrent. */
const u8* bdm_get_info_hash(struct bt_data_manager* bdm);
s32 bdm_is_piece_ok(struct bt_data_manager* bdm, u32 piece);
/* A peer's block (bt_pipe_reader.h, bpr_read_block); -1 without a manager. */
int bdm_bt_pipe_read_data_buffer(struct bt_data_manager* bdm, struct bt_range* r, char* buffer,
                                 u32 length, bt_pipe_read_callback callback, void* pipe);
int bdm_bt_pipe_clear_read_data_buffer(struct bt_data_manager* bdm, void* pipe);

/* ---- the task's and the reporter's look-ups (the sub-file manager's answers) ---- */

int bdm_set_cid(struct bt_data_manager* bdm, u32 file_index, const u8* cid);
/* The content ids of a sub-file: 1 when known (copied to out), else 0. */
s32 bdm_get_cid(struct bt_data_manager* bdm, u32 file_index, u8* cid);
s32 bdm_get_bcids(struct bt_data_manager* bdm, u32 file_index, u32* count, u8** bcids);
int bdm_set_gcid(struct bt_data_manager* bdm, u32 file_index, const u8* gcid);
s32 bdm_get_shub_gcid(struct bt_data_manager* bdm, u32 file_index, u8* gcid);
s32 bdm_get_calc_gcid(struct bt_data_manager* bdm, u32 file_index, u8* gcid);
s32 bdm_bcid_is_valid(struct bt_data_manager* bdm, u32 file_index);
/* 15364 when the index is not selected. */
s32 bdm_get_file_status(struct bt_data_manager* bdm, u32 file_index);
s32 bdm_get_file_err_code(struct bt_data_manager* bdm, u32 file_index);
u32 bdm_get_total_file_percent(struct bt_data_manager* bdm);
u32 bdm_get_sub_file_percent(struct bt_data_manager* bdm, u32 file_index);
u32 bdm_get_file_download_time(struct bt_data_manager* bdm, u32 file_index);
u64 bdm_get_total_file_download_data_size(struct bt_data_manager* bdm);
u64 bdm_get_sub_file_download_data_size(struct bt_data_manager* bdm, u32 file_index);
u64 bdm_get_total_file_writed_data_size(struct bt_data_manager* bdm);
u64 bdm_get_sub_file_writed_data_size(struct bt_data_manager* bdm, u32 file_index);
s32 bdm_is_file_info_opening(struct bt_data_manager* bdm, u32 file_index);
u32 bdm_get_file_block_size(struct bt_data_manager* bdm, u32 file_index);
/* 0 when acceleration of the file may start; 15378, 15364. */
int bdm_notify_start_speedup_sub_file(struct bt_data_manager* bdm, u32 file_index);
int bdm_notify_stop_speedup_sub_file(struct bt_data_manager* bdm, u32 file_index);
/* Byte counters by source; any out may be null. */
int bdm_get_dl_bytes(struct bt_data_manager* bdm, u64* server_bytes, u64* peer_bytes,
                     u64* cdn_bytes);
int bdm_get_sub_file_dl_bytes(struct bt_data_manager* bdm, u32 file_index, u64* server_bytes,
                              u64* peer_bytes, u64* cdn_bytes, u64* cloud_bytes);
s32 bdm_is_waited_success_close_file(struct bt_data_manager* bdm, u32 file_index);
/* The sub-file's 17 report counters (zeros when unknown). */
const u64* bdm_get_report_para(struct bt_data_manager* bdm, u32 file_index);
/* The hub's block data for a file; the file then leaves the piece checks (its blocks are
 * checked against the hub's hashes). */
int bdm_set_hub_return_info(struct bt_data_manager* bdm, u32 file_index, u32 block_size,
                            const u8* bcids, u32 bcid_num, u64 size);
s32 bdm_shub_no_result(struct bt_data_manager* bdm, u32 file_index);
s32 bdm_is_vod_mode(struct bt_data_manager* bdm);
s32 bdm_get_vod_file_index(struct bt_data_manager* bdm);
/* The sub-files' data path (for deleting the tmp file). */
int bdm_get_data_path(struct bt_data_manager* bdm, char** path, u32* length);
/* The task that owns the data manager; null when none. */
struct download_task* bdm_get_task_ptr(struct bt_data_manager* bdm);

#endif
