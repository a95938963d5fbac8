#include "common/thread.h"

#include <errno.h>
#include <unistd.h>

#include "interface/ob_os.h"

void finished_thread(ob_thread_state* state) {
  if (state != nullptr) state->store(OB_THREAD_FINISHED);
}

s32 wait_thread(ob_thread_state* state, s32 notice_fd) {
  if (state == nullptr) return OB_ERR_INVALID_ARGUMENT;
  for (int poll = 0; poll < 500; ++poll) {
    s32 now = state->load();
    if (now == OB_THREAD_FINISHED) return SUCCESS;
    if (now == OB_THREAD_STOP && notice_fd > 0) {
      ssize_t n;
      do {
        n = write(notice_fd, "0", 1);
      } while (n < 0 && errno == EINTR);
    }
    ob_sleep(20);
  }
  return state->load() == OB_THREAD_FINISHED ? SUCCESS : -1;
}

s32 test_cpu_frq(s32 n) { return n; }
