/*
 * Connects the data manager, the HTTP pipe and the task base to the P2SP task's own functions.
 * Small adapters take the generic task and resource pointers those modules hold, check or repack
 * the arguments, and pass them on. Three constant tables gather the adapters; pt_install_hooks
 * registers the addresses of these tables, and pt_remove_hooks registers null in their place. The
 * tables have static storage, so a registered address stays valid for the life of the program.
 */
#include "p2sp_download/p2sp_hooks.h"

#include <string>

#include "connect_manager/data_pipe.h"
#include "data_manager/dm_task_hooks.h"
#include "http_data_pipe/http_pipe_hooks.h"
#include "http_data_pipe/http_resource.h"
#include "p2sp_download/p2sp_task.h"

namespace {

// The data manager's calls; a data manager without a task tells nobody.
s32 creating_event(download_task* task, s32 created) {
  return task != nullptr ? pt_notify_file_creating_result_event(task, created) : SUCCESS;
}
s32 closing_event(download_task* task, s32) {
  return task != nullptr ? pt_notify_file_closing_result_event(task) : SUCCESS;
}
s32 origin_download_mode(download_task* task, resource* origin) {
  return task != nullptr ? pt_set_origin_download_mode(task, origin) : SUCCESS;
}
// The hook carries no buffer size, so name must have room for the 504 passed on here. Without a
// task the answer is FALSE, not SUCCESS, because the result says whether a name was found.
s32 excellent_name(download_task* task, char* name) {
  return task != nullptr ? pt_get_excellent_filename(task, name, 504) : FALSE;
}
s32 dispatch(download_task* task, data_pipe* pipe) {
  return task != nullptr ? dt_dispatch_at_pipe(task, pipe) : SUCCESS;
}
s32 dispatch_soon(download_task* task) { return task != nullptr ? dt_dispatch_soon(task) : SUCCESS; }
s32 settled(download_task* task) { return task != nullptr ? pt_notify_status_settled(task) : SUCCESS; }
// An HTTP resource record begins with its resource base.
u32 http_is_nubisk(resource* res) {
  // The type has to be checked before the cast below, since other resource types do not have the
  // http_resource layout.
  if (res == nullptr || get_resource_type(res) != HTTP_RESOURCE) return 0;
  return http_resource_is_nubisk(reinterpret_cast<http_resource*>(res));
}

// The entries are matched by position, so their order must follow the fields of dm_task_hooks.
constexpr dm_task_hooks kDataManagerHooks = {creating_event, closing_event,  origin_download_mode,
                                             excellent_name, dispatch,       http_is_nubisk,
                                             dispatch_soon,  settled};

// The HTTP pipe's calls (the pipe asks only with a task).
s32 add_server_resource(download_task* task, s32 file_index, const char* url, u32 url_len,
                        const char* ref_url, u32 ref_len, u32 is_origin, u32 resource_type) {
  res_query_user_data ud{task, file_index};
  return dt_add_server_resource(&ud, url, url_len, ref_url, ref_len, is_origin, resource_type);
}
s32 set_origin_mode(download_task* task, u32 mode) { return pt_set_origin_mode(task, mode); }
s32 size_after_data(download_task* task) { return pt_get_file_size_after_data(task); }

// The entries left null keep the pipe's own (the task of the pipe, the mini HTTP client).
constexpr http_pipe_hooks kHttpPipeHooks = {nullptr,         add_server_resource, set_origin_mode,
                                            pt_is_shub_ok,   size_after_data,     nullptr,
                                            nullptr,         nullptr};

// The task base's calls.
const u8* peer_gcid(download_task* task, s32 /*file_index*/, u8* gcid, u64* size) {
  p2sp_task* pt = pt_of(task);
  // A null return leaves *size unwritten; callers may read it only when they get gcid back.
  if (!pt->_is_gcid_ok || !dm_get_shub_gcid(&pt->_data_manager, gcid)) return nullptr;
  *size = dm_get_file_size(&pt->_data_manager);
  return gcid;
}
int set_origin(download_task* task, s32 file_index, const char* url, u32 url_len,
               const char* ref_url, u32 ref_len) {
  p2sp_task* pt = pt_of(task);
  // The connect manager and data manager want terminated texts.
  std::string u(url, url_len);
  // A std::string must not be built from a null pointer, so a missing referrer becomes an empty
  // text.
  std::string r(ref_url != nullptr ? std::string(ref_url, ref_len) : std::string());
  int ret = dm_set_origin_url_info(&pt->_data_manager, u.c_str(), r.c_str());
  if (ret != SUCCESS) return ret;
  resource* origin = nullptr;
  // The length comes from r, not from ref_len, so that a null ref_url gives 0 whatever ref_len
  // says.
  ret = cm_add_origin_server_resource(&task->_connect_manager, file_index, u.c_str(), url_len,
                                      r.c_str(), static_cast<u32>(r.size()), &origin);
  if (ret != SUCCESS) return ret;
  return dm_set_origin_resource(&pt->_data_manager, origin);
}

constexpr dt_kind_hooks kTaskHooks = {peer_gcid, set_origin};

}  // namespace

void pt_install_hooks(void) {
  dm_set_task_hooks(&kDataManagerHooks);
  http_pipe_set_hooks(&kHttpPipeHooks);
  dt_set_kind_hooks(P2SP_TASK_TYPE, &kTaskHooks);
}

void pt_remove_hooks(void) {
  dm_set_task_hooks(nullptr);
  http_pipe_set_hooks(nullptr);
  dt_set_kind_hooks(P2SP_TASK_TYPE, nullptr);
}
