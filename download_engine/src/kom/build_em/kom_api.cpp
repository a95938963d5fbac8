// The service API's start and stop, its common prologue and the calls that run on the
// caller's thread. The posted calls are in kom_api_calls.cpp.
#include "kom/build_em/kom_api.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "common/ob_logger.h"
#include "common/ob_string.h"
#include "interface/ob_fs.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api_internal.h"
#include "kom/download_manager/download_task_impl.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "common/url.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/em_link.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/scheduler/em_modules.h"
#include "kom/scheduler/em_scheduler.h"
#include "kom/settings/em_settings.h"
#include "kom/vod_task/vod_task.h"
#include "reporter/reporter_interface.h"

namespace {

// Longest path kom_init takes, terminator not counted. The terminated copy in g_system_path
// therefore needs EM_SYSTEM_PATH_SIZE to be at least 512.
constexpr u32 kMaxPathLen = 511;

// 1 from the end of a successful kom_init to the end of kom_uninit. Atomic because the prologues
// read it on callers' threads without g_life_lock.
std::atomic<int> g_loaded{0};
/* Whether kom_init brought the platform library up (kom_uninit then takes it down). */
bool g_os_started_here = false;
/* kom_init and kom_uninit run one at a time. */
std::mutex g_life_lock;
/* The system path handed to the service thread's start. */
char g_system_path[EM_SYSTEM_PATH_SIZE];

/* The length of the path's text, at most length characters. */
u32 text_length(const char* text, u32 length) {
  u32 n = 0;
  while (n < length && text[n] != '\0') ++n;
  return n;
}

// Builds the log configuration's path under the system path: "/data" and "/data/" both give
// "/data/tmp/log.conf". The length must be at least 1, since the last character is read. The 16
// spare bytes cover the added slash and the 13 bytes of the name with its terminator.
int start_os(const char* path, u32 length) {
  char conf[EM_SYSTEM_PATH_SIZE + 16];
  std::memcpy(conf, path, length);
  u32 at = length;
  if (conf[at - 1] != '/') conf[at++] = '/';
  std::memcpy(conf + at, "tmp/log.conf", sizeof "tmp/log.conf");
  return ko_os_init(conf);
}

void stop_os_if_ours(bool ours) {
  if (ours) ko_os_uninit();
}

// Null arguments are refused before the critical error is looked at, so a call with both problems
// gets KOM_ERR_INVALID_ARGUMENT.
int settings_prologue(const void* key, const void* value) {
  if (!kom_is_loaded()) return -1;
  if (!key || !value) return KOM_ERR_INVALID_ARGUMENT;
  return kom_prologue();
}

}  // namespace

int kom_is_loaded(void) { return g_loaded.load(); }

// Gives -1 while the service is not loaded, else the critical error on record; 0 lets the call go
// on.
int kom_prologue(void) {
  if (!g_loaded.load()) return -1;
  return OB_PASS_UP(em_get_critical_error());
}

// ---- start and stop ----

int kom_init(const char* system_path, u32 length) {
  std::lock_guard<std::mutex> life(g_life_lock);
  if (g_loaded.load()) return KOM_ERR_ALREADY_INIT;
  g_os_started_here = false;
  if (!em_is_ko_version_ok()) return KOM_ERR_ENGINE_TOO_OLD;
  if (!system_path) return KOM_ERR_INVALID_ARGUMENT;
  if (length == 0 || length > kMaxPathLen) return KOM_ERR_INVALID_ARGUMENT;
  // The caller may count the terminator: "/data" with length 6 becomes 5. A text that starts with
  // a zero byte ends up empty, hence the second check for 0.
  length = text_length(system_path, length);
  if (length == 0) return KOM_ERR_INVALID_ARGUMENT;
  bool started_here = false;
  // A platform library that is already up is used as it is, and neither a failed start nor
  // kom_uninit takes it down.
  if (!ko_os_is_initialized()) {
    int ret = start_os(system_path, length);
    if (ret != 0) return OB_PASS_UP(ret);
    started_here = true;
  }
  std::memcpy(g_system_path, system_path, length);
  g_system_path[length] = '\0';
  // The check needs the terminated copy, because the caller's text may have no zero byte within
  // its length.
  if (!ob_dir_exist(g_system_path)) {
    stop_os_if_ours(started_here);
    return KOM_ERR_BAD_PATH;
  }
  // An error left from an earlier run would otherwise make kom_prologue refuse every call after
  // this start.
  em_set_critical_error(0);
  // The reporter keeps its user-action file in the directory; one it refuses (a path too long
  // for it) only costs that file.
  int ret = reporter_init(g_system_path, length);
  if (ret != 0) write_urgent_to_file("kom_init:reporter_init:%d, no uac file", ret);
  em_set_default_modules(kom_service_modules());
  ret = em_start_asyn_frame(em_init, g_system_path, em_uninit, nullptr);
  if (ret != 0) {
    reporter_uninit();
    stop_os_if_ours(started_here);
    return OB_PASS_UP(ret);
  }
  g_os_started_here = started_here;
  // Set only once the service thread has started; until then the calls that go through the
  // prologue answer -1.
  g_loaded.store(1);
  ob_sleep(10);
  return 0;
}

// Takes things down in the reverse order of kom_init: the tasks are cleared through the service
// thread while it still runs, then come the thread, the reporter and the platform library.
int kom_uninit(void) {
  std::lock_guard<std::mutex> life(g_life_lock);
  if (!g_loaded.load()) return -1;
  em_post_para clear{};
  em_post_function(em_clear, &clear);
  em_stop_asyn_frame();
  reporter_uninit();
  stop_os_if_ours(g_os_started_here);
  g_os_started_here = false;
  g_loaded.store(0);
  return 0;
}

// ---- settings, on the caller's thread ----

int kom_settings_set_str_item(const char* key, const char* value) {
  int ret = settings_prologue(key, value);
  return ret != 0 ? ret : OB_PASS_UP(em_settings_set_str_item(key, value));
}

int kom_settings_get_str_item(const char* key, char* buffer) {
  int ret = settings_prologue(key, buffer);
  return ret != 0 ? ret : OB_PASS_UP(em_settings_get_str_item(key, buffer));
}

int kom_settings_set_int_item(const char* key, s32 value) {
  // The address of a parameter is never null, so only the key and the service's state can refuse
  // here.
  int ret = settings_prologue(key, &value);
  return ret != 0 ? ret : OB_PASS_UP(em_settings_set_int_item(key, value));
}

int kom_settings_get_int_item(const char* key, s32* value) {
  int ret = settings_prologue(key, value);
  return ret != 0 ? ret : OB_PASS_UP(em_settings_get_int_item(key, value));
}

// ---- other calls on the caller's thread ----

int kom_get_task_running_status(u32 task_id, t_kom_running_status* status) {
  int ret = kom_prologue();
  if (ret != 0) return ret;
  if (task_id == 0 || !status) return KOM_ERR_INVALID_ARGUMENT;
  // Cleared only after the checks, so a call refused by them leaves the caller's record untouched.
  std::memset(status, 0, sizeof *status);
  // Ids from 0xA0000001 name the engine's streaming tasks: their status is the engine's own.
  if (task_id >= VOD_FIRST_TASK_ID) return vod_get_task_running_status(task_id, status);
  return dt_get_task_running_status(task_id, status);
}

int kom_parse_magnet_url(const char* url, t_kom_magnet_info* info) {
  int ret = kom_prologue();
  if (ret != 0) return ret;
  if (!url || url[0] == '\0' || !info) return KOM_ERR_INVALID_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  return OB_PASS_UP(em_parse_magnet_url(url, info->_info_hash, info->_name, &info->_file_size));
}

// Works without kom_init. The name and the size are independent: a null name_len or size skips
// that part.
int kom_get_file_name_and_size_from_url(const char* url, u32 url_len, char* name, u32* name_len,
                                        u64* size) {
  if (!url || url_len == 0) return KOM_ERR_INVALID_ARGUMENT;
  if (name_len) {
    const char* found = em_get_file_name_from_url(url, url_len);
    if (!found || found[0] == '\0') return KOM_ERR_BAD_NAME;
    const u32 n = ob_strlen(found);
    // The terminator needs room too: an 8-character name wants *name_len of at least 9. When the
    // buffer is null or too small, *name_len receives the length without the terminator, so a
    // retry must add one.
    if (!name || n >= *name_len) {
      *name_len = n;
      return KOM_ERR_BUFFER_TOO_SMALL;
    }
    // The zero fill also supplies the terminator, as the copy below brings none.
    std::memset(name, 0, *name_len);
    std::memcpy(name, found, n);
    *name_len = n;
  }
  if (size) {
    u8 cid[20];
    u8 gcid[20];
    char vod_name[MAX_FILE_NAME_BUFFER_LEN];
    *size = 0;
    // The URL may lack a terminator at url_len, while the parser takes a C string.
    const std::string text(url, strnlen(url, url_len));
    if (ob_parse_pomoro_vod_url(text.c_str(), 0, cid, gcid, size, vod_name) != 0) {
      *size = 0;
      // A name found above stays in the caller's buffer.
      return KOM_ERR_NO_SIZE;
    }
  }
  return 0;
}

// Texts point into the header record and live as long as it does. Numbers are written to one
// buffer per thread: asking for the status and then the length leaves both pointers showing the
// length.
const char* kom_get_http_header_value(const t_ko_http_resp_header* header, u32 kind) {
  // Callers on the engine thread (HTTP completions) and the application's own: one buffer each.
  thread_local char number[32];
  if (!header) return nullptr;
  const char* text;
  switch (kind) {
    case KOM_HTTP_HEADER_STATUS:
      ob_snprintf(number, sizeof number, "%u", header->_status_code);
      text = number;
      break;
    case KOM_HTTP_HEADER_LAST_MODIFIED:
      text = header->_last_modified;
      break;
    case KOM_HTTP_HEADER_SET_COOKIE:
      text = header->_set_cookie;
      break;
    case KOM_HTTP_HEADER_CONTENT_ENCODING:
      text = header->_content_encoding;
      break;
    case KOM_HTTP_HEADER_CONTENT_LENGTH:
      ob_snprintf(number, sizeof number, "%llu",
                  static_cast<unsigned long long>(header->_content_length));
      text = number;
      break;
    default:
      return nullptr;
  }
  // An empty text counts as absent, but a number never does: a content length of 0 comes back as
  // "0".
  return text[0] != '\0' ? text : nullptr;
}

int kom_nubisk_is_url_downloadable(const char* url) {
  if (!url || ob_strlen(url) <= 9) return 0;
  return em_is_url_downloadable(url);
}
