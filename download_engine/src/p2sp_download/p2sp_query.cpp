// The P2SP task's hub queries: when it asks the server hub, the peer hub, the tracker and the
// CDN manager, what it does with their answers, the answer statistics, the URL forms of a
// query by URL and the two re-query timers.
#include <array>
#include <cstring>

#include "common/ob_iconv.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "common/url.h"
#include "interface/ob_os.h"
#include "p2sp_download/p2sp_task.h"
#include "res_query/res_query_interface.h"

namespace {

constexpr u32 kShubTimerTag = 21;
constexpr u32 kPeerTimerTag = 22;
constexpr u32 kConvertSize = 1024;

// Timers go through this table so that pt_set_timer_ops can swap the start and cancel functions
// together.
constexpr ds_timer_ops kDefaultTimers = {start_timer, cancel_timer};
ds_timer_ops g_timers = kDefaultTimers;

u32 now_ms() {
  u32 t = 0;
  ob_time_ms(&t);
  return t;
}

u32 setting_or(const char* key, u32 fallback) {
  u32 v = fallback;  // stored as the default when the key is not set
  settings_get_int_item(key, &v);
  return v;
}

u32 bonus_num() { return setting_or("res_query._bonus_res_num", 20); }

data_manager* dm_of(p2sp_task* pt) { return &pt->_data_manager; }

// Null means that the callback data names no task; the answer callbacks then return -1 without
// touching anything.
p2sp_task* task_of(void* user_data) {
  auto* ud = static_cast<res_query_user_data*>(user_data);
  return ud != nullptr && ud->_task != nullptr ? pt_of(ud->_task) : nullptr;
}

bool dm_running(p2sp_task* pt) { return dm_get_status_code(dm_of(pt)) == DM_STATUS_RUNNING; }

// The statistics of one answer, before its state changes.
void count_answer(p2sp_task* pt, u32 kind, u32 start, bool ok) {
  dt_count_res_query_answer(&pt->_task, kind, start, ok ? 1 : 0);
}

// Hands the code back so that a caller can fail the task and return in one statement.
int fail_task(p2sp_task* pt, int code) {
  dt_failure_exit(&pt->_task, static_cast<u32>(code));
  return code;
}

// An empty URL or the placeholder counts as no origin. *url may have been written even when the
// result is false, so use it only after true.
bool origin_url(p2sp_task* pt, char** url) {
  return dm_get_origin_url(dm_of(pt), url) && *url != nullptr && (*url)[0] != '\0' &&
         std::strcmp(*url, PT_PLACEHOLDER_URL) != 0;
}

// A missing referrer becomes an empty text, so the result can be passed on without a null check.
const char* origin_ref(p2sp_task* pt) {
  char* ref = nullptr;
  return dm_get_origin_ref_url(dm_of(pt), &ref) && ref != nullptr ? ref : "";
}

// Callers come here only with _is_cid_ok set. If the gcid is known too, the peer hub, tracker and
// CDN manager are asked in the same step, as they need no answer from the server hub first. A
// failed start is left to the caller, which must take the state out of RES_QUERY_REQING.
int ask_shub_by_cid(p2sp_task* pt, u32 bonus) {
  u8 cid[20];
  u8 gcid[20];
  dm_get_cid(dm_of(pt), cid);
  const u64 size = dm_get_file_size(dm_of(pt));
  // Set before the request goes out, because pt_notify_res_query_shub turns away an answer that
  // arrives in any other state.
  pt->_res_query_shub_state = RES_QUERY_REQING;
  int ret;
  if (pt->_is_gcid_ok && dm_get_shub_gcid(dm_of(pt), gcid)) {
    pt_start_query_phub_tracker_cdn(&pt->_task, cid, gcid, size, bonus);
    ret = res_query_shub_by_cid(&pt->_query_user_data, pt_notify_res_query_shub, cid, size, 1,
                                gcid, 1, 20, static_cast<u8>(bonus), pt->_query_shub_times, 0);
  } else {
    ret = res_query_shub_by_cid(&pt->_query_user_data, pt_notify_res_query_shub, cid, size, 0,
                                PT_PLACEHOLDER_URL, 1, 20, static_cast<u8>(bonus),
                                pt->_query_shub_times, 0);
  }
  ++pt->_query_shub_times;
  return ret;
}

// The counterpart for a task without a cid. The url may be the stored one or a form made by
// pt_convert_url_format; as above, the caller deals with a failed start.
int ask_shub_by_url(p2sp_task* pt, const char* url, const char* ref, u32 bonus) {
  pt->_res_query_shub_state = RES_QUERY_REQING;
  const int ret = res_query_shub_by_url(&pt->_query_user_data, pt_notify_res_query_shub, url,
                                        ref, 1, 20, static_cast<u8>(bonus),
                                        pt->_query_shub_times);
  ++pt->_query_shub_times;
  return ret;
}

int start_repeating(p2sp_task* pt, msg_handler handler, u32 tag, u32* id) {
  // An id of 0 means no timer. Several answers may lead here, and a timer that is already running
  // keeps its rhythm instead of being doubled.
  if (*id != 0) return SUCCESS;
  // The task pointer travels as the timer's user data, and the two timeout handlers cast it back.
  return g_timers._start(handler, -1, PT_REQUERY_INTERVAL_MS, tag,
                     reinterpret_cast<uintptr_t>(&pt->_task), id);
}

// The hub has nothing for the file: the data manager decides what that means.
void shub_no_result(p2sp_task* pt) {
  // Set first, so that the state is no longer RES_QUERY_REQING and the timer may ask again later.
  pt->_res_query_shub_state = RES_QUERY_FAILED;
  const int ret = dm_shub_no_result(dm_of(pt));
  if (ret != SUCCESS) fail_task(pt, ret);
}

// Peer hub, tracker and CDN answers share this one timer; whichever ends first starts it.
void start_peer_timer(p2sp_task* pt) {
  const int ret = start_repeating(pt, pt_handle_query_peer_timeout, kPeerTimerTag,
                                  &pt->_query_peer_timer_id);
  if (ret != SUCCESS) fail_task(pt, ret);
}

// An answer for a task that was stopped meanwhile: the data side no longer runs.
p2sp_task* live_task(void* user_data, u32* state) {
  // Null tells the callback to return without counting the answer, changing results or starting a
  // timer.
  p2sp_task* pt = task_of(user_data);
  if (pt == nullptr) return nullptr;
  if (!dm_running(pt)) {
    *state = RES_QUERY_END;
    return nullptr;
  }
  return pt;
}

// The code-page steps of the URL forms; out holds the decoded URL on entry.
int big5_step(u32* attempt, const char* decoded, char* out, u32 size);
// The last step of the chain: *attempt becomes 4 when a GBK form was made and 5 when there is
// nothing left. The input is read from decoded, and out is written only on success.
int gbk_step(u32* attempt, const char* decoded, char* out, u32 size) {
  char buf[kConvertSize];
  // One byte of buf is held back, and len < size below keeps one in out for the terminator: with
  // both at 1024, at most 1023 bytes are copied.
  u32 len = kConvertSize - 1;
  if (ob_utf8_2_gbk(decoded, static_cast<u32>(std::strlen(decoded)), buf, &len) == SUCCESS &&
      len > 0 && len < size) {
    std::memcpy(out, buf, len);
    out[len] = '\0';
    *attempt = 4;
    return SUCCESS;
  }
  *attempt = 5;
  return -1;
}
// Reads the decoded bytes as Big5 and writes UTF-8. If that fails, the GBK step is tried in the
// same call, so a caller at attempt 2 may end at 3, 4 or 5.
int big5_step(u32* attempt, const char* decoded, char* out, u32 size) {
  char buf[kConvertSize];
  u32 len = kConvertSize - 1;
  if (ob_big5_2_utf8(decoded, static_cast<u32>(std::strlen(decoded)), buf, &len) == SUCCESS &&
      len > 0 && len < size) {
    std::memcpy(out, buf, len);
    out[len] = '\0';
    *attempt = 3;
    return SUCCESS;
  }
  return gbk_step(attempt, decoded, out, size);
}

}  // namespace

void pt_set_timer_ops(const ds_timer_ops* ops) {
  // A table lacking either function is refused as a whole, so that a timer is not started by one
  // set and cancelled by the other. The table is copied; the caller's need not outlive the call.
  g_timers = ops != nullptr && ops->_start != nullptr && ops->_cancel != nullptr ? *ops
                                                                                   : kDefaultTimers;
}

int pt_start_query(download_task* task) {
  p2sp_task* pt = pt_of(task);
  // A query is already under way, and its answer will drive the rest; a second one would share its
  // state and callback data.
  if (pt->_res_query_shub_state == RES_QUERY_REQING) return SUCCESS;
  const u32 bonus = bonus_num();
  // The callbacks find the task through this record, so it must be filled before any query is
  // sent.
  pt->_query_user_data._task = task;
  pt->_query_user_data._file_index = -1;
  int ret = SUCCESS;
  switch (pt->_task_created_type) {
    case PT_BY_TCID:
    case PT_CONTINUE_BY_TCID:
    case PT_BY_TCID_SIZE_GCID:
      if (!pt->_is_cid_ok) return PT_ERR_BAD_STORED_CID;
      ret = ask_shub_by_cid(pt, bonus);
      break;
    case PT_NEW_BY_URL:
    case PT_CONTINUE_BY_URL: {
      // A known cid is preferred to the URL, even for a task created by URL.
      if (pt->_is_cid_ok) {
        ret = ask_shub_by_cid(pt, bonus);
        break;
      }
      char* url = nullptr;
      if (!origin_url(pt, &url)) return PT_ERR_NO_ORIGIN_NOR_CID;
      // Starts the series of URL spellings afresh: the stored URL goes first, and
      // pt_notify_res_query_shub works through the others.
      pt->_url_format_attempt = 0;
      ret = ask_shub_by_url(pt, url, origin_ref(pt), bonus);
      break;
    }
    // Other creation types send no hub query here but still get a start time.
    default:
      task->_res_query_report_para._shub_start_time = now_ms();
      return SUCCESS;
  }
  if (ret != SUCCESS) {
    // Leaving RES_QUERY_REQING here would make the check at the top swallow every later start.
    pt->_res_query_shub_state = RES_QUERY_IDLE;
    return ret;
  }
  task->_res_query_report_para._shub_start_time = now_ms();
  return SUCCESS;
}

int pt_start_query_phub_tracker_cdn(download_task* task, const u8* cid, const u8* gcid, u64 size,
                                    u32 bonus) {
  p2sp_task* pt = pt_of(task);
  void* ud = &pt->_query_user_data;
  // The CDN manager is not asked again once it has succeeded. The peer hub and the tracker below
  // are held back only while a query is under way, so the peer timer can refresh them.
  if (pt->_is_cdn_query == 1 && pt->_res_query_cdn_state != RES_QUERY_REQING &&
      pt->_res_query_cdn_state != RES_QUERY_SUCCESS &&
      cm_is_need_more_cdn_res(&task->_connect_manager, -1)) {
    pt->_res_query_cdn_state = RES_QUERY_REQING;
    if (res_query_cdn_manager(0, gcid, size, pt_notify_res_query_cdn, ud) != SUCCESS) {
      // A request that could not be sent goes back to idle and is not reported: these sources are
      // extras, and the function returns SUCCESS in any case. The next peer timer tick may try
      // again.
      pt->_res_query_cdn_state = RES_QUERY_IDLE;
    }
  }
  if (pt->_res_query_phub_state != RES_QUERY_REQING) {
    pt->_res_query_phub_state = RES_QUERY_REQING;
    if (res_query_phub(ud, pt_notify_res_query_phub, cid, gcid, size, static_cast<u8>(bonus),
                       4) != SUCCESS) {
      pt->_res_query_phub_state = RES_QUERY_IDLE;
    } else {
      task->_res_query_report_para._phub_start_time = now_ms();
    }
  }
  if (pt->_res_query_tracker_state != RES_QUERY_REQING) {
    pt->_res_query_tracker_state = RES_QUERY_REQING;
    // _last_query_stamp is the stamp from the tracker's last successful answer.
    if (res_query_tracker(ud, pt_notify_res_query_tracker, pt->_last_query_stamp, gcid, size, 20,
                          bonus, 0, 0) != SUCCESS) {
      pt->_res_query_tracker_state = RES_QUERY_IDLE;
    } else {
      task->_res_query_report_para._tracker_start_time = now_ms();
    }
  }
  return SUCCESS;
}

// Cancels what is outstanding and stops both timers. Queries that already ended keep their state,
// so earlier results remain readable, and a second call finds nothing to do.
int pt_stop_query(download_task* task) {
  p2sp_task* pt = pt_of(task);
  void* ud = &pt->_query_user_data;
  struct {
    u32* state;
    u32 kind;
  } const queries[] = {{&pt->_res_query_shub_state, RQ_KIND_SHUB},
                       {&pt->_res_query_phub_state, RQ_KIND_PHUB},
                       {&pt->_res_query_tracker_state, RQ_KIND_TRACKER},
                       {&pt->_res_query_cdn_state, RQ_KIND_CDN_MANAGER}};
  for (const auto& q : queries) {
    if (*q.state == RES_QUERY_REQING) {
      res_query_cancel(ud, q.kind);
      *q.state = RES_QUERY_END;
    }
  }
  for (u32* id : {&pt->_query_shub_timer_id, &pt->_query_peer_timer_id}) {
    if (*id != 0) {
      // Once the id is cleared, a timer message still on its way no longer matches in the handler
      // and is dropped.
      g_timers._cancel(*id);
      *id = 0;
    }
  }
  return SUCCESS;
}

// Takes the server hub's answer along one of three ways: nothing found, another URL spelling to
// try, or a known file whose size, hashes and peers are then used. The first and last normally end
// by starting the re-query timer; a new spelling returns early, because its own answer will come
// back here.
int pt_notify_res_query_shub(void* user_data, s32 result, u32 no_result, u64 file_size,
                             const u8* cid, const u8* gcid, u32 gcid_level, const u8* bcids,
                             u32 bcid_bytes, u32 block_size, u8, const char* file_suffix,
                             u32 control_value) {
  p2sp_task* pt = task_of(user_data);
  if (pt == nullptr) return -1;
  // The task was stopped meanwhile, so the answer is dropped without being counted.
  if (!dm_running(pt)) {
    pt->_res_query_shub_state = RES_QUERY_END;
    return SUCCESS;
  }
  // No answer is awaited in this state; taking it would count and apply a result twice.
  if (pt->_res_query_shub_state != RES_QUERY_REQING) return -1;
  download_task* task = &pt->_task;
  data_manager* dm = dm_of(pt);
  count_answer(pt, RQ_STAT_SHUB, task->_res_query_report_para._shub_start_time, result == 0);
  if (result != 0) {
    // Failed for good (the hub module has used up its retries): the hub will not say more,
    // so the data side must not wait for it.
    shub_no_result(pt);
  } else {
    pt->_res_query_shub_state = RES_QUERY_SUCCESS;
    if (!no_result) pt->_report_flags |= PT_RF_SHUB_ANSWERED;
    // An answer helps only if it carries both hashes; a gcid of twenty zero bytes counts as none.
    const bool usable = !no_result && gcid != nullptr && cid != nullptr &&
                        std::memcmp(gcid, std::array<u8, 20>{}.data(), 20) != 0;
    if (!usable) {
      char* url = nullptr;
      // Another spelling makes sense only without a cid. Values 0 to 3 still have steps ahead,
      // while 4 is the last form and 5 the end.
      if (!pt->_is_cid_ok && pt->_url_format_attempt <= 3) {
        if (!origin_url(pt, &url)) return fail_task(pt, PT_ERR_NO_ORIGIN_NOR_CID);
        char form[kConvertSize];
        // For example, a stored URL with "a%20b" gets no result at attempt 0; the form with "a b"
        // is asked next and attempt becomes 1.
        if (pt_convert_url_format(&pt->_url_format_attempt, url, form, sizeof(form)) ==
            SUCCESS) {
          const int ret = ask_shub_by_url(pt, form, origin_ref(pt), bonus_num());
          if (ret != SUCCESS) return fail_task(pt, ret);
          return SUCCESS;
        }
        // No further form: the hub has nothing under any spelling of the URL.
      }
      shub_no_result(pt);
    } else {
      const u64 known = dm_get_file_size(dm);
      // With a known size of 1000, an answer of 1200 describes a different file and is treated as
      // no result. A known size of 0 means not known yet and accepts the hub's.
      if (known != 0 && file_size != known) {
        shub_no_result(pt);
        return SUCCESS;
      }
      pt->_is_shub_found = 1;
      // The hub knows the file: its size (or a server's) is taken even below 16 KiB.
      dm_set_hub_answered(dm);
      // The flag lets this block run once per task; a size the data manager already has is not set
      // again.
      if (!pt->_is_size_taken && file_size != 0) {
        pt->_is_size_taken = 1;
        if (known == 0) {
          const int ret = dm_set_file_size(dm, file_size);
          if (ret != SUCCESS) return fail_task(pt, ret);
        }
        if (file_size > PT_LARGE_FILE_SIZE) {
          // pt_start_query returns at once in this state, should the mode change lead to it.
          pt->_res_query_shub_state = RES_QUERY_REQING;  // no new shub query meanwhile
          pt_set_origin_mode(task, 0);
          pt->_res_query_shub_state = RES_QUERY_SUCCESS;
        }
      }
      pt->_gcid_level = gcid_level;
      pt->_report_level = gcid_level;
      if (file_suffix != nullptr && file_suffix[0] != '\0') dm_set_file_suffix(dm, file_suffix);
      task->_hub_control_value = control_value;
      pt->_report_flags |= PT_RF_SHUB_FILE;
      // A task bound to its origin takes no hashes from the hub and asks for no peers.
      if (!dm_only_use_origin(dm)) {
        int ret = SUCCESS;
        // Hashes the task already has are kept; the hub only fills in the missing ones.
        if (!pt->_is_cid_ok) {
          ret = dm_set_cid(dm, cid);
          if (ret != SUCCESS) return fail_task(pt, ret);
          pt->_is_cid_ok = 1;
        }
        if (!pt->_is_gcid_ok) {
          ret = dm_set_gcid(dm, gcid);
          if (ret != SUCCESS) return fail_task(pt, ret);
          pt->_is_gcid_ok = 1;
        }
        // Each block hash is 20 bytes, so 60 bytes give 3 hashes, and fewer than 20 give none. A
        // valid set already held is not replaced.
        if (bcids != nullptr && bcid_bytes >= 20 && !dm_bcid_is_valid(dm)) {
          ret = dm_set_hub_return_info(dm, gcid_level, bcids, bcid_bytes / 20, block_size,
                                       file_size);
          if (ret != SUCCESS) return fail_task(pt, ret);
        }
        // Both the global need and this task's own need must allow more peers before they are
        // asked for.
        if (cm_is_global_need_more_res() &&
            cm_is_need_more_peer_res(&task->_connect_manager, -1)) {
          pt_start_query_phub_tracker_cdn(task, cid, gcid, dm_get_file_size(dm), bonus_num());
        }
      }
      cm_create_pipes(&task->_connect_manager);
    }
  }
  // Started after a success as well as after a failure, as the hub may be asked again for more
  // servers.
  const int ret = start_repeating(pt, pt_handle_query_shub_timeout, kShubTimerTag,
                                  &pt->_query_shub_timer_id);
  if (ret != SUCCESS) fail_task(pt, ret);
  return SUCCESS;
}

int pt_notify_res_query_phub(void* user_data, s32 result, u32 no_result, u32) {
  p2sp_task* pt = task_of(user_data);
  if (pt == nullptr) return -1;
  if (live_task(user_data, &pt->_res_query_phub_state) == nullptr) return SUCCESS;
  res_query_report_para& rp = pt->_task._res_query_report_para;
  // An empty answer counts as a failure in the statistics here, whereas the server hub's count
  // goes by result alone.
  const bool ok = result == 0 && !no_result;
  count_answer(pt, RQ_STAT_PHUB, rp._phub_start_time, ok);
  if (!ok) {
    pt->_res_query_phub_state = RES_QUERY_FAILED;
  } else {
    pt->_is_phub_found = 1;
    pt->_report_flags |= PT_RF_PHUB_PEERS;
    pt->_res_query_phub_state = RES_QUERY_SUCCESS;
    cm_create_pipes(&pt->_task._connect_manager);
  }
  // Runs on success too, so that peers are asked for again every PT_REQUERY_INTERVAL_MS while the
  // task needs them.
  start_peer_timer(pt);
  return SUCCESS;
}

int pt_notify_res_query_tracker(void* user_data, s32 result, u32 no_result, u32, u32 stamp) {
  p2sp_task* pt = task_of(user_data);
  if (pt == nullptr) return -1;
  if (live_task(user_data, &pt->_res_query_tracker_state) == nullptr) return SUCCESS;
  res_query_report_para& rp = pt->_task._res_query_report_para;
  const bool ok = result == 0 && !no_result;
  count_answer(pt, RQ_STAT_TRACKER, rp._tracker_start_time, ok);
  if (!ok) {
    pt->_res_query_tracker_state = RES_QUERY_FAILED;
  } else {
    pt->_is_tracker_found = 1;
    pt->_report_flags |= PT_RF_TRACKER_PEERS;
    pt->_res_query_tracker_state = RES_QUERY_SUCCESS;
    // Kept for the next tracker query; a failed or empty answer leaves the earlier stamp in place.
    pt->_last_query_stamp = stamp;
    cm_create_pipes(&pt->_task._connect_manager);
  }
  start_peer_timer(pt);
  return SUCCESS;
}

// One query can call this several times: once for each host with is_end 0, then with is_end set.
// The state stays RES_QUERY_REQING until the end or a failure, which keeps a second CDN query from
// starting in between.
int pt_notify_res_query_cdn(s32 result, void* user_data, u32 no_result, u32 is_end,
                            const char* host, u16 port) {
  p2sp_task* pt = task_of(user_data);
  if (pt == nullptr) return -1;
  if (live_task(user_data, &pt->_res_query_cdn_state) == nullptr) return SUCCESS;
  if (result != 0 || no_result) {
    pt->_res_query_cdn_state = RES_QUERY_FAILED;
  } else if (!is_end) {
    u32 ip = 0;
    const int ret = ob_inet_aton(host, &ip);
    // A host that cannot be parsed ends this call alone; the query's state is not changed.
    if (ret != SUCCESS) return ret;
    u8 gcid[20];
    // The peer is added under the file's gcid, so without one the host is passed over.
    if (pt->_is_gcid_ok && dm_get_shub_gcid(dm_of(pt), gcid)) {
      cm_add_cdn_peer_resource(&pt->_task._connect_manager, -1, nullptr, gcid,
                               dm_get_file_size(dm_of(pt)), 0, ip, port, 0, 0, 2);
    }
    return SUCCESS;
  } else {
    pt->_res_query_cdn_state = RES_QUERY_SUCCESS;
    // Pipes are created once, after the last host, rather than for each.
    cm_create_pipes(&pt->_task._connect_manager);
  }
  start_peer_timer(pt);
  return SUCCESS;
}

void pt_handle_query_shub_timeout(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == -2 || info == nullptr) return;
  download_task* task = reinterpret_cast<download_task*>(info->user_data);
  p2sp_task* pt = pt_of(task);
  // A message from a timer that was cancelled or replaced does not match the current id and must
  // not act.
  if (msgid != pt->_query_shub_timer_id) return;
  // Done on every valid tick, whether or not the hub is asked again below.
  pt_set_origin_mode(task, 0);
  const u32 max = setting_or("res_query.max_query_shub_retry_count", 2);
  // A new query needs all of these: none under way, retries left, a running task, and a need for
  // servers both globally and in this task.
  if (pt->_res_query_shub_state != RES_QUERY_REQING && pt->_query_shub_retry_count < max &&
      task->_task_status == TASK_S_RUNNING && cm_is_global_need_more_res() &&
      cm_is_need_more_server_res(&task->_connect_manager, -1)) {
    int ret;
    char* url = nullptr;
    if (pt->_is_cid_ok) {
      ret = ask_shub_by_cid(pt, bonus_num());
    } else if (origin_url(pt, &url)) {
      // A retry by URL begins again with the stored spelling.
      pt->_url_format_attempt = 0;
      pt->_query_shub_retry_count = 0;
      ret = ask_shub_by_url(pt, url, origin_ref(pt), bonus_num());
    } else {
      ret = PT_ERR_NO_ORIGIN_NOR_CID;
    }
    if (ret != SUCCESS) {
      pt->_res_query_shub_state = RES_QUERY_FAILED;
      // A retry that cannot even be sent fails the whole task, unlike a hub that answers with
      // nothing.
      fail_task(pt, ret);
    } else {
      task->_res_query_report_para._shub_start_time = now_ms();
      pt->_res_query_shub_state = RES_QUERY_REQING;
      ++pt->_query_shub_retry_count;
    }
  }
  // Checked on each tick, even if nothing was asked. With a cid and a maximum of 2, the count goes
  // to 1, then 2, and the timer stops at that second tick. The last answer starts it once more,
  // and the next tick cancels it here; a maximum of 0 stops it at the first tick.
  if (pt->_query_shub_retry_count >= max && pt->_query_shub_timer_id != 0) {
    g_timers._cancel(pt->_query_shub_timer_id);
    pt->_query_shub_timer_id = 0;
  }
}

// Has no retry limit and does not cancel itself: a tick without need does nothing, and
// pt_stop_query ends the timer.
void pt_handle_query_peer_timeout(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == -2 || info == nullptr) return;
  download_task* task = reinterpret_cast<download_task*>(info->user_data);
  p2sp_task* pt = pt_of(task);
  if (msgid != pt->_query_peer_timer_id) return;
  u8 cid[20];
  u8 gcid[20];
  // Both hashes are needed because the peer hub is asked with cid and gcid. The getters come last
  // and fill the buffers used below.
  if (task->_task_status == TASK_S_RUNNING && cm_is_global_need_more_res() &&
      cm_is_need_more_peer_res(&task->_connect_manager, -1) && pt->_is_cid_ok &&
      pt->_is_gcid_ok && dm_get_cid(dm_of(pt), cid) && dm_get_shub_gcid(dm_of(pt), gcid)) {
    pt_start_query_phub_tracker_cdn(task, cid, gcid, dm_get_file_size(dm_of(pt)), bonus_num());
  }
}

// Makes the next spelling of url, with *attempt as the memory between calls: 0 is the stored URL,
// 1 decoded, 2 UTF-8 from GBK, 3 UTF-8 from Big5, 4 GBK, 5 none left. Every call starts from the
// original url, not from the last form. Out is valid only after SUCCESS, and steps that give
// nothing are skipped within the call.
int pt_convert_url_format(u32* attempt, const char* url, char* out, u32 size) {
  if (attempt == nullptr || url == nullptr || out == nullptr || size == 0) return -1;
  char decoded[kConvertSize];
  // This failure leaves *attempt as it was; the caller treats it like having no further form.
  if (url_object_to_noauth_decode_string(url, decoded, sizeof(decoded)) == -1) {
    return PT_ERR_URL_NOT_DECODABLE;
  }
  switch (*attempt) {
    case 0:
      // If decoding changes nothing, this spelling was already asked as the stored URL, so the
      // same call goes on to the code pages.
      if (std::strcmp(decoded, url) != 0 && std::strlen(decoded) < size) {
        std::strcpy(out, decoded);
        *attempt = 1;
        return SUCCESS;
      }
      [[fallthrough]];
    case 1:
      // The guess about the decoded bytes sets where the chain is entered; a page not listed here
      // ends it at 5.
      switch (ob_conjecture_code_page(decoded)) {
        case OB_CODE_PAGE_GBK: {
          char buf[kConvertSize];
          u32 len = kConvertSize - 1;
          if (ob_gbk_2_utf8(decoded, static_cast<u32>(std::strlen(decoded)), buf, &len) ==
                  SUCCESS &&
              len > 0 && len < size) {
            std::memcpy(out, buf, len);
            out[len] = '\0';
            *attempt = 2;
            return SUCCESS;
          }
          // The guess may be wrong, so bytes that do not convert from GBK are tried as Big5.
          return big5_step(attempt, decoded, out, size);
        }
        case OB_CODE_PAGE_BIG5:
          return big5_step(attempt, decoded, out, size);
        case OB_CODE_PAGE_UTF8:
          // The text is UTF-8 already, so the GBK form is the one left to try.
          return gbk_step(attempt, decoded, out, size);
        default:
          *attempt = 5;
          return -1;
      }
    case 2:
      // The UTF-8 made from GBK brought no result, so the same bytes are now read as Big5.
      return big5_step(attempt, decoded, out, size);
    case 3:
      return gbk_step(attempt, decoded, out, size);
    default:
      *attempt = 5;
      return -1;
  }
}
