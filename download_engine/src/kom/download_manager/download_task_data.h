/* The local task registry: every local task in memory, the maps that find a task by id, by
 * eigenvalue and by file-name key, the queue order, the id counter, the record cache of full
 * records, small caches of task paths and names, and the save pass that writes changed tasks to
 * the task store and tells the application of state changes.
 *
 * Threads: the service thread, and the loader thread while the loader flag is set (every service
 * call then answers busy, so the two never meet). The id counter is atomic: the kept create takes
 * an id while the loader runs. */
#ifndef KOM_DOWNLOAD_MANAGER_DOWNLOAD_TASK_DATA_H
#define KOM_DOWNLOAD_MANAGER_DOWNLOAD_TASK_DATA_H

#include <string>
#include <vector>

#include "common/ob_define.h"
#include "kom/download_manager/dt_task.h"
#include "kom/em_common/kom_define.h"

#define DT_MAX_TASK_ID 0x3FFFFFFFu
#define DT_MAX_ORDER_LIST 65535u

/* Change flags of a task record. */
enum dt_change_flag : u32 {
  DT_CHANGE_STATE = 0x01,
  DT_CHANGE_NAME = 0x02,
  DT_CHANGE_FILE_SIZE = 0x04,
  DT_CHANGE_DOWNLOADED = 0x08,
  DT_CHANGE_START_TIME = 0x10,
  DT_CHANGE_FINISH_TIME = 0x20,
  DT_CHANGE_FAILED_CODE = 0x40,
  DT_CHANGE_DROPPED = 0x80
};

/* Clears every state, reads "download_task.max_cache_num" (8) and "system.max_running_tasks"
 * (3) and installs the registry as the store's task map. */
s32 dt_init(void);
/* Frees every task and forgets every state. */
void dt_uninit(void);

/* ---- maps ---- */

/* 1274 when the id is taken. */
s32 dt_add_task_to_map(dt_task* task);
dt_task* dt_get_task_from_map(u32 task_id);
void dt_remove_task_from_map(dt_task* task);
u32 dt_get_task_num_in_map(void);
/* Frees every task (its parts and its cache entry) and empties the map. */
void dt_clear_task_map(void);
/* Frees a task that is in no map. */
void dt_free_task(dt_task* task);
/* Every task in id order. */
std::vector<dt_task*> dt_all_tasks(void);

s32 dt_is_task_exist(u32 type, const u8* eigenvalue, u32* task_id);
/* 102435 for a type outside 0 to 6; 102409 when the key is taken. */
s32 dt_add_task_eigenvalue(u32 type, const u8* eigenvalue, u32 task_id);
s32 dt_remove_task_eigenvalue(u32 type, const u8* eigenvalue);
s32 dt_add_file_name_eigenvalue(u32 key, u32 task_id);
s32 dt_remove_file_name_eigenvalue(u32 key);
/* 1 when a task holds the key. */
s32 dt_is_file_exist(u32 key);
/* The task holding the key, or 0. */
u32 dt_get_file_name_owner(u32 key);
void dt_clear_eigenvalue(void);
/* The task's eigenvalue, file-name key and map entry, all removed. */
void dt_remove_task_keys(dt_task* task);

/* ---- order list ---- */

/* With 65,535 entries the oldest failed, else paused, else waiting task is dropped (state 5)
 * first; 102407 when none can go. */
s32 dt_add_task_to_order_list(dt_task* task);
/* 102433 when absent. */
s32 dt_remove_task_from_order_list(dt_task* task);
s32 dt_remove_oldest_task_from_order_list(void);
s32 dt_is_task_in_order_list(const dt_task* task);
/* Only when the order changed: the ids in queue order to the store. */
s32 dt_save_order_list(void);
void dt_clear_order_list(void);
/* The queue, oldest first. */
std::vector<dt_task*> dt_order_list(void);
u32 dt_order_list_size(void);
/* The loader's append, without drop or mark. */
void dt_append_loaded_task_to_order_list(dt_task* task);

/* ---- ids ---- */

/* A new id (1 to 0x3FFFFFFF, wrapping to 1, skipping ids in the map), saved to the store. */
u32 dt_create_task_id(void);
/* A new id from the counter alone (the kept create, while the loader owns the map and store). */
u32 dt_reserve_task_id(void);
/* 102434 at 0. */
s32 dt_decrease_task_id(void);
u32 dt_get_max_task_id(void);
void dt_set_max_task_id(u32 counter);
/* The counter to the store's header. */
s32 dt_save_total_task_num(void);

/* ---- state and changes ---- */

u32 dt_get_task_state(const dt_task* task);
void dt_set_task_state(dt_task* task, u32 state);
void dt_set_task_change(dt_task* task, u32 flags);
void dt_set_task_file_size(dt_task* task, u64 size);
void dt_set_task_downloaded_size(dt_task* task, u64 size, s32 save_now);
void dt_set_task_start_time(dt_task* task, u32 seconds);
void dt_set_task_finish_time(dt_task* task, u32 seconds);
void dt_set_task_failed_code(dt_task* task, u32 code);
/* Clears the saved mark: the next save pass runs. */
void dt_have_task_changed(void);
void dt_set_need_notify_state_changed(s32 flag);
s32 dt_get_need_notify_state_changed(void);
/* The nothing-waiting mark: set by the queue step, cleared when a task turns waiting. */
void dt_set_no_waiting_task(s32 flag);
s32 dt_get_no_waiting_task(void);

/* ---- saving and telling ---- */

/* The consistency check (102419 and the critical error on failure), the backup step, every
 * changed task saved, state changes told. Nothing while the saved mark is set. */
s32 dt_save_tasks(void);
s32 dt_notify_task_state_changed(dt_task* task);
/* Fills info from the task (path as stored; with_separator adds "\" unless it ends in one).
 * 102438 without path, 102444 without name when flag bit 9 is set. */
s32 dt_fill_task_info(dt_task* task, t_kom_task_info* info, bool with_separator);

/* ---- record cache and text caches ---- */

/* 102412 when every cached record is running. */
s32 dt_add_task_info_to_cache(dt_task* task);
void dt_remove_task_info_from_cache(dt_task* task);
void dt_clear_cache(void);
u32 dt_cache_size(void);

void dt_add_file_path_to_cache(u32 task_id, const std::string& path);
bool dt_get_file_path_from_cache(u32 task_id, std::string* path);
void dt_add_file_name_to_cache(u32 task_id, const std::string& name);
bool dt_get_file_name_from_cache(u32 task_id, std::string* name);
void dt_remove_file_name_from_cache(u32 task_id);
void dt_clear_file_path_cache(void);
void dt_clear_file_name_cache(void);

/* The task's texts: the full record's, else the cache's, else the store's (cached then). False
 * when the store cannot give it. */
bool dt_get_task_file_path(dt_task* task, std::string* path);
bool dt_get_task_file_name(dt_task* task, std::string* name);

/* ---- listings ---- */

s32 dt_get_task_id_by_state_impl(u32 state, u32* ids, u32* count);
s32 dt_get_all_task_ids_impl(u32* ids, u32* count);
s32 dt_get_all_task_need_space_impl(u64* space);

/* The running limit ("system.max_running_tasks"). */
u32 dt_get_running_limit(void);

#endif
