// The download-task base: state changes, the common refresh and the resource intake.
#include "download_task/download_task.h"

#include <cstring>
#include <string>

#include "interface/ob_os.h"
#include "res_query/res_query_interface.h"

namespace {

u32 now_s() {
  u32 t = 0;
  ob_time(&t);
  return t;
}

// The kinds' tables, by task type; a kind without one answers nothing.
constexpr s32 kKinds = 8;
// Zero-initialised, so a kind has null hooks until dt_set_kind_hooks fills its entry.
dt_kind_hooks g_kind_hooks[kKinds] = {};

// Null only for a type outside 0 to 7. A valid type with nothing registered still gives a non-null
// table whose hooks are null, so callers test both the table and the hook they want.
const dt_kind_hooks* kind_hooks(const download_task* task) {
  return task->_task_type >= 0 && task->_task_type < kKinds ? &g_kind_hooks[task->_task_type]
                                                            : nullptr;
}

// The task's hub GCID when it has one that peers can be asked for; null otherwise.
const u8* task_peer_gcid(download_task* task, s32 file_index, u8* gcid, u64* size) {
  const dt_kind_hooks* hooks = kind_hooks(task);
  return hooks != nullptr && hooks->peer_gcid != nullptr
             ? hooks->peer_gcid(task, file_index, gcid, size)
             : nullptr;
}

}  // namespace

// The table is copied by value, so the caller's struct need not outlive the call. Null resets the
// entry to no hooks, and a type out of range is ignored.
void dt_set_kind_hooks(s32 task_type, const dt_kind_hooks* hooks) {
  if (task_type < 0 || task_type >= kKinds) return;
  g_kind_hooks[task_type] = hooks != nullptr ? *hooks : dt_kind_hooks{};
}

int init_download_task_module(void) {
  return res_query_register_add_resource_handler(dt_add_server_resource, dt_add_peer_resource);
}

int uninit_download_task_module(void) { return SUCCESS; }

int init_task(download_task* task, s32 kind) {
  task->_task_type = kind;
  task->_task_status = TASK_S_IDLE;
  return SUCCESS;
}

int start_task(download_task* task) {
  // Set before the dispatcher starts, so a failed start leaves a start time too.
  task->_start_time = now_s();
  const int ret = ds_start_dispatcher(&task->_dispatcher);
  if (ret != SUCCESS) {
    // A failed start gives up the connect manager at once. The flag keeps delete_task from
    // uninitialising it a second time; the status is left as it was.
    if (!task->_cm_released) {
      cm_uninit_connect_manager(&task->_connect_manager);
      task->_cm_released = 1;
    }
    return ret;
  }
  task->_task_status = TASK_S_RUNNING;
  return SUCCESS;
}

// Stops dispatching only: the connect manager stays initialised until delete_task.
int stop_task(download_task* task) {
  ds_stop_dispatcher(&task->_dispatcher);
  task->_task_status = TASK_S_STOPPED;
  return SUCCESS;
}

int delete_task(download_task* task) {
  if (!task->_cm_released) {
    cm_uninit_connect_manager(&task->_connect_manager);
    task->_cm_released = 1;
  }
  ds_unit_dispatcher(&task->_dispatcher);
  return SUCCESS;
}

// Records the outcome and nothing more; the dispatcher and connections are not touched. SUCCESS
// means the failure was noted.
int dt_failure_exit(download_task* task, u32 code) {
  task->_task_status = TASK_S_FAILED;
  task->_failed_code = code;
  return SUCCESS;
}

int dt_update_task_info(download_task* task) {
  connect_manager* cm = &task->_connect_manager;
  task->_speed = cm_get_current_task_speed(cm);
  task->_server_speed = cm_get_current_task_server_speed(cm);
  task->_peer_speed = cm_get_current_task_peer_speed(cm);
  // Working CDN pipes are counted as server pipes here, while the connecting count below asks for
  // server pipes alone.
  task->_working_server_pipe_num =
      cm_get_working_server_pipe_num(cm) + cm_get_working_cdn_pipe_num(cm);
  task->_connecting_server_pipe_num = cm_get_connecting_server_pipe_num(cm);
  task->_working_peer_pipe_num = cm_get_working_peer_pipe_num(cm);
  task->_connecting_peer_pipe_num = cm_get_connecting_peer_pipe_num(cm);
  // Moves only while the task runs, so after a stop or an end it keeps the time of the last
  // refresh made in the running state.
  if (task->_task_status == TASK_S_RUNNING) task->_last_running_time = now_s();
  if (task->_task_status == TASK_S_SUCCESS || task->_task_status == TASK_S_FAILED) {
    task->_report_para_1[0] = 1;
    task->_report_para_1[1] = 1;
    task->_report_para_1[2] = 0;
    std::memset(task->_report_para_2, 0, sizeof(task->_report_para_2));
  }
  return SUCCESS;
}

int dt_dispatch_at_pipe(download_task* task, data_pipe* pipe) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  return ds_dispatch_at_pipe(&task->_dispatcher, pipe);
}

int dt_dispatch_soon(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  if (task->_dispatcher._cycle_timer_id == 0) return SUCCESS;  // not dispatching (not started)
  return ds_start_dispatcher_immediate(&task->_dispatcher);
}

res_query_report_para* dt_get_res_query_report_para(download_task* task) {
  return &task->_res_query_report_para;
}

int dt_add_server_resource(void* user_data, const char* url, u32 url_len, const char* ref_url,
                           u32 ref_len, u32 is_origin, u32 resource_type) {
  const auto* ud = static_cast<const res_query_user_data*>(user_data);
  if (ud == nullptr || ud->_task == nullptr || url == nullptr) return DT_ERR_INVALID_ARGUMENT;
  download_task* task = ud->_task;
  // Only the exact value 1 marks an origin. Any other resource goes to the connect manager, whose
  // result is not passed on: the caller gets SUCCESS either way.
  if (is_origin != 1) {
    cm_add_server_resource(&task->_connect_manager, ud->_file_index, url, url_len, ref_url,
                           ref_len, resource_type);
    return SUCCESS;
  }
  // An origin is handled by the task's kind, so a kind without set_origin refuses it.
  // resource_type is not used on this path.
  const dt_kind_hooks* hooks = kind_hooks(task);
  if (hooks == nullptr || hooks->set_origin == nullptr) return DT_ERR_INVALID_ARGUMENT;
  return hooks->set_origin(task, ud->_file_index, url, url_len, ref_url, ref_len);
}

int dt_add_peer_resource(void* user_data, const char* peer_id, const u8* gcid, u64 file_size,
                         u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                         u8 res_kind) {
  const auto* ud = static_cast<const res_query_user_data*>(user_data);
  if (ud == nullptr || ud->_task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  download_task* task = ud->_task;
  // Declared outside the branch because gcid may point into it until the connect manager call
  // below.
  u8 own[20];
  if (gcid == nullptr) {
    // The task's own GCID comes with its own size: file_size is passed by address, so the hook can
    // replace the caller's value.
    gcid = task_peer_gcid(task, ud->_file_index, own, &file_size);
    if (gcid == nullptr) return -1;
  }
  return cm_add_active_peer_resource(&task->_connect_manager, ud->_file_index, peer_id, gcid,
                                     file_size, capability, ip, tcp_port, udp_port, level,
                                     res_kind);
}

int dt_add_task_res(download_task* task, const t_ko_task_resource* res) {
  if (task == nullptr || res == nullptr) return DT_ERR_INVALID_ARGUMENT;
  int ret = SUCCESS;
  // A P2SP task has one file: the record's index is for BitTorrent sub-files.
  const s32 index = task->_task_type == P2SP_TASK_TYPE ? -1 : res->_file_index;
  // Kind 0 is a server record; any other value is taken as a peer, added by GCID.
  if (res->_kind == 0) {
    ret = cm_add_nubisk_server_resource(&task->_connect_manager, index, res->_url,
                                        res->_url_len, res->_ref_url, res->_ref_url_len,
                                        res->_cookie, res->_cookie_len);
  } else {
    u8 own[20];
    u64 size = 0;
    const u8* gcid = task_peer_gcid(task, index, own, &size);
    // Without a GCID the peer record is skipped and still counts as success, whereas
    // dt_add_peer_resource answers -1 in that case.
    if (gcid == nullptr) return SUCCESS;
    ret = cm_add_cdn_peer_resource(&task->_connect_manager, index, res->_peer_id,
                                   gcid, size, res->_capability, res->_ip, res->_tcp_port,
                                   res->_udp_port, res->_level, 7);
  }
  // Adding a server that is already known is harmless, so a repeated record succeeds. Codes other
  // than this one and the generic error reach the caller unchanged.
  if (ret == CM_ERR_SERVER_KNOWN) return SUCCESS;
  if (ret == OB_ERR_GENERIC) return -1;
  return ret;
}
