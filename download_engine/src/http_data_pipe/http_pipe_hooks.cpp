#include "http_data_pipe/http_pipe_hooks.h"

#include "connect_manager/data_pipe.h"
#include "http_data_pipe/mini_http.h"
#include "p2sp_download/p2sp_task.h"

namespace {

download_task* default_get_task(data_pipe* pipe) { return dp_get_task_ptr(pipe); }
// The P2SP task's own functions.
s32 default_add_server_resource(download_task* task, s32 file_index, const char* url,
                                u32 url_len, const char* ref_url, u32 ref_len, u32 is_origin,
                                u32 resource_type) {
  res_query_user_data ud{task, file_index};
  return dt_add_server_resource(&ud, url, url_len, ref_url, ref_len, is_origin, resource_type);
}
s32 default_set_origin_mode(download_task* task, u32 mode) {
  return pt_set_origin_mode(task, mode);
}
s32 default_is_shub_ok(download_task* task) { return pt_is_shub_ok(task); }
s32 default_size_after_data(download_task* task) { return pt_get_file_size_after_data(task); }

constexpr http_pipe_hooks kDefaults = {
    default_get_task,        default_add_server_resource, default_set_origin_mode,
    default_is_shub_ok,      default_size_after_data,     mini_http_set_header,
    mini_http_get_post_data, mini_http_notify_sent_data,
};

http_pipe_hooks g_hooks = kDefaults;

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
