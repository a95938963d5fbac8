/* The service loop: the one thread on which all service code runs.
 *
 * A reduced copy of the engine loop (asyn_frame/asyn_frame.h, msg.h): it takes in messages
 * posted on its own thread (timers and next-cycle messages; it has no devices), keeps their
 * timeouts on its own timer wheel (asyn_frame/timer.h: 100 slots of 10 ms) and calls each back
 * on the service thread; other threads reach it only through its own 16-slot mailbox
 * (asyn_frame/mailbox.h). Each cycle: take in new messages; expire timers; handle events (passes
 * of at most 10 next-cycle messages and 10 mailbox slots, then an expiry pass, repeated while a
 * pass handled something); wait at most 10 ms for the mailbox's notice.
 *
 * Differences from the engine loop: one message pool and no parameter copies; no pending-cancel
 * list (a cancel for a message found nowhere is forgotten); callbacks get their errcode
 * unchanged (-1 a tick or timeout, -2 a cancel), whatever the critical error word holds; the
 * service's own critical error word and message-id counter.
 *
 * Threads: em_start_asyn_frame and em_stop_asyn_frame from one controlling thread (kom_init,
 * kom_uninit), never the service thread; em_post_message, em_start_timer, the cancels and
 * em_get_current_timestamp on the service thread only; em_post_message_from_other_thread, the
 * critical error word, em_on_loop_thread and em_get_asyn_frame_stats from any thread.
 *
 * Failure: an error in the loop's start or cycle ends the service thread, becomes the start
 * result and the service's critical error word; the mailbox then answers every poster, and
 * every function still queued in it, with the critical error; pending messages get no
 * callbacks. A stop answers what is still queued with -1. */
#ifndef KOM_EM_ASYN_FRAME_EM_ASYN_FRAME_H
#define KOM_EM_ASYN_FRAME_EM_ASYN_FRAME_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

typedef s32 (*em_frame_callback)(void* arg);

/* Starts the service thread (256 KiB stack) and waits (20 ms polls) until its start is over:
 * the start callback runs on the service thread before the first cycle and its non-zero answer
 * ends the start. Answers the start result. 3672 unless the loop is not started or finished.
 * The stop callback runs on the service thread when the loop stops, also after a cycle error
 * once the start callback had succeeded. */
int em_start_asyn_frame(em_frame_callback start, void* start_arg, em_frame_callback stop,
                        void* stop_arg);
/* Asks the loop to stop, waits for it (at most 500 polls of 20 ms) and joins it; always 0. */
int em_stop_asyn_frame(void);
/* 1 while the loop runs (state 1). */
int em_is_asyn_frame_running(void);
/* The running state word (asyn_frame_state of asyn_frame.h). */
s32 em_get_asyn_frame_state(void);
/* 1 on the service thread. */
int em_on_loop_thread(void);

/* Service thread. As post_message of msg.h: 2050 for a null callback; 2049 for a msg_info with
 * a device operation (the service loop has no devices); -1 while no loop is up. */
int em_post_message(const msg_info* info, msg_handler callback, s16 repeat_count, u32 timeout,
                    u32* msgid);
int em_start_timer(msg_handler callback, s16 repeat_count, u32 interval, u32 tag,
                   uintptr_t user_data, u32* msgid);
int em_cancel_timer(u32 msgid);
int em_cancel_message_by_msgid(u32 msgid);
/* The wheel's clock reading, in ms. */
u32 em_get_current_timestamp(void);

/* Any thread: runs function(argument) on the service thread. 0, 2050 for a null function, or
 * the mailbox's answer (-1 after a stop, the critical error after a failure). A function still
 * queued when the loop ends is not run: drop (may be null) gets its argument and that code. */
int em_post_message_from_other_thread(mailbox_function function, void* argument);
int em_post_message_from_other_thread_with_drop(mailbox_function function, void* argument,
                                                mailbox_drop_function drop);

/* The service's critical error word (0 none). A non-zero code is written to the urgent log as
 * "em_set_critical_error:<code>" with a call-stack dump. Any thread. */
void em_set_critical_error(s32 code);
s32 em_get_critical_error(void);

/* What the loop holds; any thread. A loop test ends by checking that nothing is left. */
struct em_asyn_frame_stats {
  u32 live_msgs;          /* messages posted and not yet freed */
  u32 timer_nodes;        /* timer nodes in use (read on the service thread, else 0) */
  u32 mailbox_free_slots; /* of 16 */
  u32 mailbox_waiters;    /* posters waiting for a slot */
  u32 mailbox_queued;     /* functions posted and not yet run */
};
void em_get_asyn_frame_stats(em_asyn_frame_stats* out);

#endif
