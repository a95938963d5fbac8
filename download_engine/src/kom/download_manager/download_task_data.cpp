/*
 * Keeps the task records in one file-wide registry, whose id map owns them while the key maps,
 * queue and record cache only refer to them. Setters alter a record, add change flags and clear
 * the saved mark; dt_save_tasks later walks the map and writes just the flagged records. Path and
 * name lookups go from the full record to a small cache and then to the store. dt_init comes
 * first, because it resets the registry and gives the store its way back into the map. Only the id
 * counter is atomic, so everything else relies on one thread working here at a time.
 */
#include "kom/download_manager/download_task_data.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>

#include "common/container_define.h"
#include "common/ob_string.h"
#include "kom/download_manager/dt_task_store.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/scheduler/em_scheduler.h"
#include "kom/settings/em_settings.h"

namespace {

// Must stay one above the largest value eigen_kind returns, since that value indexes the array of
// maps.
constexpr u32 kMapKinds = 5;

using eigen_key = std::array<u8, 20>;

struct registry {
  std::map<u32, dt_task*> tasks;
  std::map<eigen_key, u32> eigen[kMapKinds];
  std::unordered_map<u32, u32> name_keys;
  std::list<dt_task*> order;
  // Holds each queued task's place in the list, so removal needs no search. List iterators survive
  // other insertions and erasures, but both containers must change together or an iterator here
  // would dangle.
  std::unordered_map<u32, std::list<dt_task*>::iterator> order_at;
  std::vector<dt_task*> cache;
  std::deque<std::pair<u32, std::string>> path_cache;
  std::deque<std::pair<u32, std::string>> name_cache;
  u32 cache_max = 8;
  u32 running_limit = 3;
  bool saved = false;
  bool order_changed = false;
  bool need_notify = false;
  bool no_waiting = false;
};

registry g_r;
std::atomic<u32> g_counter{0};

// Types that share a number share one map: an eigenvalue held by a task of type 0 also counts as
// taken for type 4, and likewise for 2 and 6. Callers must test for -1 before indexing.
s32 eigen_kind(u32 type) {
  switch (type) {
    case 0:
    case 4:
      return 0;
    case 1:
      return 1;
    case 2:
    case 6:
      return 2;
    case 3:
      return 3;
    case 5:
      return 4;
    default:
      return -1;
  }
}

// Copies exactly 20 bytes, so the caller's buffer must hold at least that many; no terminator is
// looked for.
eigen_key key_of(const u8* eigenvalue) {
  eigen_key k{};
  std::memcpy(k.data(), eigenvalue, k.size());
  return k;
}

u32 store_task_count() { return dt_get_task_num_in_map(); }
dt_task* store_find_task(u32 id) { return dt_get_task_from_map(id); }
void store_task_waits() { g_r.no_waiting = false; }

const dt_store_task_map kStoreMap = {store_task_count, store_find_task, store_task_waits, nullptr};

// Wraps past the top: 0x3FFFFFFE gives 0x3FFFFFFF, and 0x3FFFFFFF gives 1. Zero is never handed
// out, which lets dt_get_file_name_owner use it for no owner.
u32 next_id(u32 counter) { return counter + 1 > DT_MAX_TASK_ID ? 1 : counter + 1; }

// A known id gets its text replaced but keeps its place, and reads do not move entries either.
// When the list is full the entry added longest ago goes, not the one used least recently. The
// limit is the same cache_max that bounds the record cache.
void cache_put(std::deque<std::pair<u32, std::string>>* list, u32 id, const std::string& text) {
  for (auto& e : *list)
    if (e.first == id) {
      if (e.second != text) e.second = text;
      return;
    }
  if (list->size() >= g_r.cache_max && !list->empty()) list->pop_front();
  list->emplace_back(id, text);
}

bool cache_get(const std::deque<std::pair<u32, std::string>>& list, u32 id, std::string* text) {
  for (const auto& e : list)
    if (e.first == id) {
      *text = e.second;
      return true;
    }
  return false;
}

/* The task keeps its fixed information only; its parts go. */
void evict(dt_task* task) {
  // Pending changes go to the store while the record still has its parts.
  if (task->_change_flags != 0) dt_save_task_to_file(task);
  // The flag falls together with the parts, so path and name lookups turn to the text caches and
  // the store instead of the deleted parts.
  task->_info._flags &= static_cast<u16>(~DT_FLAG_FULL);
  delete task->_parts;
  task->_parts = nullptr;
}

}  // namespace

// Starting with dt_uninit makes a repeated call valid, but it also frees the tasks and sets the id
// counter to 0, so a stored counter has to be set after this call. A zero or negative setting
// falls back to the default.
s32 dt_init(void) {
  dt_uninit();
  s32 n = 8;
  em_settings_get_int_item("download_task.max_cache_num", &n);
  g_r.cache_max = n > 0 ? static_cast<u32>(n) : 8;
  n = 3;
  em_settings_get_int_item("system.max_running_tasks", &n);
  g_r.running_limit = n > 0 ? static_cast<u32>(n) : 3;
  dt_store_set_task_map(&kStoreMap);
  return 0;
}

// Nothing is saved here. dt_clear_task_map empties the record cache as it frees the tasks, so
// dt_clear_cache finds nothing left to evict, and changes still pending are dropped. A save pass
// has to come before this if they matter. The two limits keep their values.
void dt_uninit(void) {
  dt_clear_order_list();
  dt_clear_eigenvalue();
  dt_clear_task_map();
  dt_clear_cache();
  dt_clear_file_path_cache();
  dt_clear_file_name_cache();
  g_r.saved = false;
  g_r.order_changed = false;
  g_r.need_notify = false;
  g_r.no_waiting = false;
  g_counter.store(0);
}

// ---- maps ----

s32 dt_add_task_to_map(dt_task* task) {
  // When the id is taken, the earlier task stays and the new one is not stored, so it still
  // belongs to the caller.
  return g_r.tasks.emplace(task->_info._task_id, task).second ? 0 : CONTAINER_ALREADY_EXIST;
}

dt_task* dt_get_task_from_map(u32 task_id) {
  auto it = g_r.tasks.find(task_id);
  return it == g_r.tasks.end() ? nullptr : it->second;
}

void dt_remove_task_from_map(dt_task* task) {
  auto it = g_r.tasks.find(task->_info._task_id);
  // The pointer is compared as well, so a different record under the same id is left in place.
  if (it != g_r.tasks.end() && it->second == task) g_r.tasks.erase(it);
}

u32 dt_get_task_num_in_map(void) { return static_cast<u32>(g_r.tasks.size()); }

void dt_free_task(dt_task* task) {
  if (task == nullptr) return;
  // The cache must forget the pointer before the delete, or a later eviction would touch freed
  // memory. The map and the queue are not cleaned here, so the task must already be out of both.
  dt_remove_task_info_from_cache(task);
  delete task->_parts;
  delete task->_bt_running;
  delete task;
}

void dt_clear_task_map(void) {
  std::map<u32, dt_task*> tasks;
  // The map is emptied by the swap, and the queue and cache are cleared, before the first delete,
  // so the registry holds no pointer to a freed task at any time.
  tasks.swap(g_r.tasks);
  g_r.order.clear();
  g_r.order_at.clear();
  g_r.cache.clear();
  for (auto& [id, task] : tasks) {
    delete task->_parts;
    delete task->_bt_running;
    delete task;
  }
}

std::vector<dt_task*> dt_all_tasks(void) {
  std::vector<dt_task*> out;
  out.reserve(g_r.tasks.size());
  for (auto& [id, task] : g_r.tasks) out.push_back(task);
  return out;
}

// An unknown type answers 0, the same as a key nobody holds. task_id may be null and is written
// only on a hit.
s32 dt_is_task_exist(u32 type, const u8* eigenvalue, u32* task_id) {
  const s32 kind = eigen_kind(type);
  if (kind < 0) return 0;
  auto it = g_r.eigen[kind].find(key_of(eigenvalue));
  if (it == g_r.eigen[kind].end()) return 0;
  if (task_id != nullptr) *task_id = it->second;
  return 1;
}

s32 dt_add_task_eigenvalue(u32 type, const u8* eigenvalue, u32 task_id) {
  const s32 kind = eigen_kind(type);
  if (kind < 0) return KOM_ERR_BAD_TASK_TYPE;
  return g_r.eigen[kind].emplace(key_of(eigenvalue), task_id).second ? 0 : KOM_ERR_TASK_EXIST;
}

// Removing a key that nobody holds also returns 0; only an unknown type is an error.
s32 dt_remove_task_eigenvalue(u32 type, const u8* eigenvalue) {
  const s32 kind = eigen_kind(type);
  if (kind < 0) return KOM_ERR_BAD_TASK_TYPE;
  g_r.eigen[kind].erase(key_of(eigenvalue));
  return 0;
}

// Unlike an eigenvalue, a file-name key that is already held passes to the new task without an
// error, so callers that care ask dt_is_file_exist first.
s32 dt_add_file_name_eigenvalue(u32 key, u32 task_id) {
  g_r.name_keys[key] = task_id;
  return 0;
}

s32 dt_remove_file_name_eigenvalue(u32 key) {
  g_r.name_keys.erase(key);
  return 0;
}

s32 dt_is_file_exist(u32 key) { return g_r.name_keys.count(key) != 0 ? 1 : 0; }

u32 dt_get_file_name_owner(u32 key) {
  auto it = g_r.name_keys.find(key);
  return it == g_r.name_keys.end() ? 0 : it->second;
}

void dt_clear_eigenvalue(void) {
  for (auto& m : g_r.eigen) m.clear();
  g_r.name_keys.clear();
}

void dt_remove_task_keys(dt_task* task) {
  const dt_task_info& i = task->_info;
  u32 owner = 0;
  // Each key is removed only if this task is its owner. A task that was refused as a duplicate,
  // for instance, leaves the first holder's entry intact. A file-name key of 0 means the task has
  // none. The queue and the caches are not touched.
  if (dt_is_task_exist(dt_task_type(i), i._eigenvalue, &owner) == 1 && owner == i._task_id)
    dt_remove_task_eigenvalue(dt_task_type(i), i._eigenvalue);
  if (i._file_name_key != 0 && dt_get_file_name_owner(i._file_name_key) == i._task_id)
    dt_remove_file_name_eigenvalue(i._file_name_key);
  dt_remove_task_from_map(task);
}

// ---- order list ----

s32 dt_add_task_to_order_list(dt_task* task) {
  // Room is made before the append; if no task can be dropped, the error returns and the new task
  // is not queued.
  if (g_r.order.size() >= DT_MAX_ORDER_LIST) {
    s32 ret = dt_remove_oldest_task_from_order_list();
    if (ret != 0) return ret;
  }
  dt_append_loaded_task_to_order_list(task);
  g_r.order_changed = true;
  return 0;
}

void dt_append_loaded_task_to_order_list(dt_task* task) {
  // A second entry for the same id would overwrite its iterator and leave the first one impossible
  // to remove, so repeats are ignored.
  if (g_r.order_at.count(task->_info._task_id) != 0) return;
  g_r.order.push_back(task);
  g_r.order_at[task->_info._task_id] = std::prev(g_r.order.end());
}

s32 dt_remove_task_from_order_list(dt_task* task) {
  auto it = g_r.order_at.find(task->_info._task_id);
  if (it == g_r.order_at.end()) return KOM_ERR_NO_RECORD;
  g_r.order.erase(it->second);
  g_r.order_at.erase(it);
  g_r.order_changed = true;
  return 0;
}

s32 dt_remove_oldest_task_from_order_list(void) {
  // State outranks age: with a paused task at the front and a failed one behind it, the failed one
  // goes. Running tasks are not considered. The dropped task leaves the queue but stays in the
  // map.
  for (u32 state : {KOM_TASK_FAILED, KOM_TASK_PAUSED, KOM_TASK_WAITING}) {
    for (dt_task* task : g_r.order) {
      if (dt_get_task_state(task) != state) continue;
      dt_set_task_state(task, KOM_TASK_DROPPED);
      // Returning at once matters, because the removal erases the list node that the loop stands
      // on.
      return dt_remove_task_from_order_list(task);
    }
  }
  return KOM_ERR_ORDER_LIST_FULL;
}

s32 dt_is_task_in_order_list(const dt_task* task) {
  return g_r.order_at.count(task->_info._task_id) != 0 ? 1 : 0;
}

s32 dt_save_order_list(void) {
  if (!g_r.order_changed) return 0;
  std::vector<u32> ids;
  ids.reserve(g_r.order.size());
  for (const dt_task* task : g_r.order) ids.push_back(task->_info._task_id);
  s32 ret = dt_save_order_list_to_file(static_cast<u32>(ids.size()), ids.empty() ? nullptr : ids.data());
  // The mark is cleared only after a successful write, so a failed one is tried again on the next
  // call.
  if (ret == 0) g_r.order_changed = false;
  return ret;
}

void dt_clear_order_list(void) {
  g_r.order.clear();
  g_r.order_at.clear();
}

std::vector<dt_task*> dt_order_list(void) { return {g_r.order.begin(), g_r.order.end()}; }

u32 dt_order_list_size(void) { return static_cast<u32>(g_r.order.size()); }

// ---- ids ----

u32 dt_create_task_id(void) {
  u32 counter = g_counter.load();
  if (!g_r.tasks.empty()) {
    // The map is sorted, so its last key is the largest. With the counter at 5 and the largest id
    // at 9, the counter moves up to 9 and the new id is 10. At the maximum id the jump is skipped,
    // since it would make each new id start over from 1.
    const u32 largest = g_r.tasks.rbegin()->first & DT_MAX_TASK_ID;
    if (largest != DT_MAX_TASK_ID && counter < largest) counter = largest;
  }
  u32 id = next_id(counter);
  // Skip ids still in use after a wrap (at most one round).
  for (u32 tries = 0; g_r.tasks.count(id) != 0 && tries < DT_MAX_TASK_ID; ++tries) id = next_id(id);
  g_counter.store(id);
  dt_save_total_task_num();
  return id;
}

u32 dt_reserve_task_id(void) {
  u32 counter = g_counter.load();
  // When another thread moves the counter first, the failed exchange reloads it and the id is
  // worked out again, so two callers cannot receive the same step. Neither the map nor the store
  // is consulted.
  u32 id = next_id(counter);
  while (!g_counter.compare_exchange_weak(counter, id)) id = next_id(counter);
  return id;
}

s32 dt_decrease_task_id(void) {
  const u32 counter = g_counter.load();
  if (counter == 0) return KOM_ERR_NO_SUCH_TASK;
  g_counter.store(counter - 1);
  return dt_save_total_task_num();
}

u32 dt_get_max_task_id(void) { return g_counter.load(); }

void dt_set_max_task_id(u32 counter) { g_counter.store(counter); }

s32 dt_save_total_task_num(void) { return dt_save_total_task_num_to_file(g_counter.load()); }

// ---- state and changes ----

u32 dt_get_task_state(const dt_task* task) {
  // The dropped flag hides the state kept in the record, which dt_task_state can still read.
  if ((task->_info._flags & DT_FLAG_DROPPED) != 0) return KOM_TASK_DROPPED;
  return dt_task_state(task->_info);
}

void dt_set_task_state(dt_task* task, u32 state) {
  // A drop sets only its flag and its own change bit. Since DT_CHANGE_STATE is not added, a drop
  // alone makes dt_save_tasks write the record without telling the application.
  if (state == KOM_TASK_DROPPED) {
    task->_info._flags |= DT_FLAG_DROPPED;
    dt_set_task_change(task, DT_CHANGE_DROPPED);
    return;
  }
  dt_set_task_state(&task->_info, state);
  dt_set_task_change(task, DT_CHANGE_STATE);
  if (state == KOM_TASK_WAITING) g_r.no_waiting = false;
}

void dt_set_task_change(dt_task* task, u32 flags) {
  // Flags add up until the record is saved, so several changes cost one write. Clearing the saved
  // mark is what makes the next pass look at the tasks at all.
  task->_change_flags |= flags;
  dt_have_task_changed();
}

void dt_set_task_file_size(dt_task* task, u64 size) {
  task->_info._file_size = size;
  dt_set_task_change(task, DT_CHANGE_FILE_SIZE);
}

void dt_set_task_downloaded_size(dt_task* task, u64 size, s32 save_now) {
  task->_info._downloaded_size = size;
  dt_set_task_change(task, DT_CHANGE_DOWNLOADED);
  if (save_now != 0) dt_save_task_to_file(task);
}

void dt_set_task_start_time(dt_task* task, u32 seconds) {
  task->_info._start_time = seconds;
  dt_set_task_change(task, DT_CHANGE_START_TIME);
}

void dt_set_task_finish_time(dt_task* task, u32 seconds) {
  task->_info._finish_time = seconds;
  dt_set_task_change(task, DT_CHANGE_FINISH_TIME);
}

void dt_set_task_failed_code(dt_task* task, u32 code) {
  task->_info._failure_code = code;
  dt_set_task_change(task, DT_CHANGE_FAILED_CODE);
}

void dt_have_task_changed(void) { g_r.saved = false; }

void dt_set_need_notify_state_changed(s32 flag) { g_r.need_notify = flag != 0; }
s32 dt_get_need_notify_state_changed(void) { return g_r.need_notify ? 1 : 0; }
void dt_set_no_waiting_task(s32 flag) { g_r.no_waiting = flag != 0; }
s32 dt_get_no_waiting_task(void) { return g_r.no_waiting ? 1 : 0; }

// ---- saving and telling ----

s32 dt_save_tasks(void) {
  if (g_r.saved) return 0;
  // The store is checked against the number of tasks in the map before anything is written. On
  // failure the pass stops with the saved mark still clear.
  if (dt_check_task_file(dt_get_task_num_in_map()) != 0) {
    em_set_critical_error(KOM_ERR_STORE_DAMAGED);
    return KOM_ERR_STORE_DAMAGED;
  }
  dt_backup_file();
  s32 first = 0;
  dt_store_begin_batch();
  for (auto& [id, task] : g_r.tasks) {
    if (task->_change_flags == 0) continue;
    // Decided from the flags as they stand before the record is handed to the store. Without
    // need_notify only a change to success is told; with it, each state change is.
    const bool tell = (task->_change_flags & DT_CHANGE_STATE) != 0 &&
                      (g_r.need_notify || dt_get_task_state(task) == KOM_TASK_SUCCESS);
    const s32 ret = dt_save_task_to_file(task);
    // One failing task does not stop the others; the first error is kept and returned at the end.
    if (ret != 0 && first == 0) first = ret;
    if (tell) dt_notify_task_state_changed(task);
  }
  const s32 synced = dt_store_end_batch();
  if (first == 0) first = synced;
  g_r.saved = true;
  return first;
}

s32 dt_fill_task_info(dt_task* task, t_kom_task_info* info, bool with_separator) {
  const dt_task_info& i = task->_info;
  // Zeroing first gives the text arrays their final zero byte, as the copies below are limited to
  // one byte less than the array. On an error return the numeric fields are already filled.
  std::memset(info, 0, sizeof *info);
  info->_task_id = i._task_id;
  info->_state = dt_get_task_state(task);
  info->_type = dt_task_type(i);
  info->_is_dropped = (i._flags & DT_FLAG_DROPPED) != 0 ? 1 : 0;
  info->_file_size = i._file_size;
  info->_downloaded_size = i._downloaded_size;
  info->_start_time = i._start_time;
  info->_finish_time = i._finish_time;
  info->_failed_code = i._failure_code;
  info->_torrent_file_num = i._bt_file_count;
  info->_is_no_disk = (i._flags & DT_FLAG_NO_DISK) != 0 ? 1 : 0;
  std::string path;
  if (!dt_get_task_file_path(task, &path) || path.empty()) return KOM_ERR_BAD_PATH;
  if (with_separator && path.back() != '\\') path += '\\';
  ob_strncpy(info->_file_path, path.c_str(), sizeof info->_file_path - 1);
  std::string name;
  if (!dt_get_task_file_name(task, &name) || name.empty()) {
    // A missing name is an error only when the name is fixed; otherwise the task is reported with
    // an empty one.
    if ((i._flags & DT_FLAG_NAME_FIXED) != 0) return KOM_ERR_BAD_NAME;
    name.clear();
  }
  ob_strncpy(info->_file_name, name.c_str(), sizeof info->_file_name - 1);
  return 0;
}

s32 dt_notify_task_state_changed(dt_task* task) {
  t_kom_task_info info;
  const s32 ret = dt_fill_task_info(task, &info, true);
  if (ret != 0) return ret;
  em_notify_task_state_changed(task->_info._task_id, &info);
  return 0;
}

// ---- caches ----

s32 dt_add_task_info_to_cache(dt_task* task) {
  // The first entry that is neither running nor dropped makes room, and eviction saves it if it
  // has changes. dt_task_state is used because dt_get_task_state would hide a running state behind
  // the dropped flag. If none qualifies, the new task is not cached. Repeats are not checked, so a
  // task must not be added twice.
  if (g_r.cache.size() >= g_r.cache_max) {
    auto it = std::find_if(g_r.cache.begin(), g_r.cache.end(), [](const dt_task* t) {
      return dt_task_state(t->_info) != KOM_TASK_RUNNING && (t->_info._flags & DT_FLAG_DROPPED) == 0;
    });
    if (it == g_r.cache.end()) return KOM_ERR_CACHE_FULL;
    evict(*it);
    g_r.cache.erase(it);
  }
  g_r.cache.push_back(task);
  return 0;
}

// Only takes the pointer out of the list: the parts stay and nothing is saved, unlike eviction.
void dt_remove_task_info_from_cache(dt_task* task) {
  auto it = std::find(g_r.cache.begin(), g_r.cache.end(), task);
  if (it != g_r.cache.end()) g_r.cache.erase(it);
}

void dt_clear_cache(void) {
  for (dt_task* task : g_r.cache) evict(task);
  g_r.cache.clear();
}

u32 dt_cache_size(void) { return static_cast<u32>(g_r.cache.size()); }

void dt_add_file_path_to_cache(u32 task_id, const std::string& path) { cache_put(&g_r.path_cache, task_id, path); }
bool dt_get_file_path_from_cache(u32 task_id, std::string* path) { return cache_get(g_r.path_cache, task_id, path); }
void dt_add_file_name_to_cache(u32 task_id, const std::string& name) { cache_put(&g_r.name_cache, task_id, name); }
bool dt_get_file_name_from_cache(u32 task_id, std::string* name) { return cache_get(g_r.name_cache, task_id, name); }

void dt_remove_file_name_from_cache(u32 task_id) {
  auto& list = g_r.name_cache;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == task_id; }),
             list.end());
}

void dt_clear_file_path_cache(void) { g_r.path_cache.clear(); }
void dt_clear_file_name_cache(void) { g_r.name_cache.clear(); }

bool dt_get_task_file_path(dt_task* task, std::string* path) {
  // A full record wins over the cache, as its parts hold the text in memory. Otherwise the store's
  // text is copied and cached, so the next lookup does not read the store.
  if ((task->_info._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    *path = task->_parts->_path;
    return true;
  }
  if (dt_get_file_path_from_cache(task->_info._task_id, path)) return true;
  const char* text = dt_get_task_file_path_from_file(task);
  if (text == nullptr) return false;
  *path = text;
  dt_add_file_path_to_cache(task->_info._task_id, *path);
  return true;
}

bool dt_get_task_file_name(dt_task* task, std::string* name) {
  if ((task->_info._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    *name = task->_parts->_name;
    return true;
  }
  // A cached name is returned without asking the store, so whoever renames a task must update or
  // remove its entry.
  if (dt_get_file_name_from_cache(task->_info._task_id, name)) return true;
  const char* text = dt_get_task_file_name_from_file(task);
  if (text == nullptr) return false;
  *name = text;
  dt_add_file_name_to_cache(task->_info._task_id, *name);
  return true;
}

// ---- listings ----

s32 dt_get_task_id_by_state_impl(u32 state, u32* ids, u32* count) {
  const u32 room = *count;
  u32 found = 0;
  s32 ret = 0;
  bool any_running = false;
  if (state == KOM_TASK_RUNNING) {
    for (auto& [id, task] : g_r.tasks) any_running |= dt_get_task_state(task) == KOM_TASK_RUNNING;
    if (!any_running) {
      *count = 0;
      return 0;
    }
  }
  for (auto& [id, task] : g_r.tasks) {
    if (dt_get_task_state(task) != state) continue;
    // The count keeps rising after the buffer is full. With room for 2 and three matches, the two
    // lowest ids are written, count becomes 3 and the call returns KOM_ERR_BUFFER_TOO_SMALL, so
    // the caller learns the size to retry with.
    if (ids != nullptr && found < room) ids[found] = id;
    else ret = KOM_ERR_BUFFER_TOO_SMALL;
    ++found;
  }
  *count = found;
  return ret;
}

s32 dt_get_all_task_ids_impl(u32* ids, u32* count) {
  const u32 n = dt_get_task_num_in_map();
  // All or nothing: a short buffer receives no ids, only the needed count. A null buffer gets the
  // error even when there are no tasks.
  if (ids == nullptr || *count < n) {
    *count = n;
    return KOM_ERR_BUFFER_TOO_SMALL;
  }
  u32 k = 0;
  for (auto& [id, task] : g_r.tasks) ids[k++] = id;
  *count = n;
  return 0;
}

s32 dt_get_all_task_need_space_impl(u64* space) {
  u64 sum = 0;
  // Only tasks with nothing downloaded count, each at its full size. Sizes of 100 with 0
  // downloaded and 200 with 50 downloaded give 100.
  for (auto& [id, task] : g_r.tasks)
    if (task->_info._downloaded_size == 0) sum += task->_info._file_size;
  *space = sum;
  return 0;
}

u32 dt_get_running_limit(void) { return g_r.running_limit; }
