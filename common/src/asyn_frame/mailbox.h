/* The loop's mailbox for other threads: 16 slots of (function, argument) with a free list under
 * a lock and a condition variable, a queue of filled slots (pushers serialised by their own
 * lock, woken by a simple event when the queue has room), and the loop's wake-up notice.
 *
 * post_message_from_other_thread (msg.h) is the posting side, for any thread. The functions
 * below are the loop thread's: mailbox_open at loop start (gives the wake notice's read end for
 * the loop's container), mailbox_run_one in each pass, mailbox_close when the loop stops or
 * fails, which releases every waiting poster with the critical error (or -1). mailbox_wake_loop
 * and mailbox_counts may be called from any thread. */
#ifndef ASYN_FRAME_MAILBOX_H
#define ASYN_FRAME_MAILBOX_H

#include "common/ob_define.h"

#define MAILBOX_SLOT_COUNT 16

int mailbox_open(s32* out_wait);
void mailbox_close(void);
/* Runs the oldest posted function, if any (*ran = 1), and returns its slot; 1026 when the
 * queue yields a slot that is not one of the 16. */
int mailbox_run_one(int* ran);
/* Writes the wake notice while the mailbox is open. */
void mailbox_wake_loop(void);
void mailbox_counts(u32* free_slots, u32* waiters);

#endif
