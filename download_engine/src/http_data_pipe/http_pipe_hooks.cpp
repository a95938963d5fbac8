/*
 * Keeps the single table of functions through which the HTTP pipe calls its task and the mini HTTP
 * client. The table starts as the defaults; an install overwrites it entry by entry, and readers
 * get a pointer to the table itself, so a later install shows through pointers taken earlier.
 */
#include "http_data_pipe/http_pipe_hooks.h"

#include "connect_manager/data_pipe.h"
#include "http_data_pipe/mini_http.h"

namespace {

download_task* default_get_task(data_pipe* pipe) { return dp_get_task_ptr(pipe); }
// Until the P2SP task module installs its table, a task is told nothing and has its hub answer.
s32 no_server_resource(download_task*, s32, const char*, u32, const char*, u32, u32, u32) {
  return SUCCESS;
}
s32 no_origin_mode(download_task*, u32) { return SUCCESS; }
s32 shub_ok(download_task*) { return TRUE; }
s32 no_size_after_data(download_task*) { return SUCCESS; }

// The entries are positional and must follow the field order of http_pipe_hooks. shub_ok and
// no_size_after_data have the same signature, so swapping them would still compile.
constexpr http_pipe_hooks kDefaults = {
    default_get_task,   no_server_resource,   no_origin_mode,           shub_ok,
    no_size_after_data, mini_http_set_header, mini_http_get_post_data, mini_http_notify_sent_data,
};

http_pipe_hooks g_hooks = kDefaults;

// A null entry goes back to the default, not to what an earlier install left in the slot, so no
// slot is ever null.
template <typename F>
void take(F& slot, F given, F fallback) {
  slot = given != nullptr ? given : fallback;
}

}  // namespace

void http_pipe_set_hooks(const http_pipe_hooks* hooks) {
  if (hooks == nullptr) {
    g_hooks = kDefaults;
    return;
  }
  take(g_hooks.get_task, hooks->get_task, kDefaults.get_task);
  take(g_hooks.dt_add_server_resource, hooks->dt_add_server_resource,
       kDefaults.dt_add_server_resource);
  take(g_hooks.pt_set_origin_mode, hooks->pt_set_origin_mode, kDefaults.pt_set_origin_mode);
  take(g_hooks.pt_is_shub_ok, hooks->pt_is_shub_ok, kDefaults.pt_is_shub_ok);
  take(g_hooks.pt_get_file_size_after_data, hooks->pt_get_file_size_after_data,
       kDefaults.pt_get_file_size_after_data);
  take(g_hooks.mini_http_set_header, hooks->mini_http_set_header, kDefaults.mini_http_set_header);
  take(g_hooks.mini_http_get_post_data, hooks->mini_http_get_post_data,
       kDefaults.mini_http_get_post_data);
  take(g_hooks.mini_http_notify_sent_data, hooks->mini_http_notify_sent_data,
       kDefaults.mini_http_notify_sent_data);
}

const http_pipe_hooks* http_pipe_get_hooks(void) { return &g_hooks; }
