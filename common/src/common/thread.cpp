#include "common/thread.h"

#include <errno.h>
#include <unistd.h>

#include "interface/ob_os.h"

void finished_thread(ob_thread_state* state) {
  if (state != nullptr) state->store(OB_THREAD_FINISHED);
}

s32 wait_thread(ob_thread_state* state, s32 notice_fd) {
  if (state == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // A woken worker mostly finishes within a millisecond: the first 20 ms are watched in 1 ms
  // naps (an engine stops several workers one after the other), then every 20 ms, 10 s in all.
  // The notice is written at the first look and every 20 ms after, as before.
  constexpr u32 kPollMs = 20;
  constexpr u32 kLimitMs = 500 * kPollMs;
  for (u32 slept = 0; slept < kLimitMs;) {
    s32 now = state->load();
    if (now == OB_THREAD_FINISHED) return SUCCESS;
    if (now == OB_THREAD_STOP && notice_fd > 0 && slept % kPollMs == 0) {
      ssize_t n;
      do {
        n = write(notice_fd, "0", 1);
      } while (n < 0 && errno == EINTR);
    }
    const u32 nap = slept < kPollMs ? 1 : kPollMs;
    ob_sleep(nap);
    slept += nap;
  }
  return state->load() == OB_THREAD_FINISHED ? SUCCESS : -1;
}

s32 test_cpu_frq(s32 n) { return n; }
