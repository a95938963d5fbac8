#include "asyn_frame/ob_startup.h"

#include <sys/stat.h>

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
