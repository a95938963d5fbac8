/* The eMule data manager: the data side of one eD2k file.
 *
 * It wraps a file record (file_info, embedded first, so the data manager is passed wherever a
 * file record is expected) with its unfinished file (name + ".bv") and resume file
 * (name + ".bv.cfg"), and adds what is eD2k's own: the file hash, the part-hash set and the AICH
 * root hash (kept by the part checker), a bitmap of verified parts, the MD4 part checker over
 * parts of 9,728,000 bytes, a window of at most 300 MiB of ranges still to fetch, and byte
 * counters by kind of source. The dispatcher reads it through the eight-word dispatcher data
 * interface; every pipe of the task delivers to emule_write_data.
 *
 * The file record checks no blocks of its own (block hashes are off): a unit becomes checked
 * when the parts around it are verified, a unit shared by two parts once both are. A failed part
 * goes back into the window; the correct manager decides whom to blame and when the task gives
 * up (102).
 *
 * The data manager reaches its task only through emule_dm_task_hooks (the eMule task fills them
 * in at its module's start); until then the defaults stand: the task runs, and every
 * notification does nothing.
 *
 * Threads: engine thread only; the file record's reads and writes complete on it.
 * Ownership: the record is allocated by emule_create_data_manager and freed by
 * emule_close_data_manager (at once, or when the file's close completes after 4120: the task is
 * then told through task_closed). Buffers given to emule_write_data are always taken.
 * Failures: 20482 a name that is empty, holds '/' or NUL, or is "." or ".." (nothing created);
 * 6152 a path too long; 1025 no memory; 4120 the close completes later. */
#ifndef EMULE_EMULE_DATA_MANAGER_EMULE_DATA_MANAGER_H
#define EMULE_EMULE_DATA_MANAGER_EMULE_DATA_MANAGER_H

#include "common/bitmap.h"
#include "common/list.h"
#include "common/ob_define.h"
#include "common/range.h"
#include "common/sha1.h"
#include "connect_manager/pipe_function_table.h"
#include "data_manager/correct_manager.h"
#include "data_manager/data_manager.h"
#include "data_manager/file_info.h"
#include "data_manager/range_manager.h"
#include "emule/emule_data_manager/emule_part.h"
#include "emule/emule_data_manager/emule_part_checker.h"

struct download_task;
struct resource;

#define EMULE_DM_ERRORS(X) \
  X(EMULE_ERR_LINK, 20482, "the eD2k link, or the file name it gives, cannot be used")

enum emule_dm_error {
  EMULE_DM_ERRORS(NB_ERROR_ENUM)
  EMULE_DM_CLOSE_DEFERRED = DM_ERR_DEFERRED,
  EMULE_DM_CANNOT_CORRECT = DM_STATUS_CANNOT_CORRECT,
};

#define EMULE_REPORT_PARA_COUNT FILE_INFO_STAT_COUNT
/* Bytes of ranges handed to the dispatcher at a time. */
#define EMULE_WINDOW_BYTES 314572800ull
#define EMULE_AICH_HASH_SIZE 20
#define EMULE_HUB_ID_SIZE 20

/* The byte counters, in their order. */
enum emule_dl_counter {
  EMULE_DL_SERVER = 0, /* HTTP and FTP resources */
  EMULE_DL_PEER = 1,   /* P2P peers that are not CDN peers */
  EMULE_DL_EMULE = 2,  /* eMule sources */
  EMULE_DL_CDN = 3,    /* P2P peers of origin 2 or 3 */
  EMULE_DL_CLOUD = 4,  /* the service's cloud server, and peers of origin 7 */
  EMULE_DL_COUNTERS = 5
};

/* What the data manager asks of and tells its task. */
struct emule_dm_task_hooks {
  /* 1 while the task runs (data is taken only then). */
  s32 (*is_task_running)(struct download_task* task);
  /* The unfinished file: state 1 created; 2 its creation failed with code. */
  void (*file_created)(struct download_task* task, s32 state, s32 code);
  /* The download failed with code (a file error, or 102). */
  void (*task_failed)(struct download_task* task, s32 code);
  /* Every part is verified: the task sends its stop report (result 3), its statistics and, when
   * the hub did not know the file, the insert-resource report. */
  void (*file_complete)(struct download_task* task);
  /* The finished file has its final name. */
  void (*task_succeeded)(struct download_task* task);
  /* A close that answered 4120 has completed: the task is deleted now. */
  void (*task_closed)(struct download_task* task);
  /* 1 when the task is deleted together with its files. */
  s32 (*deletes_files)(struct download_task* task);
};

/* Installs a table (copied; null entries keep the defaults); null restores the defaults. */
void emule_dm_set_task_hooks(const struct emule_dm_task_hooks* hooks);
/* The checker's reads and timers for data managers created from now on; null: the engine's. */
void emule_dm_set_checker_io(const struct emule_checker_io* io);

/* What the link (or the caller) says of the file. */
struct emule_dm_file {
  const char* _name;  /* the file name, _name_length bytes */
  u32 _name_length;
  u64 _file_size;     /* > 0 */
  const u8* _file_hash; /* 16 bytes */
  const u8* _part_hash; /* a part-hash set, or null */
  u32 _part_hash_len;
  const u8* _aich_hash; /* or null */
  u32 _aich_hash_len;
};

struct emule_data_manager {
  struct file_info _file_info; /* must stay first */
  struct download_task* _task;
  u32 _hub_info_valid;
  u8 _cid[EMULE_HUB_ID_SIZE];
  u8 _gcid[EMULE_HUB_ID_SIZE];
  u8 _file_hash[EMULE_HASH_SIZE];
  u64 _file_size;
  struct bitmap _part_bitmap;          /* bit i: part i verified */
  struct range_list _priority_list;    /* nothing fills it */
  struct range_list _recved_list;      /* ranges taken from the pipes */
  struct range_list _needed_window;    /* ranges still to fetch, a window at a time */
  u32 _success;                        /* the file was reported complete */
  struct emule_part_checker _checker;
  struct range_manager _range_manager;
  struct correct_manager _correct_manager;
  u32 _is_closing;                     /* the close waits for the file */
  u32 _is_complete;                    /* the final file exists at the link's size */
  u64 _window_pos;                     /* where the next window starts */
  u64 _dl_bytes[EMULE_DL_COUNTERS];
};

/* ---- life ---- */

/* Creates the data manager of the file in directory for task: names, the complete flag when
 * the final file exists at its size, the resume when both the unfinished file and its resume
 * file exist, the verified parts, the part checker with the link's hashes, and the check of
 * every received part not checked yet. */
int emule_create_data_manager(struct emule_data_manager** out, const struct emule_dm_file* file,
                              const char* directory, struct download_task* task);
/* 4120 while the file is open (it is closed; the task hears task_closed when it is); else the
 * files are deleted when the task deletes its files, and everything is freed. */
int emule_close_data_manager(struct emule_data_manager* edm);

int emule_set_part_hash(struct emule_data_manager* edm, const u8* hashes, u32 length);
int emule_set_aich_hash(struct emule_data_manager* edm, const u8* hash, u32 length);
s32 emule_is_part_hash_valid(struct emule_data_manager* edm);
s32 emule_is_aich_hash_valid(struct emule_data_manager* edm);
/* The hub's CID and GCID: the hub knows the file. */
int emule_set_hub_info(struct emule_data_manager* edm, const u8* cid, const u8* gcid);
s32 emule_is_complete(struct emule_data_manager* edm);
s32 emule_part_is_verified(struct emule_data_manager* edm, u32 part);

struct range_list* emule_get_recved_range_list(struct emule_data_manager* edm);
/* Takes *buffer in every case (cleared). */
int emule_write_data(struct emule_data_manager* edm, const struct range* r, char** buffer,
                     u32 data_length, u32 buffer_length, struct resource* res);
int emule_read_data(struct emule_data_manager* edm, struct range_data_buffer* buffer,
                    pipe_read_data_callback callback, void* user);
int emule_set_dispatch_interface(struct emule_data_manager* edm, struct dispatcher_data_info* out);
/* Adds the next window of at most 300 MiB to the needed ranges. */
int emule_date_manager_adjust_uncomplete_range(struct emule_data_manager* edm);

/* ---- the dispatcher data interface ---- */

u64 emule_get_file_size(struct emule_data_manager* edm);
s32 emule_is_only_using_origin_res(void* edm);
s32 emule_is_origin_resource(void* edm, struct resource* res);
s32 emule_get_priority_range(void* edm, struct range_list* out);
s32 emule_get_uncomplete_range(void* edm, struct range_list* out);
s32 emule_get_error_range_block_list(void* edm, struct list** out);
s32 emule_is_vod_mod(void* edm);

/* ---- getters for the task, the hub query and the reporter (null edm: nothing known) ---- */

/* The 16-byte eD2k file hash; -1 without a data manager. */
int emule_get_file_id(struct emule_data_manager* edm, u8* file_id);
/* 1 when the hub's ids are known (copied), else 0; 1026 for a missing argument. */
s32 emule_get_shub_cid(struct emule_data_manager* edm, u8* cid);
s32 emule_get_gcid(struct emule_data_manager* edm, u8* gcid);
/* The CID from three samples of the file once they are written (stored in the file record). */
s32 emule_get_cid(struct emule_data_manager* edm, u8* cid);
/* 0: the file record computes no block hashes for an eD2k file. */
s32 emule_get_calc_gcid(struct emule_data_manager* edm, u8* gcid);
int emule_get_aich_hash(struct emule_data_manager* edm, u8** hash, u32* length);
int emule_get_part_hash(struct emule_data_manager* edm, u8** hashes, u32* length);
u32 emule_get_block_size(struct emule_data_manager* edm);
/* 0 with count 0: no block hashes (see emule_get_calc_gcid). */
s32 emule_get_bcids(struct emule_data_manager* edm, u32* count, u8** bcids);
/* The counters; any out may be null. */
int emule_get_dl_bytes(struct emule_data_manager* edm, u64* server_bytes, u64* peer_bytes,
                       u64* emule_bytes, u64* cdn_bytes, u64* cloud_bytes);
const u64* emule_get_report_para(struct emule_data_manager* edm);
struct download_task* emule_get_task_ptr(struct emule_data_manager* edm);

/* ---- the file record's callbacks ---- */

s32 emule_notify_file_create_result(void* owner, struct file_info* fi, s32 result);
s32 emule_notify_file_close_result(void* owner, struct file_info* fi, s32 result);
s32 emule_notify_file_block_check_result(void* owner, struct file_info* fi,
                                         const struct range* block, s32 ok);
s32 emule_notify_file_result(void* owner, struct file_info* fi, s32 result);
/* The checker's verdict on a part. */
void emule_notify_check_part_hash_result(struct emule_data_manager* edm, u32 part, s32 ok);

#endif
