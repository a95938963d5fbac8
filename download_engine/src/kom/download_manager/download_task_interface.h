/* The local task manager: its start and stop as a module of the service, the handlers of the
 * local-task calls, the tick (every 1000 ms from the scheduler, and at once after every change
 * through the next step), the loader thread that reads the task store at the start, and the
 * clear-ups at the service's stop.
 *
 * While the loader runs (the loader flag is set) every local-task call answers 102403, but a
 * first create, which is kept and answered with an id at once (the first tick after the load
 * creates it), and the id listing by state, which waits for the load (about ten seconds at
 * most).
 *
 * Threads: the service thread; the loader thread owns the registry and the store while its flag
 * is set. dt_is_task_locked may be read from any thread. Handlers take their call records
 * (kom_call_para.h) and, with the wait word 1, answer through em_post_answer. */
#ifndef KOM_DOWNLOAD_MANAGER_DOWNLOAD_TASK_INTERFACE_H
#define KOM_DOWNLOAD_MANAGER_DOWNLOAD_TASK_INTERFACE_H

#include <string>

#include "common/ob_define.h"
#include "kom/download_manager/dt_task.h"

s32 init_download_manager_module(void);
s32 uninit_download_manager_module(void);

/* ---- handlers ---- */

s32 dt_create_task(void* para);
s32 dt_get_task_info(void* para);
s32 dt_get_task_tcid(void* para);
s32 dt_get_task_user_data(void* para);
s32 dt_get_task_id_by_state(void* para);
s32 dt_get_all_task_ids(void* para);
s32 dt_get_all_task_need_space(void* para);
s32 dt_start_task(void* para);
s32 dt_stop_task(void* para);
s32 dt_destroy_task(void* para);
s32 em_add_server_resource(void* para);
/* kom_set_vod_cache_path: the directory's writable test and the setting, then the path
 * correction (at the next tick while the store loads), whatever the test gave. */
s32 dt_set_vod_cache_path(void* para);

/* ---- ticks ---- */

/* 0, or -1 when a next step is already pending. */
s32 dt_post_next(void);
s32 dt_scheduler(void);

/* ---- loader and clear-ups ---- */

/* Starts the loader thread and waits (at most about 100 ms) until it has taken the flag. */
s32 dt_load_tasks(void);
/* The loader's steps (the thread's body; also run on the service thread after a compaction). */
s32 dt_load_tasks_loop(void);
s32 dt_load_order_list(void);
/* 1 while the loader runs. Any thread. */
s32 dt_is_task_locked(void);
/* 1 when this run's load found the store damaged and took its backup or a new store. */
s32 dt_is_store_recovered(void);
s32 dt_clear(void);
/* Before an engine stop: the running tasks saved as running and stopped, untold. */
s32 dt_clear_running_tasks_before_restart_ko(void);
/* The reserve file "kom_empty_disk_file.dat" (1 MiB) in the system path, written when more than
 * 1,024 KiB are free and it is missing (the body of the reserve-file thread). */
s32 dt_create_empty_disk_file(const char* system_path);
/* Every task's path set to "system.download_path"; with no task that directory is emptied first,
 * unless it is relative or the root, or the store of this run was recovered. The last error of a
 * task (102416: another task holds the name there; the task keeps its path). */
s32 dt_correct_all_tasks_path(void);
/* 102438 for an empty target; equal paths (compared exactly) stay; 102416 on a clash. */
s32 dt_correct_task_path(dt_task* task, const std::string& stored, const std::string& target);
/* The compaction step of the tick: with no task running and the store asking for it, the full
 * clear, the store compacted, and the loader's steps on the service thread. */
s32 dt_clear_up_task_file(void);
/* After an engine start: the saved running tasks started again. 102403 while loading. */
s32 dt_restart_tasks(void);

/* Test seam: while held, the loader waits before it reads the store (a stop still ends it). */
void dt_test_hold_loader(s32 hold);
/* The loader runs ended since the module started. Any thread. */
u32 dt_test_loads_done(void);

#endif
