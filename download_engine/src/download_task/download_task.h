/* The download-task base record that every kind of engine task (P2SP, BitTorrent, eMule)
 * begins with, and the operations that every kind shares: start, stop, delete and failure, the
 * refresh of the common status fields from the connect manager, and the three ways in which
 * sources reach a task from outside (hub answers, redirects, resources that the service hands
 * over).
 *
 * The task manager reads only this base; each kind puts its data manager and own fields behind
 * it (p2sp_download/p2sp_task.h for the P2SP kind).
 *
 * Threads: the engine thread only.
 * Ownership: the dispatcher and the connect manager live inside the record; the record itself
 * belongs to its kind's module. Texts handed to the resource functions are copied by the
 * connect manager.
 * Failure: start_task that cannot start the dispatcher releases the connect manager and marks
 * it released, so that delete_task does not release it again. */
#ifndef DOWNLOAD_TASK_H
#define DOWNLOAD_TASK_H

#include "common/ob_define.h"
#include "connect_manager/connect_manager_interface.h"
#include "dispatcher/dispatcher.h"

enum download_task_kind { P2SP_TASK_TYPE = 0, BT_TASK_TYPE = 1, EMULE_TASK_TYPE = 2 };

enum download_task_state {
  TASK_S_IDLE = 0,
  TASK_S_RUNNING = 1,
  TASK_S_VOD = 2, /* finishing: all data received, the task not yet done */
  TASK_S_SUCCESS = 3,
  TASK_S_FAILED = 4,
  TASK_S_STOPPED = 5
};

#define DOWNLOAD_TASK_ERRORS(X)                                         \
  X(DT_ERR_INVALID_DIR, 4201, "the directory is missing or too long")   \
  X(DT_ERR_INVALID_FILE_NAME, 4202,                                     \
    "no usable file name: none, too long, or one that does not decode") \
  X(DT_ERR_INVALID_ARGUMENT, 4208,                                      \
    "a null or unusable argument, or one that the task kind refuses")   \
  X(DT_ERR_NOT_RUNNING, 4210, "the task is not running")                \
  X(DT_ERR_TASK_EXISTS, 4216, "a task for the same file exists already") \
  X(DT_ERR_NO_CID, 4219, "the task has no valid content id")

enum download_task_error {
  DOWNLOAD_TASK_ERRORS(NB_ERROR_ENUM)
};

/* Answer times and counts of one kind of hub query. Milliseconds. */
struct res_query_stat {
  u32 _max_time;
  u32 _min_time;
  u32 _avg_time;
  u32 _succ_num;
  u32 _fail_num;
};

enum res_query_stat_kind { RQ_STAT_SHUB = 0, RQ_STAT_PHUB = 1, RQ_STAT_TRACKER = 2 };

/* 72 bytes: the start time (ms) of the last query of each kind, then the three statistics. */
struct res_query_report_para {
  u32 _shub_start_time;
  u32 _phub_start_time;
  u32 _tracker_start_time;
  struct res_query_stat _stat[3];
};

struct download_task {
  s32 _task_type;
  u32 _task_status;
  u32 _file_create_status; /* 0 unknown, 1 created, 2 creation failed */
  u32 _task_id;
  u32 _failed_code;
  struct dispatcher _dispatcher;
  struct connect_manager _connect_manager;
  u32 _start_time;        /* s */
  u32 _last_running_time; /* s */
  u32 _speed;
  u32 _server_speed;
  u32 _peer_speed;
  u32 _upload_speed;
  u32 _percent;
  u64 _file_size;
  u64 _downloaded_data_size;
  u64 _written_data_size;
  u32 _hub_control_value;
  u32 _report_para_1[3];
  u32 _working_server_pipe_num; /* HTTP, FTP and CDN pipes that transfer */
  u32 _connecting_server_pipe_num;
  u32 _working_peer_pipe_num;
  u32 _connecting_peer_pipe_num;
  u32 _report_para_2[5];
  struct res_query_report_para _res_query_report_para;
  u32 _cm_released; /* the connect manager was released by a failed start */
  u32 _is_delete_file; /* set before the delete: a kind that closes its files later removes them */
};

/* What a hub query carries back to its task. */
struct res_query_user_data {
  struct download_task* _task;
  s32 _file_index;
};

/* A resource handed over by the service (ko_add_task_resource). */
struct t_ko_task_resource {
  u32 _kind; /* 0 cloud server, else a CDN peer */
  s32 _file_index;
  /* cloud server */
  u32 _value;
  const char* _url;
  u32 _url_len;
  const char* _ref_url;
  u32 _ref_url_len;
  const char* _cookie;
  u32 _cookie_len;
  /* CDN peer */
  char _peer_id[16];
  u8 _capability;
  u8 _level;
  u32 _ip;
  u16 _tcp_port;
  u16 _udp_port;
};

/* What the base asks of the task kind above it, filled in by that kind's module when it starts
 * (the P2SP task module: init_p2sp_task_module) and taken away when it stops. A kind without a
 * table has no GCID to offer peers and takes no origin redirect (4208).
 * Threads: engine thread only; install while no task of the kind runs. The table is copied. */
struct dt_kind_hooks {
  /* The hub GCID (20 bytes written to gcid) and the size of the task's file, or of its
   * sub-file file_index (-1: the task's own), when peers can be asked for it; null when it has
   * none. */
  const u8* (*peer_gcid)(struct download_task* task, s32 file_index, u8* gcid, u64* size);
  /* The origin redirected to url (not terminated, url_len bytes) with its referrer: the task
   * takes it as its origin resource. */
  int (*set_origin)(struct download_task* task, s32 file_index, const char* url, u32 url_len,
                    const char* ref_url, u32 ref_len);
};
/* Installs the table of the kind task_type (copied); null removes it. */
void dt_set_kind_hooks(s32 task_type, const struct dt_kind_hooks* hooks);

/* Registers the hub-query resource handlers. */
int init_download_task_module(void);
int uninit_download_task_module(void);

int init_task(struct download_task* task, s32 kind);
int start_task(struct download_task* task);
int stop_task(struct download_task* task);
int delete_task(struct download_task* task);
int dt_failure_exit(struct download_task* task, u32 code);
int dt_update_task_info(struct download_task* task);
int dt_dispatch_at_pipe(struct download_task* task, struct data_pipe* pipe);
/* A dispatcher cycle on the next turn of the loop, without waiting for the two-second timer
 * (the data manager asks when the file's size became known). */
int dt_dispatch_soon(struct download_task* task);
struct res_query_report_para* dt_get_res_query_report_para(struct download_task* task);

/* Hub-query and redirect handler. Origin flag 1: an origin resource redirected elsewhere (P2SP
 * tasks only, else 4208); any other: a further server resource (answer 0). */
int dt_add_server_resource(void* user_data, const char* url, u32 url_len, const char* ref_url,
                           u32 ref_len, u32 is_origin, u32 resource_type);
/* Hub-query handler; -1 when neither the answer nor the task has a GCID. */
int dt_add_peer_resource(void* user_data, const char* peer_id, const u8* gcid, u64 file_size,
                         u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                         u8 res_kind);
/* 7172 (already known) counts as success; 268435455 is answered as -1. */
int dt_add_task_res(struct download_task* task, const struct t_ko_task_resource* res);

#endif
