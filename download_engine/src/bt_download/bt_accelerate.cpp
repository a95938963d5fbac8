// Acceleration of single files of a BitTorrent task through a sub connect manager fed by the
// server hub, the peer hub and the partner tracker.
#include <cstring>

#include "bt_download/bt_accelerate.h"
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "connect_manager/connect_manager_interface.h"
#include "interface/ob_os.h"

namespace {

// Holds the acceleration records. Null until the module starts; stop_accelerate_sub gives records
// back here.
slab* g_accelerate_slab = nullptr;

const bt_hub_ops kHubQueries = {res_query_bt_info, res_query_shub_by_cid, res_query_phub,
                                res_query_tracker, res_query_cancel};
// The table in use. Queries and cancels go through it, so a replaced sender should be paired with
// a cancel that knows its queries.
bt_hub_ops g_hub_ops = kHubQueries;

// The placeholder origin of a server-hub query without the hub's GCID.
constexpr char kNoOriginUrl[] = "http://127.0.0.1";

// Report rows of the task's hub-query block.
enum report_row : u32 { kRowShub = 0, kRowPhub = 1, kRowTracker = 2 };

u32 setting_or(const char* key, u32 fallback) {
  u32 v = fallback;
  settings_get_int_item(key, &v);
  return v;
}

// The index itself is the map key, so nothing is allocated for it; file 0 has the null pointer as
// its key.
void* key_of(u32 index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }

connect_manager* cm_of(bt_task* bt) { return &bt->_task._connect_manager; }

bool downloading(bt_task* bt, u32 index) {
  return bdm_get_file_status(&bt->_data_manager, index) == 1;
}

// There is one start time per row for the whole task, not per file: with several files
// accelerated, a later query of the same kind overwrites it.
u32* start_time_of(res_query_report_para* rp, report_row row) {
  return row == kRowShub ? &rp->_shub_start_time
                         : row == kRowPhub ? &rp->_phub_start_time : &rp->_tracker_start_time;
}

// An answer of a row: its time since the row's query went out, then the counts.
void count_answer(bt_task* bt, report_row row, bool failed) {
  res_query_report_para* rp = &bt->_task._res_query_report_para;
  res_query_stat* s = &rp->_stat[row];
  const u32 now = ob_now_ms();
  const u32 start = *start_time_of(rp, row);
  // A start time ahead of the clock counts as 0 instead of wrapping to a huge duration.
  const u32 took = now >= start ? now - start : 0;
  if (took > s->_max_time) s->_max_time = took;
  // A minimum of 0 stands for none yet, so the next answer's time replaces it.
  s->_min_time = s->_min_time == 0 ? took : (took < s->_min_time ? took : s->_min_time);
  const u64 answers = static_cast<u64>(s->_succ_num) + s->_fail_num;
  // Running mean over all answers, failed ones included. It must be taken before the counts below
  // rise: with an average of 100 ms over 3 answers, a fourth of 200 ms gives (200 + 100 x 3) / 4 =
  // 125. The 64-bit product cannot overflow here.
  s->_avg_time = static_cast<u32>((took + static_cast<u64>(s->_avg_time) * answers) / (answers + 1));
  if (failed) {
    ++s->_fail_num;
  } else {
    ++s->_succ_num;
  }
}

void set_accelerate_state(bt_task* bt, u32 index, u32 state) {
  bt_file_info* info = bt_find_file_info(bt, index);
  if (info == nullptr) return;
  info->_accelerate_state = state;
  info->_publish = 1;
}

// The task base's look-up for peers of a hub answer without GCID: the sub-file's hub GCID.
const u8* sub_file_peer_gcid(download_task* task, s32 file_index, u8* gcid, u64* size) {
  // A negative index names no sub-file, so there is no GCID to offer.
  if (file_index < 0) return nullptr;
  bt_task* bt = bt_of(task);
  const u32 index = static_cast<u32>(file_index);
  if (bt->_torrent == nullptr || bdm_get_shub_gcid(&bt->_data_manager, index, gcid) != 1) {
    return nullptr;
  }
  *size = bdm_get_sub_file_size(&bt->_data_manager, index);
  return gcid;
}

const dt_kind_hooks kTaskHooks = {sub_file_peer_gcid, nullptr};

// The answer's record while its file is still accelerated; null for a late one.
bt_file_task_info* record_of(void* user_data) {
  auto* query = static_cast<res_query_user_data*>(user_data);
  if (query == nullptr || query->_task == nullptr || query->_file_index < 0) return nullptr;
  // Looking the file up in the map, instead of trusting the identity alone, is what filters out
  // answers for a file whose acceleration has ended.
  return bt_find_accelerate(bt_of(query->_task), static_cast<u32>(query->_file_index));
}

// After an answer that kept the acceleration: the repeating re-query timer, once.
void keep_requerying(bt_task* bt, bt_file_task_info* rec) {
  if (rec->_timer_id != 0) return;
  u32 id = 0;
  // The timer carries the bare record pointer, so it must be cancelled before the record is freed;
  // stop_accelerate_sub does that first.
  const int ret = bt_timer_ops()->_start(bt_handle_query_accelerate_timeout, -1, BT_HUB_RETRY_MS,
                                         0, reinterpret_cast<uintptr_t>(rec), &id);
  // Without a timer the file would never be asked about again, so its acceleration ends. This
  // frees rec: callers must not touch it after keep_requerying returns.
  if (ret != SUCCESS) {
    bt_stop_accelerate(bt, static_cast<u32>(rec->_query._file_index));
    return;
  }
  rec->_timer_id = id;
}

// Every query of the file cancelled (their answers then never come) and stopped.
void stop_queries(bt_file_task_info* rec) {
  const struct {
    u32 kind;
    u32* state;
  } rows[] = {{RQ_KIND_SHUB, &rec->_shub_state},
              {RQ_KIND_PHUB, &rec->_phub_state},
              {RQ_KIND_TRACKER, &rec->_tracker_state},
              {RQ_KIND_CDN_MANAGER, &rec->_cdn_state}};
  for (const auto& row : rows) {
    // Only a source still querying has an answer outstanding. The cancel must come before the
    // record is freed, because the hub holds the address of rec->_query as its identity.
    if (*row.state == BT_SRC_QUERYING) g_hub_ops.cancel(&rec->_query, row.kind);
    *row.state = BT_SRC_STOPPED;
  }
}

// Undoes a start for a record already taken out of the map. The timer and the queries go first,
// since both refer to the record; the sub connect manager and the data manager's speed-up follow;
// the slip is freed last, because the steps before it still read the record. The state END keeps
// bt_start_next_accelerate from choosing the file again.
void stop_accelerate_sub(bt_task* bt, bt_file_task_info* rec) {
  const u32 index = static_cast<u32>(rec->_query._file_index);
  if (rec->_timer_id != 0) {
    bt_timer_ops()->_cancel(rec->_timer_id);
    rec->_timer_id = 0;
  }
  stop_queries(rec);
  cm_delete_sub_connect_manager(cm_of(bt), static_cast<s32>(index));
  bdm_notify_stop_speedup_sub_file(&bt->_data_manager, index);
  set_accelerate_state(bt, index, BT_ACCELERATE_END);
  mpool_free_slip(g_accelerate_slab, rec);
}

}  // namespace

void bt_set_hub_ops(const bt_hub_ops* ops) {
  // Starting from the hub module's table means that null entries fall back to it, not to an
  // earlier override.
  g_hub_ops = kHubQueries;
  if (ops == nullptr) return;
  if (ops->bt_info != nullptr) g_hub_ops.bt_info = ops->bt_info;
  if (ops->shub_by_cid != nullptr) g_hub_ops.shub_by_cid = ops->shub_by_cid;
  if (ops->phub != nullptr) g_hub_ops.phub = ops->phub;
  if (ops->tracker != nullptr) g_hub_ops.tracker = ops->tracker;
  if (ops->cancel != nullptr) g_hub_ops.cancel = ops->cancel;
}

const bt_hub_ops* bt_hub_ops_now(void) { return &g_hub_ops; }

int bt_hub_module_init(void) {
  int ret = mpool_create_slab_once(&g_accelerate_slab, sizeof(bt_file_task_info), 4);
  if (ret == SUCCESS) ret = bt_hub_query_slab_create();
  if (ret != SUCCESS) {
    // The uninit also serves a partial start, where the query slab may not have been created.
    bt_hub_module_uninit();
    return ret;
  }
  dt_set_kind_hooks(BT_TASK_TYPE, &kTaskHooks);
  return SUCCESS;
}

void bt_hub_module_uninit(void) {
  // The hook goes before the slabs, in the reverse of the start order.
  dt_set_kind_hooks(BT_TASK_TYPE, nullptr);
  bt_hub_query_slab_destroy();
  mpool_destroy_slab_once(&g_accelerate_slab);
}

bt_file_info* bt_find_file_info(bt_task* bt, u32 file_index) {
  void* value = nullptr;
  // The lookup's result is not checked: value stays null when the index has no node, and null is
  // what callers test for.
  map_find_node(&bt->_file_info_map, key_of(file_index), &value);
  return static_cast<bt_file_info*>(value);
}

bt_file_task_info* bt_find_accelerate(bt_task* bt, u32 file_index) {
  void* value = nullptr;
  map_find_node(&bt->_file_task_info_map, key_of(file_index), &value);
  return static_cast<bt_file_task_info*>(value);
}

// ---- choosing and starting ----

int bt_start_next_accelerate(bt_task* bt) {
  // The setting counts KiB: 10240 means 10,485,760 bytes. A file must be larger than the limit, so
  // even the default of 0 leaves out empty files.
  const u64 min_size = static_cast<u64>(setting_or("bt.min_bt_accelerate_file_size", 0)) * 1024;
  bt_file_info* best = nullptr;
  map* files = &bt->_file_info_map;
  for (set_node* n = map_begin(files); n != map_end(files); n = successor(files, n)) {
    auto* info = static_cast<bt_file_info*>(map_node_pair(n)->_value);
    if (info->_file_size <= min_size || info->_file_status != 1 ||
        info->_accelerate_state != BT_ACCELERATE_NONE || info->_query_result != BT_QUERY_SUCCESS ||
        info->_has_record != 1) {
      continue;
    }
    // Only a strictly larger file replaces the choice: of sizes 50, 80 and 80, the second file
    // wins.
    if (best == nullptr || info->_file_size > best->_file_size) best = info;  // lowest index on ties
  }
  if (best == nullptr) return SUCCESS;
  return bt_start_accelerate(bt, best, best->_file_index);
}

int bt_start_accelerate(bt_task* bt, bt_file_info* info, u32 file_index) {
  bt_data_manager* bdm = &bt->_data_manager;
  int ret = bdm_notify_start_speedup_sub_file(bdm, file_index);
  // The sub-file manager's "not now" (its engine file is not open yet): eligible again later.
  if (ret == BFM_ERR_REFUSED) return ret;
  // Unlike a refusal, any other failure is final: the state END makes the file ineligible.
  if (ret != SUCCESS) {
    set_accelerate_state(bt, file_index, BT_ACCELERATE_END);
    return ret;
  }
  // From here on, each failure must undo the steps already taken, or the data manager would stay
  // in speed-up for a file without an acceleration.
  ret = cm_create_sub_connect_manager(cm_of(bt), static_cast<s32>(file_index));
  if (ret != SUCCESS) {
    bdm_notify_stop_speedup_sub_file(bdm, file_index);
    set_accelerate_state(bt, file_index, BT_ACCELERATE_END);
    return ret;
  }
  void* item = nullptr;
  ret = mpool_get_slip(g_accelerate_slab, &item);
  auto* rec = static_cast<bt_file_task_info*>(item);
  if (ret == SUCCESS) {
    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
    rec->_marker = 1;
    u8 gcid[20];
    // Remembers whether the GCID was known before any answer. The server-hub callback then treats
    // a different GCID as a mismatch instead of installing it.
    rec->_gcid_known = bdm_get_shub_gcid(bdm, file_index, gcid) == 1 ? 1 : 0;
    rec->_bcid_valid = bdm_bcid_is_valid(bdm, file_index) == 1 ? 1 : 0;
    rec->_query._task = &bt->_task;
    rec->_query._file_index = static_cast<s32>(file_index);
    const pair p{key_of(file_index), rec};
    ret = map_insert_node(&bt->_file_task_info_map, &p);
    if (ret != SUCCESS) mpool_free_slip(g_accelerate_slab, rec);
  }
  // The record is not in the map yet, so bt_stop_accelerate could not find it; the two earlier
  // steps are undone by hand.
  if (ret != SUCCESS) {
    cm_delete_sub_connect_manager(cm_of(bt), static_cast<s32>(file_index));
    bdm_notify_stop_speedup_sub_file(bdm, file_index);
    set_accelerate_state(bt, file_index, BT_ACCELERATE_END);
    return ret;
  }
  u8 cid[20];
  // The record is in the map now, so a failure can use the ordinary stop. That stop answers 0 when
  // it succeeds, so a 0 from this function does not prove that the file is accelerating; the
  // file's state tells.
  if (bdm_get_cid(bdm, file_index, cid) == 1 && bt_start_res_query_accelerate(bt, rec) == SUCCESS) {
    info->_accelerate_state = BT_ACCELERATING;
    info->_publish = 1;
    return SUCCESS;
  }
  return bt_stop_accelerate(bt, file_index);
}

// ---- the queries ----

int bt_start_res_query_accelerate(bt_task* bt, bt_file_task_info* rec) {
  // Sends one round: each source is asked only if it has no query outstanding and the sub connect
  // manager wants more of its kind. A failed send only marks that source as failed and the round
  // still answers 0; the sole error is a missing CID.
  bt_data_manager* bdm = &bt->_data_manager;
  connect_manager* cm = cm_of(bt);
  res_query_report_para* rp = &bt->_task._res_query_report_para;
  const u32 index = static_cast<u32>(rec->_query._file_index);
  const s32 sub = rec->_query._file_index;
  u8 cid[20];
  if (bdm_get_cid(bdm, index, cid) != 1) return DT_ERR_NO_CID;
  const u64 size = bdm_get_sub_file_size(bdm, index);
  u8 gcid[20];
  const bool has_gcid = bdm_get_shub_gcid(bdm, index, gcid) == 1;
  // The count covers sent and failed attempts alike and is never reset, so with the default of 2
  // the server hub gets at most two queries per acceleration.
  if (rec->_shub_count < setting_or("res_query.max_query_shub_retry_count", 2) &&
      rec->_shub_state != BT_SRC_QUERYING && cm_is_need_more_server_res(cm, sub) == 1) {
    ++rec->_shub_count;
    // The state is set before the send because the callback drops any answer that finds another
    // state.
    rec->_shub_state = BT_SRC_QUERYING;
    ++rec->_shub_seq;
    const int ret = g_hub_ops.shub_by_cid(&rec->_query, bt_res_query_shub_callback, cid, size,
                                          has_gcid ? 1 : 0,
                                          has_gcid ? static_cast<const void*>(gcid) : kNoOriginUrl,
                                          1, 20, 20, rec->_shub_seq, 0);
    if (ret != SUCCESS) {
      rec->_shub_state = BT_SRC_FAILED;
    } else {
      rp->_shub_start_time = ob_now_ms();
    }
  }
  // Peers are looked up by GCID. If the server hub's answer supplies it, the peer sources are
  // first asked when the re-query timer next fires.
  if (!has_gcid) return SUCCESS;
  const bool wants_peers = cm_is_need_more_peer_res(cm, sub) == 1;
  if (rec->_phub_state != BT_SRC_QUERYING && wants_peers) {
    rec->_phub_state = BT_SRC_QUERYING;
    if (g_hub_ops.phub(&rec->_query, bt_res_query_phub_callback, cid, gcid, size, 20, 4) !=
        SUCCESS) {
      rec->_phub_state = BT_SRC_FAILED;
    } else {
      rp->_phub_start_time = ob_now_ms();
    }
  }
  if (rec->_tracker_state != BT_SRC_QUERYING && wants_peers) {
    rec->_tracker_state = BT_SRC_QUERYING;
    // The cookie is 0 on the first query, from the cleared record, and afterwards the one from the
    // last good answer.
    if (g_hub_ops.tracker(&rec->_query, bt_res_query_tracker_callback, rec->_tracker_cookie, gcid,
                          size, 20, 20, 0, 0) != SUCCESS) {
      rec->_tracker_state = BT_SRC_FAILED;
    } else {
      rp->_tracker_start_time = ob_now_ms();
    }
  }
  rec->_cdn_state = BT_SRC_STOPPED;
  return SUCCESS;
}

int bt_res_query_shub_callback(void* user_data, s32 error, u32 no_result, u64 file_size,
                               const u8* /*cid*/, const u8* gcid, u32 /*gcid_level*/,
                               const u8* bcids, u32 bcid_bytes, u32 block_size, u8 /*extra*/,
                               const char* /*suffix*/, u32 control_value) {
  bt_file_task_info* rec = record_of(user_data);
  if (rec == nullptr || rec->_shub_state != BT_SRC_QUERYING) return SUCCESS;
  bt_task* bt = bt_of(rec->_query._task);
  const u32 index = static_cast<u32>(rec->_query._file_index);
  bt_data_manager* bdm = &bt->_data_manager;
  // A file that is no longer downloading takes nothing from the answer: it is not counted and no
  // timer is started.
  if (!downloading(bt, index)) {
    rec->_shub_state = BT_SRC_STOPPED;
    return SUCCESS;
  }
  count_answer(bt, kRowShub, error != SUCCESS);
  if (error != SUCCESS) {
    rec->_shub_state = BT_SRC_FAILED;
    keep_requerying(bt, rec);
    return SUCCESS;
  }
  rec->_shub_state = BT_SRC_ANSWERED;
  // An answer without a usable GCID was already counted as a success above, yet the source is
  // marked failed. The data manager then decides: nonzero ends the acceleration, 0 leaves it to
  // the timer.
  if (no_result != 0 || gcid == nullptr || ob_is_cid_valid(gcid) != 1) {
    rec->_shub_state = BT_SRC_FAILED;
    if (bdm_shub_no_result(bdm, index) != 0) return bt_stop_accelerate(bt, index);
    keep_requerying(bt, rec);
    return SUCCESS;
  }
  u8 known[20];
  if (rec->_gcid_known == 1 && bdm_get_shub_gcid(bdm, index, known) == 1) {
    // Another GCID means other content under the same CID and size, so its resources must not feed
    // this file.
    if (std::memcmp(known, gcid, sizeof known) != 0) return bt_stop_accelerate(bt, index);
  } else {
    const int ret = bdm_set_gcid(bdm, index, gcid);
    if (ret != SUCCESS) return ret;
  }
  // A size of 0 means that the hub gave none, so only a nonzero size is compared.
  if (file_size != 0 && file_size != bdm_get_sub_file_size(bdm, index)) {
    return bt_stop_accelerate(bt, index);
  }
  rec->_answer_value = control_value;
  // Each block hash has 20 bytes, so a shorter list counts as no hashes.
  if (bcids != nullptr && bcid_bytes >= 20) {
    cm_create_sub_manager_pipes(cm_of(bt), static_cast<s32>(index));
    if (bdm_bcid_is_valid(bdm, index) == 1) {
      u32 count = 0;
      u8* own = nullptr;
      if (bdm_get_bcids(bdm, index, &count, &own) != 1) return bt_stop_accelerate(bt, index);
      // With valid hashes of its own, the file keeps them. A hub list that differs does not end
      // the acceleration; it only leaves _bcid_valid as it was.
      if (ob_is_bcid_equal(own, count * 20, bcids, bcid_bytes) == 1) rec->_bcid_valid = 1;
    } else {
      // The hub's list is installed with its count of hashes: 60 bytes make 3.
      if (bdm_set_hub_return_info(bdm, index, block_size, bcids, bcid_bytes / 20, file_size) !=
          SUCCESS) {
        return bt_stop_accelerate(bt, index);
      }
      rec->_bcid_valid = 1;
    }
  } else if (bdm_bcid_is_valid(bdm, index) != 1) {
    // Neither side has block hashes, so the acceleration ends.
    return bt_stop_accelerate(bt, index);
  }
  keep_requerying(bt, rec);
  return SUCCESS;
}

namespace {

// The peer hub's and the partner tracker's answers: the same steps on their own state.
int peer_answer(void* user_data, u32 bt_file_task_info::*state, report_row row, bool failed,
                const u32* cookie) {
  // The state member chosen by the caller is the only one changed, so the peer hub and the tracker
  // can succeed or fail independently within one record.
  bt_file_task_info* rec = record_of(user_data);
  if (rec == nullptr || rec->*state != BT_SRC_QUERYING) return SUCCESS;
  bt_task* bt = bt_of(rec->_query._task);
  const u32 index = static_cast<u32>(rec->_query._file_index);
  if (!downloading(bt, index)) {
    rec->*state = BT_SRC_STOPPED;
    return SUCCESS;
  }
  count_answer(bt, row, failed);
  if (failed) {
    rec->*state = BT_SRC_FAILED;
  } else {
    rec->*state = BT_SRC_ANSWERED;
    // Only a good answer replaces the cookie; after a failure the next query sends the old one
    // again.
    if (cookie != nullptr) rec->_tracker_cookie = *cookie;
    cm_create_sub_manager_pipes(cm_of(bt), static_cast<s32>(index));
  }
  keep_requerying(bt, rec);
  return SUCCESS;
}

}  // namespace

int bt_res_query_phub_callback(void* user_data, s32 error, u32 result, u32 /*interval*/) {
  // A nonzero result counts as a failure here even without an error, both in the row's statistics
  // and in the state.
  return peer_answer(user_data, &bt_file_task_info::_phub_state, kRowPhub,
                     error != SUCCESS || result != 0, nullptr);
}

int bt_res_query_tracker_callback(void* user_data, s32 error, u32 result, u32 /*interval*/,
                                  u32 cookie) {
  return peer_answer(user_data, &bt_file_task_info::_tracker_state, kRowTracker,
                     error != SUCCESS || result != 0, &cookie);
}

void bt_handle_query_accelerate_timeout(msg_info* info, s32 errcode, s16 /*remain*/,
                                        u32 /*elapsed*/, u32 msgid) {
  if (errcode == -2 || info == nullptr) return;
  auto* rec = reinterpret_cast<bt_file_task_info*>(info->user_data);
  // The id check drops a message from a timer that is no longer this record's.
  if (rec == nullptr || rec->_timer_id != msgid) return;
  bt_task* bt = bt_of(rec->_query._task);
  const u32 index = static_cast<u32>(rec->_query._file_index);
  const s32 sub = rec->_query._file_index;
  // Skipping a round leaves the repeating timer running, so the same questions are put again 120 s
  // later.
  if (!downloading(bt, index) || cm_is_global_need_more_res() != 1 ||
      (cm_is_need_more_server_res(cm_of(bt), sub) != 1 &&
       cm_is_need_more_peer_res(cm_of(bt), sub) != 1)) {
    return;
  }
  // This fails only when the CID is not known; the stop then frees rec and cancels the timer that
  // is being handled.
  if (bt_start_res_query_accelerate(bt, rec) != SUCCESS) bt_stop_accelerate(bt, index);
}

// ---- ending ----

int bt_stop_accelerate(bt_task* bt, u32 file_index) {
  set_node* node = nullptr;
  const int ret = map_find_iterator(&bt->_file_task_info_map, key_of(file_index), &node);
  if (ret != SUCCESS) return ret;
  // The lookup can succeed and still find nothing, which shows as a null or end node; this gets an
  // error of its own.
  if (node == nullptr || node == map_end(&bt->_file_task_info_map)) return BT_ERR_FILE_INDEX;
  auto* rec = static_cast<bt_file_task_info*>(map_node_pair(node)->_value);
  // The record pointer is read before the node is erased, and the map lets go of the record before
  // it is freed, so no lookup can return a dead one.
  map_erase_iterator(&bt->_file_task_info_map, node);
  stop_accelerate_sub(bt, rec);
  return SUCCESS;
}

int bt_clear_accelerate(bt_task* bt) {
  map* recs = &bt->_file_task_info_map;
  while (map_size(recs) > 0) {
    // Each pass takes the first node afresh, because the erase ends the life of the node just
    // used.
    set_node* node = map_begin(recs);
    auto* rec = static_cast<bt_file_task_info*>(map_node_pair(node)->_value);
    map_erase_iterator(recs, node);
    stop_accelerate_sub(bt, rec);
  }
  return SUCCESS;
}
