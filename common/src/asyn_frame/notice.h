/* Wake-up primitives shared by every thread of the library: notices, waitable containers and
 * simple events.
 *
 * - A notice is a pipe whose two ends are non-blocking: signalling (notice_impl) writes one byte
 *   "0" to the write end (the notice); a waiter waits for the read end (the wait) to become
 *   readable; reset_notice reads one byte back. The wait stays readable while bytes remain
 *   (level-triggered), so a signal is never lost, and extra bytes only cause an extra wake-up.
 * - A waitable container is a selector (selector.h) of 64 read channels, one per notice wait
 *   end; waiting yields the descriptors of the ready notices.
 * - A simple event is a process-private binary event (mutex, condition variable and flag): any
 *   number of signals before a wait count as one, and a signal that comes after a wait has
 *   started, or after a wait has consumed the previous signal, is never lost.
 *
 * Threads: any thread may call every function here; a container is waited on by one thread at a
 * time. The caller owns what it creates and destroys it once no other thread uses it. A failed
 * create leaves nothing open. */
#ifndef ASYN_FRAME_NOTICE_H
#define ASYN_FRAME_NOTICE_H

#include <pthread.h>

#include "common/ob_define.h"

/* Makes a notice: *notice is the write end, *wait the read end; neither is descriptor 0. 1624
 * for a null out-parameter, else the pipe errno (EMFILE when descriptor 0 cannot be moved). */
int create_notice_handle(s32* notice, s32* wait);
/* Writes one byte; the errno when the byte is not written (a full pipe answers EAGAIN, and the
 * wait end is readable anyway). */
int notice_impl(s32 notice);
/* Reads one byte (a failed read is ignored); always 0. */
int reset_notice(s32 wait);
/* Reads every byte the notice holds (for a single reader that looks at all its sources after
 * each wake-up); always 0. */
int drain_notice(s32 wait);
/* A pause inside a spin-wait. */
inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
/* How long a thread keeps watching for work after its last piece of work before it blocks,
 * adapted to what its last watches found: a watch that ended empty halves the next one (down to
 * 8 us), one that found work doubles it (up to 200 us). A thread whose partner answers within
 * microseconds thus never sleeps, and one whose partner is slow (a disk write) hardly spins. */
struct spin_budget {
  u32 window_us = 200;
  void found() { window_us = window_us >= 100 ? 200 : window_us * 2; }
  void missed() { window_us = window_us <= 16 ? 8 : window_us / 2; }
};
/* Closes both ends (once when they are equal); always 0. */
int destory_notice_handle(s32 notice, s32 wait);

struct waitable_container;

/* 1624 for a null out-parameter; 1025 without memory; else the selector's error. */
int create_waitable_container(waitable_container** out);
/* Adds a notice's wait end as a read channel (2349 when 64 are already held). */
int add_notice_handle(waitable_container* container, s32 wait);
/* The same for a notice that several threads wait on, each in its own container, any of which
 * can serve what the notice announces: a signal wakes one waiting thread, not every one of them
 * (a woken thread that leaves without serving passes the signal on with notice_impl). */
int add_shared_notice_handle(waitable_container* container, s32 wait);
/* Waits up to timeout_ms (-1 = for ever) for a notice; stores at most max ready descriptors in
 * out_waits and answers how many it stored (0 on timeout), or -1 when the wait failed. */
int wait_for_notice(waitable_container* container, s32 max, s32* out_waits, s32 timeout_ms);
int destory_waitable_container(waitable_container* container);

/* The lock of the simple-event name counter; made by the library start-up (ko_os_init) and
 * taken down by ko_os_uninit. Events also work when it was never made. Both answer 0. */
int init_event_module(void);
int uninit_event_module(void);

struct simple_event {
  u32 name_number;        /* unique within the process */
  pthread_mutex_t lock;
  pthread_cond_t cond;
  s32 signalled;          /* 1 while a signal waits for a waiter */
};

/* 1624 for null; else the pthread error. */
int init_simple_event(simple_event* event);
/* Waits until signalled, then consumes the signal. 0, or 1624 for null. */
int wait_sevent_handle(simple_event* event);
/* Signals (coalescing with a signal not yet consumed). 0, or 1624 for null. */
int signal_sevent_handle(simple_event* event);
int uninit_simple_event(simple_event* event);

#endif
