// The BitTorrent task: build, start, stop, refresh and delete, the user file records, the
// tracker and DHT peer searches, and the data manager's notices.
#include "bt_download/bt_task.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bt_download/bt_accelerate.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "bt_download/bt_magnet/bt_magnet_task.h"
#include "bt_download/bt_pipe_tables.h"
#include "bt_download/bt_report.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/mempool.h"
#include "common/container_define.h"
#include "common/ob_settings.h"
#include "common/sharebrd.h"
#include "connect_manager/cm_kind_table.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "reporter/reporter_interface.h"
#include "reporter/reporter_sources.h"
#include "res_query/res_query_bt_tracker.h"
#include "res_query/res_query_interface.h"

namespace {

// The data manager's status while it verifies and closes the files (the task's state 2).
constexpr u32 kBdmFinishing = 150;
// A magnet task's .torrent becomes a task of at most this many files, none smaller than this.
constexpr size_t kMagnetMaxFiles = 300;
constexpr u64 kMagnetMinFileSize = 512;

slab* g_task_slab = nullptr;
slab* g_file_info_slab = nullptr;
// Read from the settings once, in init_bt_download_module; a later change of the setting has no
// effect until the next init.
s32 g_enabled = 1;
// 1: torrent parser; 2: peer handlers registered; 3: data manager module; 4: data pipe module,
// with the registrations and tables that follow it. uninit_bt_download_module undoes just what
// this number covers.
u32 g_started = 0;  // module steps done, for the undo
int g_dispatcher_step_fault = 0;  // test seam

s32 no_other_task(const u8*) { return 0; }
void no_signal() {}
bt_task_manager_ops g_tm_ops = {no_other_task, no_signal};
ds_timer_ops g_timer_ops = {start_timer, cancel_timer};

int tracker_peer(void* owner, u32 ip, u16 port) { return bt_add_bt_peer_resource(owner, ip, port); }
void dht_peer(void* requester, u32 ip, u16 port) { bt_add_bt_peer_resource(requester, ip, port); }

s32 hook_dispatch(download_task* task, data_pipe* pipe) { return dt_dispatch_at_pipe(task, pipe); }

// What the data manager tells the task.
const bdm_task_hooks kDataManagerHooks = {hook_dispatch,
                                          bt_notify_have_piece,
                                          bt_update_pipe_can_download_range,
                                          bt_query_hub_for_single_file,
                                          bt_report_single_file,
                                          bt_notify_report_task_success,
                                          bt_notify_file_closing_result_event,
                                          emb_reporter_bt_stop_file};

u32 setting_or(const char* key, u32 fallback) {
  // Starts as the fallback, which is what the caller gets when the settings call writes nothing.
  u32 v = fallback;
  settings_get_int_item(key, &v);
  return v;
}

// Stores the index in the key pointer itself, so keys need no memory of their own. They must not
// be dereferenced, and index 0 gives a null key that is still valid.
void* key_of(u32 index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }

bool magnet_fetching(const bt_task* bt) { return bt->_is_magnet != 0 && bt->_magnet_task != nullptr; }
// A magnet task whose fetch or conversion failed: no torrent, or one its closing data manager holds.
bool magnet_failed(const bt_task* bt) {
  // After a successful conversion the torrent is set and _conversion_closing is 0. Neither this
  // nor magnet_fetching is then true, and the task is treated like any other.
  return bt->_is_magnet != 0 && bt->_magnet_task == nullptr &&
         (bt->_torrent == nullptr || bt->_conversion_closing != 0);
}

// ---- user records ----

// One record per chosen index, sorted by index, each zeroed but for its index.
int bt_file_info_for_user_malloc_wrap(bt_task* bt, const u32* indexes, u32 count) {
  void* mem = nullptr;
  int ret = ob_malloc(static_cast<u32>(sizeof(bt_file_info_for_user) * count), &mem);
  if (ret != SUCCESS) return ret;
  auto* records = static_cast<bt_file_info_for_user*>(mem);
  for (u32 i = 0; i < count; ++i) {
    records[i] = bt_file_info_for_user{};
    records[i]._file_index = indexes[i];
  }
  // The order is needed by find_user_record's binary search. For 7, 2, 5 the first pass gives 2,
  // 7, 5 and then 2, 5, 7. Writing i + 1 < count avoids count - 1, which would wrap for 0.
  for (u32 i = 0; i + 1 < count; ++i) {  // bubble sort, ascending
    for (u32 j = 0; j + 1 < count - i; ++j) {
      if (records[j]._file_index > records[j + 1]._file_index) std::swap(records[j], records[j + 1]);
    }
  }
  bt->_user_files = records;
  return SUCCESS;
}

void free_user_files(bt_task* bt) {
  // The board was set up over the records, so it goes before them. Both pointers are cleared
  // because a failed build and a later delete can each come here.
  if (bt->_board != nullptr) uninit_customed_rw_sharebrd(bt->_board);
  bt->_board = nullptr;
  ob_free(bt->_user_files);
  bt->_user_files = nullptr;
}

bt_file_info_for_user* find_user_record(bt_file_info_for_user* records, u32 count, u32 index) {
  // Searches the half-open range from low to high. In 2, 5, 9 a search for 9 looks at 5, moves low
  // to 2 and finds it; a search for 4 looks at 5, then 2, and ends with low equal to high.
  u32 low = 0;
  u32 high = count;
  while (low < high) {
    const u32 mid = low + (high - low) / 2;
    if (records[mid]._file_index == index) return &records[mid];
    if (records[mid]._file_index < index) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return nullptr;
}

// Copies a file record into its user record under the board's write flag; -1 when refused.
int bt_file_info_for_user_write(bt_task* bt, const bt_file_info* info) {
  void* data = nullptr;
  // A refusal leaves the user's record as it was, and the caller then keeps _publish set. Once the
  // write has begun it must be ended, even if no record matches.
  if (cus_rws_begin_write_data(bt->_board, &data) != SUCCESS) return -1;
  bt_file_info_for_user* user = find_user_record(static_cast<bt_file_info_for_user*>(data),
                                                 bt->_file_num, info->_file_index);
  if (user != nullptr) {
    user->_file_size = info->_file_size;
    user->_downloaded_data_size = info->_downloaded_data_size;
    user->_written_data_size = info->_written_data_size;
    user->_file_percent = info->_file_percent;
    user->_file_status = info->_file_status;
    user->_query_result = info->_query_result;
    user->_error_code = info->_error_code;
    user->_has_record = info->_has_record;
    user->_accelerate_state = info->_accelerate_state;
  }
  cus_rws_end_write_data(bt->_board);
  return SUCCESS;
}

// ---- file records ----

void free_file_infos(bt_task* bt) {
  map* files = &bt->_file_info_map;
  // Frees the records first and the nodes after the walk, since successor still needs the nodes.
  for (set_node* n = map_begin(files); n != map_end(files); n = successor(files, n)) {
    mpool_free_slip(g_file_info_slab, map_node_pair(n)->_value);
  }
  map_clear(files);
}

// Requires at least one index, each below the torrent's file count and none twice. With 3 files,
// {0, 2} passes, while {0, 3} and {1, 1} fail.
int bt_check_task_para(bt_task* bt, const u32* indexes, u32 count) {
  const u32 file_num = tp_get_seed_file_num(bt->_torrent);
  if (count == 0 || count > file_num || indexes == nullptr) return BT_ERR_FILE_INDEX;
  for (u32 i = 0; i < count; ++i) {
    if (indexes[i] >= file_num) return BT_ERR_FILE_INDEX;
    for (u32 j = 0; j < i; ++j) {
      if (indexes[j] == indexes[i]) return BT_ERR_FILE_INDEX;
    }
  }
  return SUCCESS;
}

int bt_init_file_info(bt_task* bt, const u32* indexes, u32 count) {
  int ret = bt_check_task_para(bt, indexes, count);
  if (ret != SUCCESS) return ret;
  u32 min_kib = 0;
  settings_get_int_item("bt.min_bt_accelerate_file_size", &min_kib);
  // Widened before the multiplication: 4194304 KiB times 1024 is 2^32, which would become 0 in 32
  // bits.
  const u64 min_size = static_cast<u64>(min_kib) * 1024;
  for (u32 i = 0; i < count && ret == SUCCESS; ++i) {
    torrent_file_info* entry = nullptr;
    ret = tp_get_file_info(bt->_torrent, indexes[i], &entry);
    if (ret != SUCCESS) break;
    void* item = nullptr;
    ret = mpool_get_slip(g_file_info_slab, &item);
    if (ret != SUCCESS) break;
    auto* info = static_cast<bt_file_info*>(item);
    *info = bt_file_info{};
    info->_file_index = indexes[i];
    // Borrowed from the torrent's entry, not copied, so the name is usable only while the torrent
    // exists.
    info->_file_name = entry->_file_name;
    info->_file_name_len = entry->_file_name_len;
    info->_file_size = entry->_file_size;
    info->_publish = 1;
    // Files up to the minimum size start in the end state. With a setting of 0 this touches only
    // empty files.
    if (info->_file_size <= min_size) info->_accelerate_state = BT_ACCELERATE_END;
    const pair p{key_of(info->_file_index), info};
    ret = map_insert_node(&bt->_file_info_map, &p);
    if (ret != SUCCESS) {
      // A record that did not get into the map is out of free_file_infos's reach, so it is freed
      // here.
      mpool_free_slip(g_file_info_slab, info);
    } else {
      bt->_task._file_size += info->_file_size;
    }
  }
  // All or nothing: the records made so far go, and the size total they added to returns to 0.
  if (ret != SUCCESS) {
    free_file_infos(bt);
    bt->_task._file_size = 0;
  }
  return ret;
}

// Empties the containers kept inside the record. The file records are not included, as their slips
// need free_file_infos.
void clear_task_record(bt_task* bt) {
  map_clear(&bt->_file_task_info_map);
  list_clear(&bt->_query_para_list);
  set_clear(&bt->_wanted_files);
}

void free_task_record(bt_task* bt) {
  clear_task_record(bt);
  mpool_free_slip(g_task_slab, bt);
}

// A build that fails drops the record, unless it is a magnet task's conversion: that record
// stays the task manager's, failed.
void drop_built_record(bt_task* bt) {
  // _magnet_task is still set while bt_init_magnet_core_task runs the build, which is how a
  // conversion is recognised here.
  if (bt->_magnet_task != nullptr) {
    clear_task_record(bt);
  } else {
    free_task_record(bt);
  }
}

// ---- tracker and DHT ----

int bt_start_res_query_bt_tracker(bt_task* bt) {
  // Announces still under way are left to finish, so no tracker is asked twice at once.
  if (res_query_bt_tracker_exist(bt) == 1) return SUCCESS;
  list* urls = bt->_tracker_url_list;
  if (urls == nullptr || list_size(urls) == 0) return SUCCESS;
  bt->_tracker_state = BT_QUERY_RUNNING;
  u8* hash = nullptr;
  tp_get_file_info_hash(bt->_torrent, &hash);
  u32 taken = 0;
  for (list_node* n = list_begin(urls); n != list_end(urls); n = n->_next) {
    if (res_query_bt_tracker(bt, bt_res_query_bt_tracker_callback,
                             static_cast<const char*>(n->_data), hash) == SUCCESS) {
      // One accepted announce is enough to keep the state running. If none is accepted the state
      // is failed, but the result stays SUCCESS, since peers can also come from DHT.
      ++taken;
    }
  }
  if (taken == 0) bt->_tracker_state = BT_QUERY_FAILED;
  return SUCCESS;
}

void cancel_tracker_timer(bt_task* bt) {
  if (bt->_tracker_timer_id == 0) return;
  const u32 id = bt->_tracker_timer_id;
  // Cleared before the cancel, so a timeout delivered meanwhile no longer matches the id and is
  // ignored.
  bt->_tracker_timer_id = 0;
  g_timer_ops._cancel(id);
}

int bt_stop_res_query_bt_tracker(bt_task* bt) {
  // The queries go before the timer, because an answer's callback could otherwise start a new
  // timer after the old one was cancelled.
  res_query_cancel(bt, RQ_KIND_BT_TRACKER);
  bt->_tracker_state = BT_QUERY_STOPPED;
  cancel_tracker_timer(bt);
  return SUCCESS;
}

// Overwrites the stored id, so it may be called only while that is 0; both callers see to this.
int start_tracker_timer(bt_task* bt) {
  u32 id = 0;
  const int ret = g_timer_ops._start(bt_handle_query_bt_tracker_timeout, 1, BT_TRACKER_RETRY_MS,
                                     0, reinterpret_cast<uintptr_t>(bt), &id);
  if (ret == SUCCESS) bt->_tracker_timer_id = id;
  return ret;
}

int bt_start_res_query_dht(bt_task* bt) {
  bt->_dht_state = BT_QUERY_RUNNING;
  u8* hash = nullptr;
  tp_get_file_info_hash(bt->_torrent, &hash);
  const int ret = res_query_dht(bt, hash);
  if (ret != SUCCESS) {
    bt->_dht_state = BT_QUERY_FAILED;
    return ret;
  }
  list* nodes = nullptr;
  // The torrent's own nodes are an extra: without them the search goes on, and a failure to read
  // them is not an error.
  if (tp_get_dht_node_list(bt->_torrent, &nodes) == SUCCESS && nodes != nullptr &&
      list_size(nodes) > 0) {
    res_query_add_dht_nodes(bt, nodes);
  }
  return SUCCESS;
}

int bt_stop_res_query_dht(bt_task* bt) {
  // Only a running search is cancelled; a failed one keeps its state.
  if (bt->_dht_state == BT_QUERY_RUNNING) {
    res_query_cancel(bt, RQ_KIND_DHT);
    bt->_dht_state = BT_QUERY_STOPPED;
  }
  return SUCCESS;
}

void stop_searches(bt_task* bt) {
  bt_stop_query_hub(bt);
  bt_stop_res_query_bt_tracker(bt);
  bt_stop_res_query_dht(bt);
}

// ---- refresh ----

void bt_update_file_info_sub(bt_task* bt, bt_file_info* info) {
  // Finished (2) and failed (3) are final, so later refreshes leave the record alone.
  if (info->_file_status == 2 || info->_file_status == 3) return;
  bt_data_manager* bdm = &bt->_data_manager;
  const s32 status = bdm_get_file_status(bdm, info->_file_index);
  if (status > 0 && status <= 3) {
    info->_file_status = static_cast<u32>(status);
    info->_error_code = static_cast<u32>(bdm_get_file_err_code(bdm, info->_file_index));
    info->_file_percent = bdm_get_sub_file_percent(bdm, info->_file_index);
    info->_downloaded_data_size = bdm_get_sub_file_download_data_size(bdm, info->_file_index);
    info->_written_data_size = bdm_get_sub_file_writed_data_size(bdm, info->_file_index);
    if (info->_accelerate_state == BT_ACCELERATING) {
      const s32 sub = static_cast<s32>(info->_file_index);
      // The order of the tests matters. A file no longer downloading loses its acceleration. One
      // that is still being opened but has data is marked busy, so it is not judged idle. Only
      // then does idleness end the acceleration.
      if (status != 1) {
        bt_stop_accelerate(bt, info->_file_index);
      } else if (bdm_is_file_info_opening(bdm, info->_file_index) == 1 &&
                 info->_downloaded_data_size > 0) {
        cm_set_not_idle_status(&bt->_task._connect_manager, sub);
      } else if (cm_is_idle_status(&bt->_task._connect_manager, sub) == 1) {
        bt_stop_accelerate(bt, info->_file_index);
      }
    }
    info->_publish = 1;
  } else if (status == 0 && info->_accelerate_state == BT_ACCELERATING) {
    bt_stop_accelerate(bt, info->_file_index);
    // Set after bt_stop_accelerate, so that this value is the one that stands.
    info->_accelerate_state = BT_ACCELERATE_NONE;
  }
  // A downloading file (1) keeps its mark and is copied at each refresh. With another status the
  // mark is dropped once the copy succeeded; a refused copy leaves it set.
  if (info->_publish == 1 && bt_file_info_for_user_write(bt, info) == SUCCESS &&
      info->_file_status != 1) {
    info->_publish = 0;
  }
}

int bt_update_task_info(bt_task* bt) {
  download_task* task = &bt->_task;
  // Figures are refreshed only while the task is running or finishing; in other states nothing is
  // touched.
  if (task->_task_status != TASK_S_RUNNING && task->_task_status != TASK_S_VOD) {
    return DT_ERR_NOT_RUNNING;
  }
  bt_data_manager* bdm = &bt->_data_manager;
  const u32 code = bdm_get_status_code(bdm);
  if (code == BDM_STATUS_SUCCESS || code == kBdmFinishing || code == BDM_STATUS_RUNNING) {
    task->_task_status = code == BDM_STATUS_SUCCESS     ? TASK_S_SUCCESS
                         : code == kBdmFinishing ? TASK_S_VOD
                                                 : TASK_S_RUNNING;
    task->_failed_code = 0;
  } else {
    // Any other code is an error and becomes the task's failure code. The figures below are still
    // updated, so a failed task shows its last progress.
    dt_failure_exit(task, code);
  }
  task->_percent = bdm_get_total_file_percent(bdm);
  task->_downloaded_data_size = bdm_get_total_file_download_data_size(bdm);
  task->_written_data_size = bdm_get_total_file_writed_data_size(bdm);
  if (task->_written_data_size > 0) task->_file_create_status = 1;
  dt_update_task_info(task);
  // The task's own connections and those of the accelerated files are counted separately, so the
  // two speeds are added.
  task->_upload_speed = cm_get_upload_speed(&task->_connect_manager) +
                        cm_get_sub_manager_upload_speed(&task->_connect_manager);
  map* files = &bt->_file_info_map;
  for (set_node* n = map_begin(files); n != map_end(files); n = successor(files, n)) {
    bt_update_file_info_sub(bt, static_cast<bt_file_info*>(map_node_pair(n)->_value));
  }
  // Starts at most one acceleration per refresh. With the default limit of 1 and one file in the
  // map, 1 < 1 is false and nothing starts.
  if (task->_task_status == TASK_S_RUNNING &&
      map_size(&bt->_file_task_info_map) < setting_or("bt.max_bt_accelerate_num", 1)) {
    bt_start_next_accelerate(bt);
  }
  return SUCCESS;
}

// ---- deleting ----

// The data of every chosen file: the file, its ".bv" and ".bv.cfg"; then its directory when
// the entry has one and it is empty.
void bt_delete_tmp_file(bt_task* bt) {
  // The parts are joined without a separator, so the data path and the entry's path must each end
  // with their own, as in "/d/" + "a/" + "x.bin".
  const std::string dir(bt->_data_path, bt->_data_path_len);
  map* files = &bt->_file_info_map;
  for (set_node* n = map_begin(files); n != map_end(files); n = successor(files, n)) {
    const auto* info = static_cast<const bt_file_info*>(map_node_pair(n)->_value);
    torrent_file_info* entry = nullptr;
    // Paths come from the torrent, so this has to run before tp_destroy. A file without an entry
    // or a name is skipped and the others are still deleted.
    if (tp_get_file_info(bt->_torrent, info->_file_index, &entry) != SUCCESS || entry == nullptr ||
        entry->_file_name == nullptr) {
      continue;
    }
    const std::string folder =
        dir + std::string(entry->_file_path != nullptr ? entry->_file_path : "",
                          entry->_file_path != nullptr ? entry->_file_path_len : 0);
    const std::string path = folder + std::string(entry->_file_name, entry->_file_name_len);
    ob_delete_file(path.c_str());
    ob_delete_file((path + ".bv").c_str());
    ob_delete_file((path + ".bv.cfg").c_str());
    if (entry->_file_path_len > 0) ob_rmdir(folder.c_str());
  }
}

// Takes the task apart in the reverse of its build order and ends with the data manager, which
// closes its files later. The deferred code tells the caller that the record, its torrent and its
// file records live on until bt_notify_file_closing_result_event frees them.
int bt_delete_task_impl(bt_task* bt) {
  download_task* task = &bt->_task;
  // Nothing of the hub may answer into the record once it closes.
  bt_stop_query_hub(bt);
  bt_clear_accelerate(bt);
  free_user_files(bt);
  bt->_tracker_url_list = nullptr;
  ds_unit_dispatcher(&task->_dispatcher);
  cm_uninit_bt_connect_manager(&task->_connect_manager);
  bdm_uninit_struct(&bt->_data_manager);
  return DM_ERR_DEFERRED;
}

}  // namespace

// ---- module ----

int init_bt_download_module(void) {
  s32 enabled = 1;
  // Enabled unless the setting says otherwise. The module is set up even when disabled; the task
  // functions then turn work away themselves.
  settings_get_bool_item("bt.enable_bt_download", &enabled);
  g_enabled = enabled != 0 ? 1 : 0;
  g_started = 0;
  int ret = mpool_create_slab_once(&g_task_slab, sizeof(bt_task), 1);
  if (ret == SUCCESS) ret = mpool_create_slab_once(&g_file_info_slab, sizeof(bt_file_info), 16);
  if (ret == SUCCESS) ret = bt_hub_module_init();
  if (ret == SUCCESS && (ret = init_tp_module()) == SUCCESS) g_started = 1;
  if (ret == SUCCESS) {
    res_query_register_add_bt_res_handler(tracker_peer);
    res_query_register_dht_res_handler(dht_peer);
    // Counted before bdm_init_module runs: if that fails, the two handlers are withdrawn but the
    // data manager's module is not shut down.
    g_started = 2;
    ret = bdm_init_module();
  }
  if (ret == SUCCESS) bdm_set_task_hooks(&kDataManagerHooks);
  if (ret == SUCCESS) {
    g_started = 3;
    ret = init_bt_data_pipe();
  }
  if (ret == SUCCESS) {
    // Counted before the tables are filled, so a failure while filling them still clears both
    // tables and the registrations.
    g_started = 4;
    cm_kind_register(CM_KIND_BT, &bt_kind_ops);
    reporter_set_bt_source(bt_report_values);
    ret = build_speedup_pipe_function_table();
    if (ret == SUCCESS) ret = build_bt_pipe_function_table();
  }
  if (ret != SUCCESS) uninit_bt_download_module();
  return ret;
}

int uninit_bt_download_module(void) {
  // Runs the steps backwards from the one reached. After a failed data pipe init the count is 3,
  // so this block is skipped and the ones below run.
  if (g_started >= 4) {
    clear_bt_pipe_function_tables();
    reporter_set_bt_source(nullptr);
    cm_kind_register(CM_KIND_BT, nullptr);
    uninit_bt_data_pipe();
  }
  if (g_started >= 3) {
    bdm_set_task_hooks(nullptr);
    bdm_uninit_module();
  }
  if (g_started >= 2) {
    res_query_register_dht_res_handler(nullptr);
    res_query_register_add_bt_res_handler(nullptr);
  }
  if (g_started >= 1) uninit_tp_module();
  g_started = 0;
  bt_hub_module_uninit();
  mpool_destroy_slab_once(&g_file_info_slab);
  mpool_destroy_slab_once(&g_task_slab);
  return SUCCESS;
}

s32 bt_is_enable_download(void) { return g_enabled; }

void bt_set_task_manager_ops(const bt_task_manager_ops* ops) {
  g_tm_ops.tm_is_task_exist_by_info_hash =
      ops != nullptr && ops->tm_is_task_exist_by_info_hash != nullptr
          ? ops->tm_is_task_exist_by_info_hash
          : no_other_task;
  g_tm_ops.tm_signal_sevent_handle =
      ops != nullptr && ops->tm_signal_sevent_handle != nullptr ? ops->tm_signal_sevent_handle
                                                                : no_signal;
}

void bt_set_timer_ops(const ds_timer_ops* ops) {
  // The struct is copied, so the caller's need not live on. Null brings back the default timers.
  g_timer_ops = ops != nullptr ? *ops : ds_timer_ops{start_timer, cancel_timer};
}

const ds_timer_ops* bt_timer_ops(void) { return &g_timer_ops; }

void bt_test_fail_dispatcher_step(int code) { g_dispatcher_step_fault = code; }

// ---- the task ----

int bt_create_task(download_task** out) {
  if (out == nullptr) return DT_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  void* item = nullptr;
  int ret = mpool_get_slip(g_task_slab, &item);
  if (ret != SUCCESS) return ret;
  auto* bt = static_cast<bt_task*>(item);
  // Zero means "none" throughout the record: no torrent, no timer, no magnet fetch. A slip does
  // not have to come zeroed, so this must precede the container inits.
  std::memset(static_cast<void*>(bt), 0, sizeof(*bt));
  map_init(&bt->_file_info_map, file_info_map_compare_fun);
  map_init(&bt->_file_task_info_map, file_info_map_compare_fun);
  list_init(&bt->_query_para_list);
  set_init(&bt->_wanted_files, file_info_map_compare_fun);
  *out = &bt->_task;
  return SUCCESS;
}

// On failure an ordinary task's record is already freed and must not be used again, unless
// out_closing is 1: the close notice then frees it. A conversion's record survives either way.
int bt_init_task(const bt_task_para* para, download_task* task, u32* out_closing) {
  if (out_closing != nullptr) *out_closing = 0;
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  if (!g_enabled || para == nullptr) {
    drop_built_record(bt);
    return !g_enabled ? static_cast<int>(BT_ERR_DISABLED) : static_cast<int>(DT_ERR_INVALID_ARGUMENT);
  }
  // 1. The data directory.
  if (para->_data_path == nullptr || para->_data_path_len == 0 ||
      para->_data_path_len >= BT_DATA_PATH_ROOM || para->_seed_path == nullptr ||
      para->_seed_path_len >= BT_SEED_PATH_ROOM) {
    drop_built_record(bt);
    return DT_ERR_INVALID_DIR;
  }
  std::memcpy(bt->_data_path, para->_data_path, para->_data_path_len);
  // The length test above keeps one byte free for this: the longest accepted path has
  // BT_DATA_PATH_ROOM - 1 characters.
  bt->_data_path[para->_data_path_len] = '\0';
  bt->_data_path_len = para->_data_path_len;
  if (ob_file_exist_ex(bt->_data_path, 1) != 1) {
    drop_built_record(bt);
    return DT_ERR_INVALID_DIR;
  }
  // 2. Kind and state.
  init_task(task, BT_TASK_TYPE);
  // 3. The chosen indexes, each once.
  int ret = SUCCESS;
  // The set both finds an index given twice and later tells the parser which files are wanted, so
  // it is filled before the torrent is created.
  for (u32 i = 0; i < para->_file_num && ret == SUCCESS; ++i) {
    ret = set_insert_node(&bt->_wanted_files, key_of(para->_file_indexes[i]));
    if (ret == CONTAINER_ALREADY_EXIST) ret = BT_ERR_FILE_INDEX;
  }
  if (ret != SUCCESS) {
    drop_built_record(bt);
    return ret;
  }
  // 4. The torrent.
  const std::string seed(para->_seed_path, para->_seed_path_len);
  char title[TP_DIR_ROOM];
  u32 title_len = sizeof title;
  u32 encoding = 0;
  u32 file_num = 0;
  // The first pass only finds the title and encoding. They are then fixed on the new parser, which
  // must happen before tp_task_parse_seed reads the torrent for good.
  ret = tp_pre_parser_seed(seed.c_str(), para->_switch_mode, &encoding, &file_num, title,
                           &title_len);
  if (ret == SUCCESS) ret = tp_create(&bt->_torrent, para->_switch_mode, &bt->_wanted_files);
  if (ret == SUCCESS) ret = tp_set_exist_seed_title_name(bt->_torrent, title, title_len);
  if (ret == SUCCESS) ret = tp_force_set_seed_encoding(bt->_torrent, encoding);
  if (ret == SUCCESS) ret = tp_task_parse_seed(bt->_torrent, seed.c_str());
  u8* hash = nullptr;
  if (ret == SUCCESS) ret = tp_get_file_info_hash(bt->_torrent, &hash);
  // 5. Another task of the same torrent.
  if (ret == SUCCESS && bt->_is_magnet == 0 && g_tm_ops.tm_is_task_exist_by_info_hash(hash) == 1) {
    // A conversion is exempt from this test: only tasks with _is_magnet 0 are turned away as
    // duplicates.
    ret = DT_ERR_TASK_EXISTS;
  }
  if (ret != SUCCESS) {
    tp_destroy(bt->_torrent);
    bt->_torrent = nullptr;
    drop_built_record(bt);
    return ret;
  }
  // Names the stage about to run, so the undo covers just the finished ones. If the connect
  // manager fails, step is 8: the file records are freed, but the connect manager is not shut
  // down.
  u32 step = 5;
  // 6. The user records and their board.
  bt->_file_num = para->_file_num;
  ret = bt_check_task_para(bt, para->_file_indexes, para->_file_num);
  if (ret == SUCCESS) {
    ret = bt_file_info_for_user_malloc_wrap(bt, para->_file_indexes, para->_file_num);
  }
  if (ret == SUCCESS) ret = init_customed_rw_sharebrd(bt->_user_files, &bt->_board);
  // 7. The tracker URLs (the torrent's).
  if (ret == SUCCESS) {
    step = 7;
    // The list belongs to the torrent; the task only points to it and must not free it.
    tp_get_tracker_url(bt->_torrent, &bt->_tracker_url_list);
    // 8. The file records.
    ret = bt_init_file_info(bt, para->_file_indexes, para->_file_num);
  }
  // 9. The connect manager.
  if (ret == SUCCESS) {
    step = 8;
    // Gets the data manager's address before that is initialised, so it may keep the pointer but
    // not use what lies behind it yet.
    ret = cm_init_bt_connect_manager(&task->_connect_manager, &bt->_data_manager,
                                     bdm_can_abandon_resource);
  }
  // 10. The data manager.
  if (ret == SUCCESS) {
    step = 9;
    ret = bdm_init_struct(&bt->_data_manager, task, bt->_torrent, para->_file_indexes,
                          para->_file_num, bt->_data_path, bt->_data_path_len);
  }
  // 11. The dispatcher.
  if (ret == SUCCESS) {
    step = 10;
    dispatcher_data_info info{};
    // Comes last because the dispatcher needs both the data manager's functions and the connect
    // manager.
    ret = bdm_get_dispatcher_data_info(&bt->_data_manager, &info);
    if (ret == SUCCESS) ret = ds_init_dispatcher(&task->_dispatcher, &info, &task->_connect_manager);
    // The fault replaces the result only after the real step has succeeded, which takes the undo
    // down its longest path.
    if (ret == SUCCESS && g_dispatcher_step_fault != 0) ret = g_dispatcher_step_fault;
  }
  if (ret == SUCCESS) {
    // 12. The hub query report.
    std::memset(&task->_res_query_report_para, 0, sizeof(task->_res_query_report_para));
    return SUCCESS;
  }
  // Undo in reverse.
  if (step >= 7) bt->_tracker_url_list = nullptr;
  free_user_files(bt);
  if (step >= 8) free_file_infos(bt);
  if (step >= 9) cm_uninit_bt_connect_manager(&task->_connect_manager);
  if (step >= 10) {
    // The data manager closes what it opened; the close notice frees the rest (a conversion's
    // record stays the task manager's until its delete).
    if (bt->_magnet_task != nullptr) bt->_conversion_closing = 1;
    // The closing mark is set before this call, so the notice finds it whenever it comes. The
    // torrent is kept, because the data manager still works with it.
    bdm_uninit_struct(&bt->_data_manager);
    if (out_closing != nullptr) *out_closing = 1;
    return ret;
  }
  tp_destroy(bt->_torrent);
  bt->_torrent = nullptr;
  drop_built_record(bt);
  return ret;
}

namespace {

int bt_start_task_impl(bt_task* bt) {
  download_task* task = &bt->_task;
  // The results of both searches are ignored: a task without trackers or DHT can still run on
  // other sources.
  bt_start_res_query_bt_tracker(bt);
  bt_start_res_query_dht(bt);
  u32 now = 0;
  ob_time(&now);
  task->_start_time = now;
  const int ret = ds_start_dispatcher(&task->_dispatcher);
  if (ret != SUCCESS) {
    // The searches were started before the dispatcher, so they have to be stopped when it fails.
    stop_searches(bt);
    dt_failure_exit(task, static_cast<u32>(ret));
    return ret;
  }
  task->_task_status = TASK_S_RUNNING;
  return SUCCESS;
}

// The magnet task's .torrent becomes this task: at most 300 files, in file order, none of the
// padding files and none below 512 bytes.
int bt_init_magnet_core_task(bt_task* bt) {
  auto* magnet = static_cast<bt_magnet_task*>(bt->_magnet_task);
  char seed[BT_SEED_PATH_ROOM];
  char data[BT_DATA_PATH_ROOM];
  int ret = bm_get_seed_full_path(magnet, seed, sizeof seed);
  if (ret == SUCCESS) ret = bm_get_data_path(magnet, data, sizeof data);
  tp_seed_info* info = nullptr;
  if (ret == SUCCESS) ret = tp_get_seed_info(seed, bt->_magnet_mode, &info);
  std::vector<u32> chosen;
  if (ret == SUCCESS) {
    static constexpr char kPadding[] = "_____padding_file";
    // The limit counts chosen files, not those looked at, so skipped entries do not use it up.
    for (u32 i = 0; i < info->_file_num && chosen.size() < kMagnetMaxFiles; ++i) {
      const torrent_file_info& f = info->_file_info_array[i];
      // Compares only the 17 leading characters, without the terminator, so names with a suffix
      // match as well.
      const bool padding = f._file_name != nullptr && std::strncmp(f._file_name, kPadding, sizeof kPadding - 1) == 0;
      // A file of 512 bytes is kept and one of 511 is not. If none is left, the build refuses the
      // empty choice.
      if (!padding && f._file_size >= kMagnetMinFileSize) chosen.push_back(f._file_index);
    }
    // Freed before the build, which works from the copied indexes alone.
    tp_release_seed_info(info);
    const bt_task_para para{seed, static_cast<u32>(std::strlen(seed)), data, static_cast<u32>(std::strlen(data)),
                            chosen.data(), static_cast<u32>(chosen.size()), bt->_magnet_mode};
    u32 closing = 0;
    ret = bt_init_task(&para, &bt->_task, &closing);
  }
  if (ret != SUCCESS) {
    // The fetch is over; the record waits, failed, for its delete.
    bm_destory_task(magnet);
    // With this null, magnet_failed becomes true and the other functions treat the task as failed.
    // On success the magnet is left to bt_update_magnet, which still reads it.
    bt->_magnet_task = nullptr;
    dt_failure_exit(&bt->_task, BT_ERR_MAGNET_TO_TASK);
    return ret;
  }
  return SUCCESS;
}

// The magnet fetch's state, once a second: failed, done (the task converts and starts), or on.
int bt_update_magnet(bt_task* bt) {
  auto* magnet = static_cast<bt_magnet_task*>(bt->_magnet_task);
  if (bt->_task._task_status == TASK_S_FAILED) return SUCCESS;
  u32 status = BM_FETCHING;
  bm_get_task_status(magnet, &status);
  if (status == BM_FAILED) {
    dt_failure_exit(&bt->_task, BT_ERR_MAGNET_FETCH_FAILED);
    bm_destory_task(magnet);
    bt->_magnet_task = nullptr;
    return SUCCESS;
  }
  if (status != BM_TORRENT_OK) return SUCCESS;
  const int ret = bt_init_magnet_core_task(bt);
  if (ret != SUCCESS) return ret;
  // Read before the magnet is destroyed on the next line.
  const u32 restart = magnet->_restart;
  bm_destory_task(magnet);
  bt->_magnet_task = nullptr;
  // The result is not needed: a failed start marks the task as failed itself. _magnet_task is null
  // by now, so the task already counts as an ordinary one.
  bt_start_task_impl(bt);
  // With the restart flag set the caller gets -1, although the task has been converted and its
  // start attempted.
  return restart != 0 ? -1 : SUCCESS;
}

}  // namespace

// Ties the fetch to the task, which from here on destroys the magnet. On an error return nothing
// has been taken over and the magnet remains the caller's.
int bt_init_magnet_task(download_task* task, bt_magnet_task* magnet, u32 switch_mode) {
  if (task == nullptr || magnet == nullptr) return DT_ERR_INVALID_ARGUMENT;
  if (!g_enabled) return BT_ERR_DISABLED;
  bt_task* bt = bt_of(task);
  init_task(task, BT_TASK_TYPE);
  bt->_is_magnet = 1;
  bt->_magnet_task = magnet;
  bt->_magnet_mode = switch_mode;
  return SUCCESS;
}

int bt_start_task(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  // Only the state changes; dispatcher and searches start once bt_update_magnet has converted the
  // task.
  if (magnet_fetching(bt)) {
    task->_task_status = TASK_S_RUNNING;
    return SUCCESS;
  }
  if (!g_enabled) return BT_ERR_DISABLED;
  return bt_start_task_impl(bt);
}

int bt_stop_task(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  task->_task_status = TASK_S_STOPPED;
  // These tasks have no running dispatcher or searches, so the changed state is all there is to
  // do.
  if (magnet_fetching(bt) || magnet_failed(bt) || !g_enabled) return SUCCESS;
  // Reported first, while the task's connections and counters are still in place.
  emb_reporter_bt_stop_task(task);
  stop_searches(bt);
  bt_clear_accelerate(bt);
  ds_stop_dispatcher(&task->_dispatcher);
  // Set again so that stopped is the final state, whatever the steps above did to it.
  task->_task_status = TASK_S_STOPPED;
  return SUCCESS;
}

int bt_delete_task(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  if (!g_enabled) return SUCCESS;
  bt_task* bt = bt_of(task);
  // A magnet task not yet converted (or whose fetch failed) has nothing open: freed at once,
  // unless a failed conversion's data manager still closes: its notice frees it.
  if (bt->_conversion_closing != 0) {
    // 2 means that a delete was asked for while the files still close. The close notice tests for
    // 1 only, so with 2 it takes the full path and frees the record.
    bt->_conversion_closing = 2;
    task->_task_status = TASK_S_STOPPED;
    return DM_ERR_DEFERRED;
  }
  if (magnet_fetching(bt) || magnet_failed(bt)) {
    bm_destory_task(static_cast<bt_magnet_task*>(bt->_magnet_task));
    bt->_magnet_task = nullptr;
    task->_task_status = TASK_S_STOPPED;
    tp_destroy(bt->_torrent);
    free_file_infos(bt);
    free_user_files(bt);
    // Comes last, because everything freed above is reached through this record.
    free_task_record(bt);
    return SUCCESS;
  }
  return bt_delete_task_impl(bt);
}

int bt_update_info(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  if (magnet_fetching(bt)) return bt_update_magnet(bt);
  if (magnet_failed(bt)) return SUCCESS;
  return bt_update_task_info(bt);
}

s32 bt_is_task_exist_by_info_hash(download_task* task, const u8* info_hash) {
  if (task == nullptr || info_hash == nullptr) return 0;
  bt_task* bt = bt_of(task);
  u8* hash = nullptr;
  if (bt->_torrent == nullptr || tp_get_file_info_hash(bt->_torrent, &hash) != SUCCESS) return 0;
  // An info hash is a 20-byte SHA-1 digest, so both pointers must lead to at least that many
  // bytes.
  return std::memcmp(hash, info_hash, 20) == 0 ? 1 : 0;
}

s32 bt_is_task_exist_by_gcid(download_task* task, const u8* gcid) {
  u32 index = 0;
  return bt_get_task_connect_manager(task, gcid, &index) != nullptr ? 1 : 0;
}

connect_manager* bt_get_task_connect_manager(download_task* task, const u8* gcid,
                                             u32* file_index) {
  if (task == nullptr || gcid == nullptr) return nullptr;
  bt_task* bt = bt_of(task);
  if (magnet_fetching(bt) || magnet_failed(bt) || bt->_torrent == nullptr) return nullptr;
  map* files = &bt->_file_info_map;
  for (set_node* n = map_begin(files); n != map_end(files); n = successor(files, n)) {
    const u32 index = static_cast<const bt_file_info*>(map_node_pair(n)->_value)->_file_index;
    u8 id[20];
    // The hub's id is preferred; the calculated one is read only where the hub gave none.
    if ((bdm_get_shub_gcid(&bt->_data_manager, index, id) == 1 ||
         bdm_get_calc_gcid(&bt->_data_manager, index, id) == 1) &&
        std::memcmp(id, gcid, 20) == 0) {
      if (file_index != nullptr) *file_index = index;
      return &task->_connect_manager;
    }
  }
  return nullptr;
}

int bt_get_file_info_pool(download_task* task, bt_file_info_pool* slot) {
  if (task == nullptr || slot == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  // The slot gets the board and records themselves, not copies, so it is usable only until
  // free_user_files runs.
  slot->_task_id = task->_task_id;
  slot->_file_num = bt->_file_num;
  slot->_brd_ptr = bt->_board;
  slot->_file_info_for_user = bt->_user_files;
  return SUCCESS;
}

int bt_get_file_info(bt_file_info_pool* slot, bt_file_info_for_user* out, u32 file_index) {
  if (slot == nullptr || out == nullptr || slot->_brd_ptr == nullptr) return BT_ERR_FILE_INDEX;
  void* data = nullptr;
  const int ret = cus_rws_begin_read_data(slot->_brd_ptr, &data);
  if (ret != SUCCESS) return ret;
  const bt_file_info_for_user* found =
      find_user_record(static_cast<bt_file_info_for_user*>(data), slot->_file_num, file_index);
  // Copied while the read is open, so the caller's struct cannot mix two writes. The read is ended
  // even when the index is unknown.
  if (found != nullptr) *out = *found;
  cus_rws_end_read_data(slot->_brd_ptr);
  return found != nullptr ? static_cast<int>(SUCCESS) : static_cast<int>(BT_ERR_FILE_INDEX);
}

int bt_add_bt_peer_resource(void* requester, u32 ip, u16 port) {
  if (requester == nullptr) return DT_ERR_INVALID_ARGUMENT;
  // A magnet requester's peers go to its metadata pipes.
  if (*static_cast<const u32*>(requester) == BT_MAGNET_REQUESTER_KIND) {
    // The requester's first 32 bits decide its type, so bt_magnet_task must begin with this tag
    // and a bt_task must not begin with the same value.
    return bmt_add_bt_resource(static_cast<bt_magnet_task*>(requester), ip, port);
  }
  bt_task* bt = static_cast<bt_task*>(requester);
  // Peers that arrive without a usable torrent are dropped without an error.
  if (magnet_fetching(bt) || magnet_failed(bt)) return SUCCESS;
  u8* hash = nullptr;
  const int ret = tp_get_file_info_hash(bt->_torrent, &hash);
  if (ret != SUCCESS) return ret;
  return cm_add_bt_resource(&bt->_task._connect_manager, ip, port, hash);
}

// ---- the data manager's notices ----

int bt_notify_file_closing_result_event(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  if (bt->_conversion_closing == 1) {
    // A failed conversion closed: the task manager still holds the failed record.
    bt->_conversion_closing = 0;
    // The record stays, but without a torrent, so magnet_failed remains true although the closing
    // mark is now 0. A later delete then frees the record at once.
    free_file_infos(bt);
    tp_destroy(bt->_torrent);
    bt->_torrent = nullptr;
    return SUCCESS;
  }
  bt->_conversion_closing = 0;
  if (task->_is_delete_file == 1) {
    // Must run before the two frees below, since it reads both the file records and the torrent.
    bt_delete_tmp_file(bt);
  }
  free_file_infos(bt);
  tp_destroy(bt->_torrent);
  bt->_torrent = nullptr;
  // task points into this record, so it must not be used after this line. The signal follows, so
  // the task manager wakes when the record is already gone.
  free_task_record(bt);
  g_tm_ops.tm_signal_sevent_handle();
  return SUCCESS;
}

int bt_notify_report_task_success(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  reporter_bt_task_download_stat(task);
  emb_reporter_bt_task_download_stat(task);
  return SUCCESS;
}

s32 bt_report_single_file(download_task* task, u32 file_index, s32 success) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  if (success == 1) {
    void* value = nullptr;
    map_find_node(&bt->_file_info_map, key_of(file_index), &value);
    const auto* info = static_cast<const bt_file_info*>(value);
    // Only a file for which the hub had no record is offered to it as new. An index missing from
    // the map leaves value null and skips this, but the statistics are still sent.
    if (info != nullptr && info->_has_record == 0) reporter_bt_insert_res(task, file_index);
    reporter_bt_download_stat(task, file_index);
    emb_reporter_bt_file_download_stat(task, file_index);
  } else {
    emb_reporter_bt_file_download_fail(task, file_index);
  }
  return SUCCESS;
}

int bt_notify_have_piece(download_task* task, u32 piece_index) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  return cm_notify_have_piece(&task->_connect_manager, piece_index);
}

int bt_update_pipe_can_download_range(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  return cm_update_pipe_can_download_range(&task->_connect_manager);
}

// ---- the tracker announces ----

int bt_res_query_bt_tracker_callback(void* owner, s32 result) {
  if (owner == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = static_cast<bt_task*>(owner);
  // All of the task's trackers report here, so the state is that of the latest answer.
  if (result != SUCCESS) {
    bt->_tracker_state = BT_QUERY_FAILED;
  } else {
    bt->_tracker_state = BT_QUERY_SUCCESS;
    cm_create_pipes(&bt->_task._connect_manager);
  }
  // With several trackers the first answer starts the timer and the later ones find it running.
  if (bt->_tracker_timer_id == 0) {
    const int ret = start_tracker_timer(bt);
    if (ret != SUCCESS) dt_failure_exit(&bt->_task, static_cast<u32>(ret));
  }
  return SUCCESS;
}

void bt_handle_query_bt_tracker_timeout(msg_info* info, s32 errcode, s16 /*remain*/,
                                        u32 /*elapsed*/, u32 msgid) {
  if (errcode == -2 || info == nullptr) return;
  bt_task* bt = reinterpret_cast<bt_task*>(info->user_data);
  if (bt == nullptr || bt->_tracker_timer_id != msgid) return;
  // Cleared at once, so that start_tracker_timer or the next answer can set a new one.
  bt->_tracker_timer_id = 0;
  download_task* task = &bt->_task;
  if (task->_task_status != TASK_S_RUNNING || res_query_bt_tracker_exist(bt) == 1) {
    // A running task whose announces are still out waits for another interval; a task that no
    // longer runs gets no new timer.
    if (task->_task_status == TASK_S_RUNNING) start_tracker_timer(bt);
    return;
  }
  // Asks again only if both the whole engine and this task want more peers.
  if (cm_is_global_need_more_res() == 1 &&
      cm_is_need_more_peer_res(&task->_connect_manager, -1) == 1) {
    // No timer is set here, as bt_res_query_bt_tracker_callback does that when an answer comes.
    bt_start_res_query_bt_tracker(bt);
  } else {
    // With enough peers the timer only starts over, so the need is looked at again after the same
    // interval.
    const int ret = start_tracker_timer(bt);
    if (ret != SUCCESS) dt_failure_exit(task, static_cast<u32>(ret));
  }
}
