/*
 * Answers the service's engine calls from scripts and stored records instead of downloading.
 * Constructing a FakeEngine installs a table of the f_ functions, which reach the live object
 * through g_fake. Apart from the running, critical-error and version queries, they turn their
 * arguments into text and pass through call(), which logs the entry and picks the answer. On
 * success, creating functions hand out an id from one counter and status queries copy out records
 * the test has set. A mutex guards log, scripts and records. The functions use g_fake unchecked,
 * so a fake must exist whenever the table is called.
 */
#include "fake_engine.h"

#include "http_data_pipe/mini_http.h"

#include <cstdio>
#include <cstring>

namespace komtest {
namespace {

FakeEngine* g_fake = nullptr;
// Not reset between fakes, so an id left over from an earlier test doesn't match a new task. The
// first id is 1, which leaves 0 free to mean "none" in created_id().
std::atomic<u32> g_next_task_id{0};

std::string num(long long v) { return std::to_string(v); }

// Gives call() the normal answer: 0 once initialised, otherwise -1. A scripted answer takes
// precedence over both.
int engine_call(const std::string& function, const std::string& args) {
  FakeEngine* f = FakeEngine::current();
  return f->call(function, args, f->initialised ? 0 : -1);
}

// An id is drawn and noted only on success; after a scripted failure *task_id stays as the caller
// left it and the counter doesn't move.
int created(const std::string& function, const std::string& args, u32* task_id) {
  int ret = engine_call(function, args);
  if (ret == 0 && task_id) {
    *task_id = ++g_next_task_id;
    FakeEngine::current()->note_created(args, *task_id);
  }
  return ret;
}

int f_init(const t_ko_proxy_info*) {
  FakeEngine* f = FakeEngine::current();
  if (f->initialised) return f->call("init", "", KO_ERR_ALREADY_INIT);
  int ret = f->call("init", "", 0);
  // A scripted failure leaves the engine uninitialised, so a test can let the first init fail and
  // a retry succeed.
  if (ret == 0) f->initialised = true;
  return ret;
}

int f_uninit() {
  FakeEngine* f = FakeEngine::current();
  int ret = f->call("uninit", "", f->initialised ? 0 : -1);
  // Cleared whatever answer was given, along with the dead and critical marks, so the next init
  // starts a healthy engine. Log, scripts and records are kept.
  f->initialised = false;
  f->dead = false;
  f->critical = 0;
  return ret;
}

// Bypasses call(), as do the critical-error and version queries: they leave no log entry and can't
// be scripted with answer(), just through the public fields.
int f_check_running() {
  FakeEngine* f = FakeEngine::current();
  return f->initialised && !f->dead ? 1 : 0;
}

int f_check_critical_error() {
  FakeEngine* f = FakeEngine::current();
  return f->initialised ? f->critical.load() : 0;
}

// Points into the version string, so it holds only until that string changes or the fake is
// destroyed.
const char* f_get_version() { return FakeEngine::current()->version.c_str(); }

// Takes the length because the text need not end in a null byte; a null pointer becomes empty
// text.
std::string text_arg(const char* text, u32 length) { return text ? std::string(text, length) : std::string(); }
// Logged in the order url, path, name, ref, cookie, with commas kept for absent parts: url "u",
// path "/d", name "f.bin" and no ref or cookie give "u,/d,f.bin,,". The url and path lengths are
// ignored, so both must end in a null byte.
int f_create_new_task_by_url(const char* url, u32, const char* ref, u32 ref_len, const char* cookie,
                             u32 cookie_len, const char* path, u32, const char* name, u32, u32* id) {
  return created("create_new_task_by_url", std::string(url) + "," + path + "," + (name ? name : "") + "," +
                                               text_arg(ref, ref_len) + "," + text_arg(cookie, cookie_len),
                 id);
}
int f_create_continue_task_by_url(const char* url, u32, const char* ref, u32 ref_len, const char* cookie,
                                  u32 cookie_len, const char* path, u32, const char* name, u32, u32* id) {
  return created("create_continue_task_by_url", std::string(url) + "," + path + "," + (name ? name : "") + "," +
                                                    text_arg(ref, ref_len) + "," + text_arg(cookie, cookie_len),
                 id);
}
// The hash bytes are not logged, and name comes before path here, unlike in the url functions.
int f_create_new_task_by_tcid(const u8*, u64 size, const char* name, u32, const char* path, u32,
                              u32* id) {
  return created("create_new_task_by_tcid", num(static_cast<long long>(size)) + "," + name + "," + path, id);
}
int f_create_continue_task_by_tcid(const u8*, const char* name, u32, const char* path, u32,
                                   u32* id) {
  return created("create_continue_task_by_tcid", std::string(name) + "," + path, id);
}
int f_create_task_by_tcid_file_size_gcid(const u8*, u64 size, const u8*, const char* name, u32,
                                         const char* path, u32, u32* id) {
  return created("create_task_by_tcid_file_size_gcid", num(static_cast<long long>(size)) + "," + name + "," + path, id);
}
int f_create_bt_task(const char* seed, u32, const char* path, u32, u32* indexes, u32 count, u32 mode,
                     u32* id) {
  std::string chosen;
  // Joins the indexes with dots, so that commas still separate the arguments: 0, 2 and 5 become
  // "0.2.5". A null array gives empty text, while count is logged as passed.
  for (u32 k = 0; k < count && indexes != nullptr; ++k) chosen += (k ? "." : "") + num(indexes[k]);
  return created("create_bt_task",
                 std::string(seed) + "," + path + "," + num(count) + "," + num(mode) + "," + chosen, id);
}
int f_create_emule_task(const char* link, u32, const char* path, u32, const char* name, u32,
                        u32* id) {
  return created("create_emule_task", std::string(link) + "," + path + "," + (name ? name : ""), id);
}
int f_set_task_no_disk() { return engine_call("set_task_no_disk", ""); }
int f_start_task(u32 id) { return engine_call("start_task", num(id)); }
int f_stop_task(u32 id) { return engine_call("stop_task", num(id)); }
int f_delete_task(u32 id) { return engine_call("delete_task", num(id)); }
int f_get_task_info(u32 id, t_ko_task_info* info) {
  const int ret = engine_call("get_task_info", num(id));
  if (ret == 0 && info) FakeEngine::current()->task_info(id, info);
  return ret;
}
// Success here leaves the caller's output untouched; the same goes for the tcid query below.
int f_get_task_file_name(u32 id, char*, u32*) { return engine_call("get_task_file_name", num(id)); }
int f_get_task_tcid(u32 id, u8*) { return engine_call("get_task_tcid", num(id)); }
int f_add_task_resource(u32 id, const t_ko_task_resource* r) {
  // A null resource logs as the id and a comma, for example "5,".
  return engine_call("add_task_resource", num(id) + "," + (r ? text_arg(r->_url, r->_url_len) + "," +
                                                                   text_arg(r->_cookie, r->_cookie_len)
                                                             : std::string()));
}
int f_get_bt_file_info(u32 id, s32 index, bt_file_info_for_user* info) {
  const int ret = engine_call("get_bt_file_info", num(id) + "," + num(index));
  if (ret == 0 && info) FakeEngine::current()->bt_file(id, static_cast<u32>(index), info);
  return ret;
}
int f_set_max_tasks(u32 n) { return engine_call("set_max_tasks", num(n)); }
int f_set_limit_speed(u32 d, u32 u) {
  // Cast to signed so that a limit of 0xFFFFFFFF shows in the log as -1.
  return engine_call("set_limit_speed", num(static_cast<s32>(d)) + "," + num(static_cast<s32>(u)));
}
int f_set_max_task_connection(u32 n) { return engine_call("set_max_task_connection", num(n)); }
int f_set_seed_switch_type(u32 m) { return engine_call("set_seed_switch_type", num(m)); }
int f_set_system_path(const char* p) { return engine_call("set_system_path", p ? p : ""); }
int f_set_download_record_file_path() {
  FakeEngine* f = FakeEngine::current();
  // Calls call() directly because the normal answer of an initialised engine is
  // KO_ERR_NOT_SUPPORTED, where engine_call() would give 0.
  return f->call("set_download_record_file_path", "", f->initialised ? KO_ERR_NOT_SUPPORTED : -1);
}
int f_vod_set_buffer_time() {
  FakeEngine* f = FakeEngine::current();
  return f->call("vod_set_buffer_time", "", f->initialised ? KO_ERR_NOT_SUPPORTED : -1);
}
int f_vod_set_vod_buffer_size() {
  FakeEngine* f = FakeEngine::current();
  return f->call("vod_set_vod_buffer_size", "", f->initialised ? KO_ERR_NOT_SUPPORTED : -1);
}
int f_reporter_set_version(const char* v, s32 p, s32 id) {
  return engine_call("reporter_set_version", std::string(v) + "," + num(p) + "," + num(id));
}
int f_reporter_new_install(s32 value) { return engine_call("reporter_new_install", num(value)); }
int f_http_get(t_ko_http_request* r, u32* id) {
  int ret = engine_call("http_get", std::string(r && r->_url ? r->_url : ""));
  // Requests share the counter with tasks, so the two don't get the same id, but they are not
  // noted for created_id().
  if (ret == 0 && id) *id = ++g_next_task_id;
  return ret;
}
int f_http_post(t_ko_http_request* r, u32* id) {
  int ret = engine_call("http_post", std::string(r && r->_url ? r->_url : ""));
  if (ret == 0 && id) *id = ++g_next_task_id;
  return ret;
}
int f_http_close(u32 id) { return engine_call("http_close", num(id)); }
int f_extract_ed2k_url(const char* link, t_kom_ed2k_url_info* info) {
  int ret = engine_call("extract_ed2k_url", link ? link : "");
  if (ret == 0 && info) {
    // A fixed result whatever the link says: the name "fake.bin" and a size of 7.
    std::snprintf(info->_file_name, sizeof info->_file_name, "%s", "fake.bin");
    info->_file_size = 7;
  }
  return ret;
}
int f_remove_tmp_file(const char* path, const char* name) {
  return engine_call("remove_tmp_file", std::string(path ? path : "") + "," + (name ? name : ""));
}
int f_settings_set_str_item(const char* key, const char* value) {
  // Settings are accepted before init too. Both setters log and are scripted under the one name
  // "settings", so an answer queued for it goes to whichever is called first.
  return FakeEngine::current()->call("settings", std::string(key) + "=" + value, 0);
}
int f_settings_set_int_item(const char* key, s32 value) {
  return FakeEngine::current()->call("settings", std::string(key) + "=" + num(value), 0);
}

}  // namespace

FakeEngine::FakeEngine() {
  // Filled by position, so this order must match the order of the members in em_engine_ops.
  ops_ = em_engine_ops{
      f_init,
      f_uninit,
      f_check_running,
      f_check_critical_error,
      f_get_version,
      f_create_new_task_by_url,
      f_create_continue_task_by_url,
      f_create_new_task_by_tcid,
      f_create_continue_task_by_tcid,
      f_create_task_by_tcid_file_size_gcid,
      f_create_bt_task,
      f_create_emule_task,
      f_set_task_no_disk,
      f_start_task,
      f_stop_task,
      f_delete_task,
      f_get_task_info,
      f_get_task_file_name,
      f_get_task_tcid,
      f_add_task_resource,
      f_get_bt_file_info,
      f_set_max_tasks,
      f_set_limit_speed,
      f_set_max_task_connection,
      f_set_seed_switch_type,
      f_set_system_path,
      f_set_download_record_file_path,
      f_vod_set_buffer_time,
      f_vod_set_vod_buffer_size,
      f_reporter_set_version,
      f_reporter_new_install,
      f_http_get,
      f_http_post,
      f_http_close,
      f_extract_ed2k_url,
      f_remove_tmp_file,
      f_settings_set_str_item,
      f_settings_set_int_item,
  };
  // Set before the table is installed, so that the first call through it finds the object; the
  // destructor goes the opposite way.
  g_fake = this;
  em_set_engine(&ops_);
}

FakeEngine::~FakeEngine() {
  em_set_engine(nullptr);
  g_fake = nullptr;
}

FakeEngine* FakeEngine::current() { return g_fake; }

// One-time answers go first, then the sticky one, then normal. With answer("stop_task", 5) and
// answer("stop_task", 7, true), the first call gives 5 and later ones 7. The call is logged
// whatever the answer, and without parentheses when args is empty.
int FakeEngine::call(const std::string& function, const std::string& args, int normal) {
  std::lock_guard<std::mutex> hold(lock_);
  log_.push_back(args.empty() ? function : function + "(" + args + ")");
  auto once = once_.find(function);
  // A used-up queue stays in the map, so it has to be checked for emptiness as well.
  if (once != once_.end() && !once->second.empty()) {
    int code = once->second.front();
    once->second.pop_front();
    return code;
  }
  auto sticky = sticky_.find(function);
  return sticky != sticky_.end() ? sticky->second : normal;
}

std::vector<std::string> FakeEngine::calls() const {
  // Returns a copy, so a test can go through it while other threads add entries.
  std::lock_guard<std::mutex> hold(lock_);
  return log_;
}

std::vector<std::string> FakeEngine::calls_of(const std::string& prefix) const {
  std::vector<std::string> out;
  // calls() takes the lock itself; holding it here as well would deadlock, as std::mutex is not
  // recursive. A prefix such as "start_task(1" also matches "start_task(12)".
  for (const std::string& c : calls())
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

size_t FakeEngine::count(const std::string& call) const {
  size_t n = 0;
  // Compares whole entries, arguments included, unlike calls_of().
  for (const std::string& c : calls()) n += c == call;
  return n;
}

void FakeEngine::set_task_info(u32 engine_id, const t_ko_task_info& info) {
  std::lock_guard<std::mutex> hold(lock_);
  infos_[engine_id] = info;
}

void FakeEngine::set_bt_file(u32 engine_id, u32 file_index, u32 state, u64 done, u64 size, u32 error) {
  bt_file_info_for_user f{};
  f._file_index = file_index;
  f._file_status = state;
  f._downloaded_data_size = done;
  f._file_size = size;
  f._error_code = error;
  std::lock_guard<std::mutex> hold(lock_);
  bt_files_[{engine_id, file_index}] = f;
}

void FakeEngine::bt_file(u32 engine_id, u32 file_index, bt_file_info_for_user* out) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = bt_files_.find({engine_id, file_index});
  *out = it != bt_files_.end() ? it->second : bt_file_info_for_user{};
  // Set after the copy, so that a file without a record still carries the index asked for.
  out->_file_index = file_index;
}

void FakeEngine::task_info(u32 engine_id, t_ko_task_info* out) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = infos_.find(engine_id);
  *out = it != infos_.end() ? it->second : t_ko_task_info{};
  out->_task_id = engine_id;
}

// This is a task's id as long as no HTTP request has been opened since, because requests draw from
// the same counter.
u32 FakeEngine::last_task_id() { return g_next_task_id.load(); }

void FakeEngine::note_created(const std::string& args, u32 engine_id) {
  std::lock_guard<std::mutex> hold(lock_);
  created_.emplace_back(args, engine_id);
}

u32 FakeEngine::created_id(const std::string& needle) const {
  std::lock_guard<std::mutex> hold(lock_);
  // Searches from the newest back, so when a task is created again with the same arguments the
  // later id is found.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it)
    if (it->first.find(needle) != std::string::npos) return it->second;
  return 0;
}

void FakeEngine::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  // Drops the log alone; scripted answers, records and noted ids stay in force.
  log_.clear();
}

void FakeEngine::answer(const std::string& function, int code, bool sticky) {
  std::lock_guard<std::mutex> hold(lock_);
  // A new sticky code replaces the one before, while one-time codes queue up and are used in the
  // order given.
  if (sticky)
    sticky_[function] = code;
  else
    once_[function].push_back(code);
}

}  // namespace komtest
