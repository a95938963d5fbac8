/* The task store: the local tasks kept across runs in "kom_task_store.dat" in the system
 * directory.
 *
 * Layout (little-endian): u16 0, u16 version 1, u32 0; u32 the last task id given out (offset 8);
 * 16 u32 ids of the tasks that were running (12); u32 order list length N (76) and N u32 ids
 * (80); zeros up to 262,220, where the task records begin, one behind the other. A record: u16
 * valid flag (1 valid, 0 disabled, other values are damage), u16 CRC-16/X-25 of the body as first
 * written, u32 body length L (72 + the parts, at most 8,331), the 72 bytes of fixed information,
 * then the parts (P2SP: path, name, URL, referrer, user data, and the content id with
 * DT_FLAG_TCID; BitTorrent: path, name, seed path, user data, C u16 file indexes and C 24-byte
 * sub-file records). A new store is 262,221 bytes long.
 *
 * A record keeps its length: the fixed information is rewritten in place; a new variable part
 * appends a new record and then disables the old one. Disabled records are squeezed out by the
 * compaction. Every eleventh backup call copies the store to ".bak" (through a temporary name
 * renamed over it); a store whose version is wrong, or that is shorter than its header, is moved
 * to ".old" and replaced by the backup, or by a new store. A load that meets damage (or a record
 * cut short by a crash) keeps the records before it: the store is copied to ".old" and cut there.
 * Every write of a record, of the header's id lists and of the order list with its length is one
 * write; renames over a file replace it in one step, so that a crash leaves the old or the new
 * file.
 *
 * Threads: the service thread, and the loader thread while every service call answers busy.
 * Readers answer static buffers, valid until the same reader is called again. */
#ifndef KOM_DOWNLOAD_MANAGER_DT_TASK_STORE_H
#define KOM_DOWNLOAD_MANAGER_DT_TASK_STORE_H

#include "common/ob_define.h"
#include "kom/download_manager/dt_task.h"

#define DT_TASK_STORE_FILE_NAME "kom_task_store.dat"
#define DT_STORE_VERSION 1u
#define DT_STORE_HEADER_SIZE 80u
#define DT_STORE_RECORDS_START 262220u
#define DT_STORE_FRESH_SIZE 262221u
#define DT_STORE_RUNNING_IDS 16u
#define DT_STORE_MAX_ORDER_IDS 65535u
#define DT_RECORD_HEAD_SIZE 80u
#define DT_MAX_BODY_LEN 8331u
#define DT_MAX_URL_LEN 1023u
#define DT_MAX_P2SP_USER_DATA_LEN 5119u
/* The idle close and the wait of a compaction after it, in ms. */
#define DT_STORE_IDLE_CLOSE_MS 600000u
#define DT_STORE_COMPACT_AFTER_MS 300000u
/* Disabled records that a load must skip for a compaction to be due. */
#define DT_STORE_COMPACT_DISABLED 50u

/* What the store asks of the task map (the local task registry installs it). */
struct dt_store_task_map {
  u32 (*task_count)(void);
  dt_task* (*find_task)(u32 task_id);
  /* The loader turned a task into a waiting one. */
  void (*task_waits)(void);
  /* Whether tasks start by themselves (null: the scheduler's setting). */
  s32 (*is_auto_start)(void);
};
/* Null: an empty map. */
void dt_store_set_task_map(const dt_store_task_map* map);

/* ---- the file ---- */

const char* dt_get_task_store_file_path(void);
/* Opens the store, or sets a bad one aside and takes the backup or makes a new store. -1 when
 * the file cannot be opened, 102413 on a short write. The cursor stands at the first record. */
s32 dt_create_task_file(void);
/* force 1 closes now; 0 only after 600,000 ms without access. */
s32 dt_close_task_file(s32 force);
s32 dt_is_task_file_need_clear_up(void);
s32 dt_clear_task_file_impl(void);
/* 1 when the backup replaced the store (the store is then at ".old"). */
s32 dt_recover_file(void);
s32 dt_backup_file(void);
/* 1 when the ".bak" copy exists. */
s32 dt_has_backup_file(void);
/* 1 when the last load's walk met damage and cut the store there (the tasks behind it are lost). */
s32 dt_store_load_found_damage(void);
/* 1 when an open since the last call found the store unusable and put its backup or a new store
 * in its place; the mark is cleared. */
s32 dt_store_take_replaced(void);
/* 0 when the store holds exactly count valid records, each a task of the map at its offset. */
s32 dt_check_task_file(u32 count);

/* ---- the header ---- */

s32 dt_get_total_task_num_from_file(u32* count);
s32 dt_save_total_task_num_to_file(u32 count);
/* The 16 ids, or null. */
const u32* dt_get_running_tasks_from_file(void);
s32 dt_save_running_tasks_to_file(const u32* ids);
u32 dt_get_order_list_size_from_file(void);
s32 dt_get_order_list_from_file(u32* ids, u32 bytes);
/* null ids writes the length only; more than 65,535 ids answers 102449 and writes nothing. */
s32 dt_save_order_list_to_file(u32 count, const u32* ids);

/* ---- records ---- */

/* Appends the task's record from its parts in memory (DT_FLAG_FULL). */
s32 dt_add_task_to_file(dt_task* task);
s32 dt_disable_task_in_file(dt_task* task);
/* Rewrites the fixed information in place when the change flags are set; clears them. */
s32 dt_save_task_to_file(dt_task* task);
/* The next valid record of the load (a static shell: information, offset, change flags), or
 * null at the end. The load starts at the first record after dt_create_task_file. */
dt_task* dt_get_task_from_file(void);
s32 dt_get_task_crc_value(const dt_task* task, u16* crc, u32* length);

/* ---- parts from the store ---- */

const char* dt_get_task_file_path_from_file(const dt_task* task);
const char* dt_get_task_file_name_from_file(const dt_task* task);
const char* dt_get_task_url_from_file(const dt_task* task);
const char* dt_get_task_ref_url_from_file(const dt_task* task);
const u8* dt_get_task_tcid_from_file(const dt_task* task);
const char* dt_get_task_seed_file_from_file(const dt_task* task);
const dt_bt_sub_file* dt_get_task_bt_sub_file_from_file(const dt_task* task, u32 index);
/* A new array of the C file indexes; free it with the release. */
u16* dt_get_task_bt_need_dl_file_index_array(const dt_task* task);
void dt_release_task_bt_need_dl_file_index_array(u16* indexes);
/* Copies the user data into buffer (its length: the task's user-data length); 102447 without. */
s32 dt_get_p2sp_task_user_data_from_file(const dt_task* task, char* buffer, u32* length);
s32 dt_get_bt_task_user_data_from_file(const dt_task* task, char* buffer, u32* length);

/* ---- parts to the store: a new record, then the old one disabled ---- */

s32 dt_save_p2sp_task_tcid_to_file(dt_task* task, const u8* tcid);
s32 dt_save_p2sp_task_path_to_file(dt_task* task, const char* path, u32 length);
s32 dt_save_p2sp_task_name_to_file(dt_task* task, const char* name, u32 length);
s32 dt_save_bt_task_name_to_file(dt_task* task, const char* name, u32 length);
s32 dt_save_p2sp_task_user_data_to_file(dt_task* task, const char* data, u32 length);
s32 dt_save_bt_task_user_data_to_file(dt_task* task, const char* data, u32 length);
/* Rewrites one sub-file record in place. */
s32 dt_set_task_bt_sub_file_to_file(dt_task* task, u32 index, const dt_bt_sub_file* sub_file);

/* A save pass over many tasks: the in-place rewrites of dt_save_task_to_file between the two
 * calls are written without a sync each, and the end syncs the file once. */
void dt_store_begin_batch(void);
s32 dt_store_end_batch(void);

/* ---- readings and seams for checks ---- */

/* The append position (the load's read position while loading). */
u32 dt_store_cursor(void);
s32 dt_store_is_open(void);
/* Closes the file and forgets every state (counters, flags, the cursor). */
void dt_store_test_reset(void);

#endif
