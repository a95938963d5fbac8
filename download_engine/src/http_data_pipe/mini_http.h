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

/* The response header as the client hands it to the header event (one record reused for
 * every header event: the callback copies what it keeps). Texts cut to 63, 255 and 31
 * characters. */
struct t_ko_http_resp_header {
  u32 _status_code;
  char _last_modified[64];
  char _set_cookie[256];
  char _content_encoding[32];
  u64 _content_length; /* Content-Length, else the total of Content-Range, else 0 */
};

/* The request's events, given to its callback (every field 0 but those of the event). */
enum t_ko_http_event_type {
  KO_HTTP_EVENT_HEADER = 0,      /* _header */
  KO_HTTP_EVENT_GET_SEND = 1,    /* fill *_send_buffer_ptr and *_send_length_ptr */
  KO_HTTP_EVENT_SENT = 2,        /* _send_buffer, _sent_length (0: given back unused) */
  KO_HTTP_EVENT_GET_BUFFER = 3,  /* fill *_recv_buffer_ptr and *_recv_length_ptr */
  KO_HTTP_EVENT_DATA = 4,        /* _data, _data_length (0: a buffer given back unused) */
  KO_HTTP_EVENT_FINISHED = 5     /* _result: 0 complete, else the error, -1 when none known */
};

struct t_ko_http_event {
  u32 _request_id;
  void* _user_data;
  u32 _type; /* t_ko_http_event_type */
  struct t_ko_http_resp_header* _header;
  char** _send_buffer_ptr;
  u32* _send_length_ptr;
  char* _send_buffer;
  u32 _sent_length;
  char** _recv_buffer_ptr;
  u32* _recv_length_ptr;
  char* _data;
  u32 _data_length;
  s32 _result;
};

/* The request's callback; a non-zero answer to a buffer or data event ends the request. */
typedef s32 (*t_ko_http_callback)(struct t_ko_http_event* event);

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
