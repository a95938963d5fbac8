/* The manager of one Kademlia kind: its searches and its tick.
 *
 * Made by the first registration of its kind (socket handler, routing table, then a repeating
 * timer of "dk_setting._time_out_interval" ms); destroyed once it has had no search for more
 * than "dk_setting._manager_idle_count" ticks (the table is saved then). Threads: engine thread
 * only. */
#ifndef DK_RES_QUERY_DK_MANAGER_H
#define DK_RES_QUERY_DK_MANAGER_H

#include <vector>

#include "asyn_frame/msg.h"
#include "common/ob_define.h"
#include "res_query/dk_res_query/dk_task.h"

struct dk_manager {
  std::vector<dk_task*> _tasks;
  u32 _timer_id = 0;
  u32 _kind = 0;
  u32 _idle_count = 0;
};

int dk_manager_create(u32 kind);
int dk_manager_destroy(u32 kind);
dk_manager* dk_manager_ptr(u32 kind);
/* The tick (the timer's handler; user_data is the kind): the routing table's update while the
 * manager is busy, every task's tick, and the idle count. */
void dk_manager_time_out(msg_info* info, s32 errcode, s16 remain_count, u32 elapsed, u32 msgid);

#endif
