/*
 * Keeps the local download tasks in step with their store: it loads them on a loader thread,
 * carries out the calls made on them, and moves them forward in a tick. The atomic loading flag
 * decides who owns the registry and the store: the loader while it is set, the service thread
 * otherwise, so handlers test it before they touch a task. Handlers change a task and post a next
 * step, which runs the tick; the tick finishes delayed work, starts tasks, saves everything and
 * may compact the store. A create made during a load is copied into one slot and carried out by
 * the first tick after it. Both stop paths join the loader before they clear what it fills.
 */
#include "kom/download_manager/download_task_interface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "interface/ob_task.h"
#include "kom/download_manager/download_task_data.h"
#include "kom/download_manager/download_task_impl.h"
#include "kom/download_manager/download_task_inner.h"
#include "kom/download_manager/dt_task_data.h"
#include "kom/download_manager/dt_task_store.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/em_engine.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/scheduler/em_scheduler.h"
#include "kom/settings/em_settings.h"

namespace {

constexpr u32 kLoaderStartPolls = 100;
// Polls of about 1 ms each, so a listing holds up its thread for some ten seconds before it
// answers busy.
constexpr u32 kListingPolls = 10001;
// A further round follows only when a backup was taken in place of a failed store, so this bounds
// how often a load can fall back and begin again.
constexpr u32 kLoadRounds = 4;
constexpr u64 kReserveFileSize = 1048576;

/* A create made while the loader runs: a deep copy of the parameters and its id. */
struct kept_create {
  // Its pointers lead into the strings and the vector below. The object is therefore kept on the
  // heap and never copied: moving the unique_ptr leaves the texts, short ones inside the string
  // objects included, where they are.
  t_kom_create_task para{};
  std::string path, name, url, ref_url, seed_path, tcid, gcid, user_data;
  std::vector<u32> indexes;
  u32 id = 0;
};

struct manager {
  // Set by a compare-exchange and cleared with release order; the acquire loads in the handlers
  // then see everything the loader wrote to the registry.
  std::atomic<bool> loading{false};
  std::atomic<bool> stop_loader{false};
  // Set by the thread's very last step, after the loading flag has cleared. It tells the tick that
  // a join will not block for long.
  std::atomic<bool> loader_ended{false};
  bool has_loader = false;
  ob_task_handle loader{};
  bool in_tick = false;
  u32 next_id = 0;
  std::unique_ptr<kept_create> kept;
  std::atomic<bool> recovered{false};
  // A path correction asked for while the loader owned the registry; the next tick that runs
  // carries it out.
  bool correct_pending = false;
  /* The reserve-file thread: started by the loader's last step, reaped by the next load and at
   * the stop. */
  bool has_reserve = false;
  ob_task_handle reserve{};
  std::string reserve_path;
};

manager g_m;
std::atomic<bool> g_hold_loader{false};
std::atomic<u32> g_loads_done{0};

// The code is returned in every case; it is posted to the waiting caller only when the wait word
// is 1.
s32 answer(em_post_para* head, s32 wait, s32 ret) {
  if (wait == 1) em_post_answer(head, ret);
  return ret;
}

/* The prologue of the handlers on one task: 102403 while the loader runs, 102434 without the
 * task, else what f answers for it. */
template <class F>
s32 on_task(u32 task_id, F f) {
  if (g_m.loading.load(std::memory_order_acquire)) return KOM_ERR_BUSY;
  dt_task* task = dt_get_task_from_map(task_id);
  return task == nullptr ? KOM_ERR_NO_SUCH_TASK : f(task);
}

bool loader_stopping() { return g_m.stop_loader.load(std::memory_order_acquire); }

void* loader_main(void*) {
  dt_load_tasks_loop();
  g_m.loader_ended.store(true, std::memory_order_release);
  return nullptr;
}

// Called from the tick, so it must not wait: between the clearing of the loading flag and
// loader_ended the thread still runs, and the join is left to a later tick.
void reap_loader() {
  if (!g_m.has_loader || !g_m.loader_ended.load(std::memory_order_acquire)) return;
  ob_finish_task(g_m.loader);
  g_m.has_loader = false;
}

/* Asks a running loader to stop and joins it. */
void stop_loader() {
  g_m.stop_loader.store(true, std::memory_order_release);
  // The join can be waited for because the loader looks at the stop flag before each record and
  // each round. There is no thread to join when the loader's steps ran on the service thread.
  if (g_m.has_loader) {
    ob_finish_task(g_m.loader);
    g_m.has_loader = false;
  }
}

void* reserve_main(void*) {
  ob_ignore_signal();
  dt_create_empty_disk_file(g_m.reserve_path.c_str());
  return nullptr;
}

void reap_reserve() {
  if (!g_m.has_reserve) return;
  ob_finish_task(g_m.reserve);
  g_m.has_reserve = false;
}

// An earlier thread is joined first, since it reads reserve_path, which is overwritten next. The
// path is set before the new thread starts for the same reason.
void start_reserve(const char* system_path) {
  reap_reserve();
  g_m.reserve_path = system_path != nullptr ? system_path : "";
  g_m.has_reserve = ob_create_task(reserve_main, 0, nullptr, &g_m.reserve) == 0;
}

void do_next(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  // A message that is no longer the pending one is ignored, so a cancelled step cannot run a tick
  // in place of a newer one.
  if (msgid != g_m.next_id) return;
  // Cleared before the tick, so that a change made within the tick can post the following step;
  // dt_post_next refuses while an id stands here.
  g_m.next_id = 0;
  if (errcode == MSG_ERR_TIMEOUT) dt_scheduler();
}

void cancel_next() {
  if (g_m.next_id != 0) em_cancel_message_by_msgid(g_m.next_id);
  g_m.next_id = 0;
}

// Stops at the first zero byte or at length, whichever comes first: "abc" with a length of 6 gives
// three characters. A null text gives an empty string.
std::string copy_text(const char* text, u32 length) {
  return text == nullptr ? std::string() : std::string(text, strnlen(text, length));
}

/* Points the kept parameters at the kept texts. */
void point_kept(kept_create* k, const t_kom_create_task& from) {
  // A null source stays null instead of becoming an empty text, so the creation can still tell a
  // missing parameter from an empty one. The lengths become those of the copies, which may be
  // shorter than the caller's.
  t_kom_create_task& p = k->para;
  auto point = [](const char* source, const std::string& copy, const char** text, u32* length) {
    *text = source != nullptr ? copy.c_str() : nullptr;
    *length = source != nullptr ? static_cast<u32>(copy.size()) : 0;
  };
  point(from._path, k->path, &p._path, &p._path_len);
  point(from._name, k->name, &p._name, &p._name_len);
  point(from._url, k->url, &p._url, &p._url_len);
  point(from._ref_url, k->ref_url, &p._ref_url, &p._ref_url_len);
  point(from._seed_path, k->seed_path, &p._seed_path, &p._seed_path_len);
  p._tcid = from._tcid != nullptr ? k->tcid.c_str() : nullptr;
  p._gcid = from._gcid != nullptr ? k->gcid.c_str() : nullptr;
  p._file_indexes = from._file_indexes != nullptr ? k->indexes.data() : nullptr;
  p._file_index_num = from._file_indexes != nullptr ? static_cast<u32>(k->indexes.size()) : 0;
  p._user_data = from._user_data != nullptr ? k->user_data.data() : nullptr;
  p._user_data_len = from._user_data != nullptr ? static_cast<u32>(k->user_data.size()) : 0;
}

// The caller's buffers need not outlive this call, hence the deep copy. Only checks that need no
// registry are made here; a clash with an existing task shows when the tick creates the task,
// after the caller has had its success and its id.
s32 dt_create_urgent_task(const t_kom_create_task* para, u32* id) {
  // There is one slot. A second create during the same load is answered busy, and the first one
  // stays.
  if (g_m.kept) return KOM_ERR_BUSY;
  s32 ret = dt_check_urgent_task_para(para);
  if (ret != 0) return ret;
  auto k = std::make_unique<kept_create>();
  k->para = *para;
  k->path = copy_text(para->_path, para->_path_len);
  k->name = copy_text(para->_name, para->_name_len);
  k->url = copy_text(para->_url, para->_url_len);
  k->ref_url = copy_text(para->_ref_url, para->_ref_url_len);
  k->seed_path = copy_text(para->_seed_path, para->_seed_path_len);
  k->tcid = copy_text(para->_tcid, 40);
  k->gcid = copy_text(para->_gcid, 40);
  if (para->_file_indexes != nullptr)
    k->indexes.assign(para->_file_indexes, para->_file_indexes + para->_file_index_num);
  // User data is taken by its length alone, because it may hold zero bytes at which copy_text
  // would cut it.
  if (para->_user_data != nullptr)
    k->user_data.assign(static_cast<const char*>(para->_user_data), para->_user_data_len);
  // Must follow the last assignment to the texts and the indexes, as an assignment may move their
  // storage and leave these pointers dangling.
  point_kept(k.get(), *para);
  k->id = dt_reserve_task_id();
  *id = k->id;
  g_m.kept = std::move(k);
  return 0;
}

// The slot is emptied before the creation. Its result is dropped, since the caller was answered
// long before.
void run_kept_create() {
  if (!g_m.kept) return;
  std::unique_ptr<kept_create> k = std::move(g_m.kept);
  k->para._no_disk = 0;
  // An id other than 0 makes the creation use it, so the task gets the number already handed out.
  u32 id = k->id;
  dt_create_task_impl(&k->para, &id);
}

/* Reads every record of the store into the registry. */
s32 load_tasks_from_file() {
  s32 ret = dt_create_task_file();
  if (ret != 0) return ret;
  u32 counter = 0;
  // The counter is only ever raised here: a create kept during the load may already have reserved
  // an id above the stored one. With 7 stored and 8 reserved it stays 8.
  if (dt_get_total_task_num_from_file(&counter) == 0 && counter > dt_get_max_task_id()) dt_set_max_task_id(counter);
  // A stop leaves the map partly filled and still returns 0, so the caller has to test the stop
  // flag before it uses the result.
  while (!loader_stopping()) {
    dt_task* shell = dt_get_task_from_file();
    if (shell == nullptr) break;
    auto* task = new dt_task(*shell);
    // The copy took over the pointers of the record that the store handed out. A task owns what
    // these point at, so two records must not share them; the parts are read again on demand.
    task->_parts = nullptr;
    task->_bt_running = nullptr;
    const dt_task_info& i = task->_info;
    if (dt_add_task_to_map(task) != 0) {
      // Of two records with one id the later one stands.
      dt_task* earlier = dt_get_task_from_map(i._task_id);
      dt_remove_task_keys(earlier);
      dt_disable_task_in_file(earlier);
      dt_free_task(earlier);
      if (dt_add_task_to_map(task) != 0) {
        dt_free_task(task);
        continue;
      }
    }
    if (dt_add_task_eigenvalue(dt_task_type(i), i._eigenvalue, i._task_id) != 0) {
      // Of two with one key the earlier one stands; the later record goes, so that the store
      // still holds exactly the tasks of the map.
      dt_remove_task_from_map(task);
      dt_disable_task_in_file(task);
      dt_free_task(task);
      continue;
    }
    // A key of 0 means that the task has none. A clash is not an error here: the task stays loaded
    // without being entered under that name.
    if (i._file_name_key != 0) dt_add_file_name_eigenvalue(i._file_name_key, i._task_id);
  }
  if (dt_get_task_num_in_map() == 0) {
    dt_set_max_task_id(0);
    dt_save_total_task_num();
  }
  return 0;
}

// The order list holds pointers to the tasks of the map, so the map is cleared last.
void empty_registry() {
  dt_clear_order_list();
  dt_clear_eigenvalue();
  dt_clear_task_map();
}

}  // namespace

// ---- module ----

s32 init_download_manager_module(void) {
  g_m.next_id = 0;
  g_m.in_tick = false;
  g_m.kept.reset();
  g_m.recovered = false;
  g_m.correct_pending = false;
  g_loads_done.store(0);
  dt_init();
  dt_reset_running_table();
  em_settings_set_int_item("system.download_piece_size", 0);
  em_settings_set_str_item("system.vod_cache_path", "");
  em_settings_set_int_item("system.vod_cache_size", 0);
  em_settings_set_int_item("system.vod_buffer_size", 0);
  em_settings_set_int_item("system.vod_buffer_time", 0);
  // Drops a mark left by an earlier run, so that the same call after the open reports only what
  // this open replaced.
  dt_store_take_replaced();
  s32 ret = dt_create_task_file();
  if (dt_store_take_replaced() == 1) g_m.recovered = true;
  u32 counter = 0;
  if (ret == 0) ret = dt_get_total_task_num_from_file(&counter);
  if (ret != 0) {
    dt_close_task_file(1);
    return ret;
  }
  // Set before the loader starts, so that an id reserved for a create during the load lies above
  // the stored ones.
  dt_set_max_task_id(counter);
  g_m.loading = false;
  return 0;
}

s32 uninit_download_manager_module(void) {
  // The pending step goes first, so that no tick runs while the module is taken down.
  cancel_next();
  if (g_m.loading.load()) ob_sleep(5);
  stop_loader();
  // Comes after the loader's join, because the loader's last step is what starts this thread and
  // writes its handle.
  reap_reserve();
  dt_reap_deleting_thread();
  g_m.kept.reset();
  dt_close_task_file(1);
  dt_uninit();
  dt_reset_running_table();
  dt_store_set_task_map(nullptr);
  return 0;
}

// ---- handlers ----

s32 dt_create_task(void* para) {
  auto* p = static_cast<kom_create_task_para*>(para);
  // A copy, so that resetting the no-disk word leaves the caller's structure as it was.
  t_kom_create_task copy = *p->_para;
  *p->_task_id = 0;
  u32 id = 0;
  s32 ret = 0;
  if (g_m.loading.load(std::memory_order_acquire)) {
    ret = dt_create_urgent_task(&copy, &id);
  } else {
    copy._no_disk = 0;
    // The id goes back to the caller whatever the result, as 102409 carries the id of the existing
    // task. A create that fails otherwise leaves it as the creation left it.
    ret = dt_create_task_impl(&copy, &id);
  }
  *p->_task_id = id;
  if (ret == 0) {
    if (copy._create_paused == 0) em_is_net_ok(1);
    dt_post_next();
  }
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_get_task_info(void* para) {
  auto* p = static_cast<kom_get_task_info_para*>(para);
  const s32 ret = on_task(p->_task_id, [&](dt_task* task) {
    const s32 r = dt_fill_task_info(task, p->_info, false);
    // All bytes present read as a success, but a task that failed (a content check, say)
    // stays failed.
    const dt_task_info& i = task->_info;
    // A size of 0 means not known yet; without that test a new task with 0 of 0 bytes would read
    // as finished.
    if (r == 0 && i._file_size != 0 && i._downloaded_size >= i._file_size && p->_info->_state != KOM_TASK_FAILED)
      p->_info->_state = KOM_TASK_SUCCESS;
    return r;
  });
  return answer(&p->_head, p->_wait, ret);
}

// Looks for the content id in order: the one recorded for a URL or TCID-GCID task, the
// de-duplication key of a task created from a content id (the key is that id), then the running
// engine task. With none of them, types that may still get an id answer a bad id, the rest a bad
// type.
s32 dt_get_task_tcid(void* para) {
  auto* p = static_cast<kom_get_task_tcid_para*>(para);
  const s32 ret = on_task(p->_task_id, [&](dt_task* task) {
    const dt_task_info& i = task->_info;
    const u32 type = dt_task_type(i);
    const u8* cid = nullptr;
    if ((type == KOM_TASK_TYPE_URL || type == KOM_TASK_TYPE_TCID_GCID) && (i._flags & DT_FLAG_TCID) != 0) {
      cid = (i._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr ? task->_parts->_tcid
                                                                       : dt_get_task_tcid_from_file(task);
    } else if (type == KOM_TASK_TYPE_TCID || type == KOM_TASK_TYPE_URL_TCID) {
      cid = i._eigenvalue;
    }
    s32 r = 0;
    u8 engine_cid[20];
    if (cid == nullptr && task->_ko_task_id != 0) {
      r = em_engine()->get_task_tcid(task->_ko_task_id, engine_cid);
      if (r == 0) cid = engine_cid;
    } else if (cid == nullptr) {
      r = type == KOM_TASK_TYPE_URL || type == KOM_TASK_TYPE_TCID_GCID ? KOM_ERR_BAD_CID : KOM_ERR_BAD_TASK_TYPE;
    }
    if (cid != nullptr) {
      // 20 bytes become 40 hexadecimal digits and a terminator, so the caller's buffer must hold
      // 41 characters.
      str2hex(cid, 20, p->_tcid, 40);
      p->_tcid[40] = '\0';
    }
    return r;
  });
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_get_task_user_data(void* para) {
  auto* p = static_cast<kom_get_task_user_data_para*>(para);
  const s32 ret = on_task(p->_task_id, [&](dt_task* task) {
    std::string container;
    s32 r = dt_get_task_user_data_container(task, &container);
    const char* data = nullptr;
    u32 data_len = 0;
    if (r == 0) r = dt_get_user_data_from_container(container.data(), static_cast<u32>(container.size()), &data, &data_len);
    if (r != 0) return r;
    // The room is read before the same word is overwritten with the needed length. With room for
    // 10 and 24 bytes stored, the caller gets 24 and the too-small error, and can call again with
    // enough.
    const u32 room = *p->_length;
    *p->_length = data_len;
    if (p->_buffer == nullptr || room < data_len) return static_cast<s32>(KOM_ERR_BUFFER_TOO_SMALL);
    std::memcpy(p->_buffer, data, data_len);
    return 0;
  });
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_get_task_id_by_state(void* para) {
  auto* p = static_cast<kom_get_task_id_by_state_para*>(para);
  u32 polls = 0;
  // Blocking here cannot deadlock: the loader clears the flag on its own thread and needs nothing
  // from this one.
  while (g_m.loading.load(std::memory_order_acquire) && polls < kListingPolls) {
    ob_sleep(1);
    ++polls;
  }
  s32 ret = KOM_ERR_BUSY;
  if (!g_m.loading.load(std::memory_order_acquire))
    ret = dt_get_task_id_by_state_impl(static_cast<u32>(p->_state), p->_ids, p->_count);
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_get_all_task_ids(void* para) {
  auto* p = static_cast<kom_get_all_task_ids_para*>(para);
  s32 ret = KOM_ERR_BUSY;
  if (!g_m.loading.load(std::memory_order_acquire)) ret = dt_get_all_task_ids_impl(p->_ids, p->_count);
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_get_all_task_need_space(void* para) {
  auto* p = static_cast<kom_need_space_para*>(para);
  s32 ret = KOM_ERR_BUSY;
  if (!g_m.loading.load(std::memory_order_acquire)) ret = dt_get_all_task_need_space_impl(p->_space);
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_start_task(void* para) {
  auto* p = static_cast<kom_task_id_para*>(para);
  const s32 ret = on_task(p->_task_id, [](dt_task* task) {
    const u32 state = dt_get_task_state(task);
    // Only a paused or failed task can be started; a waiting or running one is refused, not
    // restarted.
    if (state != KOM_TASK_PAUSED && state != KOM_TASK_FAILED) return static_cast<s32>(KOM_ERR_BAD_TASK_STATE);
    // With all its bytes present, a task needs no engine: it leaves the queue as a success, also
    // when it had failed before. An unknown size of 0 does not count as complete.
    if (task->_info._file_size != 0 && task->_info._downloaded_size >= task->_info._file_size) {
      dt_remove_task_from_order_list(task);
      dt_set_task_state(task, KOM_TASK_SUCCESS);
      dt_post_next();
      return 0;
    }
    std::string path;
    dt_get_task_file_path(task, &path);
    s32 r = dt_check_task_free_disk(task, path);
    if (r == 0) r = dt_start_task_impl(task);
    if (r == KOM_ERR_TASK_NOT_STARTED) return 0;
    if (r == 0) dt_post_next();
    return r;
  });
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_stop_task(void* para) {
  auto* p = static_cast<kom_task_id_para*>(para);
  const s32 ret = on_task(p->_task_id, [](dt_task* task) {
    const u32 state = dt_get_task_state(task);
    if (state != KOM_TASK_WAITING && state != KOM_TASK_RUNNING) return static_cast<s32>(KOM_ERR_BAD_TASK_STATE);
    // A running task is only marked, and the tick stops it; a waiting one is stopped at once. The
    // next step posted below keeps the delay short.
    if (state == KOM_TASK_RUNNING) dt_set_stop_request(task);
    else dt_stop_task_impl(task);
    dt_post_next();
    return 0;
  });
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_destroy_task(void* para) {
  auto* p = static_cast<kom_destroy_task_para*>(para);
  const s32 ret = on_task(p->_task_id, [&](dt_task* task) {
    // Stopped at once and not by request, because the record is destroyed in this same call. The
    // engine id is tested too, as it may outlast the running state.
    if (dt_get_task_state(task) == KOM_TASK_RUNNING || task->_ko_task_id != 0) dt_stop_task_impl(task);
    const s32 r = dt_destroy_task_impl(task, p->_delete_file);
    if (r == 0) dt_post_next();
    return r;
  });
  return answer(&p->_head, p->_wait, ret);
}

s32 dt_set_vod_cache_path(void* para) {
  auto* p = static_cast<kom_text_para*>(para);
  const std::string path = copy_text(p->_text, p->_length);
  std::string dir = path;
  if (dir.empty() || dir.back() != '/') dir += '/';
  // The limit leaves room for the terminator in the setting. The slash is added for the test
  // alone; the setting stores the path as it was given.
  s32 ret = path.size() >= EM_SETTINGS_ITEM_SIZE ? KOM_ERR_BAD_PATH : ob_test_path_writable(dir.c_str());
  if (ret == 0) ret = em_settings_set_str_item("system.vod_cache_path", path.c_str());
  if (g_m.loading.load(std::memory_order_acquire)) g_m.correct_pending = true;
  else dt_correct_all_tasks_path();
  return em_post_answer(&p->_head, ret);
}

s32 em_add_server_resource(void* para) {
  auto* p = static_cast<kom_add_server_resource_para*>(para);
  const s32 ret = on_task(p->_task_id, [&](dt_task* task) { return dt_add_server_resource_impl(task, p->_resource); });
  return answer(&p->_head, p->_wait, ret);
}

// ---- ticks ----

s32 dt_post_next(void) {
  // One pending step serves all the changes made before it runs, so a burst of calls leads to one
  // extra tick.
  if (g_m.next_id != 0) return -1;
  msg_info info{};
  info.reserved = 2;
  return em_post_message(&info, do_next, 1, 0, &g_m.next_id) == 0 ? 0 : -1;
}

s32 dt_scheduler(void) {
  // The second test keeps a tick from being entered again from within its own steps.
  if (g_m.loading.load(std::memory_order_acquire) || g_m.in_tick) return 0;
  g_m.in_tick = true;
  reap_loader();
  // The correction comes before the kept create, so it judges the registry as it was loaded; the
  // create comes before the start step, so its task can start in this same tick.
  if (g_m.correct_pending) {
    g_m.correct_pending = false;
    dt_correct_all_tasks_path();
  }
  run_kept_create();
  dt_update_running_task();
  dt_clear_dead_task();
  if (em_is_net_ok(0) == 1) {
    if (em_is_task_auto_start() == 1 && dt_is_running_tasks_loaded() == 0) dt_load_running_tasks();
    // Turned on again here after the step before an engine restart turned it off.
    dt_set_need_notify_state_changed(1);
    dt_start_next_task();
  }
  dt_save_running_tasks(0);
  dt_save_order_list();
  dt_save_tasks();
  dt_close_task_file(0);
  // Comes last and after the saves: a compaction frees every task and loads new records, so no
  // task pointer from earlier in the tick is valid afterwards.
  dt_clear_up_task_file();
  g_m.in_tick = false;
  return 0;
}

// ---- loader ----

s32 dt_load_tasks(void) {
  if (g_m.loading.load()) return 0;
  // The loader opens the store itself; this thread must not hold it open once the flag is taken.
  dt_close_task_file(1);
  if (g_m.has_loader) {
    ob_finish_task(g_m.loader);
    g_m.has_loader = false;
  }
  g_m.stop_loader.store(false);
  g_m.loader_ended.store(false);
  s32 ret = ob_create_task(loader_main, 0, nullptr, &g_m.loader);
  if (ret != 0) return ret;
  g_m.has_loader = true;
  // Waiting for the flag keeps the next handler from finding the registry unlocked but still
  // empty. loader_ended covers a load so short that the flag was set and cleared between two
  // polls.
  for (u32 i = 0; i < kLoaderStartPolls && !g_m.loading.load() && !g_m.loader_ended.load(); ++i) ob_sleep(1);
  return 0;
}

namespace {
s32 load_order_list(bool skip_missing, bool* skipped);
}  // namespace

s32 dt_load_tasks_loop(void) {
  bool idle = false;
  // Takes the flag or leaves: a second run while one is active changes nothing and returns 0.
  if (!g_m.loading.compare_exchange_strong(idle, true)) return 0;
  ob_ignore_signal();
  while (g_hold_loader.load() && !loader_stopping()) ob_sleep(1);
  s32 ret = 0;
  for (u32 round = 0; round < kLoadRounds && !loader_stopping(); ++round) {
    ret = load_tasks_from_file();
    if (dt_store_take_replaced() == 1) g_m.recovered = true;
    if (loader_stopping()) break;
    // An order list naming tasks that the store lost to damage keeps the tasks before the
    // damage, and so does one without a backup to take: a new store would lose them all.
    const bool cut = dt_store_load_found_damage() == 1;
    bool skipped = false;
    if (ret == 0) ret = load_order_list(cut || dt_has_backup_file() == 0, &skipped);
    if (ret == 0 && (cut || skipped)) g_m.recovered = true;
    if (ret == 0) break;
    // What a failed round had already entered is dropped, or the records of the backup would clash
    // with it.
    empty_registry();
    g_m.recovered = true;
    if (dt_recover_file() == 1) continue;
    // No backup: a new store that keeps the id counter.
    ret = dt_create_task_file();
    if (ret == 0) ret = dt_save_total_task_num();
    break;
  }
  // The store is closed before the flag clears: the service thread owns it from then on. The
  // reserve-file thread is started before, so that its handle is the service thread's as well.
  dt_close_task_file(1);
  if (!loader_stopping()) start_reserve(em_get_system_path());
  g_m.loading.store(false, std::memory_order_release);
  g_loads_done.fetch_add(1);
  return ret;
}

s32 dt_load_order_list(void) {
  bool skipped = false;
  return load_order_list(false, &skipped);
}

namespace {

s32 load_order_list(bool skip_missing, bool* skipped) {
  *skipped = false;
  const u32 n = dt_get_order_list_size_from_file();
  // Tested before the vector is sized, so a damaged count cannot ask for a huge allocation.
  if (n > DT_STORE_MAX_ORDER_IDS) return KOM_ERR_ORDER_LIST_TOO_LONG;
  std::vector<u32> ids(n);
  if (n > 0) {
    s32 ret = dt_get_order_list_from_file(ids.data(), 4 * n);
    if (ret != 0) return ret;
  }
  dt_clear_order_list();
  std::unordered_set<u32> listed;
  auto queued = [](const dt_task* t) {
    const u32 s = dt_get_task_state(t);
    return s != KOM_TASK_SUCCESS && s != KOM_TASK_DROPPED;
  };
  for (u32 id : ids) {
    dt_task* task = dt_get_task_from_map(id);
    if (task == nullptr && skip_missing) {
      *skipped = true;
      continue;
    }
    // In the strict mode a missing task fails the whole load, which makes the loader turn to the
    // backup.
    if (task == nullptr) {
      dt_clear_order_list();
      return KOM_ERR_NO_SUCH_TASK;
    }
    listed.insert(id);
    // Finished and dropped tasks count as listed but do not enter the queue.
    if (queued(task)) dt_append_loaded_task_to_order_list(task);
  }
  const std::vector<dt_task*> tasks = dt_all_tasks();
  const auto in_queue = static_cast<u32>(std::count_if(tasks.begin(), tasks.end(), queued));
  // Queued tasks that the stored list does not name go to its end. With tasks 1, 2 and 3 waiting
  // and a stored list of 2, 1, the queue becomes 2, 1, 3.
  if (in_queue != dt_order_list_size()) {
    for (dt_task* task : tasks)
      if (listed.count(task->_info._task_id) == 0 && queued(task)) dt_append_loaded_task_to_order_list(task);
  }
  if (!*skipped) return 0;
  // The list named tasks the store no longer holds: it is stored again without them.
  std::vector<u32> kept_ids;
  for (const dt_task* task : dt_order_list()) kept_ids.push_back(task->_info._task_id);
  dt_save_order_list_to_file(static_cast<u32>(kept_ids.size()), kept_ids.empty() ? nullptr : kept_ids.data());
  return 0;
}

}  // namespace

s32 dt_is_task_locked(void) { return g_m.loading.load(std::memory_order_acquire) ? 1 : 0; }

s32 dt_is_store_recovered(void) { return g_m.recovered.load() ? 1 : 0; }

// The order matters: running tasks are saved before they are stopped, or none would be recorded as
// running; the records are saved after the stop, so that they hold its results; memory is cleared
// only when the store is closed.
s32 dt_clear(void) {
  stop_loader();
  g_m.kept.reset();
  dt_save_total_task_num();
  dt_save_running_tasks(1);
  dt_save_order_list();
  dt_stop_tasks();
  dt_reap_deleting_thread();
  dt_save_tasks();
  dt_close_task_file(1);
  dt_clear_order_list();
  dt_clear_eigenvalue();
  dt_clear_task_map();
  dt_clear_cache();
  dt_clear_file_path_cache();
  dt_clear_file_name_cache();
  dt_reset_running_table();
  return 0;
}

s32 dt_create_empty_disk_file(const char* system_path) {
  if (system_path == nullptr || system_path[0] == '\0') return 0;
  u64 kib = 0;
  // Only with more room than the start asks for: at 1,024 KiB the start has just deleted it.
  if (ob_get_free_disk(system_path, &kib) != 0 || kib <= EM_MIN_FREE_DISK_KIB) return 0;
  char file[OB_MAX_PATH];
  ob_snprintf(file, sizeof file, "%s/%s", system_path, EM_RESERVE_FILE_NAME);
  if (ob_file_exist(file) == 1) return 0;
  ob_file f = OB_INVALID_FILE;
  s32 ret = ob_open_ex(file, OB_OPEN_RDWR_CREATE, &f);
  if (ret != 0) return ret;
  u64 current = 0;
  while (ret == 0 && current < kReserveFileSize) ret = ob_enlarge_file(f, kReserveFileSize, &current);
  ob_close_ex(f);
  return ret;
}

namespace {

/* A directory that the correction may empty: absolute and not the root, without "." or ".."
 * components ("/tmp/.." is the root). A relative one ("./" when the download path was never set)
 * would name the working directory. */
bool may_remove(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return false;
  bool named = false;
  // Walks the parts between slashes: "/data//dl/" gives empty parts, which are skipped, and two
  // names, so it may be emptied; "//" gives no name and may not.
  for (size_t at = 0; at < dir.size();) {
    const size_t end = std::min(dir.find('/', at), dir.size());
    const std::string part = dir.substr(at, end - at);
    if (part == "." || part == "..") return false;
    named |= !part.empty();
    at = end + 1;
  }
  return named;
}

}  // namespace

s32 dt_correct_task_path(dt_task* task, const std::string& stored, const std::string& target) {
  if (target.empty()) return KOM_ERR_BAD_PATH;
  if (stored == target) return 0;
  std::string name;
  if (!dt_get_task_file_name(task, &name)) return KOM_ERR_BAD_NAME;
  // The key moves before anything else is changed, so a clash leaves the task with its old path in
  // memory and in the store.
  s32 ret = dt_move_file_name_key(task, target, name);
  if (ret != 0) return ret;
  dt_task_info& i = task->_info;
  if (dt_is_bt(i)) {
    // Only the key changes; it is in the fixed information.
    dt_set_task_change(task, DT_CHANGE_NAME);
    return 0;
  }
  // A full record in memory is changed along with the store, otherwise the two would give
  // different paths.
  if ((i._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) task->_parts->_path = target;
  ret = dt_save_p2sp_task_path_to_file(task, target.data(), static_cast<u32>(target.size()));
  if (ret == 0) dt_add_file_path_to_cache(i._task_id, target);
  return ret;
}

s32 dt_correct_all_tasks_path(void) {
  char buffer[EM_SETTINGS_ITEM_SIZE] = "./";
  em_get_download_path_imp(buffer);
  const std::string target = buffer;
  // With no task the directory holds no task's file and is emptied, but never after a load that
  // lost tasks (their files stay), and never a relative directory or the root.
  if (dt_get_task_num_in_map() == 0 && dt_is_store_recovered() == 0 && may_remove(target)) {
    if (ob_recursive_rmdir(target.c_str()) == 0) ob_mkdir(target.c_str());
  }
  s32 ret = 0;
  // One task's failure does not hold up the others: if the second of three clashes, the first and
  // third still get the new path and 102416 is returned. A task whose path cannot be read is
  // passed over without an error.
  for (dt_task* task : dt_all_tasks()) {
    std::string stored;
    if (!dt_get_task_file_path(task, &stored)) continue;
    const s32 r = dt_correct_task_path(task, stored, target);
    if (r != 0) ret = r;
  }
  return ret;
}

s32 dt_clear_up_task_file(void) {
  if (g_m.loading.load(std::memory_order_acquire) || dt_get_running_task_num() != 0 ||
      dt_is_task_file_need_clear_up() != 1)
    return 0;
  dt_clear();
  // Shows the registry as locked to other threads while the store is rewritten and the map is
  // empty.
  g_m.loading.store(true, std::memory_order_release);
  const s32 ret = dt_clear_task_file_impl();
  // Must be cleared again before the loader's steps, which take the flag themselves and would
  // return at once if they found it set.
  g_m.loading.store(false, std::memory_order_release);
  // The loader's steps on this thread: the compacted store read again.
  g_m.stop_loader.store(false);
  g_m.loader_ended.store(false);
  dt_load_tasks_loop();
  return ret;
}

// Unlike dt_clear, this keeps the registry in memory and the store open, because the tasks are
// started again from it once the engine is back.
s32 dt_clear_running_tasks_before_restart_ko(void) {
  stop_loader();
  g_m.kept.reset();
  dt_save_running_tasks(1);
  dt_save_order_list();
  dt_stop_tasks();
  dt_reap_deleting_thread();
  dt_set_need_notify_state_changed(0);
  return dt_save_tasks();
}

s32 dt_restart_tasks(void) {
  if (g_m.loading.load(std::memory_order_acquire)) return KOM_ERR_BUSY;
  dt_load_running_tasks();
  return dt_save_tasks();
}

void dt_test_hold_loader(s32 hold) { g_hold_loader.store(hold != 0); }

u32 dt_test_loads_done(void) { return g_loads_done.load(); }
