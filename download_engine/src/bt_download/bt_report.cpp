// The BitTorrent task's figures for the statistics reports: the task's (info hash, title, sizes,
// bytes by source, result) and, for a file index, the chosen file's (content ids, offset, its
// bytes, result and counters).
#include "bt_download/bt_report.h"

#include "bt_download/bt_task.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "connect_manager/connect_manager_interface.h"
#include "interface/ob_os.h"
#include "reporter/reporter_sources.h"

namespace {

// 5101's result: 0 running, 1 finishing or done, 2 failed.
u32 task_result(u32 status) {
  switch (status) {
    case TASK_S_VOD:
    case TASK_S_SUCCESS: return 1;
    case TASK_S_FAILED: return 2;
    default: return 0;
  }
}

// The sub-file's result: 1 once it is done or waits to be closed after its success, 2 failed.
u32 file_result(bt_data_manager* bdm, u32 index) {
  switch (bdm_get_file_status(bdm, index)) {
    case 1: return bdm_is_waited_success_close_file(bdm, index) == 1 ? 1 : 0;
    case 2: return 1;
    case 3: return 2;
    default: return 0;
  }
}

}  // namespace

int bt_report_values(download_task* task, u32 file_index, rp_bt_values* v) {
  if (task == nullptr || v == nullptr) return DT_ERR_INVALID_ARGUMENT;
  bt_task* bt = bt_of(task);
  torrent_parser* torrent = bt->_torrent;
  if (torrent == nullptr) return DT_ERR_INVALID_ARGUMENT;  // a magnet fetch has no files yet
  bt_data_manager* bdm = &bt->_data_manager;
  u8* hash = nullptr;
  if (tp_get_file_info_hash(torrent, &hash) == SUCCESS) v->info_hash = hash;
  char* title = nullptr;
  if (tp_get_seed_title_name(torrent, &title) == SUCCESS) v->title = title;
  v->file_num = tp_get_seed_file_num(torrent);
  v->total_size = tp_get_file_total_size(torrent);
  v->piece_size = tp_get_piece_size(torrent);
  u32 now = 0;
  ob_time(&now);
  v->duration = task->_start_time != 0 && now >= task->_start_time ? now - task->_start_time : 0;
  v->per_run7 = task->_report_para_2[3];  // the seventh of the eight per-run values
  v->vod_mode = bdm_is_vod_mode(bdm) == 1 ? 1 : 0;
  bdm_get_dl_bytes(bdm, &v->server_bytes, &v->peer_bytes, &v->cdn_bytes);
  v->result = task_result(task->_task_status);
  v->failure_code = task->_failed_code;
  v->percent = task->_percent;
  reporter_hub_counters(task, v->hub_counter_buf);
  v->hub_counters = v->hub_counter_buf;
  v->cm_report = cm_get_report_para(&task->_connect_manager, -1);

  v->file_index = file_index;
  torrent_file_info* entry = nullptr;
  if (tp_get_file_info(torrent, file_index, &entry) != SUCCESS || entry == nullptr) {
    return SUCCESS;  // a task report: no file of that index is asked for
  }
  v->sub_size = entry->_file_size;
  v->sub_offset = entry->_file_offset;
  v->sub_name = entry->_file_name;
  if (bdm_get_cid(bdm, file_index, v->cid_buf) == 1) v->cid = v->cid_buf;
  if (bdm_get_calc_gcid(bdm, file_index, v->gcid_buf) == 1 ||
      bdm_get_shub_gcid(bdm, file_index, v->gcid_buf) == 1) {
    v->gcid = v->gcid_buf;
  }
  v->block_size = bdm_get_file_block_size(bdm, file_index);
  u8* bcids = nullptr;
  if (bdm_get_bcids(bdm, file_index, &v->bcid_count, &bcids) == 1 && v->bcid_count > 0) {
    v->bcids = bcids;
  } else {
    v->bcid_count = 0;
  }
  v->download_time = bdm_get_file_download_time(bdm, file_index);
  u64 cloud = 0;
  bdm_get_sub_file_dl_bytes(bdm, file_index, &v->sub_server_bytes, &v->sub_peer_bytes,
                            &v->sub_cdn_bytes, &cloud);
  v->sub_result = file_result(bdm, file_index);
  v->sub_error = static_cast<u32>(bdm_get_file_err_code(bdm, file_index));
  v->sub_percent = bdm_get_sub_file_percent(bdm, file_index);
  v->sub_report = bdm_get_report_para(bdm, file_index);
  // The accelerating sub-manager's counters while it exists, else the task's.
  const u32* sub = cm_get_report_para(&task->_connect_manager, static_cast<s32>(file_index));
  if (sub != nullptr) v->cm_report = sub;
  return SUCCESS;
}
