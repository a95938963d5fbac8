/*
 * Reads the wall clock, sleeps, and holds the pointer to the urgent log writer. Both clock readers
 * first look at an atomic flag and, while it is set, answer from a shared millisecond counter
 * instead of the system. Sleeping ignores that counter and takes real time. The log pointer is a
 * separate atomic that starts as null, so its users must test it before calling.
 */
#include "interface/ob_os.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<bool> g_test_clock_on{false};
std::atomic<u64> g_test_clock_ms{0};

}  // namespace

void ob_sleep(u32 ms) {
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep stores the unslept rest in left, so a signal does not make the whole wait start
  // again.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

s32 ob_time(u32* seconds) {
  if (seconds == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (g_test_clock_on.load(std::memory_order_acquire)) {
    *seconds = static_cast<u32>(g_test_clock_ms.load(std::memory_order_acquire) / 1000);
    return SUCCESS;
  }
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return errno;
  *seconds = static_cast<u32>(now);
  return SUCCESS;
}

s32 ob_time_ms(u32* ms) {
  if (ms == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (g_test_clock_on.load(std::memory_order_acquire)) {
    *ms = static_cast<u32>(g_test_clock_ms.load(std::memory_order_acquire));
    return SUCCESS;
  }
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return errno;
  *ms = static_cast<u32>(static_cast<u64>(tv.tv_sec) * 1000u + static_cast<u64>(tv.tv_usec) / 1000u);
  return SUCCESS;
}

void ob_test_clock_enable(u64 start_ms) {
  // The start value goes in before the flag: a reader that sees the flag set also sees this value
  // or a later one.
  g_test_clock_ms.store(start_ms, std::memory_order_release);
  g_test_clock_on.store(true, std::memory_order_release);
}

void ob_test_clock_advance(u32 ms) { g_test_clock_ms.fetch_add(ms, std::memory_order_acq_rel); }

void ob_test_clock_disable(void) { g_test_clock_on.store(false, std::memory_order_release); }

namespace {
std::atomic<ob_urgent_log_func> g_urgent_log{nullptr};
}  // namespace

void ob_set_urgent_log(ob_urgent_log_func log) { g_urgent_log.store(log, std::memory_order_release); }

ob_urgent_log_func ob_urgent_log(void) { return g_urgent_log.load(std::memory_order_acquire); }
