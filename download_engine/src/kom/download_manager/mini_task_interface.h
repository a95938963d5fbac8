/* The service's small HTTP requests over the engine's mini HTTP client (mini_http.h).
 *
 * Plain requests (kom_http_get, kom_http_post, the statistics reports) go to the engine as they
 * are: the engine calls the requester's callback with its events on the engine thread, and
 * nothing is kept here. Registered requests (kom_http_get_file, and every request of the
 * account and cloud clients) get a record that collects the engine's events on the engine
 * thread (the response header, the body, written into a file when asked, and the end) and are
 * delivered once on the service thread by the reaper, a 100 ms timer that runs while any is
 * registered. A file request's requester gets engine-style events there (0 with the header when
 * the response had a status, then 5); a service request's requester gets one completion
 * (t_em_mini_callback).
 *
 * Threads: every function here on the service thread, except mini_http_resp_callback (the
 * engine thread) and the readings for checks (any thread). An engine request is closed before
 * its record leaves the registry; after the close returns no event of it runs, so a record is
 * freed on the service thread only when nothing else can reach it.
 * Ownership: a service request's texts and body stay the requester's until its completion (the
 * body pointer comes back with it so that the requester can free it); its response buffer too.
 * Buffers this module lends the engine are its own and freed here. */
#ifndef KOM_DOWNLOAD_MANAGER_MINI_TASK_INTERFACE_H
#define KOM_DOWNLOAD_MANAGER_MINI_TASK_INTERFACE_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define EM_MINI_REAPER_MS 100
/* The size of each body buffer this module lends the engine when it is asked for one. */
#define EM_MINI_BUFFER_SIZE 16384
/* The pause word of a request that leaves running downloads alone (the statistics reports). */
#define EM_MINI_NO_PAUSE (-1)

/* The completion of a service request: result (-1 when it had not ended), the response buffer,
 * the bytes received (more than the buffer holds when the reply was longer: the rest is counted,
 * not kept), the response header (valid during the call) and the request's body pointer. */
typedef void (*t_em_mini_callback)(void* user_data, s32 result, char* recv_buffer, u32 recv_len,
                                   const t_ko_http_resp_header* header, const char* post_data);

/* A service request, the form in which every registered request is kept. */
struct t_em_mini_request {
  const char* _url;
  u32 _url_len;
  u32 _is_file; /* 1: the body goes into _file_path/_file_name */
  char _file_path[512];
  u32 _file_path_len;
  char _file_name[512];
  u32 _file_name_len;
  const char* _post_data;
  u32 _post_data_len;
  char* _recv_buffer; /* optional */
  u32 _recv_buffer_len;
  u32 _reserved[3];
  t_em_mini_callback _callback; /* may be null: nothing is delivered then */
  void* _user_data;
  u32 _timeout;        /* seconds; 0: the client's default */
  u32 _request_handle; /* written when the request starts */
  u32 _gzip;           /* sending and accepting */
  s32 _pause_download; /* 0: running downloads pause while it runs; EM_MINI_NO_PAUSE: they do not */
};

/* Module life: the registry; the stop ends every request (as mini_clear) and cancels the reaper. */
s32 init_mini_task_module(void);
s32 uninit_mini_task_module(void);

/* Handlers of kom_http_get, kom_http_post and kom_http_get_file (kom_request_para): -1 while the
 * network is not up (a network that is down is started), else the request's start result. */
s32 em_http_get(void* para);
s32 em_http_post(void* para);
s32 em_http_get_file(void* para);

/* Plain requests: the engine calls request->_callback on the engine thread. pause_word 0 pauses
 * the running downloads while the request runs, EM_MINI_NO_PAUSE does not. 0 with the handle,
 * the engine's error (nothing started then), or -1 when its start is pending. */
s32 em_http_get_impl(const t_kom_http_get_para* request, u32* handle, s32 pause_word);
s32 em_http_post_impl(const t_kom_http_post_para* request, u32* handle);
/* Registered requests: 0 with the handle (in *handle, or in the request's _request_handle), or
 * the start's error, nothing left behind. The request record is copied. */
s32 em_http_get_file_impl(const t_kom_http_get_file_para* request, u32* handle);
s32 em_get_mini_file_from_url_impl(t_em_mini_request* request);
s32 em_post_mini_file_to_url_impl(t_em_mini_request* request);
/* Closes one registered request's engine request and drops it without a delivery (its file
 * stays as written); -1 when no registered request has the handle. */
s32 em_mini_cancel(u32 handle);
/* Delivers every registered request at once, with -1 for those that had not ended. */
s32 mini_clear(void);

/* The engine's event callback of registered requests (engine thread). */
s32 mini_http_resp_callback(t_ko_http_event* event);

/* Readings for checks (any thread): registered requests, and whether the reaper runs. */
u32 em_mini_registered_count(void);
s32 em_mini_reaper_running(void);

#endif
