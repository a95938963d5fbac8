/*
 * Keeps one process-wide atomic error code and logs a non-zero one only after storing it, so
 * readers never wait for the file writes.
 */
#include "common/ob_errcode.h"

#include <atomic>

#include "common/ob_logger.h"

namespace {
std::atomic<s32> g_critical_error{0};
}

void set_critical_error(s32 code) {
  g_critical_error.store(code, std::memory_order_release);
  if (code != 0) {
    write_urgent_to_file("set_critical_error:%d", code);
    print_strace_to_file();
  }
}

s32 get_critical_error(void) { return g_critical_error.load(std::memory_order_acquire); }
