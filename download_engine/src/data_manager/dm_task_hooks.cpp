// The data manager's calls out to its task (see dm_task_hooks.h).
#include "data_manager/dm_task_hooks.h"

namespace {

// Until the task module installs its table, a data manager tells nobody.
s32 no_creating_event(download_task*, s32) { return SUCCESS; }
s32 no_closing_event(download_task*, s32) { return SUCCESS; }
s32 no_origin_mode(download_task*, resource*) { return SUCCESS; }
// FALSE leaves the name buffer untouched, so a caller must not read it after that answer.
s32 no_excellent_name(download_task*, char*) { return FALSE; }
s32 no_dispatch(download_task*, data_pipe*) { return SUCCESS; }
u32 not_nubisk(resource*) { return 0; }
s32 no_dispatch_soon(download_task*) { return SUCCESS; }
s32 no_settled(download_task*) { return SUCCESS; }

// The entries follow the member order of dm_task_hooks. None may be null, because take falls back
// on them and callers call through the table directly.
constexpr dm_task_hooks kDefaults = {no_creating_event, no_closing_event, no_origin_mode,
                                     no_excellent_name, no_dispatch,      not_nubisk,
                                     no_dispatch_soon,  no_settled};

// Starting as a copy of the defaults makes a call through the table valid before anything is
// installed.
dm_task_hooks g_hooks = kDefaults;

// Picks one entry. All three arguments must share one function type, so a fallback of another
// signature does not compile.
template <typename F>
void take(F* slot, F given, F fallback) {
  *slot = given != nullptr ? given : fallback;
}

}  // namespace

// A new table replaces the old one entirely: an entry that is null in it returns to its default,
// not to the function installed before.
void dm_set_task_hooks(const dm_task_hooks* hooks) {
  if (hooks == nullptr) {
    g_hooks = kDefaults;
    return;
  }
  take(&g_hooks.pt_notify_file_creating_result_event, hooks->pt_notify_file_creating_result_event,
       kDefaults.pt_notify_file_creating_result_event);
  take(&g_hooks.pt_notify_file_closing_result_event, hooks->pt_notify_file_closing_result_event,
       kDefaults.pt_notify_file_closing_result_event);
  take(&g_hooks.pt_set_origin_download_mode, hooks->pt_set_origin_download_mode,
       kDefaults.pt_set_origin_download_mode);
  take(&g_hooks.pt_get_excellent_filename, hooks->pt_get_excellent_filename,
       kDefaults.pt_get_excellent_filename);
  take(&g_hooks.dt_dispatch_at_pipe, hooks->dt_dispatch_at_pipe, kDefaults.dt_dispatch_at_pipe);
  take(&g_hooks.http_resource_is_nubisk, hooks->http_resource_is_nubisk, kDefaults.http_resource_is_nubisk);
  take(&g_hooks.dt_dispatch_soon, hooks->dt_dispatch_soon, kDefaults.dt_dispatch_soon);
  take(&g_hooks.pt_notify_status_settled, hooks->pt_notify_status_settled,
       kDefaults.pt_notify_status_settled);
}

// Points to the live table, not a snapshot, so a later install shows through a pointer kept from
// here. It is never null.
const dm_task_hooks* dm_get_task_hooks(void) { return &g_hooks; }
