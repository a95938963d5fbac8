/* The hand-over record between the engine loop and one kind of worker thread (socket, file,
 * pre-allocation, name look-up).
 *
 * The loop registers a message (state 1, one reference) on the register queue, which wakes the
 * worker through the register notice; the worker answers it on the complete queue, which wakes
 * the loop through the completion notice. The complete queue holds at most 16 answers: a worker
 * that finds it full waits until the loop has taken one. A message withdrawn before a worker
 * took it (single-message workers only) is answered at once through the immediate list.
 *
 * Threads: register_event, unregister_event*, pop_complete_event are for the loop thread;
 * pop_register_event*, notice_complete_event are for workers. Every queue is guarded by the
 * reactor's lock, which is never held while an operation runs. The reactor never owns the
 * messages it carries.
 *
 * Wake-ups cost far more than the hand-over itself, so a notice is written only when its reader
 * may be asleep: a worker marks itself idle (device_reactor_idle_begin) before it blocks and the
 * loop signals the register notice only while some worker is idle, and a signal wakes one idle
 * worker of a reactor that several share (the woken one serves the whole queue); a worker signals the
 * completion notice only while the loop waits (asyn_frame_loop_waiting). Both sides look at the
 * queue again after marking themselves idle, so no registration or answer is left unseen. The message fields state, reactor_refs, op_result and reactor_link are
 * touched only as these rules say; state is read and written atomically because the loop may
 * withdraw a message that a worker is looking at. */
#ifndef ASYN_FRAME_DEVICE_REACTOR_H
#define ASYN_FRAME_DEVICE_REACTOR_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/msg.h"
#include "asyn_frame/notice.h"
#include "common/ob_define.h"
#include "common/thread.h"
#include "interface/ob_task.h"

enum { DEVICE_COMPLETE_CAPACITY = 16 };

struct device_reactor {
  std::mutex lock;
  std::condition_variable room;   /* signalled when the loop took an answer */
  std::deque<msg*> reg;           /* register queue; null = a withdrawn entry */
  std::deque<msg*> complete;      /* answers, at most DEVICE_COMPLETE_CAPACITY */
  std::deque<msg*> immediate;     /* answers for messages withdrawn before a worker took them */
  s32 reg_notice = -1, reg_wait = -1;
  s32 complete_notice = -1, complete_wait = -1;
  bool closing = false;           /* set by uninit: workers stop waiting for room */
  std::atomic<int> idle_workers{0}; /* workers blocked (or about to block) on the notice */
  std::atomic<int> spinning_workers{0}; /* workers watching the queue without blocking */
  std::atomic<u32> registrations{0}; /* counts every push on the register queue */
  std::atomic<int> live_workers{0};  /* workers started and not failed; 0 after the last died */
};

int device_reactor_init(device_reactor* reactor);
int device_reactor_uninit(device_reactor* reactor);

/* Loop: 2148 unless the message is in state 0 without references; then state 1, one reference,
 * and queued for the worker. */
int register_event(device_reactor* reactor, msg* m);
/* Loop: the same for a message whose operation the loop has already completed itself (one that
 * needed no waiting): it is queued with its result behind the answers already waiting, without
 * a notice (the loop drains the queue before it waits) and without waiting for room. */
int register_answered_event(device_reactor* reactor, msg* m, int result);
/* Loop, socket side: 2148 unless state 1 or 2; sets the new state (3 or 4), adds a reference
 * and queues the message again; the worker answers both entries. */
int unregister_event(device_reactor* reactor, msg* m, u8 new_state);
/* Loop, single-message workers: 2148 unless state 1 or 2. A message no worker has taken yet is
 * withdrawn and answered through the immediate list; one being worked on only changes state. */
int unregister_event_immediately(device_reactor* reactor, msg* m, u8 new_state);
/* Loop, for workers that share a queue and answer withdrawn messages themselves: only the new
 * state is set. */
int device_reactor_unregister_or_answer(device_reactor* reactor, msg* m, u8 new_state);
/* The withdraw calls above, on a reactor whose every worker has died (device_worker_fail),
 * take the message off the register queue and answer it through the immediate list once for
 * each answer it is still owed: its time-out or cancel callback comes, with the worker's error
 * for a time-out (the loop passes the critical error word on). */
/* Loop: the next answer (immediate list first), one reference less; *out null when none. */
int pop_complete_event(device_reactor* reactor, msg** out);

/* Worker: the next registration (withdrawn entries skipped); *out null when none. The _with_lock
 * form also moves a message from state 1 to 2 (being worked on), so that it can no longer be
 * withdrawn from the queue. */
int pop_register_event(device_reactor* reactor, msg** out);
int pop_register_event_with_lock(device_reactor* reactor, msg** out);
/* Worker: stores the result and queues the answer, waiting while the complete queue is full. */
int notice_complete_event(device_reactor* reactor, int result, msg* m);
/* Worker: takes one byte off the register notice after a wake-up. */
void device_reactor_consume_notice(device_reactor* reactor);
/* Worker, before it blocks on the register notice: marks it idle, so that the next registration
 * signals the notice. false (and not idle) when registrations already wait: serve them first.
 * After the wait the worker calls device_reactor_idle_end. */
bool device_reactor_idle_begin(device_reactor* reactor);
void device_reactor_idle_end(device_reactor* reactor);
/* Worker: a counter that moves with every registration (cheap to poll while spinning). */
u32 device_reactor_registrations(device_reactor* reactor);
/* Worker (the socket worker; the single-message workers below sleep at once): after its last
 * piece of work a worker watches the queue for a short while before it blocks (a sleeping
 * thread costs far more to wake than the hand-over itself); while one does,
 * no other worker of the reactor is woken for a registration, and no other one watches (it answers at once). Answers true when registrations
 * came (the counter moved from `seen`), false when the window passed or the worker was told to
 * stop. `poll`, when given, is asked between rounds whether other work may be there. */
bool device_reactor_spin(device_reactor* reactor, u32 seen, ob_thread_state* state,
                         spin_budget* budget, bool (*poll)(void* arg), void* arg);
/* Any thread: 1 while answers wait for the loop. */
bool device_reactor_has_answers(device_reactor* reactor);

/* Loop: stops a worker of this reactor: state 2, the worker no longer waits for room in the
 * complete queue, it is woken through the register notice until it reports 4 (at most 500 polls
 * of 20 ms), and joined. Answers still queued are dropped. 0, or -1 when it did not finish (it
 * is then left running and not joined). */
/* A running worker's state becomes 2 (stop requested); any other state is kept. */
void device_request_stop(ob_thread_state* state);
int device_reactor_stop_worker(device_reactor* reactor, ob_thread_state* state,
                               ob_task_handle handle);

/* Loop side: hand a message to the worker its device type names (512 file, 1024 and 2048
 * socket, type 0 with operation 1 name look-up; anything else is a plain timer: 0), or withdraw
 * it with the new state 3 or 4. */
int put_into_reactor(msg* m);
int cancel_from_reactor(msg* m, u8 new_state);

/* The device module's table for the loop (asyn_frame.h), and its installation: the engine (and
 * any program or test that runs device operations) installs it before starting the loop. */
const asyn_frame_device_ops* device_module_ops(void);
int install_device_module(void);

/* Stack sizes of the workers. Under the sanitizers the frames are several times larger, so the
 * stacks get a floor there (a stack's size is not observable otherwise). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr u32 device_worker_stack(u32 wanted) { return wanted > 1048576 ? wanted : 1048576; }
#else
constexpr u32 device_worker_stack(u32 wanted) { return wanted; }
#endif

/* Loop: starts a worker thread of the reactor (state word 0 first) and waits until it leaves
 * state 0. 0 when it runs (it counts among the reactor's live workers); the creation error, or
 * 268435455 when it ended at once (it is joined). */
int device_start_worker(device_reactor* reactor, ob_task_proc proc, u32 stack, void* arg,
                        ob_thread_state* state, ob_task_handle* handle);
/* Worker: ends on an internal fault: the critical error word gets the code, the reactor has one
 * live worker less; state 4. */
void device_worker_fail(device_reactor* reactor, ob_thread_state* state, int code);

/* A worker that takes messages one at a time from a reactor's register queue (the file workers,
 * the pre-allocation worker and the name look-up worker). Each worker waits on a container of
 * its own that holds the register notice; several workers may share one reactor. `process`
 * runs one message with no lock held and gives the result to answer; an error it returns ends
 * the worker (critical error word). `take_one` pops with the state 1 to 2 step, for the workers
 * whose queued messages the loop may withdraw. A worker that finds the queue empty sleeps at
 * once: its operations are long beside a wake-up, and watching the queue in between cost more
 * processor time than the wake-ups it saved. */
struct waitable_container;
struct device_worker {
  device_reactor* reactor = nullptr;
  int (*process)(device_worker* worker, msg* m, int* result) = nullptr;
  bool take_one = false;
  void* owner = nullptr;          /* the worker's module record */
  waitable_container* box = nullptr;
  ob_thread_state state{OB_THREAD_FINISHED};
  ob_task_handle thread{};
};

/* Loop: makes the worker's container and starts it (device_start_worker). */
int device_worker_start(device_worker* worker, u32 stack);
/* Loop: stops it (device_reactor_stop_worker) and destroys its container. */
int device_worker_stop(device_worker* worker);

/* Atomic access to a message's state (the low 7 bits; the cancel mark is kept). */
u8 device_msg_state(msg* m);
void device_set_msg_state(msg* m, u8 state);
/* 2148 unless state 0 and no references / unless state 1 or 2. */
int check_register(msg* m);
int check_unregister(msg* m);

#endif
