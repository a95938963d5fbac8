/* The dispatcher: decides which pipe of a task fetches which part of the file.
 *
 * Every download task embeds one dispatcher. While the task runs, a full cycle runs every
 * "dispatcher.dispatcher_time_interval_s" seconds (timer tag 10) and once more soon after any
 * caller asks (a one-shot timer of 0 ms, tag 11, started at most once until it has run). A
 * cycle lets the connect manager open the pipes it wants, then hands ranges to the pipes of the
 * manager's lists through slot 0 of their pipe function tables. Between cycles a pipe that has
 * finished its ranges asks for its next range alone (ds_dispatch_at_pipe). The dispatcher never
 * sees the data: it reads the data manager through the 8-word dispatcher_data_info. Positions
 * and lengths are data units of the range module.
 *
 * Threads: the engine thread only (the timers fire on the engine loop).
 * Ownership: the record lives inside its task; the data interface is copied, the connect
 * manager only pointed at. Range lists of the record are emptied by ds_unit_dispatcher. A cycle
 * allocates its scratch (the download map, the pipe classes, a few range lists) and frees it
 * before it returns.
 * Failure: a range node that cannot be had leaves that list of the cycle short and the cycle
 * goes on with what it has; ranges handed to pipes stay handed, and the next cycle starts from
 * the pipes' state again. */
#ifndef DISPATCHER_DISPATCHER_H
#define DISPATCHER_DISPATCHER_H

#include "asyn_frame/msg.h"
#include "common/list.h"
#include "common/ob_define.h"
#include "common/range.h"
#include "data_manager/data_manager.h"

struct connect_manager;
struct data_pipe;

/* Timer tags (the message ids that the timer callback tells apart). */
#define DS_CYCLE_TIMER_TAG 10u
#define DS_IMMEDIATE_TIMER_TAG 11u

/* Everything, from unit 0, while the file size is unknown. */
#define DS_NO_SIZE_RANGE_NUM 4294967295u

struct dispatcher {
  struct dispatcher_data_info _data_info;
  struct connect_manager* _p_connect_manager;
  struct range_list _start_points;   /* one unit at the start of each range being fetched */
  struct range_list _crowded_points; /* start points that more than two ranges meet at */
  s32 _head_pos;                     /* -1: none */
  u32 _cycle_timer_id;               /* 0: not running */
  u32 _immediate_timer_id;           /* 0: none pending */
};

/* ---- module ---- */

/* Reads "dispatcher.dispatcher_time_interval_s" (2), "dispatcher.min_dispatch_block_num" (1)
 * and "dispatcher.min_alloc_dispatch_item_num" (128). */
int init_dispatcher_module(void);
int uninit_dispatcher_module(void);

/* ---- one dispatcher ---- */

int ds_init_dispatcher(struct dispatcher* ds, const struct dispatcher_data_info* info,
                       struct connect_manager* cm);
/* Clears the interface and the manager, empties the lists, cancels any pending timer. */
int ds_unit_dispatcher(struct dispatcher* ds);
/* Starts the repeating cycle timer and runs one cycle at once; the timer's error is answered
 * (the cycle runs either way). */
int ds_start_dispatcher(struct dispatcher* ds);
/* Cancels both timers. */
int ds_stop_dispatcher(struct dispatcher* ds);
/* Starts the one-shot cycle unless one is pending. */
int ds_start_dispatcher_immediate(struct dispatcher* ds);
/* The per-pipe dispatch for a pipe that finished its ranges. */
int ds_dispatch_at_pipe(struct dispatcher* ds, struct data_pipe* pipe);

/* One cycle (what the timers run). */
int ds_do_dispatch(struct dispatcher* ds);

/* Offers r to the pipe through its slot 0: 1 when taken (an empty range counts as taken), 0
 * when the pipe's can-download list does not hold r whole or change_range answers non-zero.
 * The pipe's dispatcher reset flag goes along with the call and is cleared. */
s32 ds_assigned_range_to_pipe(struct data_pipe* pipe, const struct range* r);

/* ---- seams ---- */

/* Which pipe list of a connect manager. */
enum ds_pipe_list_kind {
  DS_WORKING_SERVER_PIPES = 0,
  DS_CONNECTING_SERVER_PIPES = 1,
  DS_WORKING_PEER_PIPES = 2,
  DS_CONNECTING_PEER_PIPES = 3,
  DS_CDN_PIPES = 4
};

/* What the dispatcher asks of a connect manager. The lists hold data_pipe pointers. */
struct ds_connect_manager_ops {
  int (*_create_pipes)(struct connect_manager* cm);
  /* Appends the manager and then each of its sub-managers. */
  int (*_get_manager_list)(struct connect_manager* cm, struct list* out);
  struct list* (*_get_pipe_list)(struct connect_manager* cm, u32 kind);
};

/* null restores the connect manager module's own functions. */
void ds_set_connect_manager_ops(const struct ds_connect_manager_ops* ops);
/* The connect manager module's functions; defined beside that module. */
const struct ds_connect_manager_ops* ds_default_connect_manager_ops(void);

struct ds_timer_ops {
  int (*_start)(msg_handler handler, s16 repeat_count, u32 interval, u32 tag,
                uintptr_t user_data, u32* msgid);
  int (*_cancel)(u32 msgid);
};
/* Installs a table (copied); null restores start_timer and cancel_timer. */
void ds_set_timer_ops(const struct ds_timer_ops* ops);
/* The random source of the per-pipe dispatch; null restores ob_rand. */
void ds_set_rand_func(s32 (*rand_func)(void));

#endif
