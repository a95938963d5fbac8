/* The engine's event loop: the one thread on which all engine code runs.
 *
 * The loop takes in posted messages (msg.h), keeps their timeouts on a wheel of 100 slots of
 * 10 ms (timer.h), hands device operations to worker threads through the device module's
 * function table below, and calls each message's callback back on the loop thread. Each cycle:
 * take in new messages; expire timers; handle all events (worker completions, next-cycle
 * messages, the mailbox, timers again) until idle; wait at most 10 ms for a notice.
 *
 * Threads: start_asyn_frame, stop_asyn_frame and is_asyn_frame_running may be called from any
 * one controlling thread (not from the loop thread itself). The device table is installed
 * before a start. asyn_frame_take_off_timer is for the loop thread (the device module's
 * loop-side code). get_asyn_frame_stats may be called from any thread.
 *
 * Failure: an error in the loop's start or cycle ends the loop thread, stores the error as the
 * start result and in the critical error word; pending messages then get no callbacks (their
 * memory is released), and callers waiting in post_message_from_other_thread are released with
 * the critical error. */
#ifndef ASYN_FRAME_ASYN_FRAME_H
#define ASYN_FRAME_ASYN_FRAME_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

/* Running state word. */
enum asyn_frame_state {
  AF_STATE_STARTING = 0,
  AF_STATE_RUNNING = 1,
  AF_STATE_STOP_REQUESTED = 2,
  AF_STATE_STOPPING = 3,
  AF_STATE_FINISHED = 4
};

typedef s32 (*asyn_frame_init_fn)(void* arg);
typedef s32 (*asyn_frame_uninit_fn)(void* arg);

/* Starts the loop thread (256 KiB stack) and waits until its start is over. 3672 unless the
 * state is 0 (never started) or 4 (finished). Answers the start result: 0, or the error that
 * ended the start (a non-zero answer of init, or a failure to create the loop's parts; the
 * critical error word is then set to it). init runs on the loop thread before the first cycle
 * and may post messages; uninit runs on the loop thread when it stops. Either may be null. */
int start_asyn_frame(asyn_frame_init_fn init, void* init_arg, asyn_frame_uninit_fn uninit,
                     void* uninit_arg);
/* 1 while the loop runs (state 1), else 0. */
int is_asyn_frame_running(void);
/* Asks the loop to stop, waits for it to finish (at most 500 polls of 20 ms) and joins it.
 * Messages still pending are released without callbacks. Always 0. */
int stop_asyn_frame(void);
/* The running state word (asyn_frame_state). */
s32 get_asyn_frame_state(void);

/* The device module (worker threads) plugs into the loop through this table. Every entry is
 * called on the loop thread; all must be set. Answers are 0 or an error code; an error that
 * reaches the loop's cycle ends the loop.
 *
 * - para_slabs_init / para_slabs_uninit: the parameter slabs, made and destroyed with the
 *   message slab at loop start and stop.
 * - alloc_and_copy_para(copy, poster): the parameter copy of post_message (copy->para holds the
 *   new copy); dealloc_parameter(info) frees it once the message is done.
 * - init_*_reactor: start the workers in the loop's start order (socket, file, name look-up) and
 *   give the read ends of their completion notices, which the loop waits on; uninit_* stop them
 *   in the reverse order.
 * - put_into_reactor(m): register an operation (state 0, no references) with the worker its
 *   device type names; a plain timer (type 0, op 0) must be a no-op answering 0.
 * - cancel_from_reactor(m, new_state): withdraw a registered operation (state 1 or 2) with the
 *   new state 3 (cancelled) or 4 (timed out); its completion comes back later.
 * - get_complete_*_msg(out): the next completed message (one reference already subtracted, its
 *   op_result written), or *out = null when none is left. The file side gives the
 *   pre-allocation worker's completions first.
 * - cancel_socket(device_id): cancel every operation of that socket (cancel_message_by_device_id).
 * - peek_op_count(device_id, out count): operations registered on that socket. */
struct asyn_frame_device_ops {
  int (*para_slabs_init)(void);
  void (*para_slabs_uninit)(void);
  int (*alloc_and_copy_para)(msg_info* copy, const msg_info* poster);
  int (*dealloc_parameter)(msg_info* info);

  int (*init_socket_reactor)(s32* complete_wait);
  int (*uninit_socket_reactor)(void);
  int (*init_fs_reactor)(s32* fs_complete_wait, s32* prealloc_complete_wait);
  int (*uninit_fs_reactor)(void);
  int (*init_dns_reactor)(s32* complete_wait);
  int (*uninit_dns_reactor)(void);

  int (*put_into_reactor)(msg* m);
  int (*cancel_from_reactor)(msg* m, u8 new_state);
  int (*get_complete_socket_msg)(msg** out);
  int (*get_complete_fs_msg)(msg** out);
  int (*get_complete_dns_msg)(msg** out);
  int (*cancel_socket)(u32 device_id);
  int (*peek_op_count)(u32 device_id, u32* count);
};

/* Any thread: 1 while the loop is blocked (or about to block) waiting for a notice; a worker
 * that hands back an answer signals its completion notice only then. */
int asyn_frame_loop_waiting(void);
/* Worker, after queueing an answer for the loop: tells a loop that spins for answers, and
 * answers 1 when the loop waits (the worker then signals its completion notice). */
int asyn_frame_answer_queued(void);

/* Installs the device module's table (copied; null removes it). Without a table the loop runs
 * timers alone and post_message refuses operations with 2049. 3672 while a loop is up. */
int set_asyn_frame_device_ops(const asyn_frame_device_ops* ops);

/* Loop thread, for the device module's loop side: takes the message off the timer wheel (its
 * recorded slot); 0 also when it was not on the wheel. */
int asyn_frame_take_off_timer(msg* m);

/* What the loop holds right now. Any thread; the timer and pending-cancel counts are filled in
 * only on the loop thread (elsewhere they read 0). A loop test ends by checking that nothing is
 * left. */
struct asyn_frame_stats {
  u32 live_msgs;          /* messages taken from the slab and not yet freed */
  u32 timer_nodes;        /* timer_round_node records in use */
  u32 pending_cancels;    /* msgids on the pending-cancel list */
  u32 mailbox_free_slots; /* of 16 */
  u32 mailbox_waiters;    /* callers of post_message_from_other_thread waiting for a slot */
};
void get_asyn_frame_stats(asyn_frame_stats* out);

/* 1 when called on the loop thread, else 0. Any thread: callers that would wait for the loop
 * (a synchronous post) check it first, since the loop cannot answer while it waits. */
int asyn_frame_on_loop_thread(void);

#endif
