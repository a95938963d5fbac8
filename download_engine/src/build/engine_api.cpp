// The engine API's start and stop, its common prologue and the calls that post to the engine
// thread or read its snapshot boards. The creations' argument checks are in engine_api_create.cpp,
// the calls that need no engine thread in engine_api_local.cpp.
#include "build/engine_api.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "build/engine_api_internal.h"
#include "common/mempool.h"
#include "common/ob_errcode.h"
#include "common/ob_logger.h"
#include "common/ob_version.h"
#include "interface/ob_network.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "http_data_pipe/mini_http.h"
#include "reporter/reporter_interface.h"
#include "task_manager/tm_reporter_calls.h"

namespace {

// The log configuration that ko_init hands to the platform layer when it brings it up itself.
constexpr const char* kDefaultLogConf = "/tmp/log.conf";
constexpr u32 kMaxTasks = 16;
constexpr u32 kMaxTaskConnections = 2000;

std::atomic<int> g_loaded{0};
// Whether ko_init brought the platform layer up (ko_uninit then takes it down).
bool g_os_started_here = false;
// ko_init and ko_uninit run one at a time.
std::mutex g_life_lock;
// Each thread reads the version into its own buffer, so a caller never sees it half rewritten.
thread_local char g_version[OB_VERSION_SIZE];

template <class Para>
int post(tm_handler handler, Para* para) {
  para->_head._event = nullptr;
  para->_head._result = 0;
  return OB_PASS_UP(tm_post_function(handler, &para->_head));
}

int post_task_id(tm_handler handler, u32 task_id) {
  tm_task_id_para para{};
  para._task_id = task_id;
  return post(handler, &para);
}

int post_u32(tm_handler handler, u32 value) {
  tm_u32_para para{};
  para._value = value;
  return post(handler, &para);
}

int post_none(tm_handler handler) {
  tm_post_para para{};
  para._result = 0;
  return OB_PASS_UP(tm_post_function(handler, &para));
}

// Every stop and delete from the last task to the first, then the logout and the closing of
// every mini HTTP request; answers the latter. No prologue of its own.
int clear_tasks() {
  u32 ids[kMaxTasks] = {};
  u32 count = kMaxTasks;
  ko_get_all_task_id(&count, ids);  // on failure the array stays cleared
  for (u32 i = kMaxTasks; i-- > 0;) {
    if (ids[i] == 0) continue;
    ko_stop_task(ids[i]);
    ko_delete_task(ids[i]);
  }
  post_none(tm_logout);
  return post_none(tm_http_clear);
}

}  // namespace

// ---- shared with the other parts of the API ----

int ko_prologue(void) {
  if (ko_on_engine_thread() || !g_loaded.load()) return -1;
  return OB_PASS_UP(get_critical_error());
}

int ko_is_loaded(void) { return g_loaded.load(); }

int ko_post_call(tm_handler handler, struct tm_post_para* head) {
  head->_event = nullptr;
  head->_result = 0;
  return OB_PASS_UP(tm_post_function(handler, head));
}

// ---- start and stop ----

int ko_init(const struct t_ko_proxy_info* proxy) {
  if (ko_on_engine_thread()) return -1;
  std::lock_guard<std::mutex> life(g_life_lock);
  if (g_loaded.load()) return KO_ERR_ALREADY_INIT;
  bool started_here = false;
  if (!ko_os_is_initialized()) {
    s32 ret = ko_os_init(kDefaultLogConf);
    if (ret != SUCCESS) return OB_PASS_UP(ret);
    started_here = true;
  }
  set_critical_error(0);
  // The loop's workers (sockets, files, name look-ups) come from the device module; a loop that
  // already runs keeps its own, and its start answers 3672.
  int ret = install_device_module();
  if (ret == SUCCESS || is_asyn_frame_running()) {
    ret = start_asyn_frame(tm_init, const_cast<t_ko_proxy_info*>(proxy), tm_uninit, nullptr);
  }
  if (ret == SUCCESS || ret == KO_ERR_ALREADY_INIT) {
    g_loaded.store(1);
    if (started_here) g_os_started_here = true;
  } else if (started_here) {
    ko_os_uninit();
  }
  return OB_PASS_UP(ret);
}

int ko_uninit(void) {
  if (ko_on_engine_thread()) return -1;
  std::lock_guard<std::mutex> life(g_life_lock);
  if (!g_loaded.load() && !is_asyn_frame_running()) return -1;
  // Every task goes, even while a critical error is set: the task manager's stop refuses to
  // take its modules down while tasks remain, and the next start would then find it still up.
  clear_tasks();
  // Deleted tasks' pipes close through socket operations that come back only while the loop
  // runs; stopping before they have would leave their records behind.
  tm_wait_for_closing_pipes(3000);
  int ret = stop_asyn_frame();
  tm_force_close_resource();
  if (g_os_started_here) {
    ko_os_uninit();
    g_os_started_here = false;
  }
  set_critical_error(0);
  g_loaded.store(0);
  return OB_PASS_UP(ret);
}

int ko_check_running(void) { return g_loaded.load() && is_asyn_frame_running() ? 1 : 0; }

int ko_check_critical_error(void) {
  if (!g_loaded.load()) return 0;
  // The network counts as down once the service has brought it up and it is not connected.
  if (ob_get_network_status() == OB_NET_STATUS_INIT) return KO_ERR_NETWORK_DOWN;
  return get_critical_error();
}

const char* ko_get_version(void) {
  get_version(g_version, sizeof(g_version));
  return g_version;
}

// ---- tasks ----

int ko_start_task(u32 task_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (task_id == 0) return KO_ERR_INVALID_TASK_ID;
  return post_task_id(tm_start_task, task_id);
}

int ko_stop_task(u32 task_id) {
  if (ko_on_engine_thread()) return -1;
  if (!g_loaded.load() || !is_asyn_frame_running()) {
    write_urgent_to_file("ko_stop_task:critical error !!! ");
    std::fputs("\n\n ***** ko_stop_task:critical error !!! **** \n", stdout);
    return -1;
  }
  if (task_id == 0) return KO_ERR_INVALID_TASK_ID;
  return post_task_id(tm_stop_task, task_id);
}

int ko_delete_task(u32 task_id) {
  if (ko_on_engine_thread() || !g_loaded.load()) return -1;
  if (task_id == 0) return KO_ERR_INVALID_TASK_ID;
  return post_task_id(tm_delete_task, task_id);
}

int ko_get_all_task_id(u32* buffer_len, u32* task_id_buffer) {
  if (ko_on_engine_thread() || !g_loaded.load()) return -1;
  if (buffer_len == nullptr || *buffer_len == 0 || task_id_buffer == nullptr) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  tm_get_all_task_id_para para{};
  para._buffer_len = buffer_len;
  para._task_id_buffer = task_id_buffer;
  return post(tm_get_all_task_id, &para);
}

int ko_clear_tasks(void) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  return clear_tasks();
}

int ko_get_task_info(u32 task_id, struct t_ko_task_info* info) {
  if (!g_loaded.load()) return -1;
  if (s32 critical = get_critical_error(); critical != 0) return critical;
  if (task_id == 0) return KO_ERR_INVALID_TASK_ID;
  if (info == nullptr) return KO_ERR_INVALID_ARGUMENT;
  return OB_PASS_UP(tm_get_task_info(task_id, info));
}

int ko_get_task_file_name(u32 task_id, char* file_name_buffer, u32* buffer_size) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (task_id == 0) return KO_ERR_INVALID_TASK_ID;
  if (file_name_buffer == nullptr || buffer_size == nullptr || *buffer_size == 0) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  tm_get_task_file_name_para para{};
  para._task_id = task_id;
  para._file_name_buffer = file_name_buffer;
  para._buffer_size = buffer_size;
  return post(tm_get_task_file_name, &para);
}

int ko_get_task_tcid(u32 task_id, u8* tcid) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (task_id == 0) return KO_ERR_INVALID_TASK_ID;
  if (tcid == nullptr) return KO_ERR_INVALID_ARGUMENT;
  tm_get_task_tcid_para para{};
  para._task_id = task_id;
  para._tcid = tcid;
  return post(tm_get_task_tcid, &para);
}

int ko_add_task_resource(u32 task_id, const struct t_ko_task_resource* res) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (task_id == 0) return KO_ERR_INVALID_TASK_ID;
  if (res == nullptr) return KO_ERR_INVALID_ARGUMENT;
  if (res->_kind == 0) {
    // A cloud server's address, referrer and cookie go into its request headers as they are.
    if (!ko_is_header_safe(res->_url, res->_url_len) ||
        !ko_is_header_safe(res->_ref_url, res->_ref_url_len)) {
      return KO_ERR_INVALID_URL;
    }
    if (!ko_is_header_safe(res->_cookie, res->_cookie_len)) return KO_ERR_INVALID_ARGUMENT;
  }
  tm_add_task_resource_para para{};
  para._task_id = task_id;
  para._res = res;
  return post(tm_add_task_resource, &para);
}

int ko_get_bt_file_info(u32 task_id, s32 file_index, struct bt_file_info_for_user* info) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (task_id == 0) return KO_ERR_INVALID_TASK_ID;
  if (info == nullptr || file_index == -1) return KO_ERR_INVALID_ARGUMENT;
  return OB_PASS_UP(tm_get_bt_file_info(task_id, file_index, info));
}

// ---- engine settings ----

int ko_set_max_tasks(u32 task_num) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (task_num < 1 || task_num > kMaxTasks) return KO_ERR_INVALID_ARGUMENT;
  return post_u32(tm_set_task_num, task_num);
}

int ko_set_limit_speed(u32 download_limit_speed, u32 upload_limit_speed) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (download_limit_speed == 0 || upload_limit_speed == 0) return KO_ERR_INVALID_ARGUMENT;
  // The call does not wait, so each call posts its own copy, which the handler frees: a later
  // call never overwrites values that the engine thread is reading, and the engine still
  // applies the calls in their order.
  void* block = nullptr;
  ret = ob_malloc(sizeof(tm_speed_limit_para), &block);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  auto* para = static_cast<tm_speed_limit_para*>(block);
  std::memset(para, 0, sizeof(*para));
  para->_download_limit_speed = download_limit_speed;
  para->_upload_limit_speed = upload_limit_speed;
  s32 result = 0;
  ret = tm_post_function_unblock(tm_set_speed_limit, para, &result);
  if (ret != SUCCESS) {
    ob_free(para);
    return OB_PASS_UP(ret);
  }
  return OB_PASS_UP(result);
}

int ko_set_max_task_connection(u32 connection_num) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (connection_num < 1 || connection_num > kMaxTaskConnections) return KO_ERR_INVALID_ARGUMENT;
  return post_u32(tm_set_task_connection_limit, connection_num);
}

int ko_set_seed_switch_type(u32 switch_type) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  return post_u32(tm_set_seed_switch_type, switch_type);
}

int ko_set_system_path(const char* path) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  tm_text_para para{};
  para._text = path;
  return post(tm_set_system_path, &para);
}

// ---- statistics reporter ----

int ko_reporter_set_version(const char* ver, s32 product, s32 partner_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (ver == nullptr) return KO_ERR_INVALID_ARGUMENT;
  reporter_set_version_para para{};
  para._ver = ver;
  para._product = product;
  para._partner_id = partner_id;
  return post(reporter_set_version_handle, &para);
}

int ko_reporter_new_install(s32 value) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  reporter_new_install_para para{};
  para._value = value;
  return post(reporter_new_install_handle, &para);
}

// ---- the service's own HTTP requests ----

namespace {
int http_request(tm_handler handler, t_ko_http_request* request, u32* request_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (request == nullptr || request->_url == nullptr || request->_url_len == 0 ||
      request->_callback_fun == nullptr || request_id == nullptr) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  // The address goes on the request line and the referrer into a header line, as they are
  // (page fetches take their address from web pages). The cookie text may carry whole header
  // lines of the caller's own and is left to it.
  if (!ko_is_header_safe(request->_url, request->_url_len) ||
      !ko_is_header_safe(request->_ref_url, request->_ref_url_len)) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  tm_http_para para{};
  para._request = request;
  para._request_id = request_id;
  return post(handler, &para);
}
}  // namespace

int ko_http_get(struct t_ko_http_request* request, u32* request_id) {
  return http_request(tm_http_get, request, request_id);
}

int ko_http_post(struct t_ko_http_request* request, u32* request_id) {
  return http_request(tm_http_post, request, request_id);
}

int ko_http_close(u32 request_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (request_id == 0) return KO_ERR_INVALID_ARGUMENT;
  tm_http_close_para para{};
  para._request_id = request_id;
  return post(tm_http_close, &para);
}

// ---- not supported by this engine ----

int ko_set_task_no_disk(void) { return KO_ERR_NOT_SUPPORTED; }
int ko_set_download_record_file_path(void) { return KO_ERR_NOT_SUPPORTED; }
int ko_vod_set_buffer_time(void) { return KO_ERR_NOT_SUPPORTED; }
int ko_vod_set_vod_buffer_size(void) { return KO_ERR_NOT_SUPPORTED; }

int ko_on_engine_thread(void) { return asyn_frame_on_loop_thread(); }
