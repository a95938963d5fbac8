/*
 * Starts, follows, stops and deletes download tasks, standing between the task records with their
 * store and the download engine. A start gathers the task's texts, creates an engine task and
 * enters it in a fixed table of running slots. dt_update_running_task then copies the engine's
 * figures into slots and records and marks tasks that ended; dt_clear_dead_task acts on those
 * marks, so it has to run after it to free the slot and drop the engine task. The table is guarded
 * by a spin flag, and a set of shared marks tells the clearing, saving and restarting steps
 * whether there is work. Torrent tasks also have their selected files tracked, and server
 * resources are kept as packed items in the task's user data.
 */
#include "kom/download_manager/download_task_impl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "common/bytebuffer_fields.h"
#include "common/ob_utility.h"
#include "data_manager/data_manager.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "interface/ob_task.h"
#include "kom/download_manager/download_task_data.h"
#include "kom/download_manager/download_task_inner.h"
#include "kom/download_manager/download_task_interface.h"
#include "kom/download_manager/dt_task_data.h"
#include "kom/download_manager/dt_task_store.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"
#include "kom/em_common/em_engine.h"
#include "kom/ko_interface/ko_interface.h"
#include "kom/scheduler/em_scheduler.h"
#include "kom/settings/em_settings.h"
#include "p2sp_download/p2sp_task.h"
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"
#include "bt_download/bt_define.h"

namespace {

// Either code means there is no earlier file to continue; dt_start_p2sp_task then creates the
// download anew.
constexpr s32 kNothingToResume1 = PT_ERR_NO_OLD_FILE;
constexpr s32 kNothingToResume2 = DM_ERR_NO_OLD_FILE;
// A create call that returns this counts as a finished download: dt_start_task_tag records
// success, yet still returns the code to its caller.
constexpr s32 kFileComplete = PT_ERR_FILE_EXISTS;
constexpr u32 kSpinTries = 3;
constexpr u32 kWriteBackTries = 10;
// Ten 32-bit fields, 10 x 4 = 40 bytes. The writer in dt_add_server_resource_impl and the reader
// in parse_resource must keep the same layout.
constexpr u32 kResourceRecord = 40;
constexpr u16 kResourceItem = 1;
// Still accepted when a start hands the stored resources to the engine, while new items are
// written as kResourceItem.
constexpr u16 kResourceItemOld = 2;
// Both limits are in KiB: under 10240 (10 MiB) the disk counts as full, under 102400 (100 MiB) it
// is measured more often.
constexpr u64 kMinFreeKib = 10240;
constexpr u64 kFastCheckBelowKib = 102400;
constexpr u32 kMinServerUrl = 7;

// One running task. A task_id of 0 marks the slot as free, so no task may carry that id. The task
// pointer is borrowed: the slot has to be freed before the task is.
struct running_slot {
  t_kom_running_status status{};
  u32 task_id = 0;
  u32 engine_id = 0;
  u32 save_counter = 0;
  // The update pass counts save_counter up modulo DT_SAVE_EVERY, so the downloaded size is flagged
  // for saving once in that many changes.
  dt_task* task = nullptr;
};

struct running_table {
  running_slot slots[DT_RUNNING_SLOTS];
  u32 taken = 0;
};

// Slots are taken and freed while g_spin is held. The taken count must move together with the
// slots' task_id, because the emptiness and limit tests read the count and do not walk the slots.
running_table g_table;
std::atomic<bool> g_spin{false};

struct impl_marks {
  // Raised by the update pass when a task succeeds or fails; dt_clear_dead_task returns at once
  // unless this or stop_request is set.
  bool state_changed = false;
  bool stop_request = false;
  // Asks dt_start_next_task to try the failed tasks again; it stays set until one walk over them
  // gets to the end.
  bool restart_failed = false;
  // Raised when a slot is taken or freed and lowered after the ids were saved, so a save that
  // fails is tried again on the next call.
  bool table_changed = false;
  bool restored = false;
  u32 last_disk_check = 0;
  u32 disk_interval = 0; /* 0: never checked */
};
impl_marks g_k;

// The one background deletion that may be open. There is room for a single thread handle, so the
// previous thread has to be joined before another is started.
struct deleting {
  bool has_thread = false;
  ob_task_handle thread{};
  u32 engine_id = 0;
};
deleting g_del;

/* Takes the spin flag: tries times, sleeping 1 ms between. */
bool take_spin(u32 tries) {
  for (u32 i = 0; i < tries; ++i) {
    // Reset on each turn, because a failed exchange writes the value it saw, true, into expected,
    // and the next exchange would then succeed on a flag someone else holds.
    bool expected = false;
    if (g_spin.compare_exchange_strong(expected, true, std::memory_order_acquire)) return true;
    ob_sleep(1);
  }
  return false;
}
// The release store pairs with the acquire in take_spin, so the next holder sees the slot changes
// made under the flag.
void give_spin() { g_spin.store(false, std::memory_order_release); }

u32 now_seconds() {
  u32 s = 0;
  ob_time(&s);
  return s;
}

bool is_web_type(u32 type) {
  return type == KOM_TASK_TYPE_URL || type == KOM_TASK_TYPE_URL_TCID;
}

/* Text up to the first CR, LF or NUL: the engine refuses those bytes in a cookie. */
std::string cut_at_line_end(const char* data, u32 length) {
  u32 n = 0;
  while (n < length && data[n] != '\r' && data[n] != '\n' && data[n] != '\0') ++n;
  return std::string(data, n);
}

/* A server resource item: the 40-byte record, then the URL, the referrer and the cookie. */
struct resource_item {
  u32 kind = 0;
  // -1 stands for no particular file and is what tasks other than torrents use.
  s32 file_index = -1;
  u32 value = 0;
  std::string url, ref_url, cookie;
};

bool parse_resource(const char* data, u32 length, resource_item* out) {
  // The fixed record must be there before the reader touches it; the lengths it names are checked
  // against the whole item further down.
  if (length < kResourceRecord) return false;
  bb_reader r(const_cast<char*>(data), static_cast<s32>(kResourceRecord), -1);
  u32 kind = 0, index = 0, value = 0, pad = 0, url_len = 0, ref_len = 0, cookie_len = 0;
  r.get(&kind);
  r.get(&index);
  r.get(&value);
  r.get(&pad);
  r.get(&url_len);
  r.get(&pad);
  r.get(&ref_len);
  r.get(&pad);
  r.get(&cookie_len);
  // The sum is made in 64 bits so that large stored lengths cannot wrap around to a small total.
  // With a URL of 20, no referrer and a cookie of 10, the item needs at least 40 + 20 + 0 + 10 =
  // 70 bytes.
  if (r.result() != 0 || static_cast<u64>(kResourceRecord) + url_len + ref_len + cookie_len > length) return false;
  const char* at = data + kResourceRecord;
  out->kind = kind;
  out->file_index = static_cast<s32>(index);
  out->value = value;
  out->url.assign(at, url_len);
  out->ref_url.assign(at + url_len, ref_len);
  // The three texts lie back to back without terminators, so each start is the sum of the lengths
  // before it. The cookie alone is cut, and may come out shorter than its stored length.
  out->cookie = cut_at_line_end(at + url_len + ref_len, cookie_len);
  return true;
}

/* The items of a container, in order: type and data. */
std::vector<std::pair<u16, std::string>> container_items(const std::string& c) {
  std::vector<std::pair<u16, std::string>> items;
  if (c.size() <= 12) return items;
  bb_reader r(const_cast<char*>(c.data()), static_cast<s32>(c.size()), -1);
  u16 a = 0, b = 0, d = 0, count = 0;
  r.get(&a);
  r.get(&b);
  r.get(&d);
  r.get(&count);
  // A header that does not match gives an empty list, which callers treat as no resources.
  if (r.result() != 0 || a != 0 || b != 0xFFFF || d != 0) return items;
  u32 at = DT_USER_DATA_HEADER;
  for (u16 k = 0; k < count && at + 4 <= c.size(); ++k) {
    // Type and length are 16-bit with the low byte first: bytes 05 01 give 0x0105, that is 261.
    // The casts to u8 keep a char above 0x7F from being sign-extended into the high byte.
    const u16 type = static_cast<u16>(static_cast<u8>(c[at]) | static_cast<u8>(c[at + 1]) << 8);
    const u16 len = static_cast<u16>(static_cast<u8>(c[at + 2]) | static_cast<u8>(c[at + 3]) << 8);
    // An item that runs past the end stops the walk; the items before it are still returned.
    if (at + 4 + len > c.size()) break;
    items.emplace_back(type, c.substr(at + 4, len));
    at += 4 + len;
  }
  return items;
}

void add_resource_to_engine(u32 engine_id, const resource_item& item) {
  t_ko_task_resource res{};
  res._kind = item.kind;
  res._file_index = item.file_index;
  res._value = item.value;
  // The struct points into the item's own strings, so the item must stay alive and unchanged until
  // the call returns. An empty referrer or cookie goes over as a null pointer with length 0.
  res._url = item.url.c_str();
  res._url_len = static_cast<u32>(item.url.size());
  res._ref_url = item.ref_url.empty() ? nullptr : item.ref_url.c_str();
  res._ref_url_len = static_cast<u32>(item.ref_url.size());
  res._cookie = item.cookie.empty() ? nullptr : item.cookie.c_str();
  res._cookie_len = static_cast<u32>(item.cookie.size());
  em_engine()->add_task_resource(engine_id, &res);
}

void add_stored_resources(dt_task* task) {
  std::string container;
  // A task without user data is the ordinary case and simply adds nothing. Items of other types,
  // and records that do not parse, are passed over.
  if (dt_get_task_user_data_container(task, &container) != 0) return;
  for (const auto& [type, data] : container_items(container)) {
    resource_item item;
    if ((type == kResourceItem || type == kResourceItemOld) &&
        parse_resource(data.data(), static_cast<u32>(data.size()), &item))
      add_resource_to_engine(task->_ko_task_id, item);
  }
}

/* The texts a start needs: the full record's or the store's. */
struct start_texts {
  std::string path, name, url, ref_url, cookie;
  u8 tcid[20] = {};
};

s32 read_start_texts(dt_task* task, start_texts* t) {
  const dt_task_info& i = task->_info;
  // The path is the one text a start cannot do without; a missing URL, referrer or tcid leaves its
  // field empty or zeroed and the start goes on.
  if (!dt_get_task_file_path(task, &t->path) || t->path.empty()) return KOM_ERR_BAD_PATH;
  dt_get_task_file_name(task, &t->name);
  // The full record is used only when the flag is set and the parts are really attached; otherwise
  // the texts come from the store, and the optional ones are asked for only if their flag says
  // they exist.
  const bool full = (i._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr;
  if (full) {
    t->url = task->_parts->_url;
    t->ref_url = task->_parts->_ref_url;
    std::memcpy(t->tcid, task->_parts->_tcid, sizeof t->tcid);
  } else {
    const char* url = dt_get_task_url_from_file(task);
    if (url != nullptr) t->url = url;
    const char* ref = (i._flags & DT_FLAG_REF_URL) != 0 ? dt_get_task_ref_url_from_file(task) : nullptr;
    if (ref != nullptr) t->ref_url = ref;
    const u8* tcid = (i._flags & DT_FLAG_TCID) != 0 ? dt_get_task_tcid_from_file(task) : nullptr;
    if (tcid != nullptr) std::memcpy(t->tcid, tcid, sizeof t->tcid);
  }
  std::string container;
  if (is_web_type(dt_task_type(i)) && dt_get_task_user_data_container(task, &container) == 0) {
    const char* data = nullptr;
    u32 length = 0;
    // User data counts as a cookie only if it begins with the seven characters "Cookie:". The
    // length is tested first so that memcmp stays inside the data.
    if (dt_get_user_data_from_container(container.data(), static_cast<u32>(container.size()), &data, &length) == 0 &&
        length >= 7 && std::memcmp(data, "Cookie:", 7) == 0)
      t->cookie = cut_at_line_end(data, length);
  }
  return 0;
}

// Common end of both kinds of start: takes the result of the create call and settles the record.
// On a result of 0 the task must already hold its engine id, because starting, the running slot
// and the stored resources all use it.
s32 dt_start_task_tag(dt_task* task, s32 result) {
  dt_set_task_start_time(task, now_seconds());
  if (result != 0) {
    task->_ko_task_id = 0;
    dt_set_task_finish_time(task, now_seconds());
    // Nothing is left to download, so the task leaves the order list and never gets a running
    // slot.
    if (result == kFileComplete) {
      dt_remove_task_from_order_list(task);
      dt_set_task_state(task, KOM_TASK_SUCCESS);
      return result;
    }
    dt_set_task_failed_code(task, result == OB_ERR_NO_DISK_SPACE ? DT_FAILED_NO_SPACE : static_cast<u32>(result));
    dt_set_task_state(task, KOM_TASK_FAILED);
    return result;
  }
  const u32 engine_id = task->_ko_task_id;
  s32 ret = 0;
  // Has to be told to the engine before the task is started.
  if ((task->_info._flags & DT_FLAG_NO_DISK) != 0) iko_set_task_no_disk(engine_id);
  ret = iko_start_task(engine_id);
  if (ret == 0) {
    // The engine task runs before its slot is taken. If no slot can be had it is stopped here and
    // deleted below, so that no engine task runs without a slot to follow it.
    ret = dt_add_running_task(task);
    if (ret != 0) iko_stop_task(engine_id);
  }
  if (ret == 0) {
    // Clears what an earlier failed run left behind, so a restarted task does not show an old
    // finish time or failure code.
    dt_set_task_finish_time(task, 0);
    dt_set_task_failed_code(task, 0);
    dt_set_task_state(task, KOM_TASK_RUNNING);
    add_stored_resources(task);
    return 0;
  }
  iko_delete_task(engine_id);
  dt_set_task_failed_code(task, static_cast<u32>(ret));
  task->_ko_task_id = 0;
  dt_set_task_finish_time(task, now_seconds());
  dt_set_task_state(task, KOM_TASK_FAILED);
  return ret;
}

s32 dt_start_p2sp_task(dt_task* task) {
  const dt_task_info& i = task->_info;
  const u32 type = dt_task_type(i);
  // A wrong type or a missing path returns before anything is recorded, leaving the task's state
  // as it was. Later failures go through dt_start_task_tag and mark the task failed.
  if (type != KOM_TASK_TYPE_URL && type != KOM_TASK_TYPE_URL_TCID && type != KOM_TASK_TYPE_TCID &&
      type != KOM_TASK_TYPE_TCID_GCID && type != KOM_TASK_TYPE_ED2K)
    return KOM_ERR_BAD_TASK_TYPE;
  start_texts t;
  s32 ret = read_start_texts(task, &t);
  if (ret != 0) return ret;
  ret = dt_check_task_free_disk(task, t.path);
  if (ret != 0) return dt_start_task_tag(task, ret);
  const auto L = [](const std::string& s) { return static_cast<u32>(s.size()); };
  const char* ref = t.ref_url.empty() ? nullptr : t.ref_url.c_str();
  const char* cookie = t.cookie.empty() ? nullptr : t.cookie.c_str();
  u32 id = 0;
  switch (type) {
    case KOM_TASK_TYPE_URL:
    case KOM_TASK_TYPE_URL_TCID:
      // Continuing is tried first so that bytes already on disk are kept. Only the two codes for a
      // missing earlier file lead to a new task; any other error is passed on as it is.
      ret = iko_create_continue_task_by_url(t.url.c_str(), L(t.url), ref, L(t.ref_url), cookie, L(t.cookie),
                                            t.path.c_str(), L(t.path), t.name.c_str(), L(t.name), &id);
      if (ret == kNothingToResume1 || ret == kNothingToResume2)
        ret = iko_create_new_task_by_url(t.url.c_str(), L(t.url), ref, L(t.ref_url), cookie, L(t.cookie),
                                         t.path.c_str(), L(t.path), t.name.c_str(), L(t.name), &id);
      break;
    case KOM_TASK_TYPE_TCID:
      // For this type the eigenvalue is the tcid itself. In the next case it is passed as the
      // gcid, and the tcid comes from the texts read above.
      ret = iko_create_continue_task_by_tcid(i._eigenvalue, t.name.c_str(), L(t.name), t.path.c_str(), L(t.path), &id);
      if (ret == kNothingToResume1 || ret == kNothingToResume2)
        ret = iko_create_new_task_by_tcid(i._eigenvalue, i._file_size, t.name.c_str(), L(t.name), t.path.c_str(),
                                          L(t.path), &id);
      break;
    case KOM_TASK_TYPE_TCID_GCID:
      ret = iko_create_task_by_tcid_file_size_gcid(t.tcid, i._file_size, i._eigenvalue, t.name.c_str(), L(t.name),
                                                   t.path.c_str(), L(t.path), &id);
      break;
    default:
      // Only KOM_TASK_TYPE_ED2K gets here, since the check at the top has turned away the
      // remaining types.
      ret = iko_create_emule_task(t.url.c_str(), L(t.url), t.path.c_str(), L(t.path), t.name.c_str(), L(t.name), &id);
      break;
  }
  // Must be set before dt_start_task_tag, which reads the engine id from the task.
  if (ret == 0) task->_ko_task_id = id;
  return dt_start_task_tag(task, OB_PASS_UP(ret));
}


/* The selected indexes of a torrent task: the full record's or the store's. */
bool read_bt_indexes(dt_task* task, std::vector<u16>* out) {
  const dt_task_info& i = task->_info;
  if ((i._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    *out = task->_parts->_indexes;
    return true;
  }
  // The store hands out an array that has to be given back. For a torrent record _url_len holds
  // the number of selected files, hence the length of this array.
  u16* stored = dt_get_task_bt_need_dl_file_index_array(task);
  if (stored == nullptr) return false;
  out->assign(stored, stored + i._url_len);
  dt_release_task_bt_need_dl_file_index_array(stored);
  return true;
}

bool read_seed_path(dt_task* task, std::string* seed) {
  if ((task->_info._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    *seed = task->_parts->_seed_path;
  } else {
    const char* stored = dt_get_task_seed_file_from_file(task);
    if (stored == nullptr) return false;
    *seed = stored;
  }
  // An empty path counts as missing, whichever source it came from.
  return !seed->empty();
}

/* The sub-file record at position k of the selection: the full record's or the store's. */
bool read_sub_file(dt_task* task, u32 k, dt_bt_sub_file* out) {
  if ((task->_info._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    // k is a position in the selection, not a file index within the torrent: with files 4, 7 and 9
    // selected, file 7 is at k = 1.
    if (k >= task->_parts->_sub_files.size()) return false;
    *out = task->_parts->_sub_files[k];
    return true;
  }
  const dt_bt_sub_file* stored = dt_get_task_bt_sub_file_from_file(task, k);
  if (stored == nullptr) return false;
  *out = *stored;
  return true;
}

/* A start downloads the failed files anew: their records return to waiting (figures kept), so
 * that the tracking follows them again (it passes over finished and failed records). */
void reset_failed_sub_files(dt_task* task) {
  const bool in_memory = (task->_info._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr;
  const u32 count = in_memory ? static_cast<u32>(task->_parts->_sub_files.size()) : task->_info._url_len;
  for (u32 k = 0; k < count; ++k) {
    dt_bt_sub_file sub{};
    // State 3 is a failed file. Others are left alone, so finished files stay finished.
    if (!read_sub_file(task, k, &sub) || sub._state != 3) continue;
    sub._state = 0;
    sub._failure_code = 0;
    // Memory and store are both written, so the two copies of the record agree.
    if (in_memory) task->_parts->_sub_files[k] = sub;
    dt_set_task_bt_sub_file_to_file(task, k, &sub);
  }
}

s32 dt_start_bt_task(dt_task* task) {
  std::string path, seed;
  std::vector<u16> indexes;
  if (!dt_get_task_file_path(task, &path) || path.empty()) return KOM_ERR_BAD_PATH;
  if (!read_seed_path(task, &seed)) return KOM_ERR_BAD_SEED_PATH;
  if (!read_bt_indexes(task, &indexes) || indexes.empty()) return KOM_ERR_NO_FILE_INDEXES;
  // The engine joins the directory and the torrent's paths as they stand.
  if (path.back() != '/') path += '/';
  // The stored indexes are 16-bit while the engine call takes 32-bit ones, so they are widened
  // into a vector that lives through the call.
  std::vector<u32> wide(indexes.begin(), indexes.end());
  u32 id = 0;
  const s32 ret = iko_create_bt_task(seed.c_str(), static_cast<u32>(seed.size()), path.c_str(),
                                     static_cast<u32>(path.size()), wide.data(), static_cast<u32>(wide.size()),
                                     EM_TP_DEFAULT_MODE, &id);
  if (ret == 0) {
    task->_ko_task_id = id;
    // Done only once the engine has accepted the task; if creation fails, the records keep their
    // failure codes, which dt_can_failed_task_restart reads.
    reset_failed_sub_files(task);
  }
  return dt_start_task_tag(task, OB_PASS_UP(ret));
}

/* ---- tracking the selected files of a running torrent task ---- */

/* The engine's record of one file; false when it has none or has not begun it. */
bool ask_file(dt_task* task, u16 index, bt_file_info_for_user* out) {
  *out = bt_file_info_for_user{};
  return iko_get_bt_file_info(task->_ko_task_id, index, out) == 0;
}

/* Writes what an entry (or a file the engine reported) holds into the stored record at k. */
void store_sub_file(dt_task* task, u32 k, const dt_bt_sub_file& entry) {
  dt_bt_sub_file sub{};
  // Read first and then changed, so that fields not copied here, such as the file index, keep
  // their stored values. The failure code is taken over only for a failed file.
  if (!read_sub_file(task, k, &sub)) return;
  sub._state = entry._state;
  sub._file_size = entry._file_size;
  sub._downloaded = entry._downloaded;
  if (entry._state == 3) sub._failure_code = entry._failure_code;
  dt_set_task_bt_sub_file_to_file(task, k, &sub);
}

dt_bt_sub_file entry_of(u16 index, const bt_file_info_for_user& f) {
  dt_bt_sub_file e{};
  e._file_index = index;
  e._state = static_cast<u16>(f._file_status);
  e._file_size = f._file_size;
  e._downloaded = f._downloaded_data_size;
  e._failure_code = f._error_code;
  return e;
}

void free_entry(dt_bt_sub_file* e) {
  *e = dt_bt_sub_file{};
  // The marker is needed because a zeroed entry would otherwise look like one that follows file
  // index 0.
  e->_file_index = DT_BT_FREE_ENTRY;
  e->_file_size = 1024;
}

/* Every unfinished selected file of a task whose record is in memory. */
void dt_update_bt_running_file_in_cache(dt_task* task) {
  std::vector<dt_bt_sub_file>& subs = task->_parts->_sub_files;
  for (u32 k = 0; k < subs.size(); ++k) {
    dt_bt_sub_file& sub = subs[k];
    // States 2 and 3 are final, so the engine is no longer asked about these files.
    if (sub._state == 2 || sub._state == 3) continue;
    bt_file_info_for_user f;
    if (!ask_file(task, sub._file_index, &f) || f._file_status == 0) continue;
    // Compared before the figures are overwritten. The record is written to the store only if the
    // size, the downloaded bytes or the state differ, which spares a write per file on each pass.
    const bool figures = sub._file_size != f._file_size || sub._downloaded != f._downloaded_data_size;
    sub._file_size = f._file_size;
    sub._downloaded = f._downloaded_data_size;
    if (sub._state != f._file_status) {
      sub._state = static_cast<u16>(f._file_status);
      if (sub._state == 3) sub._failure_code = f._error_code;
    } else if (!figures) {
      continue;
    }
    dt_set_task_bt_sub_file_to_file(task, k, &sub);
  }
}

// First pass for a task without its full record in memory: builds the small set of tracked entries
// from what the engine reports. The walk ends when DT_BT_TRACKED entries are filled, so a torrent
// with many files is followed a few at a time.
s32 dt_init_bt_running_file(dt_task* task) {
  auto run = std::make_unique<dt_bt_running>();
  for (dt_bt_sub_file& e : run->_entries) free_entry(&e);
  if (!read_bt_indexes(task, &run->_indexes)) return KOM_ERR_NO_FILE_INDEXES;
  run->_selected = static_cast<u16>(run->_indexes.size());
  u32 taken = 0;
  for (u32 k = 0; k < run->_indexes.size() && taken < DT_BT_TRACKED; ++k) {
    const u16 index = run->_indexes[k];
    bt_file_info_for_user f;
    if (!ask_file(task, index, &f)) continue;
    if (f._file_status == 1) {
      run->_entries[taken] = entry_of(index, f);
      store_sub_file(task, k, run->_entries[taken]);
      // Files in progress take an entry. For files already ended only the stored record is brought
      // up to date, and they are counted as finished.
      ++taken;
    } else if (f._file_status >= 2) {
      dt_bt_sub_file stored{};
      if (read_sub_file(task, k, &stored) && stored._state != f._file_status) store_sub_file(task, k, entry_of(index, f));
      ++run->_finished;
    }
  }
  // Ownership passes to the task here; free_bt_running deletes it. An earlier return lets the
  // unique_ptr free it.
  task->_bt_running = run.release();
  return 0;
}

s32 dt_find_next_bt_running_file(dt_task* task) {
  dt_bt_running& run = *task->_bt_running;
  u32 free_entries = 0;
  for (const dt_bt_sub_file& e : run._entries) free_entries += e._file_index == DT_BT_FREE_ENTRY ? 1 : 0;
  // Upper bound on the entries worth filling: with 3 free entries, 10 files selected and 9
  // finished, at most 1 is looked for. Reaching 0 ends the walk early and saves engine calls.
  u32 wanted = std::min<u32>(free_entries, static_cast<u32>(run._selected - run._finished));
  for (u32 k = 0; k < run._indexes.size() && wanted > 0; ++k) {
    const u16 index = run._indexes[k];
    bool held = false;
    for (const dt_bt_sub_file& e : run._entries) held |= e._file_index == index;
    bt_file_info_for_user f;
    // A file already held must not get a second entry, and only files the engine is working on
    // (status 1) are taken.
    if (held || !ask_file(task, index, &f) || f._file_status != 1) continue;
    for (dt_bt_sub_file& e : run._entries)
      if (e._file_index == DT_BT_FREE_ENTRY) {
        e = entry_of(index, f);
        store_sub_file(task, k, e);
        --wanted;
        break;
      }
  }
  return 0;
}

s32 dt_update_bt_running_file(dt_task* task) {
  dt_bt_running& run = *task->_bt_running;
  s32 ret = 0;
  bool some_free = false;
  for (dt_bt_sub_file& e : run._entries) {
    if (e._file_index == DT_BT_FREE_ENTRY || e._state != 1) {
      some_free |= e._file_index == DT_BT_FREE_ENTRY;
      continue;
    }
    bt_file_info_for_user f;
    if (!ask_file(task, e._file_index, &f)) continue;
    // Has to be worked out before the new figures are copied in, or a change would never be seen.
    const bool figures = e._file_size != f._file_size || e._downloaded != f._downloaded_data_size;
    e._file_size = f._file_size;
    e._downloaded = f._downloaded_data_size;
    if (f._file_status == e._state) {
      if (!figures) continue;
    } else {
      e._state = static_cast<u16>(f._file_status);
      if (e._state == 3) e._failure_code = f._error_code;
    }
    // Stored records are addressed by position in the selection, so the file index is turned back
    // into its position. An index that is not in the selection is reported at the end, but the
    // other entries are still updated.
    const auto at = std::find(run._indexes.begin(), run._indexes.end(), e._file_index);
    if (at == run._indexes.end()) {
      ret = KOM_ERR_NO_FILE_INDEXES;
      continue;
    }
    store_sub_file(task, static_cast<u32>(at - run._indexes.begin()), e);
    // The final state is stored before the entry is freed, because freeing wipes the figures. The
    // freed entry can then take the next running file.
    if (e._state >= 2) {
      free_entry(&e);
      ++run._finished;
      some_free = true;
    }
  }
  // New files are looked for only while some are unfinished, an entry is free and the task is
  // still running.
  if (run._finished < run._selected && some_free && dt_get_task_state(task) == KOM_TASK_RUNNING)
    dt_find_next_bt_running_file(task);
  return ret;
}

s32 dt_update_bt_sub_file_info(dt_task* task) {
  // Chooses how to track: without an engine task there is nothing to ask, a record in memory is
  // updated in full, and otherwise the first call builds the entries and later calls update them.
  if (task->_ko_task_id == 0) return 0;
  if ((task->_info._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    dt_update_bt_running_file_in_cache(task);
    return 0;
  }
  if (task->_bt_running == nullptr) return dt_init_bt_running_file(task);
  return dt_update_bt_running_file(task);
}

void free_bt_running(dt_task* task) {
  delete task->_bt_running;
  // Cleared so that the next tracking pass builds the entries afresh for a new engine task.
  task->_bt_running = nullptr;
}

void* deleting_main(void* arg) {
  ob_ignore_signal();
  // The engine id travels inside the pointer argument itself, so there is no memory to share with
  // the starting thread or to free.
  iko_delete_task(static_cast<u32>(reinterpret_cast<uintptr_t>(arg)));
  return nullptr;
}

/* Frees a slot taken at index k (under the flag). */
void free_slot(running_slot* s) {
  *s = running_slot{};
  if (g_table.taken > 0) --g_table.taken;
  g_k.table_changed = true;
}

/* The task's state after a stop: success when all bytes are present, else paused. */
void settle_stopped(dt_task* task) {
  const dt_task_info& i = task->_info;
  // A size of 0 means it is not known yet, so such a task ends paused even though 0 of 0 bytes
  // would compare as complete.
  if (i._file_size != 0 && i._downloaded_size >= i._file_size) {
    dt_remove_task_from_order_list(task);
    dt_set_task_state(task, KOM_TASK_SUCCESS);
  } else {
    dt_set_task_state(task, KOM_TASK_PAUSED);
  }
  task->_stop_request = 0;
}

/* Fixes a learned name that is not fixed yet. */
void fix_name(dt_task* task) {
  if ((task->_info._flags & DT_FLAG_NAME_FIXED) == 0 && task->_info._name_len != 0) {
    task->_info._flags |= DT_FLAG_NAME_FIXED;
    dt_set_task_change(task, DT_CHANGE_NAME);
  }
}

void learn_from_engine(dt_task* task) {
  dt_task_info& i = task->_info;
  if ((i._flags & DT_FLAG_ENGINE_NAME) == 0 && !dt_is_bt(i)) {
    char name[512] = {};
    u32 size = sizeof name;
    if (iko_get_task_file_name(task->_ko_task_id, name, &size) == 0) {
      u32 n = static_cast<u32>(strnlen(name, sizeof name));
      // Drops a trailing ".bv" in either case: "movie.mkv.bv" has 12 characters and keeps 9,
      // "movie.mkv". A name that is just ".bv" comes down to length 0 and is not taken.
      if (n >= 3 && (name[n - 3] == '.') && (name[n - 2] == 'b' || name[n - 2] == 'B') &&
          (name[n - 1] == 'v' || name[n - 1] == 'V'))
        n -= 3;
      if (n > 0 && dt_set_task_name(task, name, n) == 0 &&
          (i._flags & (DT_FLAG_ENGINE_NAME | DT_FLAG_NAME_FIXED)) != (DT_FLAG_ENGINE_NAME | DT_FLAG_NAME_FIXED)) {
        i._flags |= DT_FLAG_ENGINE_NAME | DT_FLAG_NAME_FIXED;
        dt_set_task_change(task, DT_CHANGE_NAME);
      }
    }
  }
  // Only a plain URL task can lack its tcid. The flag stops the engine from being asked again once
  // the value has been learned.
  if (dt_task_type(i) == KOM_TASK_TYPE_URL && (i._flags & DT_FLAG_TCID) == 0) {
    u8 tcid[20];
    if (iko_get_task_tcid(task->_ko_task_id, tcid) == 0) {
      if ((i._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
        std::memcpy(task->_parts->_tcid, tcid, sizeof tcid);
        i._flags |= DT_FLAG_TCID;
      }
      dt_save_p2sp_task_tcid_to_file(task, tcid);
      i._flags |= DT_FLAG_TCID;
    }
  }
}


/* A title that names one entry inside the directory: not empty, ".", ".." and without a
 * separator (a seed's title is outside input). */
bool one_component(const std::string& title) {
  // The title is joined to the download directory and deleted as a tree: an empty title or "."
  // would mean the directory itself, ".." its parent, and a separator some place deeper or
  // elsewhere.
  return !title.empty() && title != "." && title != ".." && title.find_first_of("/\\") == std::string::npos;
}

/* The files of a torrent task: the title's tree (and a single file's resume files), and the
 * engine's data and state files named by the info hash. */
void remove_bt_files(dt_task* task) {
  std::string dir, seed, title;
  if (!dt_get_task_file_path(task, &dir) || dir.empty()) return;
  if (dir.back() != '/') dir += '/';
  dt_get_task_file_name(task, &title);
  // Title and file count from the record serve as a fallback for when the seed cannot be read.
  bool single = task->_info._bt_file_count == 1;
  t_kom_seed_info* info = nullptr;
  if (read_seed_path(task, &seed) && em_tp_get_seed_info(seed.c_str(), dt_seed_encoding_mode(), &info) == 0) {
    // The title is bounded both by its stated length and by the size of its array, so it needs no
    // terminator.
    title.assign(info->_title, strnlen(info->_title, std::min<u32>(info->_title_len, sizeof info->_title)));
    // An empty path on the first file is how a torrent holding a single file is recognised; its
    // resume files sit beside it as title.bv and title.bv.cfg.
    single = info->_file_num > 0 && info->_files[0]._file_path_len == 0;
  }
  em_tp_release_seed_info(info);
  if (one_component(title)) {
    ob_delete_dir((dir + title).c_str());
    if (single) {
      ob_delete_dir((dir + title + ".bv").c_str());
      ob_delete_dir((dir + title + ".bv.cfg").c_str());
    }
  }
  char hex[41] = {};
  // 20 hash bytes become 40 hex characters; the 41st element stays 0 as the terminator.
  str2hex(task->_info._eigenvalue, 20, hex, 40);
  const std::string tmp = dir + std::string(hex, 40) + ".tmp";
  ob_delete_dir(tmp.c_str());
  ob_delete_dir((tmp + ".cfg").c_str());
}
}  // namespace

// ---- running table ----

s32 dt_add_running_task(dt_task* task) {
  if (!take_spin(kSpinTries)) return KOM_ERR_RUNNING_TABLE_LOCKED;
  s32 ret = KOM_ERR_RUNNING_TABLE_FULL;
  for (running_slot& s : g_table.slots) {
    if (s.task_id != 0) continue;
    // Wiped first so the new task starts with fresh speeds, connection counts and save counter.
    s = running_slot{};
    s.task_id = task->_info._task_id;
    s.engine_id = task->_ko_task_id;
    s.task = task;
    s.status._state = KOM_TASK_RUNNING;
    s.status._type = dt_task_type(task->_info);
    // The slot starts from the recorded figures, so a resumed task shows its earlier progress, and
    // the update pass compares the engine's first figure with it.
    s.status._file_size = task->_info._file_size;
    s.status._downloaded_size = task->_info._downloaded_size;
    ++g_table.taken;
    g_k.table_changed = true;
    ret = 0;
    break;
  }
  give_spin();
  return ret;
}

s32 dt_remove_running_task(dt_task* task) {
  // With an empty table there is nothing to remove and the call succeeds; in a table with other
  // tasks, an unknown one gives KOM_ERR_NO_SUCH_TASK.
  if (g_table.taken == 0) return 0;
  if (!take_spin(kSpinTries)) return KOM_ERR_RUNNING_TABLE_LOCKED;
  s32 ret = KOM_ERR_NO_SUCH_TASK;
  for (running_slot& s : g_table.slots)
    if (s.task_id == task->_info._task_id) {
      free_slot(&s);
      ret = 0;
      break;
    }
  give_spin();
  return ret;
}

s32 dt_get_running_task(u32 task_id, t_kom_running_status* out) {
  if (!take_spin(kSpinTries)) return KOM_ERR_RUNNING_TABLE_LOCKED;
  s32 ret = KOM_ERR_NO_SUCH_TASK;
  if (g_table.taken != 0)
    for (const running_slot& s : g_table.slots)
      if (s.task_id == task_id) {
        *out = s.status;
        ret = 0;
        break;
      }
  give_spin();
  return ret;
}

// Compares with the configured limit, not with the number of slots; dt_add_running_task reports a
// table without free slots on its own.
s32 dt_is_running_task_full(void) { return g_table.taken >= dt_get_running_limit() ? 1 : 0; }

u32 dt_get_running_task_num(void) { return g_table.taken; }

s32 dt_save_running_tasks(s32 reset_restored) {
  // Done before the early return, so the mark is cleared even if nothing has to be saved.
  if (reset_restored == 1) g_k.restored = false;
  // While the engine is not running the stored ids are left as they are.
  if (em_engine()->check_running() != 1 || !g_k.table_changed) return 0;
  u32 ids[DT_RUNNING_SLOTS];
  for (u32 k = 0; k < DT_RUNNING_SLOTS; ++k) ids[k] = g_table.slots[k].task_id;
  const s32 ret = dt_save_running_tasks_to_file(ids);
  if (ret == 0) g_k.table_changed = false;
  return ret;
}

s32 dt_load_running_tasks(void) {
  const u32* stored = dt_get_running_tasks_from_file();
  u32 ids[DT_RUNNING_SLOTS] = {};
  // The ids are copied before any task is started, so the loop does not depend on the store's own
  // buffer. A null result leaves them all 0 and nothing is started.
  if (stored != nullptr) std::memcpy(ids, stored, sizeof ids);
  for (u32 id : ids) {
    if (id == 0) continue;
    dt_task* task = dt_get_task_from_map(id);
    if (task != nullptr && dt_get_task_state(task) != KOM_TASK_RUNNING) dt_start_task_impl(task);
  }
  // Set even if no ids were stored or a start failed: it says that restoring was attempted, not
  // that tasks are running.
  g_k.restored = true;
  return 0;
}

s32 dt_is_running_tasks_loaded(void) { return g_k.restored ? 1 : 0; }

s32 dt_stop_tasks(void) {
  // Stopping a task clears its slot in place and moves no other, so the walk over the array stays
  // valid.
  for (running_slot& s : g_table.slots)
    if (s.task_id != 0 && s.task != nullptr) dt_stop_task_impl(s.task);
  return 0;
}

s32 dt_get_task_running_status(u32 task_id, t_kom_running_status* out) {
  if (dt_is_task_locked() == 1) return KOM_ERR_BUSY;
  return dt_get_running_task(task_id, out);
}

void dt_reset_running_table(void) {
  // Forgets slots and marks without stopping engine tasks. The deletion thread's record is not
  // part of this and still has to be joined.
  g_table = running_table{};
  g_k = impl_marks{};
  g_spin.store(false);
}

// ---- starting and the queue ----

s32 dt_check_task_free_disk(dt_task* task, const std::string& path) {
  const dt_task_info& i = task->_info;
  // Space is checked only for a fresh download of known size. Once bytes are present, or when the
  // size is 0 or the task does not use the disk, the check passes.
  if ((i._flags & DT_FLAG_NO_DISK) != 0 || i._downloaded_size != 0 || i._file_size == 0) return 0;
  // The size is handed over in KiB, rounded down: 1,536,000 bytes ask for 1500.
  return ob_check_enough_free_disk(path.c_str(), i._file_size / 1024) != 0 ? OB_ERR_NO_DISK_SPACE : 0;
}

s32 dt_start_task_impl(dt_task* task) {
  if (em_is_net_ok(1) != 1 || dt_is_running_task_full() == 1) {
    // The task is queued, not failed. dt_start_next_task relies on this return code to tell that
    // no further start can succeed now.
    dt_set_task_state(task, KOM_TASK_WAITING);
    return KOM_ERR_TASK_NOT_STARTED;
  }
  // An engine task that ended is deleted before a new one is made: the engine holds only as
  // many tasks as may run (4103 otherwise).
  dt_reap_deleting_thread();
  return dt_is_bt(task->_info) ? dt_start_bt_task(task) : dt_start_p2sp_task(task);
}

s32 dt_start_next_task(void) {
  const bool nothing_waiting = dt_get_no_waiting_task() == 1;
  // Leaves early when there is neither a waiting task nor a request to retry failed ones, or when
  // the limit is reached.
  if ((nothing_waiting && !g_k.restart_failed) || dt_is_running_task_full() == 1) return 0;
  if (!nothing_waiting) {
    bool walked = true;
    for (dt_task* task : dt_order_list()) {
      if (dt_get_task_state(task) != KOM_TASK_WAITING) continue;
      if (dt_is_running_task_full() == 1) {
        // Waiting tasks remain, so the mark must say so and a later call walks the list again.
        dt_set_no_waiting_task(0);
        return 0;
      }
      if (dt_start_task_impl(task) == KOM_ERR_TASK_NOT_STARTED) {
        walked = false;
        break;
      }
    }
    // The walk broke off because the network is down or the table is full; the mark is left
    // unchanged so the waiting tasks are tried again.
    if (!walked) return 0;
    dt_set_no_waiting_task(1);
  }
  // Failed tasks come after the waiting ones, so retries do not take slots from tasks that have
  // not had their turn.
  if (g_k.restart_failed) {
    for (dt_task* task : dt_order_list()) {
      if (dt_get_task_state(task) != KOM_TASK_FAILED || dt_can_failed_task_restart(task) != 1) continue;
      if (dt_is_running_task_full() == 1) return 0;
      if (dt_start_task_impl(task) == KOM_ERR_TASK_NOT_STARTED) return 0;
    }
    g_k.restart_failed = false;
  }
  return 0;
}

s32 dt_can_failed_task_restart(dt_task* task) {
  if (dt_get_task_state(task) != KOM_TASK_FAILED) return 0;
  // Codes are stored unsigned, and the cast brings negative results back: -1 is kept as 0xFFFFFFFF
  // and reads as -1 again.
  const s32 code = static_cast<s32>(task->_info._failure_code);
  if (code == 102 || code == 130 || code < 0) return 1;
  if (!dt_is_bt(task->_info) || code != BFM_ERR_SOME_FILES_FAILED) return 0;
  // A torrent task whose files ended with one that failed for a passing cause.
  for (u32 k = 0; k < task->_info._url_len; ++k) {
    dt_bt_sub_file sub{};
    if (!read_sub_file(task, k, &sub) || sub._state != 3) continue;
    const u32 c = sub._failure_code;
    // A single file with such a code is enough, since a start resets the failed files and leaves
    // the finished ones.
    if (c == 102 || c == 131 || c == BFM_ERR_TOO_MANY_CHECK_FAILURES || c == BFM_ERR_SLOW) return 1;
  }
  return 0;
}

s32 dt_have_task_failed(void) {
  s32 on = 0;
  // A missing setting leaves 0, which means no automatic restart.
  em_settings_get_int_item("ui.failed_auto_restart", &on);
  if (on != 0) g_k.restart_failed = true;
  return 0;
}

// ---- following the running tasks ----

s32 dt_check_free_disk_when_running_task(void) {
  const u32 now = ob_now_ms();
  // Unsigned subtraction keeps this right when the millisecond clock wraps: from 0xFFFFFF00 to
  // 0x00000100 gives 0x200, 512 ms. Between measurements the result is 0, so a shortage is
  // reported only by the call that measured it.
  if (g_k.disk_interval != 0 && static_cast<s32>(now - g_k.last_disk_check) < static_cast<s32>(g_k.disk_interval))
    return 0;
  g_k.last_disk_check = now;
  char path[256] = "./";
  em_get_download_path_imp(path);
  if (path[0] == '\0') {
    g_k.disk_interval = 1000;
    return KOM_ERR_BAD_PATH;
  }
  u64 kib = 0;
  if (ob_get_free_disk(path, &kib) != 0) {
    // Free space that cannot be read is not taken for a full disk; the check is repeated after a
    // second.
    g_k.disk_interval = 1000;
    return 0;
  }
  // The less room there is, the sooner the next look: 50000 KiB gives 1 s, 200000 KiB gives 5 s.
  g_k.disk_interval = kib < kFastCheckBelowKib ? 1000 : 5000;
  return kib < kMinFreeKib ? OB_ERR_NO_DISK_SPACE : 0;
}

s32 dt_update_running_task(void) {
  if (g_table.taken == 0) return 0;
  // One try is enough, since a missed pass is made up by the next call. The flag is held just long
  // enough to copy the table, so slow engine and store calls do not block other users of it.
  if (!take_spin(1)) return KOM_ERR_RUNNING_TABLE_LOCKED;
  running_table copy = g_table;
  give_spin();
  const s32 disk = dt_check_free_disk_when_running_task();
  for (running_slot& s : copy.slots) {
    if (s.task_id == 0 || s.task == nullptr) continue;
    dt_task* task = s.task;
    t_ko_task_info ko{};
    if (iko_get_task_info(s.engine_id, &ko) != 0) continue;
    s.status._download_speed = ko._speed;
    s.status._upload_speed = ko._upload_speed;
    s.status._working_connections = ko._working_server_pipe_num + ko._working_peer_pipe_num;
    s.status._connecting_connections = ko._connecting_server_pipe_num + ko._connecting_peer_pipe_num;
    const u64 got = ko._downloaded_data_size;
    const u64 had = s.status._downloaded_size;
    // Growth is accepted. A fall is accepted only if it is small and not to 0: with 5000 bytes
    // known, a reported 0 is ignored, so progress does not vanish while the engine has no figure
    // yet.
    if (got != had && (got > had || (got != 0 && had - got <= DT_LARGEST_SIZE_DROP))) {
      s.status._downloaded_size = got;
      s.save_counter = (s.save_counter + 1) % DT_SAVE_EVERY;
      // The new size goes into the record on each change; the last argument is 1 only when the
      // counter comes round to 0.
      dt_set_task_downloaded_size(task, got, s.save_counter == 0 ? 1 : 0);
    }
    if (ko._file_size != 0 && ko._file_size != task->_info._file_size) {
      s.status._file_size = ko._file_size;
      dt_set_task_file_size(task, ko._file_size);
    }
    if (ko._file_create_status == 1) learn_from_engine(task);
    // Read again from the record after the updates above, so the comparisons below use the new
    // figures.
    const u64 size = task->_info._file_size;
    const u64 done = task->_info._downloaded_size;
    auto succeed = [&] {
      // The mark is raised only on the first change of state, so repeated reports of the same end
      // do not call for another clearing pass.
      if (s.status._state != KOM_TASK_SUCCESS) g_k.state_changed = true;
      s.status._state = KOM_TASK_SUCCESS;
      dt_set_task_state(task, KOM_TASK_SUCCESS);
    };
    auto fail = [&](u32 code) {
      if (s.status._state != KOM_TASK_FAILED) g_k.state_changed = true;
      // A task that fails keeps the name learned so far as its fixed name.
      fix_name(task);
      s.status._state = KOM_TASK_FAILED;
      dt_set_task_failed_code(task, code);
      dt_set_task_state(task, KOM_TASK_FAILED);
    };
    // 4 is the engine's failure and 3 its success. In 1 and 2 the task is still under way and is
    // judged by its bytes and the free disk.
    switch (ko._task_status) {
      case 4:
        fail(ko._failed_code);
        break;
      case 3:
        succeed();
        break;
      case 1:
      case 2:
        // A torrent's bytes are all in before its pieces are verified and its files take their
        // final names: only the engine's own success ends it.
        if (done != 0 && done == size && !dt_is_bt(task->_info)) succeed();
        else if (disk != 0 && (task->_info._flags & DT_FLAG_NO_DISK) == 0 && done != size &&
                 s.status._state != KOM_TASK_FAILED)
          fail(DT_FAILED_NO_SPACE);
        break;
      default:
        break;
    }
  }
  for (u32 i = 0; i < kWriteBackTries; ++i) {
    if (take_spin(1)) {
      // Only the slots still held by the same tasks take the copy's figures.
      for (u32 k = 0; k < DT_RUNNING_SLOTS; ++k)
        if (g_table.slots[k].task_id == copy.slots[k].task_id) g_table.slots[k] = copy.slots[k];
      give_spin();
      // Done after the flag is given back, because tracking asks the engine and writes the store
      // for each file.
      for (const running_slot& s : copy.slots)
        if (s.task_id != 0 && s.task != nullptr && dt_is_bt(s.task->_info)) dt_update_bt_sub_file_info(s.task);
      return 0;
    }
  }
  return KOM_ERR_RUNNING_TABLE_LOCKED;
}

s32 dt_clear_dead_task(void) {
  if (!g_k.state_changed && !g_k.stop_request) return 0;
  // The marks are still set when this returns, so the next call does the work.
  if (g_spin.load()) return KOM_ERR_RUNNING_TABLE_LOCKED;
  for (running_slot& s : g_table.slots) {
    if (s.task_id == 0 || s.task == nullptr) continue;
    dt_task* task = s.task;
    const u32 state = s.status._state;
    if (state != KOM_TASK_SUCCESS && state != KOM_TASK_FAILED && task->_stop_request == 0) continue;
    // Copied out because freeing the slot wipes it, and the id is still needed to stop and delete
    // the engine task.
    const u32 engine_id = s.engine_id;
    if (take_spin(kSpinTries)) {
      free_slot(&s);
      give_spin();
    }
    iko_stop_task(engine_id);
    // The deletion runs on its own thread so this pass need not wait for it; stopping comes first.
    dt_asyn_delete_task(engine_id);
    task->_ko_task_id = 0;
    dt_set_task_finish_time(task, now_seconds());
    // A stop request settles the state only if the task was still running; one that had already
    // succeeded or failed keeps that result.
    if (task->_stop_request != 0 && state == KOM_TASK_RUNNING) settle_stopped(task);
    task->_stop_request = 0;
    if (dt_can_failed_task_restart(task) == 1) dt_have_task_failed();
    if (dt_get_task_state(task) == KOM_TASK_SUCCESS) dt_remove_task_from_order_list(task);
    free_bt_running(task);
    // Must stay last for the task: destroying it frees the record, and the pointer may not be used
    // afterwards. The files are not deleted here.
    if ((task->_info._flags & DT_FLAG_NO_DISK) != 0) dt_destroy_task_impl(task, 0);
  }
  g_k.state_changed = false;
  g_k.stop_request = false;
  return 0;
}

void dt_set_stop_request(dt_task* task) {
  // Only leaves a request; the next dt_clear_dead_task carries it out, unlike dt_stop_task_impl,
  // which stops at once.
  task->_stop_request = 1;
  g_k.stop_request = true;
}

s32 dt_stop_task_impl(dt_task* task) {
  // A waiting task has no engine task and skips this part; it is just settled as paused or, if its
  // bytes are all there, as succeeded.
  if (dt_get_task_state(task) == KOM_TASK_RUNNING || task->_ko_task_id != 0) {
    dt_remove_running_task(task);
    if (task->_ko_task_id != 0) {
      iko_stop_task(task->_ko_task_id);
      iko_delete_task(task->_ko_task_id);
    }
    task->_ko_task_id = 0;
    dt_set_task_finish_time(task, now_seconds());
  }
  settle_stopped(task);
  free_bt_running(task);
  return 0;
}

s32 dt_stop_all_waiting_tasks(void) {
  if (dt_get_no_waiting_task() == 1) return 0;
  for (dt_task* task : dt_order_list())
    if (dt_get_task_state(task) == KOM_TASK_WAITING) dt_stop_task_impl(task);
  dt_set_no_waiting_task(1);
  return 0;
}

s32 dt_destroy_task_impl(dt_task* task, s32 delete_files) {
  // Files go first, while the record can still supply the path, the name and the seed.
  if (delete_files != 0 && !dt_is_bt(task->_info)) {
    std::string path, name;
    if (dt_get_task_file_path(task, &path) && dt_get_task_file_name(task, &name) && !name.empty())
      iko_remove_tmp_file(path.c_str(), name.c_str());
  } else if (delete_files != 0) {
    remove_bt_files(task);
  }
  const u32 state = dt_get_task_state(task);
  if (state != KOM_TASK_SUCCESS && state != KOM_TASK_DROPPED) dt_remove_task_from_order_list(task);
  // The order list without the task reaches the store before its record goes.
  dt_save_order_list();
  dt_remove_task_keys(task);
  dt_disable_task_in_file(task);
  dt_have_task_changed();
  // Nothing may touch the task after this call, so it comes after the store and the keys have let
  // go of it.
  dt_free_task(task);
  return 0;
}

s32 dt_asyn_delete_task(u32 engine_id) {
  // Joins the previous deletion, since there is one handle to keep; this waits if that one has not
  // ended.
  dt_reap_deleting_thread();
  void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(engine_id));
  if (ob_create_task(deleting_main, 0, arg, &g_del.thread) != 0) {
    // Without a thread the deletion is done here and the caller waits for it.
    iko_delete_task(engine_id);
    return 0;
  }
  g_del.has_thread = true;
  return 0;
}

void dt_reap_deleting_thread(void) {
  if (!g_del.has_thread) return;
  // Joining also makes sure the engine has finished deleting, which dt_start_task_impl needs
  // before it creates another task.
  ob_finish_task(g_del.thread);
  g_del.has_thread = false;
}

// ---- server resources ----

s32 dt_get_task_user_data_container(dt_task* task, std::string* container) {
  const dt_task_info& i = task->_info;
  if ((i._flags & DT_FLAG_USER_DATA) == 0) return KOM_ERR_NO_USER_DATA;
  if ((i._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    *container = task->_parts->_user_data;
    return 0;
  }
  // The buffer is sized from the record first, because the store fills it in place; length goes in
  // as the room and comes back as the bytes present.
  container->assign(i._user_data_len, '\0');
  u32 length = i._user_data_len;
  const s32 ret = dt_is_bt(i) ? dt_get_bt_task_user_data_from_file(task, container->data(), &length)
                              : dt_get_p2sp_task_user_data_from_file(task, container->data(), &length);
  if (ret != 0) return ret;
  if (length < container->size()) container->resize(length);
  return 0;
}

s32 dt_add_server_resource_impl(dt_task* task, const t_kom_server_resource* resource) {
  if (resource->_url == nullptr || resource->_url_len < kMinServerUrl) return KOM_ERR_BAD_URL;
  resource_item item;
  item.kind = 0;
  item.file_index = dt_is_bt(task->_info) ? static_cast<s32>(resource->_file_index) : -1;
  item.value = resource->_value;
  item.url.assign(resource->_url, strnlen(resource->_url, resource->_url_len));
  if (resource->_ref_url != nullptr) item.ref_url.assign(resource->_ref_url, strnlen(resource->_ref_url, resource->_ref_url_len));
  if (resource->_cookie != nullptr && resource->_cookie_len > 0) {
    item.cookie.assign(resource->_cookie, strnlen(resource->_cookie, resource->_cookie_len));
    // The prefix is added if missing, "a=1" becoming "Cookie:a=1", so stored cookies have one
    // form.
    if (item.cookie.compare(0, 7, "Cookie:") != 0) item.cookie = "Cookie:" + item.cookie;
  }
  std::string container;
  // User data that cannot be fetched counts as empty, and a new container is begun.
  if (dt_get_task_user_data_container(task, &container) != 0) container.clear();
  const auto items = container_items(container);
  for (const auto& [type, data] : items) {
    // The same kind, file and URL count as a duplicate and return success without a change, even
    // if the referrer, cookie or value differ.
    resource_item old;
    if (type == kResourceItem && parse_resource(data.data(), static_cast<u32>(data.size()), &old) &&
        old.kind == item.kind && old.file_index == item.file_index && old.url == item.url)
      return 0;
  }
  const u32 item_len = kResourceRecord + static_cast<u32>(item.url.size() + item.ref_url.size() + item.cookie.size());
  // The item's length field has 16 bits, so record and texts together may take 65535 bytes at
  // most. A URL of 100 and a cookie of 30 make 40 + 100 + 30 = 170.
  if (item_len > 0xFFFF) return KOM_ERR_INVALID_ARGUMENT;
  std::string fresh(DT_USER_DATA_HEADER, '\0');
  {
    bb_writer w(fresh.data(), DT_USER_DATA_HEADER);
    w.u16v(0);
    w.u16v(0xFFFF);
    w.u16v(0);
    w.u16v(static_cast<u16>(items.size() + 1));
  }
  // Earlier items are carried over byte for byte behind the new header, so types not understood
  // here survive.
  if (container.size() > DT_USER_DATA_HEADER && !items.empty()) fresh += container.substr(DT_USER_DATA_HEADER);
  std::string record(4 + kResourceRecord, '\0');
  {
    bb_writer w(record.data(), static_cast<u32>(record.size()));
    w.u16v(kResourceItem);
    // Counts the record and its texts but not the four bytes of type and length, as
    // container_items expects.
    w.u16v(static_cast<u16>(item_len));
    w.u32v(item.kind);
    // -1 is written as 0xFFFFFFFF, and the cast in parse_resource turns it back.
    w.u32v(static_cast<u32>(item.file_index));
    w.u32v(item.value);
    w.u32v(0);  // where the URL pointer stands
    w.u32v(static_cast<u32>(item.url.size()));
    w.u32v(0);
    w.u32v(static_cast<u32>(item.ref_url.size()));
    w.u32v(0);
    w.u32v(static_cast<u32>(item.cookie.size()));
    w.u32v(0);
  }
  fresh += record + item.url + item.ref_url + item.cookie;
  dt_task_info& i = task->_info;
  const bool full = (i._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr;
  std::string previous;
  const u16 flags = i._flags;
  if (full) {
    // The old data and flags are kept so a failed save can put the task back as it was; the stored
    // length is changed only after the save succeeded.
    previous = task->_parts->_user_data;
    task->_parts->_user_data = fresh;
  }
  i._flags |= DT_FLAG_USER_DATA;
  const s32 ret = dt_is_bt(i) ? dt_save_bt_task_user_data_to_file(task, fresh.data(), static_cast<u32>(fresh.size()))
                              : dt_save_p2sp_task_user_data_to_file(task, fresh.data(), static_cast<u32>(fresh.size()));
  if (ret != 0) {
    if (full) task->_parts->_user_data = previous;
    i._flags = flags;
    return ret;
  }
  i._user_data_len = static_cast<u32>(fresh.size());
  // A running task gets the resource at once; for others add_stored_resources hands it over at the
  // next start.
  if (dt_get_task_state(task) == KOM_TASK_RUNNING && task->_ko_task_id != 0)
    add_resource_to_engine(task->_ko_task_id, item);
  return 0;
}

void dt_test_hold_running_table(s32 hold) {
  if (hold != 0) {
    // Tries without a pause until the flag is free, and resets expected because a failed exchange
    // overwrites it. Whoever holds the table must call again with 0, or the other users get the
    // locked error.
    bool expected = false;
    while (!g_spin.compare_exchange_weak(expected, true)) expected = false;
  } else {
    give_spin();
  }
}
