/*
 * Wakes sleeping threads in two ways: through pipes whose read ends can be gathered in a selector,
 * and through a flag guarded by a mutex and condition variable. For pipes, notice_impl writes a
 * byte and wait_for_notice reports which read ends are ready without consuming anything. The
 * waiter must then call reset_notice or drain_notice, or its next wait returns at once. Simple
 * events need no such step, since wait_sevent_handle clears the flag itself.
 */
#include "asyn_frame/notice.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "asyn_frame/selector.h"
#include "interface/ob_fs.h"

namespace {

constexpr s32 kContainerChannels = 64;

/* The name counter of simple events and its lock. A plain std::mutex works before
 * init_event_module() too; the module calls only mark it made. */
std::mutex g_event_lock;
u32 g_event_name_counter = 0;

}  // namespace

struct waitable_container {
  selector* sel;
};

int create_notice_handle(s32* notice, s32* wait) {
  if (!notice || !wait) return OB_ERR_INVALID_ARGUMENT;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return errno;
  /* At most one end can be 0, and moving it keeps its flags (they belong to the pipe). */
  fds[0] = ob_avoid_fd_zero(fds[0]);
  fds[1] = ob_avoid_fd_zero(fds[1]);
  // Either move may have failed, so the end that is still open is closed; the out-parameters are
  // not written on this path.
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return EMFILE;
  }
  *wait = fds[0];
  *notice = fds[1];
  return 0;
}

int notice_impl(s32 notice) {
  for (;;) {
    ssize_t n = write(notice, "0", 1);
    if (n == 1) return 0;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errno : EAGAIN;
  }
}

int reset_notice(s32 wait) {
  char byte;
  // Only an interrupted read is repeated. On an empty pipe the non-blocking read fails with
  // EAGAIN, which ends the loop, so a call with no signal pending does not hang.
  while (read(wait, &byte, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

int drain_notice(s32 wait) {
  char bytes[64];
  for (;;) {
    ssize_t n = read(wait, bytes, sizeof bytes);
    // A full buffer means more may be left, a short read that the pipe was emptied: 130 bytes take
    // reads of 64, 64 and 2, while 128 bytes take a third read that fails with EAGAIN.
    if (n == static_cast<ssize_t>(sizeof bytes) || (n < 0 && errno == EINTR)) continue;
    return 0;
  }
}

int destory_notice_handle(s32 notice, s32 wait) {
  if (notice >= 0) close(notice);
  if (wait >= 0 && wait != notice) close(wait);
  return 0;
}

int create_waitable_container(waitable_container** out) {
  if (!out) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  waitable_container* c = new (std::nothrow) waitable_container{nullptr};
  if (!c) return OB_ERR_NO_MEMORY;
  int ret = create_selector(kContainerChannels, &c->sel);
  if (ret != 0) {
    delete c;
    return ret;
  }
  *out = c;
  return 0;
}

int add_notice_handle(waitable_container* container, s32 wait) {
  if (!container || wait < 0) return OB_ERR_INVALID_ARGUMENT;
  // The descriptor doubles as the channel's data word, which is how wait_for_notice gets it back.
  return add_a_channel(container->sel, wait, CHANNEL_READ, static_cast<uintptr_t>(wait));
}

int add_shared_notice_handle(waitable_container* container, s32 wait) {
  if (!container || wait < 0) return OB_ERR_INVALID_ARGUMENT;
  return add_a_channel(container->sel, wait, CHANNEL_READ | CHANNEL_EXCLUSIVE,
                       static_cast<uintptr_t>(wait));
}

int wait_for_notice(waitable_container* container, s32 max, s32* out_waits, s32 timeout_ms) {
  if (!container) return -1;
  int n = selector_wait(container->sel, timeout_ms);
  if (n <= 0) return n;
  s32 stored = 0;
  s32 pos = 0;
  // The search includes pos itself, so pos must step past each hit: with channels 0 and 3 ready it
  // starts from 0, 1 and 4. Ready notices beyond max stay readable for a later wait.
  while (stored < max && get_next_channel(container->sel, &pos) == 0) {
    if (out_waits) out_waits[stored] = static_cast<s32>(get_channel_data(container->sel, pos));
    ++stored;
    ++pos;
  }
  return stored;
}

int destory_waitable_container(waitable_container* container) {
  if (!container) return OB_ERR_INVALID_ARGUMENT;
  destory_selector(container->sel);
  delete container;
  return 0;
}

int init_event_module(void) { return 0; }

int uninit_event_module(void) { return 0; }

int init_simple_event(simple_event* event) {
  if (!event) return OB_ERR_INVALID_ARGUMENT;
  {
    std::lock_guard<std::mutex> hold(g_event_lock);
    event->name_number = g_event_name_counter++;
  }
  event->signalled = 0;
  int ret = pthread_mutex_init(&event->lock, nullptr);
  if (ret != 0) return ret;
  ret = pthread_cond_init(&event->cond, nullptr);
  if (ret != 0) {
    pthread_mutex_destroy(&event->lock);
    return ret;
  }
  return 0;
}

// The flag, not the condition variable, carries the signal: one sent before the wait is seen at
// once, and a spurious wake-up goes back to sleep.
int wait_sevent_handle(simple_event* event) {
  if (!event) return OB_ERR_INVALID_ARGUMENT;
  pthread_mutex_lock(&event->lock);
  while (!event->signalled) pthread_cond_wait(&event->cond, &event->lock);
  event->signalled = 0;
  pthread_mutex_unlock(&event->lock);
  return 0;
}

int signal_sevent_handle(simple_event* event) {
  if (!event) return OB_ERR_INVALID_ARGUMENT;
  pthread_mutex_lock(&event->lock);
  event->signalled = 1;
  pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->lock);
  return 0;
}

int uninit_simple_event(simple_event* event) {
  if (!event) return OB_ERR_INVALID_ARGUMENT;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->lock);
  return 0;
}
