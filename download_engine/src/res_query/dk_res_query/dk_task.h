/* The searches of the Kademlia engine: a task per requester, run by its kind's logic.
 *
 * Status 0 idle, 1 running (its lookup steps once per manager tick), 2 finished (its lookup
 * ended; it starts again after more than "dk_setting._res_query_interval" ticks).
 * Threads: engine thread only. */
#ifndef DK_RES_QUERY_DK_TASK_H
#define DK_RES_QUERY_DK_TASK_H

#include "common/ob_define.h"

enum dk_task_status { DK_TASK_IDLE = 0, DK_TASK_RUNNING = 1, DK_TASK_FINISHED = 2 };

/* The head of every task record; the kind's lookup state follows it. */
struct dk_task {
  u32 _kind;
  u8* _key; /* owned */
  u32 _key_len;
  void* _requester;
  u32 _status;
  u32 _finished_ticks;
};

typedef int (*dk_task_create_fn)(dk_task** out);
typedef int (*dk_task_op_fn)(dk_task* task);

struct dk_logic_func {
  dk_task_create_fn _create;
  dk_task_op_fn _init;
  dk_task_op_fn _update;
  dk_task_op_fn _uninit;
  dk_task_op_fn _destroy;
};

extern dk_logic_func g_dk_logic_func[2];

int dk_task_set_logic_func(u32 kind, dk_task_create_fn create, dk_task_op_fn init,
                           dk_task_op_fn update, dk_task_op_fn uninit, dk_task_op_fn destroy);
int dk_task_clear_logic_func(void);
int dk_create_task(u32 kind, const u8* key, u32 key_len, void* requester, dk_task** out);
int dk_task_start(dk_task* task);
int dk_task_timeout(dk_task* task);
int dk_task_destory(dk_task* task);

#endif
