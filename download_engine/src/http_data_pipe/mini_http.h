/* The mini HTTP client: the service's own HTTP requests (update check, account and cloud
 * requests, page fetches), run on the engine thread over the engine's HTTP pipe.
 *
 * This build does not run them yet: the client starts and stops with 0, a GET, a POST and a
 * close answer -1 (nothing is started, no event comes), and a clear answers 0.
 *
 * Threads: the engine thread only (the task manager's handlers call it).
 * Ownership: the request record is the caller's; the client copies it at the start. */
#ifndef HTTP_DATA_PIPE_MINI_HTTP_H
#define HTTP_DATA_PIPE_MINI_HTTP_H

#include "common/ob_define.h"

/* The caller's request. */
struct t_ko_http_request {
  const char* _url;
  u32 _url_len;
  const char* _ref_url;
  u32 _ref_url_len;
  const char* _cookie;
  u32 _cookie_len;
  u8 _reserved[16]; /* not read */
  u64 _content_len; /* POST body length; 0 for a GET */
  u32 _send_gzip;
  u32 _accept_gzip;
  const char* _post_data; /* the whole body when the caller has it */
  u32 _post_data_len;
  char* _recv_buffer; /* optional */
  u32 _recv_buffer_len;
  void* _callback_fun; /* the event callback */
  void* _user_data;
  u32 _timeout; /* seconds; 0 means 180 */
  s32 _is_pause_download; /* 0 or more: the downloads pause while the request runs */
};

int init_mini_http(void);
int uninit_mini_http(void);
/* *request_id receives the new request's id (1 and up). */
int ob_http_get(struct t_ko_http_request* request, u32* request_id);
int ob_http_post(struct t_ko_http_request* request, u32* request_id);
int ob_http_close(u32 request_id);
/* Closes every request. */
int ob_http_clear(void);

#endif
