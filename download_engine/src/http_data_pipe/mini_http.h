/* The mini HTTP client: the service's own HTTP requests (update check, account and cloud
 * requests, page fetches), run on the engine thread over the engine's HTTP pipe, so that they
 * share the socket proxy with the downloads.
 *
 * A request is one GET or POST. Its progress reaches the caller through one callback as events
 * (t_ko_http_event, below): the response header (0); the next POST data wanted (1) and POST
 * data sent (2); a receive buffer wanted (3) and data received into it (4); the end (5, with
 * the result: 0 complete, else the error, -1 when none is known). The caller may hand over the
 * whole POST body and a first receive buffer with the request, or lend them event by event.
 * Every buffer lent comes back exactly once, with data or with length 0 (also at a close), and
 * event 5 comes exactly once, last. A request ends when its body is complete, when its pipe
 * fails, when it could not connect within its time-out, when it received nothing for its
 * time-out once connected, or when it is closed.
 *
 * Threads: the engine thread only (the task manager's handlers call it); the callback runs on
 * the engine thread too and must neither call the engine API synchronously nor close its own
 * request from inside an event (close it from a later message).
 * Ownership: the client copies the request record at the start; the texts and buffers it points
 * at stay the caller's and must live until event 5. Lent buffers stay the caller's: the socket
 * works on the client's own copies, so a buffer given back (or a request closed) is never
 * touched again. The header record of event 0 is one static record reused by every request:
 * copy what is kept. */
#ifndef HTTP_DATA_PIPE_MINI_HTTP_H
#define HTTP_DATA_PIPE_MINI_HTTP_H

#include "common/ob_define.h"

struct data_pipe;
struct http_respn_header;

/* Event types. */
enum t_ko_http_event_type {
  KO_HTTP_EVENT_HEADER = 0,     /* _header */
  KO_HTTP_EVENT_GET_SEND = 1,   /* fill *_send_buffer_ptr and *_send_length_ptr; non-zero: error */
  KO_HTTP_EVENT_SENT = 2,       /* _send_buffer, _sent_length (0: given back unused) */
  KO_HTTP_EVENT_GET_RECV = 3,   /* fill *_recv_buffer_ptr and *_recv_length_ptr; non-zero: none */
  KO_HTTP_EVENT_RECEIVED = 4,   /* _data, _data_length (0: given back unused) */
  KO_HTTP_EVENT_FINISHED = 5    /* _result */
};

#pragma pack(push, 4)
/* The response header as event 0 gives it (364 bytes): the texts are the header's values cut
 * to 63, 255 and 31 characters; the status is the response's, or the pipe's error when the
 * response was refused; the length is Content-Length, else the total of Content-Range, else 0.
 * The record is packed to 4 bytes: read the length by value, never through a reference. */
struct t_ko_http_resp_header {
  u32 _status_code;
  char _last_modified[64];
  char _set_cookie[256];
  char _content_encoding[32];
  u64 _content_length;
};
#pragma pack(pop)
static_assert(sizeof(t_ko_http_resp_header) == 364, "the header record is 364 bytes");

/* One event; every field but those of the event type is 0. */
struct t_ko_http_event {
  u32 _request_id;
  void* _user_data;
  u32 _type;                              /* t_ko_http_event_type */
  struct t_ko_http_resp_header* _header;  /* 0 */
  char** _send_buffer_ptr;                /* 1 */
  u32* _send_length_ptr;                  /* 1 */
  char* _send_buffer;                     /* 2 */
  u32 _sent_length;                       /* 2 */
  char** _recv_buffer_ptr;                /* 3 */
  u32* _recv_length_ptr;                  /* 3 */
  char* _data;                            /* 4 */
  u32 _data_length;                       /* 4 */
  s32 _result;                            /* 5 */
};

/* The callback; its answer counts for events 1 and 3 (non-zero: nothing given). */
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
  const char* _post_data; /* the body, or its first part, when the caller has it */
  u32 _post_data_len;
  char* _recv_buffer; /* optional: the first receive buffer */
  u32 _recv_buffer_len;
  t_ko_http_callback _callback_fun;
  void* _user_data;
  u32 _timeout; /* seconds; 0 means 180 */
  s32 _is_pause_download; /* 0 or more: the downloads pause while the request runs */
};

/* The slab and the map; ids count from 1 again. */
int init_mini_http(void);
/* Closes every request (with the events of a close) and stops the client. */
int uninit_mini_http(void);
/* Starts a request; *request_id receives its id (1 and up, 4,294,967,295 skipped). -1 when the
 * client is not running or the request has no URL or callback, else the error of the resource
 * or the pipe (nothing is left behind then, and no event comes). */
int ob_http_get(struct t_ko_http_request* request, u32* request_id);
int ob_http_post(struct t_ko_http_request* request, u32* request_id);
/* Closes the request with the events of a close and frees it; -1 when the client is not
 * running or no request has the id. */
int ob_http_close(u32 request_id);
/* Closes every request. */
int ob_http_clear(void);
/* What a close calls for a request that paused the downloads (the task manager installs its
 * release before the client starts); null: nothing. */
void mini_http_set_pause_release(void (*release)(void));

/* The HTTP pipe's calls (http_pipe_hooks.h), for pipes whose owner value is a request id. */
s32 mini_http_set_header(struct data_pipe* pipe, struct http_respn_header* header, s32 status);
s32 mini_http_get_post_data(struct data_pipe* pipe, char** data, u32* len);
s32 mini_http_notify_sent_data(struct data_pipe* pipe, u32 bytes, u32* all_sent);

/* Readings for checks: requests running; bytes (header and body) the request's pipe has taken
 * off its connection so far, 0 for no such request. */
u32 mini_http_request_count(void);
u64 mini_http_bytes_received(u32 request_id);

#endif
