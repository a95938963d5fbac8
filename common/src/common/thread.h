/* Worker thread state words: 0 starting, 1 running, 2 stop requested, 3 stopping, 4 finished.
 *
 * A worker stores its state through these atomics; its owner asks for a stop by storing 2 and
 * then waits with wait_thread(). Any thread may call these. */
#ifndef OB_COMMON_THREAD_H
#define OB_COMMON_THREAD_H

#include <atomic>

#include "common/ob_define.h"

#define OB_THREAD_STARTING 0
#define OB_THREAD_RUNNING 1
#define OB_THREAD_STOP 2
#define OB_THREAD_STOPPING 3
#define OB_THREAD_FINISHED 4

typedef std::atomic<s32> ob_thread_state;

/* Stores 4 (finished). */
void finished_thread(ob_thread_state* state);
/* Polls until the word is 4, for at most 10 s (500 polls of 20 ms; the first 20 ms are watched
 * in 1 ms steps, as a woken worker mostly finishes at once); while it is 2 a byte is written to
 * the notice descriptor (when notice_fd > 0) at the first poll and every 20 ms to wake the
 * worker. 0 when the worker finished, -1 when it did not in time. */
s32 wait_thread(ob_thread_state* state, s32 notice_fd);
/* Answers n. */
s32 test_cpu_frq(s32 n);

#endif
