/*
 * Keeps the cloud tasks in one process-wide ordered map and answers queries from it. Adding,
 * removing and clearing work regardless of the login flag, while the id and info queries refuse
 * until it is set. An id is looked up among the tasks first and only then among the sub-files of
 * BitTorrent tasks. The refresh flag ties the first running task to the start hook and the
 * clearing of the map to the stop hook.
 */
#include "kom/nubisk/nb_task_map.h"

#include <cstdio>
#include <cstring>

#include "common/ob_utility.h"
#include "common/url.h"

namespace {


// Entries sit behind unique_ptr, so a pointer from nb_get_task_from_map stays valid while other
// tasks come and go, until its own entry is removed.
nb_task_map_t g_tasks;
u32 g_logged_in = 0;
// Set by the first task added with status 1 and reset only by nb_clear_task_map; removing single
// tasks does not touch it.
bool g_refreshing = false;
void (*g_refresh_start)(void) = nullptr;
void (*g_refresh_stop)(void) = nullptr;

// A status above 3 matches neither 1 nor 2, so such a task shows up only under state 0.
bool state_matches(u32 state, u32 status) {
  if (state == 1) return status < 3;
  if (state == 2) return status == 3;
  return true;
}

// These overloads let ids_by_state serve both the task map and a sub-file map.
u32 value_status(const nb_task_entry& e) { return e.info._status; }
u32 value_status(const t_enb_file_info& f) { return f._status; }

template <typename Map>
s32 ids_by_state(const Map& map, u32 state, u64* ids, u32* count) {
  if (count == nullptr) return -1;
  u32 n = 0;
  for (const auto& [id, value] : map) {
    if (!state_matches(state, value_status(*value))) continue;
    if (ids != nullptr) {
      // With 5 matches and *count 3, the three lowest ids are written and *count stays 3. With
      // null ids the incoming *count is ignored, so a caller can ask for the number first.
      if (n >= *count) break;
      ids[n] = id;
    }
    ++n;
  }
  *count = n;
  return 0;
}

}  // namespace

void nb_set_refresh_hooks(void (*start)(void), void (*stop)(void)) {
  g_refresh_start = start;
  g_refresh_stop = stop;
}

void nb_set_cache_logged_in(u32 logged_in) { g_logged_in = logged_in; }

s32 nb_add_task_to_map(std::unique_ptr<nb_task_entry> entry) {
  if (entry == nullptr) return -1;
  // Id and status are read before the move, after which entry no longer owns the task.
  const u64 id = entry->info._task_id;
  const u32 status = entry->info._status;
  if (!g_tasks.emplace(id, std::move(entry)).second) return NB_MAP_ERR_KEY_EXISTS;
  if (status == 1 && !g_refreshing) {
    // Set before the hook runs, so a task added from inside the hook does not start the refresh
    // again.
    g_refreshing = true;
    if (g_refresh_start != nullptr) g_refresh_start();
  }
  return 0;
}

s32 nb_add_file_to_map(nb_file_map* map, std::unique_ptr<t_enb_file_info> record) {
  if (map == nullptr || record == nullptr) return -1;
  auto it = map->find(record->_file_id);
  if (it != map->end()) {
    // Only these two fields are taken over; the new record is freed on return.
    it->second->_status = record->_status;
    it->second->_progress = record->_progress;
    return 0;
  }
  const u64 id = record->_file_id;
  map->emplace(id, std::move(record));
  return 0;
}

void nb_clear_task_map(void) {
  // The map is emptied first, so the stop hook already sees an empty cache.
  g_tasks.clear();
  if (g_refreshing) {
    g_refreshing = false;
    if (g_refresh_stop != nullptr) g_refresh_stop();
  }
}

s32 nb_remove_task_from_map(u64 id) {
  if (g_tasks.erase(id) != 0) return 0;
  for (auto& [task_id, entry] : g_tasks) {
    // Returning right after the erase limits the removal to one sub-file, even if another task
    // holds the same id.
    if (entry->info._res_type == NB_RES_TYPE_BT && entry->files.erase(id) != 0) return 0;
  }
  return 0;
}

nb_task_entry* nb_get_task_from_map(u64 id) {
  auto it = g_tasks.find(id);
  return it == g_tasks.end() ? nullptr : it->second.get();
}

const nb_task_map_t& nb_task_map(void) { return g_tasks; }

u32 nb_left_days_of_seconds(u64 seconds) {
  if (seconds == 0) return 0;
  // Less than a day would divide to 0, which stands for no time left. Beyond that the days are
  // rounded down: 172,799 seconds still give 1, 172,800 give 2.
  if (seconds <= 86400) return 1;
  const u64 days = seconds / 86400;
  return days > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(days);
}

s32 nb_get_task_ids_by_state(u32 state, u64* ids, u32* count) {
  if (g_logged_in == 0) return -1;
  return ids_by_state(g_tasks, state, ids, count);
}

s32 nb_get_task_info(u64 id, t_enb_task_info* out) {
  if (g_logged_in == 0 || out == nullptr) return -1;
  if (const nb_task_entry* e = nb_get_task_from_map(id)) {
    *out = e->info;
    // Changes the copy only; the cache keeps its 0.
    if (out->_left_days == 0) out->_left_days = 1;
    if (out->_name[0] == '\0') std::snprintf(out->_name, sizeof out->_name, "%s", NB_UNKNOWN_FILE_NAME);
    return 0;
  }
  for (const auto& [task_id, e] : g_tasks) {
    if (e->info._res_type != NB_RES_TYPE_BT) continue;
    auto it = e->files.find(id);
    if (it == e->files.end()) continue;
    const t_enb_file_info& f = *it->second;
    // Clears the fields that a sub-file has no value for.
    std::memset(out, 0, sizeof *out);
    out->_task_id = f._file_id;
    out->_res_type = NB_RES_TYPE_BT_SUB_FILE;
    out->_status = f._status;
    out->_file_size = f._file_size;
    out->_progress = f._progress;
    out->_playable = f._playable;
    std::snprintf(out->_name, sizeof out->_name, "%s", f._name[0] != '\0' ? f._name : NB_UNKNOWN_FILE_NAME);
    std::snprintf(out->_suffix, sizeof out->_suffix, "%s", f._suffix);
    std::memcpy(out->_cid, f._cid, sizeof out->_cid);
    std::memcpy(out->_gcid, f._gcid, sizeof out->_gcid);
    std::snprintf(out->_nubisk_url, sizeof out->_nubisk_url, "%s", f._nubisk_url);
    std::snprintf(out->_cookie, sizeof out->_cookie, "%s", f._cookie);
    out->_total_num = 0;
    out->_finish_num = f._status == 3 ? 1 : 0;
    out->_left_days = e->info._left_days;
    return 0;
  }
  return KOM_ERR_NO_SUCH_TASK;
}

static s32 bt_task(u64 task_id, nb_task_entry** out) {
  *out = nb_get_task_from_map(task_id);
  // The caller's *out is null here, but for a task of another type it already points at that task,
  // so only the return value tells whether it may be used.
  if (*out == nullptr) return KOM_ERR_NO_SUCH_TASK;
  if ((*out)->info._res_type != NB_RES_TYPE_BT) return KOM_ERR_BAD_TASK_TYPE;
  return 0;
}

s32 nb_get_bt_sub_file_ids(u64 task_id, u32 state, u64* ids, u32* count) {
  if (g_logged_in == 0 || count == nullptr) return -1;
  nb_task_entry* e = nullptr;
  if (const s32 ret = bt_task(task_id, &e); ret != 0) {
    *count = 0;
    return ret;
  }
  return ids_by_state(e->files, state, ids, count);
}

s32 nb_get_bt_sub_file_info(u64 task_id, u64 file_id, t_enb_file_info* out) {
  if (g_logged_in == 0 || out == nullptr) return -1;
  nb_task_entry* e = nullptr;
  if (const s32 ret = bt_task(task_id, &e); ret != 0) return ret;
  auto it = e->files.find(file_id);
  if (it == e->files.end()) return NB_ERR_SUB_FILE_UNKNOWN;
  *out = *it->second;
  if (out->_name[0] == '\0') std::snprintf(out->_name, sizeof out->_name, "%s", NB_UNKNOWN_FILE_NAME);
  return 0;
}

s32 nb_get_task_id_by_eigenvalue(const t_enb_eigenvalue_key* key, u64* id) {
  if (g_logged_in == 0 || key == nullptr || id == nullptr) return -1;
  *id = 0;
  if (g_tasks.empty()) return KOM_ERR_NO_EIGENVALUE;
  const bool has_text = key->_hex[0] != '\0';
  // Kind 1 goes by CID even with an empty text and kind 4 by URL even with a text. Kind 2, for
  // example, goes by CID over all types when it has a text, else by URL over type 1.
  const bool by_cid = key->_kind == 1 || (key->_kind != 4 && has_text);
  u32 wanted_type = 0;  // 0: every resource type
  if (key->_kind == 4) wanted_type = 4;
  else if (key->_kind == 1) wanted_type = NB_RES_TYPE_BT;
  else if (!has_text) wanted_type = 1;
  u8 cid[20] = {};
  u32 hash = 0;
  if (by_cid) {
    if (ob_string_to_cid(key->_hex, cid) < 0) return -1;
  } else {
    // A key without a URL is no error: the answer is 0 with *id 0.
    if (key->_url == nullptr || key->_url_len == 0) return 0;
    ob_get_url_hash_value(key->_url, key->_url_len, &hash);
  }
  for (const auto& [task_id, e] : g_tasks) {
    if (wanted_type != 0 && e->info._res_type != wanted_type) continue;
    // Length and hash rule out most entries cheaply; the byte comparison then decides, since
    // different URLs can share a hash. The cached URL is the decoded one, so the key must be
    // decoded too.
    const bool match = by_cid ? std::memcmp(e->info._cid, cid, sizeof cid) == 0
                              : e->source_url_len == key->_url_len && e->source_url_hash == hash &&
                                    std::memcmp(e->source_url, key->_url, key->_url_len) == 0;
    if (match) {
      *id = task_id;
      return 0;
    }
  }
  return 0;
}
