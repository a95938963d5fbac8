/* What the task manager's source files share. Engine thread only. */
#ifndef TASK_MANAGER_TM_INTERNAL_H
#define TASK_MANAGER_TM_INTERNAL_H

#include "common/list.h"
#include "common/ob_define.h"

struct download_task;

struct task_manager {
  u32 _task_num;
  u32 _last_task_id;
  u32 _update_timer_id; /* 0: not running */
  struct list _task_list;
  u32 _max_task_num;
  struct tm_post_para* _pending; /* a create or delete whose answer is deferred */
};

/* The engine's one record (null while the task manager is down). */
struct task_manager* tm_record(void);

/* Republishes the task-info board from the task list (the kinds refresh their running tasks
 * first); 1174, and nothing published, while a reader holds the board. */
int tm_update_task_info(void);

/* The loopback liveness check (tm_check_network.cpp). */
void tm_check_network_reset(void);
int tm_check_network_server_start(void);
/* 1 while a cancel of the server's operations is still in progress (try again later). */
int tm_check_network_server_stop(void);
/* The probe step of the one-second timer. */
void tm_check_network_status(void);
/* Cancels or closes the probe and stops the server (the engine is stopping). */
void tm_check_network_uninit(void);
/* Any thread once the engine thread has stopped: closes the sockets that uninit had to leave
 * with the socket worker. */
void tm_check_network_force_close(void);

#endif
