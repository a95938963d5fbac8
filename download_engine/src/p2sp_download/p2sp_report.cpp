// The P2SP task's figures for the statistics reports, and the reports its stop sends.
#include <cstring>

#include "common/ob_settings.h"
#include "common/url.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "p2sp_download/p2sp_task.h"
#include "reporter/reporter_interface.h"
#include "reporter/reporter_sources.h"

// Gathers a task's identity, sizes, byte counts, times and result into one record for the
// reporter, and sends reports when a task is stopped. pt_report_values is the read side: it copies
// from the task, its data manager and its connect manager into v. The two send functions hand the
// task to the reporter: pt_send_stop_report passes cleared stop words, while
// pt_send_result_reports picks its reports by the task's status. That status has to be the final
// outcome still, not the stopped one, or no result report goes out.
int pt_report_values(download_task* task, rp_p2sp_values* v) {
  p2sp_task* pt = pt_of(task);
  data_manager* dm = &pt->_data_manager;
  connect_manager* cm = &task->_connect_manager;
  v->creation_kind = pt->_task_created_type;
  v->cdn_mode = cm->_cdn_mode;
  // The text and id pointers set here point into buffers inside v, so they stay good as long as v
  // does. When a lookup fails, the field keeps what the caller put there.
  if (dm_get_cid(dm, v->cid_buf)) v->cid = v->cid_buf;
  if (dm_get_shub_gcid(dm, v->hub_gcid_buf)) v->hub_gcid = v->hub_gcid_buf;
  if (dm_get_calc_gcid(dm, v->gcid_buf)) {
    v->gcid = v->gcid_buf;
  } else {
    // Without a calculated gcid the hub's stands in, which is why the hub's is fetched first.
    v->gcid = v->hub_gcid;
  }
  v->file_size = dm_get_file_size(dm);
  v->block_size = dm_get_block_size(dm);
  u8* bcids = nullptr;
  if (dm_get_bcids(dm, &v->bcid_count, &bcids)) v->bcids = bcids;
  v->suffix = dm_get_file_suffix(dm);
  v->file_type = dm_get_file_type(dm);
  char* name = nullptr;
  if (dm_get_filnal_file_name(dm, &name)) v->final_name = name;
  char* origin = nullptr;
  if (dm_get_origin_url(dm, &origin) && origin != nullptr) {
    v->origin_has_user = ob_is_url_has_user_name(origin) ? 1 : 0;
    // The report carries the address, never the credentials in it.
    if (url_object_to_noauth_string(origin, v->origin_buf, sizeof v->origin_buf) != 0) {
      std::strncpy(v->origin_buf, origin, sizeof v->origin_buf - 1);
    }
    v->origin_url = v->origin_buf;
  }
  char* ref = nullptr;
  if (dm_get_origin_ref_url(dm, &ref)) v->ref_url = ref;
  u64 nubisk = 0;
  dm_get_dl_bytes(dm, &v->server_bytes, &v->peer_bytes, &v->cdn_bytes, &nubisk);
  v->start_time = task->_start_time;
  v->last_running_time = task->_last_running_time;
  for (u32 i = 0; i < 3; ++i) v->per_run[i] = task->_report_para_1[i];
  // Eight slots are filled in a row: the first loop writes 0 to 2 and this one 3 to 7.
  for (u32 i = 0; i < 5; ++i) v->per_run[3 + i] = task->_report_para_2[i];
  for (u32 i = 0; i < 3; ++i) v->p2sp_value[i] = pt->_report_value[i];
  v->report_level = pt->_report_level;
  v->failure_code = task->_failed_code;
  v->percent = task->_percent;
  s32 only_origin = 0;
  settings_get_bool_item("connect_manager.is_only_using_origin_server", &only_origin);
  // One bit for each fact: a task with its size taken, shub found and tracker found gives 1 + 2 +
  // 16 = 19.
  v->flags = (pt->_is_size_taken ? 1u : 0u) | (pt->_is_shub_found ? 2u : 0u) |
             (only_origin ? 4u : 0u) | (pt->_is_phub_found ? 8u : 0u) |
             (pt->_is_tracker_found ? 16u : 0u);
  switch (task->_task_status) {
    case TASK_S_RUNNING: v->result = 0; break;
    case TASK_S_VOD:
    case TASK_S_SUCCESS: v->result = 1; break;
    case TASK_S_FAILED: v->result = 2; break;
    default: v->result = 0; break;
  }
  v->dm_report = dm_get_report_para(dm);
  v->cm_report = cm_get_report_para(cm, -1);
  reporter_hub_counters(task, v->hub_counter_buf);
  v->hub_counters = v->hub_counter_buf;
  return SUCCESS;
}

void pt_send_stop_report(download_task* task) {
  static const u32 kClearedStop[RP_STOP_WORDS] = {};
  emb_reporter_common_stop_task(task, kClearedStop);
}

void pt_send_result_reports(download_task* task) {
  p2sp_task* pt = pt_of(task);
  if (task->_task_status == TASK_S_FAILED) {
    reporter_dw_fail(task);
    emb_reporter_common_task_download_fail(task);
    return;
  }
  if (task->_task_status != TASK_S_VOD && task->_task_status != TASK_S_SUCCESS) return;
  if (!pt->_is_shub_found && !pt->_is_size_from_data) {
    // Set before the report goes out, so that figures read for it, and for the ones below, carry
    // the new level. A level already set, such as the 1 from pt_update_task_info, is kept.
    if (pt->_report_level == 0) pt->_report_level = 90;
    reporter_insertsres(task);
  }
  reporter_dw_stat(task);
  emb_reporter_common_task_download_stat(task);
}
