/* The P2SP task: one file fetched from its origin server and from the further sources that the
 * hub servers report. It owns a data manager, and through its base record a connect manager and
 * a dispatcher, and turns the data manager's status into the task states that the task manager
 * publishes. The hub queries that feed it are in p2sp_query.cpp.
 *
 * Threads: the engine thread only (the re-query timers fire on the engine loop).
 * Ownership: records come from the module's slab. A creation that fails once the data manager
 * is set up still hands the record back, with the error; like a deleted task (pt_delete_task
 * answers 4120) it is freed when the data manager reports its file closed
 * (pt_notify_file_closing_result_event, which then signals the waiting caller). Any other failed
 * creation hands back null. Texts passed in are copied.
 * Failure: codes 4199 to 4222 as in p2sp_task_error; a failing query or data step fails the task
 * through dt_failure_exit. */
#ifndef P2SP_DOWNLOAD_P2SP_TASK_H
#define P2SP_DOWNLOAD_P2SP_TASK_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"
#include "data_manager/data_manager.h"
#include "download_task/download_task.h"

#define P2SP_TASK_ERRORS(X)                                                                      \
  X(PT_ERR_STALLED, 130, "the download made no progress and its sources are exhausted")          \
  X(PT_ERR_NO_OLD_FILE, 4199, "nothing left of the download to continue")                        \
  X(PT_ERR_INVALID_TCID, 4205, "the content id is missing or not valid")                         \
  X(PT_ERR_NO_ORIGIN_NOR_CID, 4218, "the task has neither an origin URL nor a content id")       \
  X(PT_ERR_URL_NOT_DECODABLE, 4221, "the URL does not decode in any known form")                 \
  X(PT_ERR_FILE_EXISTS, 4222, "the finished file exists already")

enum p2sp_task_error {
  P2SP_TASK_ERRORS(NB_ERROR_ENUM)
  PT_ERR_INVALID_DIR = DT_ERR_INVALID_DIR,
  PT_ERR_NOT_RUNNING = DT_ERR_NOT_RUNNING,
  PT_ERR_TASK_EXISTS = DT_ERR_TASK_EXISTS,
  PT_ERR_INVALID_FILE_NAME = DT_ERR_INVALID_FILE_NAME,
  PT_ERR_INVALID_ARGUMENT = DT_ERR_INVALID_ARGUMENT,
  PT_ERR_BUFFER_TOO_SMALL = DT_ERR_BUFFER_TOO_SMALL,
  PT_ERR_BAD_STORED_CID = DT_ERR_NO_CID, /* the stored content id is not valid */
  PT_ERR_INVALID_URL = CM_ERR_ORIGIN_SCHEME,
  PT_ERR_ALREADY_STARTED = DM_ERR_CREATE_FAILED, /* the task was started already */
  PT_ERR_DEFERRED = DM_ERR_DEFERRED, /* the task is freed once its file is closed */
};

/* Creation kinds as stored. */
enum p2sp_create_kind {
  PT_NEW_BY_URL = 0,
  PT_CONTINUE_BY_URL = 1,
  PT_BY_TCID = 2,
  PT_CONTINUE_BY_TCID = 3,
  PT_BY_TCID_SIZE_GCID = 4
};

/* States of each hub query. */
enum p2sp_query_state {
  RES_QUERY_IDLE = 0,
  RES_QUERY_REQING = 1,
  RES_QUERY_SUCCESS = 2,
  RES_QUERY_FAILED = 3,
  RES_QUERY_END = 4
};

/* Bits of the report flags word (the detailed failure code). */
#define PT_RF_COMPUTED 0x80000000u
#define PT_RF_HTTP_ENCAP 0x10000000u
#define PT_RF_SHUB_ANSWERED 0x8000000u
#define PT_RF_SERVER_RES 0x4000000u
#define PT_RF_NUBISK_RES 0x6000000u
#define PT_RF_SHUB_FILE 0x2000000u
#define PT_RF_PHUB_PEERS 0x1000000u
#define PT_RF_PEER_RES 0x800000u
#define PT_RF_TRACKER_PEERS 0x400000u

/* The loopback origin that marks a content-id task. */
#define PT_PLACEHOLDER_URL "http://127.0.0.1"

#define PT_MAX_URL_LEN 1024
#define PT_MAX_DIR_LEN 511
#define PT_MAX_NAME_LEN 503
#define PT_DIR_BUF 512
#define PT_NAME_BUF 504

struct p2sp_task {
  struct download_task _task;
  struct data_manager _data_manager;
  struct res_query_user_data _query_user_data;
  u32 _query_shub_timer_id;
  u32 _query_peer_timer_id;
  u32 _last_query_stamp; /* the last tracker answer's value */
  u32 _query_shub_times;
  u32 _query_shub_retry_count;
  u32 _task_created_type;
  u32 _res_query_shub_state;
  u32 _res_query_phub_state;
  u32 _res_query_tracker_state;
  u32 _url_format_attempt;
  u32 _gcid_level;
  u32 _report_level;
  u32 _is_cid_ok;
  u32 _is_gcid_ok;
  u32 _report_value[3];
  u32 _is_size_taken;
  u32 _is_shub_found;
  u32 _is_phub_found;
  u32 _is_tracker_found;
  u32 _res_query_cdn_state;
  u32 _is_cdn_query;
  u32 _is_size_from_data;
  u32 _report_flags;
  /* beside the record's own fields */
  u32 _is_lan_url;
  u32 _dm_inited;
};

static inline struct p2sp_task* pt_of(struct download_task* task) {
  return (struct p2sp_task*)task;
}

/* What the task creations take (the engine API's parameter record). Texts need not be
 * terminated at their lengths; content ids are 20 bytes. */
struct p2sp_create_para {
  const char* _url;
  u32 _url_len;
  const char* _ref_url;
  u32 _ref_url_len;
  const char* _cookie;
  u32 _cookie_len;
  const char* _file_path; /* directory */
  u32 _file_path_len;
  const char* _file_name;
  u32 _file_name_len;
  const u8* _tcid;
  const u8* _gcid;
  u64 _file_size;
};

/* ---- module ---- */

/* Registers the hub handlers (init_download_task_module) and creates the slab (5 a block). */
int init_p2sp_task_module(void);
int uninit_p2sp_task_module(void);

/* ---- creation ---- */

int pt_create_new_task_by_url(const struct p2sp_create_para* para, struct download_task** out);
int pt_create_continue_task_by_url(const struct p2sp_create_para* para,
                                   struct download_task** out);
int pt_create_new_task_by_tcid(const struct p2sp_create_para* para, struct download_task** out);
int pt_create_continue_task_by_tcid(const struct p2sp_create_para* para,
                                    struct download_task** out);
int pt_create_task_by_tcid_file_size_gcid(const struct p2sp_create_para* para,
                                          struct download_task** out);
/* kind in and out. */
int pt_check_if_para_vaild(const struct p2sp_create_para* para, u32* kind);
/* 4222 when the finished file exists; 1 when both old files exist; else 0 (a lone temporary or
 * resume file is deleted). */
int pt_check_if_old_file_exist(const char* directory, const char* name);
int pt_create_task(const struct p2sp_create_para* para, u32 kind, struct download_task** out);
int pt_init_task(struct download_task* task);

/* ---- life ---- */

int pt_start_task(struct download_task* task);
int pt_stop_task(struct download_task* task);
int pt_delete_task(struct download_task* task);
int pt_update_task_info(struct download_task* task);
u32 pt_get_detail_err_code(struct download_task* task);
/* The CDN mode that the refresh wants at a task speed and the CDN pipes' part of it (bytes/s),
 * with the "system." CDN settings: 1 on, 0 off, -1 unchanged. */
s32 pt_wanted_cdn_mode(u32 speed, u32 cdn_speed);
/* TRUE when no hub query is running and the connect manager has nothing left that may deliver
 * after a resource failed for good (cm_is_all_res_failed): the refresh then fails a running task
 * at once with the origin resource's last error (130 without one) instead of waiting for the
 * idle rule. */
s32 pt_nothing_left_to_try(struct download_task* task);
/* The task's hub queries still waiting for an answer, as bits of PT_QUERY_*. */
enum { PT_QUERY_SHUB = 1, PT_QUERY_PHUB = 2, PT_QUERY_TRACKER = 4, PT_QUERY_CDN = 8 };
u32 pt_running_queries(struct download_task* task);

/* ---- queries of other modules ---- */

int pt_get_task_file_name(struct download_task* task, char* buffer, u32* length);
int pt_get_task_tcid(struct download_task* task, u8* out);
s32 pt_is_task_exist_by_gcid(struct download_task* task, const u8* gcid);
s32 pt_is_task_exist_by_url(struct download_task* task, const char* url);
s32 pt_is_task_exist_by_cid(struct download_task* task, const u8* cid);
int pt_set_origin_mode(struct download_task* task, u32 mode);
int pt_set_cdn_mode(struct download_task* task, u32 mode);
s32 pt_is_shub_ok(struct download_task* task);
int pt_get_file_size_after_data(struct download_task* task);
int pt_notify_file_creating_result_event(struct download_task* task, s32 ok);
int pt_notify_file_closing_result_event(struct download_task* task);
/* The data manager's status became final (success or a failure): the boards show it at once,
 * not at the next one-second refresh. */
int pt_notify_status_settled(struct download_task* task);
s32 pt_get_excellent_filename(struct download_task* task, char* buffer, u32 length);
int pt_set_origin_download_mode(struct download_task* task, struct resource* origin);

/* ---- hub queries (p2sp_query.cpp) ---- */

int pt_start_query(struct download_task* task);
int pt_start_query_phub_tracker_cdn(struct download_task* task, const u8* cid, const u8* gcid,
                                    u64 size, u32 bonus);
int pt_stop_query(struct download_task* task);
/* The hub answers, in the shapes of the res_query handlers (extra and interval are unused). */
int pt_notify_res_query_shub(void* user_data, s32 result, u32 no_result, u64 file_size,
                             const u8* cid, const u8* gcid, u32 gcid_level, const u8* bcids,
                             u32 bcid_bytes, u32 block_size, u8 extra, const char* file_suffix,
                             u32 control_value);
int pt_notify_res_query_phub(void* user_data, s32 result, u32 no_result, u32 interval);
int pt_notify_res_query_tracker(void* user_data, s32 result, u32 no_result, u32 interval,
                                u32 stamp);
int pt_notify_res_query_cdn(s32 result, void* user_data, u32 no_result, u32 is_end,
                            const char* host, u16 port);
/* The re-query timers (user data: the task); a tick of a timer that is no longer the task's
 * current one is ignored. */
void pt_handle_query_shub_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed,
                                  u32 msgid);
void pt_handle_query_peer_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed,
                                  u32 msgid);
#define PT_REQUERY_INTERVAL_MS 120000u
#define PT_LARGE_FILE_SIZE 10485760ull
/* attempt in/out; -1 when there is no further form (attempt 5), 4221 when undecodable. */
int pt_convert_url_format(u32* attempt, const char* url, char* out, u32 size);

/* ---- seams ---- */

/* The task manager's look-ups: 1 when another task has the id or URL. */
struct pt_task_manager_ops {
  s32 (*tm_is_task_exist)(const u8* gcid);
  s32 (*tm_is_task_exist_by_url)(const char* url);
  s32 (*tm_is_task_exist_by_cid)(const u8* cid);
  void (*tm_signal_sevent_handle)(void);
  /* Refreshes the task boards now (the one-second refresh, out of turn). */
  void (*tm_refresh_boards)(void);
};
/* Copied; null (or null entries) restores "no other task" and a signal that does nothing. */
void pt_set_task_manager_ops(const struct pt_task_manager_ops* ops);
/* The re-query timers; null restores start_timer and cancel_timer. */
void pt_set_timer_ops(const struct ds_timer_ops* ops);

/* The statistics reports (p2sp_report.cpp). The figures of a task for the reporter; the stop
 * report (5101, every stop); the reports of the task's result (a failed task: 3011 and 2107; a
 * finishing or successful one: 2005 when the server hub did not know the file, with the report
 * level 90 when it had none, then 3009 and 2101). */
struct rp_p2sp_values;
int pt_report_values(struct download_task* task, struct rp_p2sp_values* out);
void pt_send_stop_report(struct download_task* task);
void pt_send_result_reports(struct download_task* task);

#endif
