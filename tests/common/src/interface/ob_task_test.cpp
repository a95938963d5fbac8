/*
 * Runs real threads against the lock, condition, thread-state and test-clock calls. Each test
 * passes its thread a pointer to shared state or lets it work on the global clock, then finishes
 * the task before reading the final result. State on the test's stack must outlive the thread,
 * which is why ob_finish_task comes before any teardown.
 */
#include "interface/ob_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/thread.h"
#include "interface/ob_os.h"

namespace {

// The lock guards value, ready and worker_tid; ready is the condition the waiter tests, so a
// signal sent before it waits is not lost.
struct handoff {
  ob_task_lock_t lock;
  ob_task_cond_t cond;
  int value = 0;
  bool ready = false;
  u32 worker_tid = 0;
};

void* producer(void* arg) {
  auto* h = static_cast<handoff*>(arg);
  ob_ignore_signal();
  ob_task_lock(&h->lock);
  h->value = 42;
  h->worker_tid = ob_get_self_taskid();
  h->ready = true;
  ob_task_cond_signal(&h->cond);
  ob_task_unlock(&h->lock);
  return nullptr;
}

TEST(ObTask, ThreadHandsValueOverThroughLockAndCondition) {
  handoff h;
  ASSERT_EQ(0, ob_init_task_lock(&h.lock));
  ASSERT_EQ(0, ob_init_task_cond(&h.cond));
  ob_task_handle task;
  ASSERT_EQ(0, ob_create_task(producer, 0, &h, &task));
  ob_task_lock(&h.lock);
  while (!h.ready) ob_task_cond_wait(&h.cond, &h.lock);
  ob_task_unlock(&h.lock);
  // The producer may still be inside its unlock when the waiter goes on, so the lock and condition
  // are torn down only after this.
  EXPECT_EQ(0, ob_finish_task(task));
  EXPECT_EQ(42, h.value);
  EXPECT_NE(0u, h.worker_tid);
  EXPECT_NE(ob_get_self_taskid(), h.worker_tid);
  EXPECT_EQ(0, ob_uninit_task_cond(&h.cond));
  EXPECT_EQ(0, ob_uninit_task_lock(&h.lock));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_create_task(nullptr, 0, nullptr, &task));
}

struct worker {
  ob_thread_state state{OB_THREAD_STARTING};
  int pipe_fds[2] = {-1, -1};
};

// A worker that runs until asked to stop, sleeping on its notice pipe.
void* stoppable(void* arg) {
  auto* w = static_cast<worker*>(arg);
  w->state.store(OB_THREAD_RUNNING);
  char byte;
  // The byte read carries no meaning; it only ends the sleep so that the state is looked at again.
  while (w->state.load() != OB_THREAD_STOP) {
    if (read(w->pipe_fds[0], &byte, 1) < 0) break;
  }
  finished_thread(&w->state);
  return nullptr;
}

TEST(ObTask, WaitThreadWakesTheWorkerThroughItsNotice) {
  worker w;
  ASSERT_EQ(0, pipe(w.pipe_fds));
  ob_task_handle task;
  ASSERT_EQ(0, ob_create_task(stoppable, 32 * 1024, &w, &task));
  while (w.state.load() != OB_THREAD_RUNNING) ob_sleep(1);
  // STOP must be stored before the notice goes out; a worker woken earlier would still see RUNNING
  // and go back to sleep in read.
  w.state.store(OB_THREAD_STOP);
  EXPECT_EQ(0, wait_thread(&w.state, w.pipe_fds[1]));
  EXPECT_EQ(OB_THREAD_FINISHED, w.state.load());
  EXPECT_EQ(0, ob_finish_task(task));
  close(w.pipe_fds[0]);
  close(w.pipe_fds[1]);
  EXPECT_EQ(7, test_cpu_frq(7));
}

}  // namespace

namespace {

void* advance_clock(void*) {
  for (int i = 0; i < 1000; ++i) ob_test_clock_advance(1);
  return nullptr;
}

TEST(ObTask, TestClockIsSafeAcrossThreads) {
  ob_test_clock_enable(5000);
  ob_task_handle task;
  ASSERT_EQ(0, ob_create_task(advance_clock, 0, nullptr, &task));
  u32 last = 0, now = 0;
  for (int i = 0; i < 1000; ++i) {
    ob_time_ms(&now);
    EXPECT_GE(now, last);
    last = now;
  }
  ob_finish_task(task);
  ob_time_ms(&now);
  // 5000 plus 1000 steps of 1 ms: a lost update between the threads would leave less.
  EXPECT_EQ(6000u, now);
  ob_test_clock_disable();
}

}  // namespace
