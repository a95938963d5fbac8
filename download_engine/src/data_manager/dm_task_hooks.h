/* The calls of the P2SP data manager out to its task, its dispatcher and the HTTP resource.
 *
 * The data manager reaches the P2SP task (file created, file closed, switch to the origin only,
 * the task's own excellent file name), the task's dispatcher (a pipe finished its ranges) and the
 * HTTP resource's cloud-server flag only through this table, so that it builds and runs below
 * those modules and a test can put a scripted task in their place. The P2SP task module installs
 * its table when it starts (init_p2sp_task_module) and takes it away when it stops; until then
 * the defaults stand: every task call does nothing and answers 0, the task has no excellent name
 * and no resource is the cloud service's server.
 *
 * Threads: engine thread only; install a table only while no data manager runs.
 * Ownership: the table is copied; null entries take the defaults. A name written by
 * get_excellent_filename belongs to the caller's buffer. */
#ifndef DATA_MANAGER_DM_TASK_HOOKS_H
#define DATA_MANAGER_DM_TASK_HOOKS_H

#include "common/ob_define.h"

struct data_pipe;
struct download_task;
struct resource;

struct dm_task_hooks {
  /* created 1: the temporary file exists; 0: its creation failed. */
  s32 (*pt_notify_file_creating_result_event)(struct download_task* task, s32 created);
  /* The stopped data manager's file is closed (result of the close). */
  s32 (*pt_notify_file_closing_result_event)(struct download_task* task, s32 result);
  /* Download from the origin resource only from now on. */
  s32 (*pt_set_origin_download_mode)(struct download_task* task, struct resource* origin);
  /* TRUE with the task's own excellent name (from the hub or a server reply) in name, a buffer
   * of 504 bytes; FALSE when it has none. */
  s32 (*pt_get_excellent_filename)(struct download_task* task, char* name);
  /* Runs the task's dispatcher for a pipe that finished its ranges. */
  s32 (*dt_dispatch_at_pipe)(struct download_task* task, struct data_pipe* pipe);
  /* 1 when the HTTP resource is the cloud service's own server. */
  u32 (*http_resource_is_nubisk)(struct resource* res);
  /* Asks the task's dispatcher for a cycle on the next turn (the size just became known). */
  s32 (*dt_dispatch_soon)(struct download_task* task);
  /* The data manager's status became final (success or a failure). */
  s32 (*pt_notify_status_settled)(struct download_task* task);
};

/* Installs a table (copied); null restores the defaults. */
void dm_set_task_hooks(const struct dm_task_hooks* hooks);
const struct dm_task_hooks* dm_get_task_hooks(void);

#endif
