#include "interface/ob_os.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "asyn_frame/notice.h"
#include "common/list.h"
#include "common/map.h"
#include "common/mempool.h"
#include "common/ob_logger.h"
#include "common/ob_logid.h"
#include "common/ob_settings.h"
#include "common/queue.h"
#include "common/set.h"

namespace {

std::atomic<bool> g_test_clock_on{false};
std::atomic<u64> g_test_clock_ms{0};

// The library is started and stopped from one thread at a time; the flag is atomic so that
// other threads may ask whether it is up.
std::atomic<s32> g_os_initialized{0};

struct init_step {
  s32 (*init)();
  s32 (*uninit)();
};

// The start-up steps, undone in the reverse order: the logging stub (the system has no debug
// log, only the urgent log), the allocator lock, the container slabs (the map lock comes with the
// map pairs), the engine's settings store (so that callers can seed it before the engine starts),
// then the lock of the event module's name counter.
constexpr init_step k_init_steps[] = {
    {ob_log_init, ob_log_uninit},
    {default_mpool_init, default_mpool_uninit},
    {queue_alloctor_init, queue_alloctor_uninit},
    {list_alloctor_init, list_alloctor_uninit},
    {set_alloctor_init, set_alloctor_uninit},
    {map_alloctor_init, map_alloctor_uninit},
    {crosslink_alloctor_init, crosslink_alloctor_uninit},
    {settings_initialize, settings_uninitialize},
    {init_event_module, uninit_event_module},
};
constexpr int k_step_count = sizeof(k_init_steps) / sizeof(k_init_steps[0]);

}  // namespace

s32 ko_os_init(const char* log_conf_path) {
  if (g_os_initialized.load()) return SUCCESS;
  if (log_conf_path == nullptr || log_conf_path[0] == '\0') return OB_ERR_INVALID_ARGUMENT;
  umask(002);
  for (int i = 0; i < k_step_count; ++i) {
    s32 ret = k_init_steps[i].init();
    if (ret != SUCCESS) {
      while (--i >= 0) k_init_steps[i].uninit();
      return ret;
    }
  }
  g_os_initialized.store(1);
  set_urgent_file_path(log_conf_path);
  return SUCCESS;
}

s32 ko_os_is_initialized(void) { return g_os_initialized.load(); }

s32 ko_os_uninit(void) {
  if (!g_os_initialized.load()) return SUCCESS;
  g_os_initialized.store(0);
  clear_urgent_file_path();
  for (int i = k_step_count - 1; i >= 0; --i) k_init_steps[i].uninit();
  return SUCCESS;
}

void ob_sleep(u32 ms) {
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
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
  g_test_clock_ms.store(start_ms, std::memory_order_release);
  g_test_clock_on.store(true, std::memory_order_release);
}

void ob_test_clock_advance(u32 ms) { g_test_clock_ms.fetch_add(ms, std::memory_order_acq_rel); }

void ob_test_clock_disable(void) { g_test_clock_on.store(false, std::memory_order_release); }
