/* Local tasks on the download engine: the running table that the application reads, starting a
 * task as an engine task of its kind (resuming a partial download when the engine can), the
 * queue step, following the running tasks once per tick, ending, stopping and destroying them,
 * restarting failed tasks, and extra server sources.
 *
 * Threads: the service thread, except dt_get_task_running_status (any thread: it copies one
 * slot under the table's spin flag) and the deleting thread of finished engine tasks. */
#ifndef KOM_DOWNLOAD_MANAGER_DOWNLOAD_TASK_IMPL_H
#define KOM_DOWNLOAD_MANAGER_DOWNLOAD_TASK_IMPL_H

#include <string>

#include "common/ob_define.h"
#include "kom/download_manager/dt_task.h"
#include "kom/em_common/kom_define.h"

#define DT_RUNNING_SLOTS 16u
#define DT_FAILED_NO_SPACE 112u
#define DT_LARGEST_SIZE_DROP 2097152u
#define DT_SAVE_EVERY 15u

/* ---- running table ---- */

/* 102408 without a free slot, 102410 when the spin flag stays taken. */
s32 dt_add_running_task(dt_task* task);
s32 dt_remove_running_task(dt_task* task);
/* The first 40 bytes of the task's slot; 102434 when it has none. Any thread. */
s32 dt_get_running_task(u32 task_id, t_kom_running_status* out);
s32 dt_is_running_task_full(void);
u32 dt_get_running_task_num(void);
/* Only while the engine runs and the table changed: the slots' ids to the store header. */
s32 dt_save_running_tasks(s32 reset_restored);
/* Starts the tasks of the stored running ids; sets the restored mark. */
s32 dt_load_running_tasks(void);
s32 dt_is_running_tasks_loaded(void);
/* Stops every task of a taken slot. */
s32 dt_stop_tasks(void);
/* 102403 while the loader runs, else the slot. Any thread. */
s32 dt_get_task_running_status(u32 task_id, t_kom_running_status* out);
/* Empties the table and its marks. */
void dt_reset_running_table(void);

/* ---- starting and the queue ---- */

/* 0, 1729 (no network or no free slot: the task waits) or the start's error. */
s32 dt_start_task_impl(dt_task* task);
s32 dt_start_next_task(void);
s32 dt_can_failed_task_restart(dt_task* task);
s32 dt_have_task_failed(void);
/* 3173 when a task that needs room for its size has not got it. */
s32 dt_check_task_free_disk(dt_task* task, const std::string& path);

/* ---- following, ending, stopping, destroying ---- */

s32 dt_update_running_task(void);
s32 dt_clear_dead_task(void);
s32 dt_check_free_disk_when_running_task(void);
void dt_set_stop_request(dt_task* task);
s32 dt_stop_task_impl(dt_task* task);
s32 dt_stop_all_waiting_tasks(void);
/* The order list is saved before the record is disabled, so that no stored list names a task
 * that no record holds. */
s32 dt_destroy_task_impl(dt_task* task, s32 delete_files);
/* Deletes an engine task on the deleting thread. */
s32 dt_asyn_delete_task(u32 engine_id);
/* Waits for the deleting thread. */
void dt_reap_deleting_thread(void);

/* ---- server resources and user data ---- */

s32 dt_add_server_resource_impl(dt_task* task, const t_kom_server_resource* resource);
/* The task's user-data container (full record or store); 102447 without. */
s32 dt_get_task_user_data_container(dt_task* task, std::string* container);

/* Test seam: the slot spin flag held (1) or released (0), as the tick holds it. */
void dt_test_hold_running_table(s32 hold);

#endif
