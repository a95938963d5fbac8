/* The low-speed pipe filter of a connect manager: each pipe-creation round closes the slowest
 * working server and peer pipes when they bring little to the task's speed, so that their slots
 * go to other resources. CDN pipes are never filtered.
 *
 * A pipe is looked at only once it has transferred for "connect_manager.pipe_speed_test_time";
 * the walk goes from the slowest pipe up and stops at the first old-enough pipe that is not
 * low, or once the manager holds no more than "connect_manager.pipes_num_low_limit" pipes. A
 * resource left without pipes waits on its side's candidate list, which the round tries before
 * the retry list.
 *
 * Threads: the engine thread only.
 * Ownership: a filtered pipe is closed through its kind and must not be used afterwards.
 * Failure: nothing here fails; a list node that cannot be had for the candidate move leaves
 * the resource on its using list. */
#ifndef CONNECT_MANAGER_CONNECT_FILTER_MANAGER_H
#define CONNECT_MANAGER_CONNECT_FILTER_MANAGER_H

#include "common/list.h"
#include "common/ob_define.h"
#include "connect_manager/connect_manager_interface.h"

/* The whole filter of one manager (step 4.3 of a round). */
int cm_filter_pipes(struct connect_manager* cm);

/* Task speed (server + peer speed), threshold and the current time. */
int cm_init_filter_para(struct connect_manager* cm);
/* Orders the working server and working peer pipes by descending score. */
int cm_order_using_pipes(struct connect_manager* cm);
/* Filters both lists, the peer list first on rounds whose count has bit 0 set. */
int cm_do_filter_dispatch(struct connect_manager* cm);
/* Filters one list from its slowest pipe; side_speed is the side's speed of the manager. */
int cm_filter_speed_list(struct connect_manager* cm, struct list* pipes, u32* side_speed,
                         struct list* using_res, struct list* candidate_res);
/* 1 when the pipe is slow enough to close this round; keeps its low-speed round count. */
s32 cm_is_lower_speed_pipe(const struct filter_para* para, struct data_pipe* pipe);

#endif
