/* The module-wide part of the connect managers: the list of every connect manager and
 * sub-manager of the engine, the count of resources they hold together (intake is limited
 * beyond "connect_manager.max_res_num"), and the switch that pauses and resumes every pipe of
 * the engine at once (the task manager pauses while the engine's own HTTP requests run and while
 * the network is unusable).
 *
 * Threads: the engine thread only.
 * Ownership: the record is made at module start (gcm_init_struct) and freed at its stop; the
 * managers on its list belong to their owners and unregister themselves before they go.
 * Failure: a registration answers the list's allocation error and changes nothing. */
#ifndef CONNECT_MANAGER_GLOBAL_CONNECT_MANAGER_H
#define CONNECT_MANAGER_GLOBAL_CONNECT_MANAGER_H

#include "common/list.h"
#include "common/ob_define.h"

struct connect_manager;

struct global_connect_manager {
  struct list _connect_manager_list; /* registration order */
  u32 _res_num;                      /* resources of all managers, CDN lists excluded */
};

int gcm_init_struct(void);
int gcm_uninit_struct(void);
int gcm_register_connect_manager(struct connect_manager* cm);
/* Nothing when absent. */
int gcm_unregister_connect_manager(struct connect_manager* cm);
int gcm_add_res_num(void);
/* Never below 0. */
int gcm_sub_res_num(void);
u32 gcm_get_res_num(void);
/* 1 while the count is below "connect_manager.max_res_num". */
u32 gcm_is_need_more_res(void);
u32 gcm_is_global_strategy(void);

/* Closes the pipes of every manager (except HTTP pipes to private-network hosts) and moves the
 * resources in use to the candidate lists; nothing when already paused. */
int pause_global_pipes(void);
/* Clears the pause and runs a round on every manager; nothing unless paused. */
int resume_global_pipes(void);
u32 is_pause_global_pipes(void);

#endif
