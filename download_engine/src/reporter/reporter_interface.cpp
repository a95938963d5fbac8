// The reporter's module, its reports and its timer.
#include "reporter/reporter_interface.h"

#include <cstring>

#include "asyn_frame/msg.h"
#include "asyn_frame/notice.h"
#include "common/ob_peerid.h"
#include "common/ob_version.h"
#include "download_task/download_task.h"
#include "interface/ob_network.h"
#include "reporter/reporter_cmd_builder.h"
#include "reporter/reporter_impl.h"
#include "reporter/reporter_mobile.h"
#include "reporter/reporter_setting.h"
#include "reporter/reporter_sources.h"

namespace {

constexpr u32 kFirstTickMs = 5000;
constexpr u32 kOfflineTickMs = 2000;
// Counts only ticks that found a peer id and a network, so the network report goes out at counts
// 0, 10, 20 and so on.
constexpr u32 kNetworkReportEvery = 10;
// P2SP and BitTorrent insert reports leave out anything smaller: 10239 bytes is skipped, 10240 is
// reported. The eMule one has no such limit.
constexpr u64 kSmallestInsertedFile = 10240;
constexpr u32 kShortestStopS = 2;
constexpr s32 kPictureFileType = 2;

// Callbacks that fill in a task's figures. While one is null, the reports for its kind of task
// fail with REPORTER_ERR_WRONG_TASK_KIND.
reporter_sources g_sources{};
// Id of the pending timer, 0 when there is none. on_report_timer compares it with the id it is
// called with to recognise a timer that has since been replaced.
u32 g_timer = 0;
u32 g_ticks = 0;
u32 g_next_interval = 0;
u32 g_interval_x100 = 0;  // the report interval (its setting, or a 4102 reply's)

void start_report_timer(u32 ms);

// One tick: it does its work, then arms the next timer itself, so each path past the first check
// must end in start_report_timer or the ticking stops.
void on_report_timer(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED || msgid != g_timer) return;
  // This timer has fired, so its id is dropped before start_report_timer could try to cancel it.
  g_timer = 0;
  char peer_id[PEER_ID_SIZE + 1] = {};
  // Without a peer id or network the tick is not counted, so the tenth-tick rhythm resumes where
  // it left off once both are back.
  if (get_peerid(peer_id, sizeof peer_id) != SUCCESS || ob_is_net_ok() == 0) {
    start_report_timer(kOfflineTickMs);
    return;
  }
  // The results of both uploads are ignored on purpose of the loop: a failed report must not keep
  // the next timer from being armed.
  if (g_ticks++ % kNetworkReportEvery == 0) reporter_mobile_network();
  reporter_from_file();
  start_report_timer(g_interval_x100 * 100);
}

// Replaces a pending timer, so at most one is tracked at a time. g_timer is set only when
// start_timer succeeds and otherwise stays 0, which leaves nothing to cancel later.
void start_report_timer(u32 ms) {
  if (g_timer != 0) cancel_timer(g_timer);
  g_timer = 0;
  g_next_interval = ms;
  u32 id = 0;
  if (start_timer(on_report_timer, 1, ms, 0, 0, &id) == SUCCESS) g_timer = id;
}

// Builds with build() and commits the request to the device.
template <typename Build>
int commit(u32 device, u16 cmd, download_task* task, Build build) {
  // build fills all three, and the sequence number it returns is handed on with the bytes it
  // belongs to.
  char* request = nullptr;
  u32 len = 0, seq = 0;
  const int ret = build(&request, &len, &seq);
  // A failed build ends here, so nothing reaches the device.
  if (ret != SUCCESS) return ret;
  return reporter_commit_cmd(device, cmd, request, len, task, seq);
}

// A P2SP task's figures for a report; the ids it needs checked.
struct p2sp_need {
  // Callers fill these by position, as in {true, false, true, false, false} for CID and name, so
  // reordering the fields would silently change what each report checks. An empty {} asks for
  // nothing.
  bool cid, gcid, name, bcids, origin;
};

// Checks the task's kind, clears the record, then adds the local values and the source's figures.
// The needs are tested last, in a fixed order, so a task lacking both CID and GCID reports
// REPORTER_ERR_NO_CID.
int gather_p2sp(download_task* task, const p2sp_need& need, rp_p2sp_values* v) {
  if (task == nullptr || task->_task_type != P2SP_TASK_TYPE || g_sources.p2sp == nullptr) {
    return REPORTER_ERR_WRONG_TASK_KIND;
  }
  // Clearing must come before both fills: whatever the source leaves untouched then reads as null
  // or 0, which the checks below rely on.
  std::memset(v, 0, sizeof *v);
  int ret = rp_local_values(&v->local);
  if (ret != SUCCESS) return ret;
  ret = g_sources.p2sp(task, v);
  if (ret != SUCCESS) return ret;
  if (need.cid && v->cid == nullptr) return REPORTER_ERR_NO_CID;
  if (need.gcid && v->gcid == nullptr) return REPORTER_ERR_NO_GCID;
  if (need.name && (v->final_name == nullptr || v->final_name[0] == '\0')) {
    return REPORTER_ERR_NO_FILE_NAME;
  }
  if (need.bcids && (v->bcids == nullptr || v->bcid_count == 0)) return REPORTER_ERR_NO_BCIDS;
  // Only creation kinds 0 and 1 must have an origin URL; a task of kind 2 passes without one.
  if (need.origin && v->creation_kind <= 1 && (v->origin_url == nullptr || v->origin_url[0] == '\0')) {
    return REPORTER_ERR_NO_ORIGIN_URL;
  }
  return SUCCESS;
}

// Same steps as gather_p2sp but without needs, so a BitTorrent report that requires an id checks
// it itself afterwards. Reports about the whole task pass file index 0.
int gather_bt(download_task* task, u32 file_index, rp_bt_values* v) {
  if (task == nullptr || task->_task_type != BT_TASK_TYPE || g_sources.bt == nullptr) {
    return REPORTER_ERR_WRONG_TASK_KIND;
  }
  std::memset(v, 0, sizeof *v);
  const int ret = rp_local_values(&v->local);
  if (ret != SUCCESS) return ret;
  return g_sources.bt(task, file_index, v);
}

// No ids are checked here or in the eMule reports, so a missing one is left to the source or the
// builder to refuse.
int gather_emule(download_task* task, rp_emule_values* v) {
  if (task == nullptr || task->_task_type != EMULE_TASK_TYPE || g_sources.emule == nullptr) {
    return REPORTER_ERR_WRONG_TASK_KIND;
  }
  std::memset(v, 0, sizeof *v);
  const int ret = rp_local_values(&v->local);
  if (ret != SUCCESS) return ret;
  return g_sources.emule(task, v);
}

// The first test keeps the unsigned subtraction from wrapping: start 100 and last 98 would
// otherwise give 4294967294. With start 100, last 102 is too short and 103 is long enough.
bool ran_long_enough(u32 start, u32 last) { return last >= start && last - start > kShortestStopS; }

}  // namespace

// The struct is copied, so the caller's need not outlive the call. Null removes all the sources at
// once.
void reporter_set_sources(const reporter_sources* sources) {
  g_sources = sources != nullptr ? *sources : reporter_sources{};
}

// These three each replace one source and leave the others; a later reporter_set_sources
// overwrites them all.
void reporter_set_p2sp_source(int (*p2sp)(download_task*, rp_p2sp_values*)) { g_sources.p2sp = p2sp; }
void reporter_set_bt_source(int (*bt)(download_task*, u32, rp_bt_values*)) { g_sources.bt = bt; }
void reporter_set_emule_source(int (*emule)(download_task*, rp_emule_values*)) { g_sources.emule = emule; }

// Lays out three rows of five words, row k starting at out[5 * k] as max, min, average, successes,
// failures. The failures of the second row are therefore out[9]. The task must not be null.
void reporter_hub_counters(const download_task* task, u32 out[15]) {
  const res_query_report_para& rp = task->_res_query_report_para;
  for (u32 k = 0; k < 3; ++k) {
    const res_query_stat& s = rp._stat[k];
    const u32 row[5] = {s._max_time, s._min_time, s._avg_time, s._succ_num, s._fail_num};
    std::memcpy(out + 5 * k, row, sizeof row);
  }
}

// Settings come first because the interval is read from them, and the timer last, so no tick runs
// before the devices are set up. A failure on the way leaves the timer unarmed.
int init_reporter_module(void) {
  int ret = init_reporter_setting();
  if (ret != SUCCESS) return ret;
  ret = init_reporter_device();
  if (ret != SUCCESS) return ret;
  // Starting from 0 makes the first online tick send the network report.
  g_ticks = 0;
  g_interval_x100 = get_reporter_setting()->online_peer_report_interval;
  start_report_timer(kFirstTickMs);
  return SUCCESS;
}

int uninit_reporter_module(void) {
  // The timer goes before the devices, so no tick can commit a report to a device that is already
  // shut down.
  if (g_timer != 0) cancel_timer(g_timer);
  g_timer = 0;
  uninit_reporter_device();
  return SUCCESS;
}

int force_close_report_module_res(void) {
  // The id is only forgotten, not cancelled, since the engine thread that runs the timers has
  // already stopped when this is called.
  g_timer = 0;
  reporter_devices_force_close();
  return SUCCESS;
}

// With interval 30 the next tick comes after 30000 ms and those after it every 3000 ms. A pending
// timer is replaced.
void reporter_restart_timer_with_interval(u32 interval) {
  g_interval_x100 = interval;
  start_report_timer(interval * 1000);
}

// This is the interval last asked for, whether or not start_timer accepted it.
u32 reporter_test_next_interval(void) { return g_next_interval; }
u32 reporter_test_ticks(void) { return g_ticks; }

// ---- P2SP ----

int reporter_dw_stat(download_task* task) {
  rp_p2sp_values v;
  // Requires the CID and the final file name.
  const int ret = gather_p2sp(task, {true, false, true, false, false}, &v);
  if (ret != SUCCESS) return ret;
  // The lambda can hold v by reference because commit calls it before returning; the same goes for
  // the reports below.
  return commit(REPORTER_DEVICE_STAT_HUB, RP_CMD_DW_STAT, task, [&](char** o, u32* l, u32* s) {
    return reporter_build_report_dw_stat_cmd(&v, o, l, s);
  });
}

int reporter_dw_fail(download_task* task) {
  rp_p2sp_values v;
  // Nothing is required, so a task that failed before its CID or name was known can still be
  // reported.
  const int ret = gather_p2sp(task, {}, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_STAT_HUB, RP_CMD_DW_FAIL, task, [&](char** o, u32* l, u32* s) {
    return reporter_build_report_dw_fail_cmd(&v, o, l, s);
  });
}

int reporter_insertsres(download_task* task) {
  rp_p2sp_values v;
  // Requires everything but the file name. These checks run before the size test, so a small file
  // without a CID returns REPORTER_ERR_NO_CID rather than SUCCESS.
  const int ret = gather_p2sp(task, {true, true, false, true, true}, &v);
  if (ret != SUCCESS) return ret;
  // A skipped file counts as success, so the caller can't tell it from a committed report.
  if (v.file_size < kSmallestInsertedFile || v.file_type == kPictureFileType) return SUCCESS;
  return commit(REPORTER_DEVICE_SHUB, RP_CMD_INSERTSRES, task, [&](char** o, u32* l, u32* s) {
    return reporter_build_report_insertsres_cmd(&v, o, l, s);
  });
}

int emb_reporter_common_task_download_stat(download_task* task) {
  rp_p2sp_values v;
  const int ret = gather_p2sp(task, {true, true, true, false, false}, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_P2SP_STAT, task, [&](char** o, u32* l, u32* s) {
    return emb_reporter_build_common_task_download_stat_cmd(&v, o, l, s);
  });
}

int emb_reporter_common_task_download_fail(download_task* task) {
  rp_p2sp_values v;
  const int ret = gather_p2sp(task, {}, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_P2SP_FAIL, task, [&](char** o, u32* l, u32* s) {
    return emb_reporter_build_common_task_download_fail_cmd(&v, o, l, s);
  });
}

int emb_reporter_common_stop_task(download_task* task, const u32* stop_record) {
  rp_p2sp_values v;
  const int ret = gather_p2sp(task, {}, &v);
  if (ret != SUCCESS) return ret;
  // A run of two seconds or less is dropped without an error.
  if (!ran_long_enough(v.start_time, v.last_running_time)) return SUCCESS;
  // Set after gather_p2sp, whose memset would wipe it. The pointer is not copied from, so the
  // words must stay valid until the builder has run.
  v.stop_record = stop_record;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_P2SP_STOP, task, [&](char** o, u32* l, u32* s) {
    return emb_reporter_build_common_stop_task_cmd(&v, o, l, s);
  });
}

// ---- BitTorrent ----

int reporter_bt_insert_res(download_task* task, u32 file_index) {
  rp_bt_values v;
  const int ret = gather_bt(task, file_index, &v);
  if (ret != SUCCESS) return ret;
  // Unlike in reporter_insertsres, the size is tested before the ids, so a small file with no CID
  // still returns SUCCESS.
  if (v.sub_size < kSmallestInsertedFile) return SUCCESS;
  if (v.cid == nullptr) return REPORTER_ERR_NO_CID;
  if (v.gcid == nullptr) return REPORTER_ERR_NO_GCID;
  if (v.bcids == nullptr) return REPORTER_ERR_NO_BCIDS;
  return commit(REPORTER_DEVICE_BT_HUB, RP_CMD_BT_INSERT_RES, task, [&](char** o, u32* l, u32* s) {
    return reporter_build_report_bt_insert_res_cmd(&v, o, l, s);
  });
}

int reporter_bt_download_stat(download_task* task, u32 file_index) {
  rp_bt_values v;
  const int ret = gather_bt(task, file_index, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_STAT_HUB, RP_CMD_BT_DOWNLOAD_STAT, task,
                [&](char** o, u32* l, u32* s) {
                  return reporter_build_report_bt_download_stat_cmd(&v, o, l, s);
                });
}

int reporter_bt_task_download_stat(download_task* task) {
  rp_bt_values v;
  const int ret = gather_bt(task, 0, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_STAT_HUB, RP_CMD_BT_TASK_DOWNLOAD_STAT, task,
                [&](char** o, u32* l, u32* s) {
                  return reporter_build_report_bt_task_download_stat_cmd(&v, o, l, s);
                });
}

int emb_reporter_bt_task_download_stat(download_task* task) {
  rp_bt_values v;
  const int ret = gather_bt(task, 0, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_BT_TASK_STAT, task,
                [&](char** o, u32* l, u32* s) {
                  return emb_reporter_build_bt_task_download_stat_cmd(&v, o, l, s);
                });
}

int emb_reporter_bt_file_download_stat(download_task* task, u32 file_index) {
  rp_bt_values v;
  const int ret = gather_bt(task, file_index, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_BT_FILE_STAT, task,
                [&](char** o, u32* l, u32* s) {
                  return emb_reporter_build_bt_file_download_stat_cmd(&v, o, l, s);
                });
}

int emb_reporter_bt_file_download_fail(download_task* task, u32 file_index) {
  rp_bt_values v;
  const int ret = gather_bt(task, file_index, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_BT_FILE_FAIL, task,
                [&](char** o, u32* l, u32* s) {
                  return emb_reporter_build_bt_file_download_fail_cmd(&v, o, l, s);
                });
}

int emb_reporter_bt_stop_task(download_task* task) {
  rp_bt_values v;
  const int ret = gather_bt(task, 0, &v);
  if (ret != SUCCESS) return ret;
  // Here the source supplies a ready duration, so no start and end times need comparing: 2 is
  // skipped, 3 is reported.
  if (v.duration <= kShortestStopS) return SUCCESS;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_BT_STOP, task, [&](char** o, u32* l, u32* s) {
    return emb_reporter_build_bt_stop_task_cmd(&v, o, l, s);
  });
}

int emb_reporter_bt_stop_file(download_task* task, u32 file_index, const u32* stop_record,
                              u32 flag) {
  rp_bt_values v;
  const int ret = gather_bt(task, file_index, &v);
  if (ret != SUCCESS) return ret;
  // Judged by this file's download time, not by the task's duration as in
  // emb_reporter_bt_stop_task.
  if (v.download_time <= kShortestStopS) return SUCCESS;
  // Both values follow gather_bt because it clears the record first.
  v.stop_record = stop_record;
  v.stop_flag = flag;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_BT_FILE_STOP, task,
                [&](char** o, u32* l, u32* s) {
                  return emb_reporter_build_bt_stop_file_cmd(&v, o, l, s);
                });
}

// ---- eMule ----

int reporter_emule_insert_res(download_task* task) {
  rp_emule_values v;
  const int ret = gather_emule(task, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_EMULE_HUB, RP_CMD_EMULE_INSERTSRES, task,
                [&](char** o, u32* l, u32* s) {
                  return reporter_build_emule_report_insertsres_cmd(&v, o, l, s);
                });
}

int reporter_emule_download_stat(download_task* task) {
  rp_emule_values v;
  const int ret = gather_emule(task, &v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_STAT_HUB, RP_CMD_EMULE_DL, task, [&](char** o, u32* l, u32* s) {
    return reporter_build_report_emule_dl_cmd(&v, o, l, s);
  });
}

int emb_reporter_emule_stop_task(download_task* task, const u32* stop_record, u32 result) {
  rp_emule_values v;
  const int ret = gather_emule(task, &v);
  if (ret != SUCCESS) return ret;
  // No minimum running time applies here, so even a very short eMule run is reported. The two
  // values are set after gather_emule has cleared the record.
  v.stop_record = stop_record;
  v.result = result;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_EMB_EMULE_STOP, task,
                [&](char** o, u32* l, u32* s) {
                  return emb_reporter_build_emule_stop_task_cmd(&v, o, l, s);
                });
}

// Needs only the local values and no task, so it works without any source set, and null is passed
// as the task to the device.
int reporter_mobile_network(void) {
  rp_local v;
  const int ret = rp_local_values(&v);
  if (ret != SUCCESS) return ret;
  return commit(REPORTER_DEVICE_EMBED, RP_CMD_MOBILE_NETWORK, nullptr,
                [&](char** o, u32* l, u32* s) { return reporter_build_mobile_network_cmd(&v, o, l, s); });
}
