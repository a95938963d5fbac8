/* The P2SP data manager: the data side of one P2SP task.
 *
 * It holds the task's file (a `file_info`, its first part, so a data manager pointer is also a
 * file_info pointer), accepts the data that pipes deliver (through the pipe function table),
 * decides the file name, takes the size and content ids from servers and hubs, tells the
 * dispatcher what is missing and what to fetch first, blames and drops resources whose data fails
 * its block check, verifies CID and GCID at the end, renames the finished file and reports the
 * task's data status (dm_get_status_code). It reaches its task only through dm_task_hooks.h.
 *
 * Threads: engine thread only, like the task and its pipes.
 *
 * Ownership: the record is embedded in its task; dm_init_data_manager takes nothing,
 * dm_unit_data_manager starts the stop, whose close result tears the file_info down and tells the
 * task (pt_notify_file_closing_result_event). Data handed to dm_put_data belongs to the data
 * manager whatever the answer (unusable data is freed and counted as overlap, never an error for
 * the pipe). Lists passed in are the caller's; the checked list returned is the record's.
 *
 * Failures: 6153 a size of 0 or a hub size that differs from the known one; 6159 no resumable
 * download; 6160 a first size below 16384 bytes before the hub answered; 6161 a file of more than
 * 1048575 bytes shrunk below 16384; 4220 a failed creation (the status holds why); 4236 a close
 * result outside a stop. A failing status (102 to 113, or a block-check read's error) makes the
 * task fail; the temporary file and its resume file then stay for a later resume. */
#ifndef DATA_MANAGER_DATA_MANAGER_H
#define DATA_MANAGER_DATA_MANAGER_H

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"
#include "data_manager/correct_manager.h"
#include "data_manager/file_info.h"
#include "data_manager/range_manager.h"

struct data_pipe;
struct download_task;
struct resource;
struct range_data_buffer;

#define DATA_MANAGER_STATUSES(X)                                                                \
  X(DM_STATUS_STOPPED, 99, "the data manager is stopped")                                       \
  X(DM_STATUS_SUCCESS, 100, "verified, renamed, resume file deleted")                           \
  X(DM_STATUS_RUNNING, 101, "the download runs")                                                \
  X(DM_STATUS_CANNOT_CORRECT, 102, "a block failed its check more often than allowed")          \
  X(DM_STATUS_CID_NOT_COMPUTED, 103, "the content id could not be computed")                    \
  X(DM_STATUS_GCID_NOT_COMPUTED, 104, "the global content id could not be computed")            \
  X(DM_STATUS_CID_MISMATCH, 105, "the file's content id differs from the expected one")         \
  X(DM_STATUS_GCID_MISMATCH, 106, "the file's global content id differs from the expected one") \
  X(DM_STATUS_CID_READ_FAILED, 113, "the file could not be read for its content id")            \
  X(DM_STATUS_NO_MEMORY_CID, 114, "no memory for the content id (reported as 101; retried)")

enum data_manager_status {
  DATA_MANAGER_STATUSES(NB_ERROR_ENUM)
  DM_STATUS_CREATE_FAILED = FILE_INFO_CREATE_FAILED,
  DM_STATUS_WRITE_FAILED = FILE_INFO_WRITE_FAILED,
  DM_STATUS_NO_MEMORY_BCID = FILE_INFO_NO_MEMORY_FOR_BCID,
  DM_STATUS_NO_MEMORY_CHECK = FILE_INFO_NO_MEMORY_FOR_CHECK, /* reported as 101; retried */
  DM_STATUS_NO_DISK_SPACE = FILE_INFO_NO_DISK_SPACE,
};

#define DATA_MANAGER_ERRORS(X)                                                                   \
  X(DM_ERR_BAD_FILE_SIZE, 6153, "a size of 0, or one that differs from the known size")          \
  X(DM_ERR_NO_OLD_FILE, 6159, "no resumable download: its files are missing or unreadable")      \
  X(DM_ERR_FIRST_SIZE_TOO_SMALL, 6160, "a first size below 16384 bytes before the hub answered") \
  X(DM_ERR_SHRINK_TOO_SMALL, 6161, "a large file shrunk below 16384 bytes")                      \
  X(DM_ERR_CREATE_FAILED, 4220, "the data could not be created (the status holds why)")          \
  X(DM_ERR_CLOSE_NOT_STOPPING, 4236, "a close result outside a stop")                           \
  X(DM_ERR_DEFERRED, 4120, "the answer comes later (the record is freed once its file is closed)")

enum data_manager_error {
  DATA_MANAGER_ERRORS(NB_ERROR_ENUM)
};

#define DM_FILE_SUFFIX_SIZE 16
#define DM_SMALLEST_FIRST_SIZE 16384ull
#define DM_LARGE_FILE_SIZE 1048575ull /* more than this is a large file */

struct data_manager {
  struct file_info _file_info; /* must stay first */
  struct range_manager _range_manager;
  struct correct_manager _correct_manager;
  struct range_list _cid_range_list;  /* the units that the CID reads */
  struct resource* _origin_res;
  s32 _status_code;                   /* data_manager_status, or a block-check read's error */
  u32 _only_use_origin;
  u32 _hub_answered;
  u32 _is_finishing;                  /* success declared, the file closing for the rename */
  u32 _is_closing;                    /* stopped; the close result ends it */
  char _file_suffix[DM_FILE_SUFFIX_SIZE];
  u32 _is_vod_mode;                   /* always 0 */
  u32 _vod_state[3];
  u64 _server_dl_bytes;               /* HTTP and FTP resources */
  u64 _peer_dl_bytes;                 /* peers other than CDN peers */
  u64 _cdn_dl_bytes;
  u64 _nubisk_dl_bytes;               /* the cloud service's own server, and peers of origin 7 */
  struct download_task* _task;
  u32 _no_missing_count;              /* uncomplete-range queries that found nothing missing */
};

/* The 8-word data interface through which the dispatcher reads a data manager. */
struct dispatcher_data_info {
  u64 (*_get_file_size)(void* user);
  s32 (*_is_only_using_origin_res)(void* user);
  s32 (*_is_origin_resource)(void* user, struct resource* res);
  s32 (*_get_priority_range)(void* user, struct range_list* out);
  s32 (*_get_uncomplete_range)(void* user, struct range_list* out);
  s32 (*_get_error_range_block_list)(void* user, struct list** out);
  s32 (*_is_vod_mod)(void* user);
  void* _user_data;
};

/* ---- module ---- */

/* Reads the buffer, receiver and correct-manager settings, creates the range-data-buffer and
 * error-block slabs and the buffer pool, and raises the check read length to the unit size. */
int init_data_manager_module(void);
int uninit_data_manager_module(void);

/* ---- life of one data manager ---- */

int dm_init_data_manager(struct data_manager* dm, struct download_task* task);
int dm_unit_data_manager(struct data_manager* dm);
int dm_set_file_info(struct data_manager* dm, const char* user_name, const char* directory,
                     const char* origin_url, const char* ref_url);
int dm_set_origin_url_info(struct data_manager* dm, const char* origin_url, const char* ref_url);
s32 dm_get_origin_url(struct data_manager* dm, char** out);
s32 dm_get_origin_ref_url(struct data_manager* dm, char** out);
/* Resumes the download whose resume file is cfg_path (the temporary file is that path without
 * ".cfg"); 0 or 6159 (see data_manager.cpp for what is deleted). */
int dm_open_old_file(struct data_manager* dm, const char* cfg_path);
int dm_delete_tmp_file(struct data_manager* dm);
int dm_set_origin_resource(struct data_manager* dm, struct resource* origin);
s32 dm_only_use_origin(struct data_manager* dm);
/* 1 with the stored name in name (504 bytes), deciding it first when there is none; 0 when none
 * can be decided. */
s32 dm_decide_and_get_file_name(struct data_manager* dm, char** name);
s32 dm_get_filnal_file_name(struct data_manager* dm, char** name);
int dm_set_file_suffix(struct data_manager* dm, const char* suffix);
const char* dm_get_file_suffix(struct data_manager* dm);
/* 0 without a suffix; 1 for a known binary extension; else 2. */
s32 dm_get_file_type(struct data_manager* dm);
int dm_set_file_size(struct data_manager* dm, u64 size);
u64 dm_get_file_size(struct data_manager* dm);
u32 dm_get_block_size(struct data_manager* dm);
u32 dm_get_file_percent(struct data_manager* dm);
u64 dm_get_download_data_size(struct data_manager* dm);
u64 dm_get_writed_data_size(struct data_manager* dm);
/* The status, with 111 and 114 read as 101. */
s32 dm_get_status_code(struct data_manager* dm);
/* The task's periodic retry of 114 (the CID is computed again) and 111 (block checks restart). */
int dm_handle_extra_things(struct data_manager* dm);
int dm_set_cid(struct data_manager* dm, const u8* cid);
int dm_set_gcid(struct data_manager* dm, const u8* gcid);
int dm_set_hub_return_info(struct data_manager* dm, u32 hub_value, const u8* bcids, u32 bcid_num,
                           u32 block_size, u64 size);
int dm_shub_no_result(struct data_manager* dm);
/* The hub answered with the file: a first size below 16384 bytes is taken from then on. */
int dm_set_hub_answered(struct data_manager* dm);
s32 dm_get_cid(struct data_manager* dm, u8* out);
s32 dm_get_shub_gcid(struct data_manager* dm, u8* out);
s32 dm_get_calc_gcid(struct data_manager* dm, u8* out);
s32 dm_bcid_is_valid(struct data_manager* dm);
s32 dm_get_bcids(struct data_manager* dm, u32* count, u8** bcids);

/* ---- data ---- */

/* Takes *buffer in every case (cleared); 0 unless the receiver refused the data. */
int dm_put_data(struct data_manager* dm, const struct range* r, char** buffer, u32 data_length,
                u32 buffer_length, struct resource* res);
/* A pool buffer; when the pool is exhausted (1025, 6146) every cached buffer is flushed first. */
int dm_get_data_buffer(struct data_manager* dm, u32* length, char** buffer);
int dm_free_data_buffer(struct data_manager* dm, char** buffer, u32 length);
/* -1 without a temporary file. */
int dm_asyn_read_data_buffer(struct data_manager* dm, struct range_data_buffer* buffer,
                             pipe_read_data_callback callback, void* user);
struct range_list* dm_get_checked_range_list(struct data_manager* dm);
int dm_notify_dispatch_data_finish(struct data_manager* dm, struct data_pipe* pipe);
/* The units not yet received; 0 (the list untouched) while the size is unknown. */
int dm_get_uncomplete_range(struct data_manager* dm, struct range_list* out);
/* The priority units not yet received; 1 once, when the last of them has arrived. */
int dm_get_priority_range(struct data_manager* dm, struct range_list* out);
int dm_get_dispatcher_data_info(struct data_manager* dm, struct dispatcher_data_info* out);
/* Forgets a resource (failed blocks' writers, range manager); 1. */
s32 dm_abandon_resource(void* dm, struct resource* res);
int dm_get_dl_bytes(struct data_manager* dm, u64* server_bytes, u64* peer_bytes, u64* cdn_bytes,
                    u64* nubisk_bytes);
u64* dm_get_report_para(struct data_manager* dm);
s32 dm_is_vod_mode(struct data_manager* dm);
s32 dm_check_pomoro_lan_file_finished(struct data_manager* dm);
/* The task that owns the data manager; null when none. */
struct download_task* dm_get_task_ptr(struct data_manager* dm);

/* ---- the dispatcher data interface ---- */

u64 dm_ds_intereface_get_file_size(void* dm);
s32 dm_ds_intereface_is_only_using_origin_res(void* dm);
s32 dm_ds_intereface_is_origin_resource(void* dm, struct resource* res);
s32 dm_ds_intereface_get_priority_range(void* dm, struct range_list* out);
s32 dm_ds_intereface_get_uncomplete_range(void* dm, struct range_list* out);
s32 dm_ds_intereface_get_error_range_block_list(void* dm, struct list** out);
s32 dm_ds_is_vod_mod(void* dm);

/* ---- the file_info callbacks (registered by dm_init_data_manager) ---- */

s32 dm_notify_file_create_result(void* owner, struct file_info* fi, s32 result);
s32 dm_notify_file_close_result(void* owner, struct file_info* fi, s32 result);
s32 dm_notify_file_block_check_result(void* owner, struct file_info* fi, const struct range* block,
                                      s32 ok);
s32 dm_notify_file_result(void* owner, struct file_info* fi, s32 result);
s32 dm_get_buffer_list_from_cache(void* owner, struct file_info* fi, struct list* out);

/* The writers of a failed block, for the correct manager (writers: an empty list of resource*):
 * every resource that delivered a unit of it. A single writer has the bytes of its units
 * reported as bad and stays in the list only when it delivered the whole block. */
int dm_blame_block_writers(struct range_manager* rm, struct file_info* fi, const struct range* block,
                           struct list* writers);
/* A block failed its check: blame, record and react (see data_manager.cpp). */
int dm_check_block_failure(struct data_manager* dm, const struct range* block);
/* File result 0: verify CID and GCID, then close for the rename. */
int data_manager_notify_success(struct data_manager* dm);
int data_manager_notify_file_close_info(struct data_manager* dm, s32 result);

#endif
