// The per-file BitTorrent-hub queries of a task: sending, the answer, the 120 s retry, the stop.
#include <cstring>

#include "bt_download/bt_accelerate.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/mempool.h"
#include "common/ob_utility.h"

namespace {

// Holds the query records. Each one is drawn in bt_start_query_hub_for_single_file, listed in its
// task while the query runs or waits for a retry, and given back by drop_query. The hub query
// carries the record's address, so a running query must be cancelled before its record is freed.
slab* g_query_slab = nullptr;

bool downloading(bt_task* bt, u32 file_index) {
  return bdm_get_file_status(&bt->_data_manager, file_index) == 1;
}

// Unlinks the record, then frees it. The loop must stop after the erase, because the node it
// stands on is gone.
void drop_query(bt_task* bt, bt_query_para* para) {
  list* queries = &bt->_query_para_list;
  for (list_node* n = list_begin(queries); n != list_end(queries); n = n->_next) {
    if (n->_data == para) {
      list_erase(queries, n);
      break;
    }
  }
  mpool_free_slip(g_query_slab, para);
}

// Finds a record that is asking or waiting for its retry; null means that the file may be asked
// for anew.
bt_query_para* listed(bt_task* bt, u32 file_index) {
  list* queries = &bt->_query_para_list;
  for (list_node* n = list_begin(queries); n != list_end(queries); n = n->_next) {
    auto* para = static_cast<bt_query_para*>(n->_data);
    if (para->_file_index == file_index) return para;
  }
  return nullptr;
}

int send_query(bt_task* bt, bt_query_para* para) {
  u8* hash = nullptr;
  int ret = tp_get_file_info_hash(bt->_torrent, &hash);
  if (ret != SUCCESS) return ret;
  // Raised before each send, so a retry goes out under a new number although it reuses the record.
  ++bt->_query_hub_seq;
  return bt_hub_ops_now()->bt_info(para, bt_query_info_callback, hash, para->_file_index, 1,
                                  bt->_query_hub_seq);
}

int start_retry_timer(bt_task* bt) {
  // One timer serves all failed files of the task. If file 3 fails at 0 s and file 5 at 50 s, both
  // are asked again at 120 s.
  if (bt->_query_hub_timer_id != 0) return SUCCESS;
  u32 id = 0;
  const int ret = bt_timer_ops()->_start(bt_handle_query_info_timeout, 1, BT_HUB_RETRY_MS, 0,
                                         reinterpret_cast<uintptr_t>(bt), &id);
  if (ret == SUCCESS) bt->_query_hub_timer_id = id;
  return ret;
}

void set_query_state(bt_file_info* info, u32 state) {
  info->_query_result = state;
  // Without this mark the next refresh might not copy the new state into the user's record.
  info->_publish = 1;
}

// Steps 2 and 3 of an answer; an error fails the task.
int take_answer(bt_task* bt, bt_query_para* para, bt_file_info* info, u32 has_info, u64 file_size, const u8* cid, const u8* gcid, const u8* bcids,
                u32 bcid_bytes, u32 block_size, u32 value) {
  // Taken out first, because drop_query frees para on both paths below while the index is still
  // needed.
  const u32 index = para->_file_index;
  bt_data_manager* bdm = &bt->_data_manager;
  // The file stopped downloading while the query ran, so its answer is discarded, even a failed
  // one.
  if (!downloading(bt, index)) {
    drop_query(bt, para);
    set_query_state(info, BT_QUERY_STOPPED);
    return SUCCESS;
  }
  drop_query(bt, para);
  set_query_state(info, BT_QUERY_SUCCESS);
  if (has_info != 1 || file_size == 0 || cid == nullptr || ob_is_cid_valid(cid) != 1) {
    // Answered without information: nothing to check the file against, nothing to accelerate.
    set_query_state(info, BT_QUERY_STOPPED);
    return static_cast<int>(bdm_shub_no_result(bdm, index));
  }
  info->_hub_result = value;
  info->_has_record = 1;
  // A refused cid ends the answer without failing the task; the gcid and block ids are then not
  // taken over.
  if (bdm_set_cid(bdm, index, cid) != SUCCESS) return SUCCESS;
  int ret = SUCCESS;
  // A missing or invalid gcid is skipped, and the block ids are still used.
  if (gcid != nullptr && ob_is_cid_valid(gcid) == 1) ret = bdm_set_gcid(bdm, index, gcid);
  // Each block id takes 20 bytes and the division drops a remainder: 65 bytes give 3 ids, while
  // fewer than 20 would give none.
  if (ret == SUCCESS && bcids != nullptr && bcid_bytes >= 20) {
    ret = bdm_set_hub_return_info(bdm, index, block_size, bcids, bcid_bytes / 20, file_size);
  }
  return ret;
}

}  // namespace

int bt_hub_query_slab_create() { return mpool_create_slab_once(&g_query_slab, sizeof(bt_query_para), 16); }
void bt_hub_query_slab_destroy() { mpool_destroy_slab_once(&g_query_slab); }

int bt_start_query_hub_for_single_file(bt_task* bt, u32 file_index) {
  void* item = nullptr;
  int ret = mpool_get_slip(g_query_slab, &item);
  if (ret != SUCCESS) return ret;
  auto* para = static_cast<bt_query_para*>(item);
  para->_task = bt;
  para->_file_index = file_index;
  ret = send_query(bt, para);
  if (ret == SUCCESS) ret = list_push(&bt->_query_para_list, para);
  if (ret != SUCCESS) {
    // The query may already be running when the list push fails, so it is cancelled before its
    // record goes back to the slab.
    bt_hub_ops_now()->cancel(para, RQ_KIND_BT_HUB);
    mpool_free_slip(g_query_slab, para);
    return ret;
  }
  bt_file_info* info = bt_find_file_info(bt, file_index);
  if (info != nullptr) set_query_state(info, BT_QUERY_RUNNING);
  return SUCCESS;
}

int bt_query_hub_for_single_file(download_task* task, u32 file_index) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  // A magnet task has no torrent until its conversion, so there is no hash to ask with.
  if (bt->_torrent == nullptr) return SUCCESS;
  bt_file_info* info = bt_find_file_info(bt, file_index);
  if (info == nullptr) return BT_ERR_FILE_INDEX;
  if (info->_query_result == BT_QUERY_RUNNING || listed(bt, file_index) != nullptr) {
    return SUCCESS;  // asking, or waiting for the retry
  }
  return bt_start_query_hub_for_single_file(bt, file_index);
}

int bt_query_info_callback(void* user_data, s32 error, u32 result, u32 has_info, u64 file_size,
                           const u8* cid, const u8* gcid, u32 /*gcid_level*/, const u8* bcids,
                           u32 bcid_bytes, u32 block_size, u32 value) {
  auto* para = static_cast<bt_query_para*>(user_data);
  if (para == nullptr || para->_task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = para->_task;
  bt_file_info* info = bt_find_file_info(bt, para->_file_index);
  // The answer belongs to a file the task has no record of; this fails the whole task.
  if (info == nullptr) {
    drop_query(bt, para);
    dt_failure_exit(&bt->_task, BT_ERR_FILE_INDEX);
    return BT_ERR_FILE_INDEX;
  }
  // An error code and a result other than 1 both count as failure. For a file no longer
  // downloading the failure falls through to take_answer, which drops the record.
  if (downloading(bt, para->_file_index) && (error != SUCCESS || result != 1)) {
    // Failed: the record stays listed for the retry.
    set_query_state(info, BT_QUERY_FAILED);
    info->_error_code = BT_QUERY_ERR_CODE;
    const int ret = start_retry_timer(bt);
    if (ret != SUCCESS) dt_failure_exit(&bt->_task, static_cast<u32>(ret));
    return ret;
  }
  const int ret = take_answer(bt, para, info, has_info, file_size, cid, gcid,
                              bcids, bcid_bytes, block_size, value);
  if (ret != SUCCESS) dt_failure_exit(&bt->_task, static_cast<u32>(ret));
  return ret;
}

void bt_handle_query_info_timeout(msg_info* info, s32 errcode, s16 /*remain*/, u32 /*elapsed*/,
                                  u32 msgid) {
  // Must come before user_data is read: with -2 the task is not touched at all.
  if (errcode == -2 || info == nullptr) return;
  bt_task* bt = reinterpret_cast<bt_task*>(info->user_data);
  if (bt == nullptr || bt->_query_hub_timer_id != msgid) return;
  // Cleared before the resends, so that a query failing again can start the next timer.
  bt->_query_hub_timer_id = 0;
  if (bt->_task._task_status != TASK_S_RUNNING) return;
  list* queries = &bt->_query_para_list;
  for (list_node* n = list_begin(queries); n != list_end(queries); n = n->_next) {
    auto* para = static_cast<bt_query_para*>(n->_data);
    bt_file_info* file = bt_find_file_info(bt, para->_file_index);
    // Only failed queries are sent again; the list also holds those still waiting for their
    // answer.
    if (file == nullptr || file->_query_result != BT_QUERY_FAILED ||
        !downloading(bt, para->_file_index)) {
      continue;
    }
    const int ret = send_query(bt, para);
    if (ret != SUCCESS) {
      dt_failure_exit(&bt->_task, static_cast<u32>(ret));
      return;
    }
    set_query_state(file, BT_QUERY_RUNNING);
  }
}

int bt_stop_query_hub(bt_task* bt) {
  // The timer goes first, so that no retry can be sent while the records are being dropped.
  if (bt->_query_hub_timer_id != 0) {
    bt_timer_ops()->_cancel(bt->_query_hub_timer_id);
    bt->_query_hub_timer_id = 0;
  }
  list* queries = &bt->_query_para_list;
  while (list_size(queries) > 0) {
    auto* para = static_cast<bt_query_para*>(list_begin(queries)->_data);
    bt_file_info* file = bt_find_file_info(bt, para->_file_index);
    // A failed record only waits for the timer and has no query to cancel. A running one is
    // cancelled here, before drop_query frees it.
    if (file != nullptr && file->_query_result == BT_QUERY_RUNNING) {
      bt_hub_ops_now()->cancel(para, RQ_KIND_BT_HUB);
    }
    if (file != nullptr) set_query_state(file, BT_QUERY_STOPPED);
    drop_query(bt, para);
  }
  return SUCCESS;
}
