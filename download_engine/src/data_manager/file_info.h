/* File information: the state of one file being downloaded.
 *
 * A `file_info` record holds the file's names and directory, its size and check blocks, its
 * content ids, which data units were received, written to disk and verified, the temporary file
 * (a file-manager record) and the resume-file descriptor, and the statistics of where good and
 * bad data came from. Received data flows: put (the receiver caches it) -> flushed to the file
 * manager -> written -> checked (block hashes, cid_checker.h). When everything is received,
 * written and checked the owner's file-result callback receives 0, once.
 *
 * The P2SP data manager embeds one as its first part; the peer-protocol data managers take them
 * from the file-info slab.
 *
 * Threads: engine thread only. File I/O is asynchronous through the file manager; its
 * completions arrive as callbacks on the engine thread, and the owner's five callbacks are
 * called from those completions (or from a put, for a block verified in memory), never from
 * another thread.
 *
 * Ownership: the caller owns the record; init_file_info takes nothing, unit_file_info frees
 * everything the record took (cached and waiting buffers, the hash table, the check buffer).
 * A put takes the pool buffer on success (the holder's pointer is cleared) and leaves it to the
 * caller on failure. Strings returned by the getters point into the record.
 *
 * Failures: a refused call (6152, 6155 to 6158, 6175, 6176) changes nothing. A failed write
 * raises file result 108 and loses the units of that write (received, neither cached nor on
 * disk: the file fails). Error codes: the data manager and file information range 6145-6195. */
#ifndef DATA_MANAGER_FILE_INFO_H
#define DATA_MANAGER_FILE_INFO_H

#include "common/list.h"
#include "common/ob_define.h"
#include "common/ob_speed_calculator.h"
#include "common/range.h"
#include "common/sha1.h"
#include "connect_manager/pipe_function_table.h"
#include "data_manager/data_receiver.h"

struct file_info;
struct fi_check_run;
/* Blocks of one file read back and checked at once. */
#define FI_CHECK_LANES 2u
struct resource;
struct tmp_file;

#define FILE_INFO_ERRORS(X)                                                                   \
  X(FILE_INFO_BLOCK_OUT_OF_RANGE, 6147, "a block number beyond the block count")              \
  X(FILE_INFO_BLOCK_NOT_CACHED, 6148, "the cached buffers do not cover the block")            \
  X(FILE_INFO_BLOCK_MISMATCH, 6149, "the block's hash differs from the hub's")                \
  X(FILE_INFO_FOREIGN_READ, 6151, "a read completion for a buffer not ours")                  \
  X(FILE_INFO_TOO_LONG, 6152, "a name, directory, URL or path is too long")                   \
  X(FILE_INFO_NO_DIRECTORY, 6155, "no directory for the file")                                \
  X(FILE_INFO_NO_FILE_NAME, 6156, "no name for the file")                                     \
  X(FILE_INFO_CANNOT_DECIDE_NAME, 6157,                                                       \
    "no name can be decided, or the numbered path is too long")                               \
  X(FILE_INFO_CREATE_REFUSED, 6158, "the file manager refused to create its record")          \
  X(FILE_INFO_WAIT_FOR_FILE, 6165, "buffers wait for the file to be created (reported as 0)") \
  X(FILE_INFO_BAD_RANGE, 6175, "bad range or length")                                         \
  X(FILE_INFO_ALREADY_RECEIVED, 6176, "the whole range is already received")                  \
  X(FILE_INFO_CID_NO_MEMORY, 6194, "no memory to compute the content id")                     \
  X(FILE_INFO_CID_READ_FAILED, 6195, "the file could not be read to compute the content id")

enum file_info_error {
  FILE_INFO_ERRORS(NB_ERROR_ENUM)
};

/* Codes that the owner's callbacks receive, and the answers of a read for a peer. */
#define FILE_INFO_RESULTS(X)                                                        \
  X(FILE_INFO_CREATE_FAILED, 107, "the temporary file could not be created")        \
  X(FILE_INFO_WRITE_FAILED, 108, "a write to the file failed")                      \
  X(FILE_INFO_NO_MEMORY_FOR_BCID, 110, "no memory for the block hash table")        \
  X(FILE_INFO_NO_MEMORY_FOR_CHECK, 111, "no memory for the block check")            \
  X(FILE_INFO_NO_DISK_SPACE, 112, "the volume has no room for the file")            \
  X(FILE_INFO_READ_PENDING, 1926, "the read waits for data on its way to the disk") \
  X(FILE_INFO_READ_NOT_WRITTEN, 1927, "the range asked for is not on the disk")

enum file_info_result {
  FILE_INFO_RESULTS(NB_ERROR_ENUM)
};

#define FILE_INFO_NAME_SIZE 512
#define FILE_INFO_URL_SIZE 1024
#define FILE_INFO_TMP_SUFFIX ".bv"
/* The longest decided name: name + ".bv" must fit the file manager's and the resume loader's
 * 504-byte names. */
#define FILE_INFO_MAX_DECIDED_NAME 500
/* Closing a file below this size writes every cached buffer first. */
#define FILE_INFO_CLOSE_FLUSH_LIMIT 10485760ull
/* The statistics counters (file_info_get_report_para), in the reporter's order. Good bytes from
 * peers are counted by the local address (private or public), the peer's NAT and its origin code:
 * each such slot is for origin code 1, the next one (+ FI_STAT_ORIGIN_0) for origin code 0. */
enum file_info_stat {
  FI_STAT_PRESENT_AT_LOAD = 0,    /* bytes present when the resume file was loaded */
  FI_STAT_OVERLAP = 1,            /* bytes received twice or outside the file */
  FI_STAT_PRIVATE_OPEN_PEER = 2,  /* private local address, peer not NATed */
  FI_STAT_PRIVATE_NATED_PEER = 4, /* private local address, peer NATed */
  FI_STAT_PRIVATE_SAME_NAT = 6,   /* ... behind the same NAT (also counted in the slot above) */
  FI_STAT_PUBLIC_OPEN_PEER = 8,   /* public local address, peer not NATed */
  FI_STAT_PUBLIC_NATED_PEER = 10, /* public local address, peer NATed */
  FI_STAT_ORIGIN_3_PEER = 12,     /* good bytes from peers of origin code 3 */
  FI_STAT_BAD_ORIGIN_2_PEER = 13, /* bytes of failed blocks from peers of origin code 2 */
  FI_STAT_BAD_ORIGIN_3_PEER = 14, /* ... of origin code 3 */
  FI_STAT_BAD_OTHER_PEER = 15,    /* ... from other peers */
  FI_STAT_BAD_SERVER = 16,        /* ... from HTTP or FTP resources */
  FILE_INFO_STAT_COUNT = 17,
  FI_STAT_ORIGIN_0 = 1            /* added to a good-peer slot for origin code 0 */
};

/* Media state. */
enum file_info_media_state { FI_MEDIA_UNDECIDED = 1, FI_MEDIA_YES = 2, FI_MEDIA_NO = 3 };

/* The owner's callbacks, in registration order. Each receives the owner pointer and the record. */
typedef s32 (*fi_create_result_callback)(void* owner, struct file_info* fi, s32 result);
typedef s32 (*fi_close_result_callback)(void* owner, struct file_info* fi, s32 result);
/* block: the block's unit range; ok 1 verified, 0 failed. */
typedef s32 (*fi_block_check_callback)(void* owner, struct file_info* fi, const struct range* block,
                                       s32 ok);
/* 0: everything received and verified; 108, 110, 111, or a block-check read's error. */
typedef s32 (*fi_file_result_callback)(void* owner, struct file_info* fi, s32 result);
/* Registered, never called here. */
typedef s32 (*fi_get_buffer_list_callback)(void* owner, struct file_info* fi, struct list* out);

struct bcid_info {
  u32 _hub_value;           /* stored with the hub's hashes, not used here */
  u32 _bcid_num;            /* block count */
  u8* _bcid_buffer;         /* block count x 20 bytes */
  u8* _bcid_bitmap;         /* checked blocks, (count + 7) / 8 bytes, block j = bit j % 8 of byte j / 8 */
  u64 _prev_first_block;    /* previous bulk mark (file_info_sync_bcid_bitmap) */
  u64 _prev_last_block;
};

struct file_info {
  char _file_name[FILE_INFO_NAME_SIZE];      /* on disk; ends in ".bv" while downloading */
  char _file_path[FILE_INFO_NAME_SIZE];      /* directory, ending with '/' */
  char _user_file_name[FILE_INFO_NAME_SIZE]; /* what the creator asked for, may be empty */
  u32 _has_postfix;                          /* the file name ends in ".bv" */
  s32 _cfg_file;                             /* resume-file descriptor, 0 when not open */
  u64 _file_size;                            /* 0 = not yet known */
  u32 _block_size;
  u32 _unit_num_per_block;
  u32 _cid_valid;
  u8 _cid[SHA1_DIGEST_SIZE];
  u32 _gcid_valid;
  u8 _gcid[SHA1_DIGEST_SIZE];
  u32 _bcid_enable;       /* block checks marked and reported (default 1) */
  u32 _bcid_hub_valid;    /* the block hashes came from the hub */
  u32 _is_calc_bcid;      /* blocks are hashed at all (default 1) */
  struct bcid_info _bcid;
  u32 _bcid_map_from_cfg; /* the checked map was rebuilt from a resume file */
  u32 _cfg_has_bcid_map;  /* a resume file carried a checked map */
  char _origin_url[FILE_INFO_URL_SIZE];
  char _origin_ref_url[FILE_INFO_URL_SIZE];
  struct range_list _done_check_range;  /* units of verified blocks */
  struct range_list _writed_range;      /* units on disk */
  struct data_receiver _receiver;       /* received and cached units, cached buffers */
  struct list _wait_buffer_list;        /* handed over, waiting for the file to be created */
  struct list _check_block_list;        /* queued block numbers (ascending), as uintptr_t */
  struct fi_check_run* _check_runs[FI_CHECK_LANES]; /* the read-back checks' buffers, blocks
                                                       and hashes (cid_checker); null: idle */
  struct tmp_file* _tmp_file;
  fi_create_result_callback _on_create;
  fi_close_result_callback _on_close;
  fi_block_check_callback _on_block_check;
  fi_file_result_callback _on_file_result;
  fi_get_buffer_list_callback _on_get_buffer_list;
  void* _owner;
  struct range_list _no_need_check_range;
  u32 _media_state;        /* file_info_media_state */
  u32 _is_closing;
  struct speed_calculator _speed;
  u64 _stat[FILE_INFO_STAT_COUNT];
  u32 _bcid_reset_once;
  u32 _block_index_variant; /* not 0: the block-index file layout (resume-file version 6) */
  u32 _complete_at_load;
  u32 _finish_notified;     /* file result 0 went out (it goes out once) */
  u32 _written_scan_clean;  /* every wholly written, unchecked block is queued (or under check)
                               since the last whole-file pass: a write then asks only its own */
  void* _hasher;            /* block hashes from memory, on the file workers */
  u32 _close_after_hash;    /* the close waits for a running hash job */
  u32 _close_posted;        /* the file manager was asked to close */
  /* Resume-file saves claim only durable bytes (file_info_request_cfg_save). */
  u32 _unsynced_writes;     /* units were written since the last sync began */
  u32 _save_sync_running;   /* the sync of a save is on its way */
  u32 _save_due;            /* written units wait for a save (at most one a second) */
  u32 _saved_once;          /* _last_save_ms is set */
  u32 _last_save_ms;        /* when the last paced save began (ob_time_ms) */
  void* _save_image;        /* the image taken when that sync began (a std::vector<char>) */
  u32 _write_lists_out;     /* write lists with the file manager, their callback still due */
};

/* ---- record, names and paths ---- */

int init_file_info(struct file_info* fi, void* owner);
int unit_file_info(struct file_info* fi);

/* The file-info slab (nominal 10 records). */
int init_file_info_slabs(void);
int uninit_file_info_slabs(void);
int file_info_alloc_node(struct file_info** out);
int file_info_free_node(struct file_info* fi);

int file_info_register_callbacks(struct file_info* fi, fi_create_result_callback on_create,
                                 fi_close_result_callback on_close,
                                 fi_block_check_callback on_block_check,
                                 fi_file_result_callback on_file_result,
                                 fi_get_buffer_list_callback on_get_buffer_list);

/* Each given (non-null) string: at most 511 characters, else 6152 and nothing stored. The
 * directory gets a trailing '/' when it has none. */
int file_info_set_user_name(struct file_info* fi, const char* user_name, const char* directory);
/* At most 507 characters, else 6152. */
int file_info_set_final_file_name(struct file_info* fi, const char* name);
/* Each given URL: at most 1023 characters, else 6152. */
int file_info_set_origin_url(struct file_info* fi, const char* url, const char* ref_url);
/* TRUE with the string, or FALSE with null when it is empty. */
s32 file_info_get_origin_url(struct file_info* fi, char** out);
s32 file_info_get_origin_ref_url(struct file_info* fi, char** out);
s32 file_info_get_file_path(struct file_info* fi, char** out);
s32 file_info_get_file_name(struct file_info* fi, char** out);
s32 file_info_get_user_file_name(struct file_info* fi, char** out);

int file_info_set_bv_flag(struct file_info* fi);
/* With the flag set: drops ".bv" from the stored name and clears the flag. */
int file_info_decide_finish_filename(struct file_info* fi);
/* Renames on disk between directory + name and the same without (or with) ".bv"; a file at the
 * target is deleted first. The stored name does not change. 6152 for a path over 1016
 * characters; else the rename's answer. */
int file_info_change_bv_name(struct file_info* fi);
/* Delete directory + name, and directory + name + ".cfg" (the resume file closed first). */
int file_info_delete_tmp_file(struct file_info* fi);
int file_info_delete_cfg_file(struct file_info* fi);

/* What the file-name decision asks of the file's owner (the P2SP task and its data manager). */
struct file_name_source {
  /* TRUE with an excellent name of the owner's own (from the hub or a server reply) in name
   * (504 bytes); may be null. */
  s32 (*get_excellent_name)(void* owner, char* name);
  void* owner;
  /* The file-type suffix the hub gave, without the dot; null or empty for none. */
  const char* file_suffix;
};

/* Decides the file name (user name, the owner's excellent name, the origin URL's file name,
 * the hub's suffix), numbers it until neither directory + name nor its ".bv" exists, cuts it to
 * 500 characters and stores it with ".bv" (the flag set). 6157 when nothing can be decided or
 * the numbered path would pass 1015 characters. */
int dm_decide_filename(struct file_info* fi, const struct file_name_source* source);

/* The resume file (its byte layout comes with the resume-file module). */
int file_info_open_cfg_file(struct file_info* fi);
int file_info_close_cfg_file(struct file_info* fi);
/* Rewrites the resume file from the record as it is now; 1 when all was written. Callers make
 * sure that what it claims is durable (nothing written since the last sync, or nothing at all);
 * an image that a running save holds is dropped. */
s32 file_info_save_to_cfg_file(struct file_info* fi);
/* A save that claims only durable bytes: with units written since the last sync began, the
 * image is taken now, the temporary file is synced on a file worker, and the image replaces the
 * resume file when the sync has completed; otherwise the resume file is rewritten at once. A
 * save asked for while a sync runs follows it; nothing while closing (the close saves). A failed
 * sync raises file result 108 (the written bytes may be lost). */
void file_info_request_cfg_save(struct file_info* fi);
/* The pace of saves after writes: a save when one is due and the last one began a second ago or
 * more. Called after each write batch and by the owner's once-a-second tick. */
void file_info_save_cfg_when_due(struct file_info* fi);
#define FILE_INFO_SAVE_INTERVAL_MS 1000u
s32 file_info_load_from_cfg_file(struct file_info* fi, const char* path);
u64 file_info_get_downsize_from_cfg_file(const char* path);
/* Saves asked of file_info_save_to_cfg_file since the process started (all records). */
u64 file_info_cfg_save_count(void);

/* ---- data, writing and reading ---- */

/* Accepts received data of range r (units) and data_length bytes held in *buffer (of
 * buffer_length bytes). 6175 bad range or length; 6176 already received (the caller frees the
 * buffer and counts the bytes as overlap); on success the receiver owns the buffer and *buffer
 * is cleared. */
int file_info_put_data(struct file_info* fi, const struct range* r, char** buffer, u32 data_length,
                       u32 buffer_length);
/* The same without the checks (the data manager has made them). */
int file_info_put_safe_data(struct file_info* fi, const struct range* r, char** buffer,
                            u32 data_length, u32 buffer_length);

s32 file_info_range_is_recv(struct file_info* fi, const struct range* r);
s32 file_info_range_is_write(struct file_info* fi, const struct range* r);
s32 file_info_range_is_check(struct file_info* fi, const struct range* r);
s32 file_info_range_is_cached(struct file_info* fi, const struct range* r);
s32 file_info_rangelist_is_write(struct file_info* fi, const struct range_list* ranges);
struct range_list* file_info_get_recved_range_list(struct file_info* fi);
struct range_list* file_info_get_checked_range_list(struct file_info* fi);
struct range_list* file_info_get_writed_range_list(struct file_info* fi);

/* Forgets a range: out of the checked, written, received and cached lists (cached buffers
 * freed), its blocks' checked bits cleared, a check of one of them abandoned, the queue
 * emptied. */
int file_info_delete_range(struct file_info* fi, const struct range* r);
/* Empties the received list, then as file_info_asyn_all_recv_data. */
int file_info_clear_all_recv_data(struct file_info* fi);
/* After the received list was cut: the written list keeps only what is still received, the
 * checked list is emptied, cached buffers no longer received are freed, the queue emptied. */
int file_info_asyn_all_recv_data(struct file_info* fi);

/* Whether buffers of the file are on their way to the disk (a hash job, or a write list with
 * the file manager): their return makes room in the pool without a forced flush. */
s32 file_info_data_on_the_way(struct file_info* fi);
/* Hands cached buffers to the file manager (force: all of them). 0. */
int file_info_flush_data_to_file(struct file_info* fi, s32 force);
/* Writes the waiting buffers, else starts block checks. */
int file_info_flush_cached_buffer(struct file_info* fi);
/* Creates the temporary file when there is none: 6155 no directory, 6156 no name, 6158 the
 * file manager refused. */
int file_info_try_create_file(struct file_info* fi);
s32 file_info_file_is_create(struct file_info* fi);
s32 file_info_has_tmp_file(struct file_info* fi);
/* Closes the temporary file (below 10 MiB after writing every cached buffer); the close-result
 * callback follows on a later turn of the loop. Unless everything is received, the file is
 * synced after its last write and the resume file rewritten before that callback. */
int file_info_close_tmp_file(struct file_info* fi);
int file_info_filesize_change(struct file_info* fi, u64 size);

/* Pushes onto out the cached buffers that overlap units index .. index + num - 1 (they stay
 * the receiver's). -1 when none or on bad arguments. */
int file_info_get_range_data_buffer(struct file_info* fi, u32 index, u32 num, struct list* out);
/* Reads a written range (buffer's range and data length) from the temporary file; the callback
 * follows. -1 when the range is not written or there is no file. */
int file_info_asyn_read_data_buffer(struct file_info* fi, struct range_data_buffer* buffer,
                                    pipe_read_data_callback callback, void* user);
/* For serving a peer: 0 with the data copied from the cache; 1926 when a read was started (the
 * callback brings it); 1927 received but not written; -1 not received, no open file, or a
 * missing argument. */
int file_info_read_data(struct file_info* fi, struct range_data_buffer* buffer,
                        pipe_read_data_callback callback, void* user);

/* 0 while the size is unknown; 100 only when everything is received, written and verified;
 * otherwise written bytes x 100 / size, where 100 or more reads 99. */
u32 file_info_get_file_percent(struct file_info* fi);
u64 file_info_get_download_data_size(struct file_info* fi);
u64 file_info_get_writed_data_size(struct file_info* fi);
/* TRUE when the size is known and the checked, received and written lists each cover it. */
s32 file_info_ia_all_received(struct file_info* fi);

/* ---- statistics ---- */

/* The seventeen counters, in report order. */
u64* file_info_get_report_para(struct file_info* fi);
int file_info_handle_valid_data_report(struct file_info* fi, struct resource* res, u32 length);
int file_info_handle_err_data_report(struct file_info* fi, struct resource* res, u32 length);
int file_info_add_overloap_date(struct file_info* fi, u32 length);

/* ---- extensions ---- */

/* The last extension (from the last dot, dot included) inside name, or null. */
const char* get_file_suffix(const char* name);
/* TRUE when the last extension is a known one (case-insensitive). */
s32 is_excellent_filename(const char* name);
/* TRUE when the name's last extension, after a final ".bv", is a media one; decided once. */
s32 file_is_media_file(struct file_info* fi);

#endif
