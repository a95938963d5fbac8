// The P2SP task: creation, start and stop, the status refresh and the questions other modules
// ask of it.
#include "p2sp_download/p2sp_task.h"

namespace {

s32 no_task(const u8*) { return 0; }
s32 no_task_by_url(const char*) { return 0; }
void no_signal(void) {}

constexpr pt_task_manager_ops kDefaultTm = {no_task, no_task_by_url, no_task, no_signal};
pt_task_manager_ops g_tm = kDefaultTm;

}  // namespace

void pt_set_task_manager_ops(const pt_task_manager_ops* ops) {
  g_tm = kDefaultTm;
  if (ops == nullptr) return;
  if (ops->tm_is_task_exist) g_tm.tm_is_task_exist = ops->tm_is_task_exist;
  if (ops->tm_is_task_exist_by_url) g_tm.tm_is_task_exist_by_url = ops->tm_is_task_exist_by_url;
  if (ops->tm_is_task_exist_by_cid) g_tm.tm_is_task_exist_by_cid = ops->tm_is_task_exist_by_cid;
  if (ops->tm_signal_sevent_handle) g_tm.tm_signal_sevent_handle = ops->tm_signal_sevent_handle;
}
