/*
 * Backs the framework's platform calls with POSIX time, thread and signal functions, and keeps one
 * process-wide critical error word. The time a caller reads is the real clock, or a settable
 * counter while the test clock is on. That switch and counter are atomics, as is the error word,
 * so threads share them without a lock.
 */
#include "asyn_frame/af_port.h"

#include <signal.h>
#include <time.h>

#include <atomic>

#include "asyn_frame/af_test.h"

namespace {
std::atomic<bool> g_test_clock_on{false};
std::atomic<u64> g_test_clock_ms{0};
std::atomic<s32> g_critical_error{0};
}  // namespace

void af_test_clock_enable(u64 start_ms) {
  // The start value is stored before the switch is turned on, so a reader that sees the test clock
  // on never reads an older count.
  g_test_clock_ms.store(start_ms);
  g_test_clock_on.store(true);
}
void af_test_clock_advance(u32 ms) { g_test_clock_ms.fetch_add(ms); }
void af_test_clock_disable(void) { g_test_clock_on.store(false); }

int af_time_ms(u32* ms) {
  if (g_test_clock_on.load()) {
    *ms = static_cast<u32>(g_test_clock_ms.load());
    return 0;
  }
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *ms = static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u);
  return 0;
}

void af_sleep_ms(u32 ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept remainder back into ts, so a signal only splits the sleep and the
  // next round finishes it.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int af_start_thread(void* (*proc)(void*), u32 stack_size, void* arg, pthread_t* out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  int ret = pthread_create(out, &attr, proc, arg);
  pthread_attr_destroy(&attr);
  return ret;
}

void af_join_thread(pthread_t handle) { pthread_join(handle, nullptr); }

void af_ignore_sigpipe(void) { signal(SIGPIPE, SIG_IGN); }

void af_set_critical_error(s32 code) { g_critical_error.store(code); }
s32 af_get_critical_error(void) { return g_critical_error.load(); }
