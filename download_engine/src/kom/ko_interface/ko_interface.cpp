/*
 * Passes the service's calls on to the engine's function table, which E() fetches anew for each
 * call. Forwarders that bring new work go through ensure_started first and return its error
 * without touching the engine. The only state kept here is the pair of starter functions set by
 * iko_set_starter; task ids, settings and results go straight between caller and engine.
 */
#include "kom/ko_interface/ko_interface.h"

#include <atomic>

namespace {

// Both are null until iko_set_starter installs them. They are two separate atomics, so a reader
// can meet one set and the other still null.
std::atomic<int (*)(void)> g_is_running{nullptr};
std::atomic<int (*)(void)> g_start{nullptr};

// The forwarders dereference the result at once, so em_engine() must have a table to give by the
// time one is called.
const em_engine_ops* E() { return em_engine(); }

/* The start-on-demand rule: 0 when the engine runs or its start is pending, else the start's
 * error. */
int ensure_started() {
  // Local copies make the null test and the call use the same pointer, even if iko_set_starter
  // clears the globals in between.
  auto is_running = g_is_running.load();
  auto start = g_start.load();
  // With either function missing there is nobody to ask, so the answer is 0 and the caller goes on
  // to the engine as it is.
  if (!is_running || !start || is_running()) return 0;
  return OB_PASS_UP(start());
}

}  // namespace

// Copies the two pointers and does not keep the structure, so it may be a temporary. Null removes
// the starter.
void iko_set_starter(const iko_starter* starter) {
  g_is_running.store(starter ? starter->is_ko_running : nullptr);
  g_start.store(starter ? starter->start_ko : nullptr);
}

// The start and stop calls do not consult the starter; they reach the engine directly.
int iko_init(void) { return E()->init(nullptr); }
int iko_uninit(void) { return E()->uninit(); }
const char* iko_get_version(void) { return E()->get_version(); }

int iko_create_new_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                               const char* cookie, u32 cookie_len, const char* file_path,
                               u32 file_path_len, const char* file_name, u32 file_name_len,
                               u32* task_id) {
  // Any non-zero answer ends the call before the engine sees it, and *task_id keeps what the
  // caller had in it. The other creations follow the same pattern.
  if (int ret = ensure_started()) return ret;
  // The table is fetched only after the start check, so the call uses the table as it stands after
  // a start.
  return E()->create_new_task_by_url(url, url_len, ref_url, ref_url_len, cookie, cookie_len,
                                     file_path, file_path_len, file_name, file_name_len, task_id);
}

int iko_create_continue_task_by_url(const char* url, u32 url_len, const char* ref_url,
                                    u32 ref_url_len, const char* cookie, u32 cookie_len,
                                    const char* file_path, u32 file_path_len,
                                    const char* file_name, u32 file_name_len, u32* task_id) {
  if (int ret = ensure_started()) return ret;
  return E()->create_continue_task_by_url(url, url_len, ref_url, ref_url_len, cookie, cookie_len,
                                          file_path, file_path_len, file_name, file_name_len,
                                          task_id);
}

int iko_create_new_task_by_tcid(const u8* tcid, u64 file_size, const char* file_name,
                                u32 file_name_len, const char* file_path, u32 file_path_len,
                                u32* task_id) {
  if (int ret = ensure_started()) return ret;
  return E()->create_new_task_by_tcid(tcid, file_size, file_name, file_name_len, file_path,
                                      file_path_len, task_id);
}

// Unlike the new task by tcid, the continued one takes no file size.
int iko_create_continue_task_by_tcid(const u8* tcid, const char* file_name, u32 file_name_len,
                                     const char* file_path, u32 file_path_len, u32* task_id) {
  if (int ret = ensure_started()) return ret;
  return E()->create_continue_task_by_tcid(tcid, file_name, file_name_len, file_path,
                                           file_path_len, task_id);
}

int iko_create_task_by_tcid_file_size_gcid(const u8* tcid, u64 file_size, const u8* gcid,
                                           const char* file_name, u32 file_name_len,
                                           const char* file_path, u32 file_path_len,
                                           u32* task_id) {
  if (int ret = ensure_started()) return ret;
  return E()->create_task_by_tcid_file_size_gcid(tcid, file_size, gcid, file_name, file_name_len,
                                                 file_path, file_path_len, task_id);
}

int iko_create_bt_task(const char* seed_file_full_path, u32 seed_file_len, const char* file_path,
                       u32 file_path_len, u32* file_indexes, u32 file_num, u32 encoding_mode,
                       u32* task_id) {
  // The seed path, file indexes and encoding mode go to the engine untouched; the seed is not
  // opened or checked here.
  if (int ret = ensure_started()) return ret;
  return E()->create_bt_task(seed_file_full_path, seed_file_len, file_path, file_path_len,
                             file_indexes, file_num, encoding_mode, task_id);
}

int iko_create_emule_task(const char* ed2k_link, u32 ed2k_link_len, const char* file_path,
                          u32 file_path_len, const char* file_name, u32 file_name_len,
                          u32* task_id) {
  if (int ret = ensure_started()) return ret;
  return E()->create_emule_task(ed2k_link, ed2k_link_len, file_path, file_path_len, file_name,
                                file_name_len, task_id);
}

int iko_set_task_no_disk(u32) { return E()->set_task_no_disk(); }
// Calls on an existing task, from here to the BT file query, never start the engine; what it
// answers for the id is returned as is.
int iko_start_task(u32 task_id) { return E()->start_task(task_id); }
int iko_stop_task(u32 task_id) { return E()->stop_task(task_id); }
int iko_delete_task(u32 task_id) { return E()->delete_task(task_id); }
int iko_get_task_info(u32 task_id, t_ko_task_info* info) { return E()->get_task_info(task_id, info); }
// buffer_size is handed on as a pointer, so whatever the engine writes to it is what the caller
// sees.
int iko_get_task_file_name(u32 task_id, char* buffer, u32* buffer_size) {
  return E()->get_task_file_name(task_id, buffer, buffer_size);
}
int iko_get_task_tcid(u32 task_id, u8* tcid) { return E()->get_task_tcid(task_id, tcid); }
int iko_set_seed_switch_type(u32 mode) { return E()->set_seed_switch_type(mode); }
int iko_get_bt_file_info(u32 task_id, s32 file_index, bt_file_info_for_user* info) {
  return E()->get_bt_file_info(task_id, file_index, info);
}

// Starts the engine although no task is created, because the link is parsed by a function of the
// engine's table.
int iko_extract_ed2k_url(const char* ed2k, t_kom_ed2k_url_info* info) {
  if (int ret = ensure_started()) return ret;
  return E()->extract_ed2k_url(ed2k, info);
}

int iko_remove_tmp_file(const char* file_path, const char* file_name) {
  return E()->remove_tmp_file(file_path, file_name);
}
int iko_set_download_record_file_path(const char*, u32) { return E()->set_download_record_file_path(); }
// Settings are not remembered here: a value the engine refuses while it is down is not sent again
// after a later start, so the caller has to repeat it.
int iko_set_max_tasks(u32 count) { return E()->set_max_tasks(count); }
int iko_set_limit_speed(u32 download_limit, u32 upload_limit) {
  return E()->set_limit_speed(download_limit, upload_limit);
}
int iko_set_max_task_connection(u32 count) { return E()->set_max_task_connection(count); }
int iko_vod_set_buffer_time(u32) { return E()->vod_set_buffer_time(); }
int iko_vod_set_vod_buffer_size(u32) { return E()->vod_set_vod_buffer_size(); }

// As with the creations, a start error leaves *request_id unwritten, so the id counts only after a
// 0.
int iko_http_get(t_ko_http_request* request, u32* request_id) {
  if (int ret = ensure_started()) return ret;
  return E()->http_get(request, request_id);
}

int iko_http_post(t_ko_http_request* request, u32* request_id) {
  if (int ret = ensure_started()) return ret;
  return E()->http_post(request, request_id);
}

// Needs no start check, since it refers to a request that an earlier get or post has opened.
int iko_http_close(u32 request_id) { return E()->http_close(request_id); }
