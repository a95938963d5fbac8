/* The engine task manager: the engine thread's side of the engine API.
 *
 * It starts and stops the engine's modules in a fixed order (tm_init / tm_uninit, run on the
 * engine thread by ko_init / ko_uninit), keeps the list of download tasks and hands each
 * request to the task's kind (P2SP, BitTorrent, eMule), publishes the tasks' status once a
 * second on snapshot boards that other threads read without waiting, carries the synchronous
 * call mechanism of the API (tm_post_function), lets the mini HTTP client pause the downloads
 * while the service's own requests run, and watches the local network with a loopback liveness
 * check.
 *
 * Threads: tm_post_function, tm_post_function_unblock, tm_get_task_info and
 * tm_get_bt_file_info are called from any thread but the engine thread; everything else runs on
 * the engine thread (handlers are posted there).
 * Ownership: parameter records belong to the caller and live until the handler has answered
 * (for the one unblocked call: until the handler has run; the caller posts a copy).
 * Failure: task-manager codes below; a handler that finds the task manager gone answers -1. */
#ifndef TASK_MANAGER_TASK_MANAGER_H
#define TASK_MANAGER_TASK_MANAGER_H

#include "asyn_frame/notice.h"
#include "common/ob_define.h"
#include "download_task/download_task.h"
#include "p2sp_download/p2sp_task.h"

#define TASK_MANAGER_ERRORS(X)                                                  \
  X(TM_ERR_KIND_NOT_HANDLED, 4096, "the task kind cannot do this")              \
  X(TM_ERR_ALREADY_STARTED, 4097, "the task manager is already started")        \
  X(TM_ERR_TOO_MANY_TASKS, 4103, "the task list is full")                       \
  X(TM_ERR_NO_SUCH_TASK, 4107, "no task has this id")                           \
  X(TM_ERR_TASK_RUNNING, 4109, "tasks are still running")                       \
  X(TM_ERR_TASK_NOT_RUNNING, 4110, "the task is not running")                   \
  X(TM_ERR_INVALID_ARGUMENT, 4112, "a null or unusable argument")               \
  X(TM_ERR_NO_TASKS, 4113, "there are no tasks")                                \
  X(TM_ERR_ID_ARRAY_TOO_SMALL, 4115, "the id buffer cannot hold every task id") \
  X(TM_ERR_NOT_FOR_BT, 4116, "not for a BitTorrent task")                       \
  X(TM_ERR_TASK_STARTED, 4117, "the task was started already")                  \
  X(TM_ERR_REQUEST_PENDING, 4119, "a request of this kind is still under way")

enum task_manager_error {
  TASK_MANAGER_ERRORS(NB_ERROR_ENUM)
  TM_ERR_ANSWER_DEFERRED = PT_ERR_DEFERRED,
};

#define TM_MAX_TASKS 16
#define TM_DEFAULT_MAX_TASKS 5
#define TM_CHECK_SERVER_PORT 26102

/* The task-info snapshot (one board slot; task id 0 = free slot). */
struct t_ko_task_info {
  u32 _task_id;
  u32 _speed; /* bytes/s */
  u32 _server_speed;
  u32 _peer_speed;
  u32 _upload_speed;
  u32 _percent;
  u32 _working_server_pipe_num; /* server and CDN pipes together */
  u32 _connecting_server_pipe_num;
  u32 _working_peer_pipe_num;
  u32 _connecting_peer_pipe_num;
  u64 _file_size;
  u32 _task_status; /* download_task_state */
  u32 _failed_code;
  u32 _start_time;        /* s */
  u32 _last_running_time; /* s */
  u32 _file_create_status; /* 0 not yet known, 1 created, 2 creation failed */
  u64 _downloaded_data_size;
  u64 _written_data_size;
};

/* The optional argument of ko_init, kept as the "proxy." settings. */
struct t_ko_proxy_info {
  char _host[128];
  char _user[64];
  char _password[64];
  u32 _port;
  u32 _type;
};

/* ---- posting ---- */

/* The head of every posted call's record: the event that tm_post_function waits on (filled in
 * by it) and the result word that the handler writes. The call's arguments follow. */
struct tm_post_para {
  simple_event* _event;
  s32 _result;
};

/* A handler runs on the engine thread with the call's record (which begins with tm_post_para),
 * writes the result word and signals the event unless its answer is deferred. */
typedef s32 (*tm_handler)(void* para);

/* Takes the call lock, posts {handler, para} to the engine thread, waits for the answer and
 * answers the result word; posting or waiting errors are answered (268435455 as -1). -1 at once
 * when called on the engine thread itself (the call lock would never be released). A call still
 * queued when the engine thread stops answers -1, when it fails the critical error. */
int tm_post_function(tm_handler handler, struct tm_post_para* para);
/* Posts without lock or wait; *result = 0 and 0, or the posting error (-1 on the engine thread).
 * On a non-zero answer nothing was posted and the record stays the caller's. The record comes
 * from ob_malloc: one that the engine thread never runs (it stopped first) is freed. */
int tm_post_function_unblock(tm_handler handler, void* para, s32* result);
/* When a create or delete is pending: clears it and signals its caller (the kinds call this
 * when a deferred answer is ready). */
void tm_signal_sevent_handle(void);

/* ---- parameter records (head first, then the arguments) ---- */

/* The five P2SP creations. The texts are those of the caller (decoded by the API). */
struct tm_create_p2sp_para {
  struct tm_post_para _head;
  struct p2sp_create_para _para;
  u32* _task_id;
};

struct bt_task_create_para {
  struct tm_post_para _head;
  char _seed_file_full_path[1016];
  u32 _seed_file_full_path_len;
  char _data_path[512];
  u32 _data_path_len; /* after the appended '/' */
  u32* _download_file_index_array;
  u32 _file_num;
  u32 _encoding_switch_mode;
  u32* _task_id;
};

struct emule_task_create_para {
  struct tm_post_para _head;
  u32* _task_id;
  char _ed2k_link[2049];
  char _file_path[514];
  char _file_name[505];
};

/* start, stop, delete */
struct tm_task_id_para {
  struct tm_post_para _head;
  u32 _task_id;
};

struct tm_get_all_task_id_para {
  struct tm_post_para _head;
  u32* _buffer_len; /* in: capacity, out: number of tasks */
  u32* _task_id_buffer;
};

struct tm_get_task_file_name_para {
  struct tm_post_para _head;
  u32 _task_id;
  char* _file_name_buffer;
  u32* _buffer_size; /* in: buffer size, out: needed size */
};

struct tm_get_task_tcid_para {
  struct tm_post_para _head;
  u32 _task_id;
  u8* _tcid; /* 20 bytes */
};

struct tm_add_task_resource_para {
  struct tm_post_para _head;
  u32 _task_id;
  const struct t_ko_task_resource* _res;
};

/* max tasks, per-task pipe limit, seed switch mode */
struct tm_u32_para {
  struct tm_post_para _head;
  u32 _value;
};

struct tm_speed_limit_para {
  struct tm_post_para _head;
  u32 _download_limit_speed; /* KB/s */
  u32 _upload_limit_speed;   /* KB/s */
};

struct tm_text_para {
  struct tm_post_para _head;
  const char* _text;
};

struct t_ko_http_request;

struct tm_http_para {
  struct tm_post_para _head;
  struct t_ko_http_request* _request;
  u32* _request_id;
};

struct tm_http_close_para {
  struct tm_post_para _head;
  u32 _request_id;
};

/* A P2SP task's origin server as its retries see it, for a program that shows each failed try. */
struct tm_origin_tries_para {
  struct tm_post_para _head;
  u32 _task_id;
  u32 _failed;     /* out: failed tries counted since the origin last delivered data */
  u32 _most;       /* out: the tries it gets before it is given up (0 before the first failure) */
  u32 _last_error; /* out: the error of the last failure, 0 without one */
  u32 _hub_queries; /* out: the hub queries waiting for an answer (bits PT_QUERY_* of p2sp_task.h) */
};

/* ---- handlers (engine thread; each takes its record above) ---- */

s32 tm_create_new_task_by_url(void* para);
s32 tm_create_continue_task_by_url(void* para);
s32 tm_create_new_task_by_tcid(void* para);
s32 tm_create_continue_task_by_tcid(void* para);
s32 tm_create_task_by_tcid_file_size_gcid(void* para);
s32 tm_create_bt_task(void* para);
s32 tm_create_emule_task(void* para);
s32 tm_start_task(void* para);
s32 tm_stop_task(void* para);
s32 tm_delete_task(void* para);
s32 tm_get_task_file_name(void* para);
s32 tm_get_task_tcid(void* para);
s32 tm_add_task_resource(void* para);
/* tm_origin_tries_para: all zero while the task has no origin (a content-id task); 4116 for a
 * BitTorrent task, 4112 for an eMule one. */
s32 tm_get_origin_tries(void* para);
s32 tm_get_all_task_id(void* para);
s32 tm_set_task_num(void* para);
/* Posted without waiting and writes no answer: its record is a copy from ob_malloc that the
 * caller filled (so a later call cannot overwrite it while the engine reads it); the handler
 * applies it and frees it with ob_free. */
s32 tm_set_speed_limit(void* para);
s32 tm_set_task_connection_limit(void* para);
s32 tm_set_seed_switch_type(void* para);
s32 tm_set_system_path(void* para);
s32 tm_http_get(void* para);
s32 tm_http_post(void* para);
s32 tm_http_close(void* para);
s32 tm_http_clear(void* para);
s32 tm_logout(void* para);

/* ---- start and stop (engine thread; the asyn_frame init and uninit functions) ---- */

/* arg: const t_ko_proxy_info* or null. The device module is installed (install_device_module)
 * before the engine thread starts. The settings store is the one that ko_os_init started and
 * seeded; the start reads it and a stop never clears it. The liveness server's port comes from
 * "task_manager.check_server_port" (default 26102; 0 picks a free port) and is kept for
 * restarts. tm_uninit answers 4109, and stops nothing but the liveness check, while tasks
 * exist. */
s32 tm_init(void* arg);
s32 tm_uninit(void* arg);

/* ---- direct functions ---- */

/* Caller's thread: copies the task's board slot; 4107 when no slot has the id; -1 without task
 * manager. Waits (1 ms sleeps) while the board's writer is in. */
int tm_get_task_info(u32 task_id, struct t_ko_task_info* out);
struct bt_file_info_for_user;
/* Caller's thread: 1174 while the BitTorrent board's writer is in; 4107 when no slot has the id. */
int tm_get_bt_file_info(u32 task_id, s32 file_index, struct bt_file_info_for_user* out);
/* Engine thread: the mini HTTP client's close of a request that paused the downloads. */
void tm_resume_global_pipes_after_close_mini_http(void);
s32 tm_is_task_exist(const u8* gcid);
s32 tm_is_task_exist_by_url(const char* url);
s32 tm_is_task_exist_by_cid(const u8* cid);
s32 tm_is_task_exist_by_info_hash(const u8* info_hash);
struct connect_manager* tm_get_task_connect_manager(const u8* gcid, s32* file_index);
int tm_pause_download_except_task(struct download_task* task, s32 pause);
u32 vdm_get_vod_task_num(void);
/* Any thread but the engine thread, before the engine thread is stopped: waits until the HTTP
 * pipes that deleted tasks are still closing have all closed (their socket operations come back
 * only while the loop runs), polling every 5 ms for at most max_ms of real time. 0 when none
 * is left, 1 when some still are at the bound, -1 on the engine thread or when the loop is down. */
int tm_wait_for_closing_pipes(u32 max_ms);
/* Any thread once the engine thread has stopped (ko_uninit): also closes the liveness check's
 * sockets that were still with the socket worker at the stop. */
int tm_force_close_resource(void);

#endif
