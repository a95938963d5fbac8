/* The HTTP data pipe: one TCP connection to one HTTP server resource that fetches the ranges
 * the dispatcher hands it, as GET requests with a Range header, and delivers the bytes through
 * its pipe interface (connect_manager/pipe_interface.h).
 *
 * A pipe reconnects and asks again on its own when a response ends early, follows redirects
 * (at most 20 for one request), retries a 400 or 404 with other encodings of the path, and
 * keeps the connection for the next range when the server allows it and the previous response
 * was read to its end. The connect manager creates, opens and closes pipes and reads their
 * speed and state; the mini HTTP client drives the same pipe with an interface of its own (its
 * request id in the base record's owner value), and the tracker client with a ready-made
 * request text (http_pipe_set_request). All socket work goes through the socket proxy.
 *
 * This header holds the record, the module and the pipe operations; the body (buffers, ranges,
 * chunked coding, file size) is handled by http_data_process.h.
 *
 * Threads: the engine thread only; the socket and timer callbacks run there too.
 * Ownership: records come from the module's slab of 16; a pipe belongs to whoever created it
 * and is given back with http_pipe_close, which destroys the record once every pending socket
 * operation and timer of the pipe has come back (possibly later, in a callback). The resource
 * and the pipe interface are only pointed at; data buffers are borrowed through the interface
 * and handed back to it (put or freed) before the record goes.
 * Failure: a failing pipe records its error (http_pipe_get_last_error), sets the resource's
 * error code, goes to generic state 5 and connection state -1, and keeps its record until its
 * owner closes it. */
#ifndef HTTP_DATA_PIPE_HTTP_DATA_PIPE_H
#define HTTP_DATA_PIPE_HTTP_DATA_PIPE_H

#include "asyn_frame/device.h"
#include "common/ob_define.h"
#include "common/ob_speed_calculator.h"
#include "common/range.h"
#include "connect_manager/data_pipe.h"
#include "http_data_pipe/http_protocol.h"
#include "http_data_pipe/http_resource.h"

/* Errors of the pipe (the module's range starts at 9216). HTTP status codes and 2249 (the server
 * closed the connection) also end pipes. */
#define HTTP_DATA_PIPE_ERRORS(X)                                                                 \
  X(HTTP_PIPE_ERR_STATE, 9217, "header buffer full, unexpected receive, or nothing left")        \
  X(HTTP_PIPE_ERR_PIPE_EXISTS, 9218, "the output already holds a pipe")                          \
  X(HTTP_PIPE_ERR_NOT_HTTP_PIPE, 9219, "not an HTTP pipe, or none")                              \
  X(HTTP_PIPE_ERR_NO_RESOURCE, 9220, "the pipe has no resource")                                 \
  X(HTTP_PIPE_ERR_NOT_HTTP_RESOURCE, 9221, "the resource is not an HTTP resource")               \
  X(HTTP_PIPE_ERR_CLOSING, 9225, "the pipe is closing")                                          \
  X(HTTP_PIPE_ERR_WRONG_STATE, 9226,                                                             \
    "a callback in the wrong state, or a change on a failed pipe")                               \
  X(HTTP_PIPE_ERR_OPEN_CLOSE_STATE, 9227, "the pipe cannot be opened or closed in its state")    \
  X(HTTP_PIPE_ERR_BAD_RANGE, 9228, "an empty range, or one beyond the known file size")          \
  X(HTTP_PIPE_ERR_NOTHING_RECEIVED, 9238,                                                       \
    "nothing usable for the range: no byte, or less than a unit where the file goes on")         \
  X(HTTP_PIPE_ERR_BODY_OVERFLOW, 9239, "the server sent more than the response should hold")     \
  X(HTTP_PIPE_ERR_CLOSED_NOTHING_LEFT, 9241, "the connection closed with nothing left to fetch") \
  X(HTTP_PIPE_ERR_SIZE_RETRY_STATE, 9242, "the file size asked again in the wrong state")        \
  X(HTTP_PIPE_ERR_HTML_NO_ENCODING, 9244, "an HTML page where the file should be")               \
  X(HTTP_PIPE_ERR_PROXY_AUTH, 9245, "the proxy asks for authentication (407)")                   \
  X(HTTP_PIPE_ERR_RANGE_NOT_SATISFIABLE, 9246, "the server cannot serve the range (416)")        \
  X(HTTP_PIPE_ERR_WRONG_CONTENT, 9247, "the content is not the file asked for")                  \
  X(HTTP_PIPE_ERR_RANGE_IGNORED, 9250, "the server ignores or misplaces ranges")                 \
  X(HTTP_PIPE_ERR_BAD_CHUNK, 9251, "a chunk of a chunked body does not parse")                   \
  X(HTTP_PIPE_ERR_REDIRECT_TO_FTP, 9252, "a redirect to an FTP address")

enum http_data_pipe_error {
  HTTP_DATA_PIPE_ERRORS(NB_ERROR_ENUM)
  HTTP_PIPE_ERR_BAD_URL = HTTP_ERR_BAD_URL, /* no URL, not http/https, or no URL object */
  HTTP_PIPE_ERR_HEADER_INCOMPLETE = HTTP_ERR_HEADER_INCOMPLETE, /* not an error: reading goes on */
  HTTP_PIPE_ERR_REDIRECT = HTTP_ERR_BAD_REDIRECT, /* no usable Location, or too many redirects */
  HTTP_PIPE_ERR_PATH_TOO_LONG = HTTP_ERR_PATH_TOO_LONG,
  HTTP_PIPE_ERR_BAD_LENGTH = HTTP_ERR_BAD_LENGTH, /* too large, invalid, or given twice apart */
  HTTP_PIPE_ERR_PEER_CLOSED = DEVICE_ERR_PEER_CLOSED,
  HTTP_PIPE_ERR_SERVER_BUSY = RES_ERR_HTTP_SERVER_BUSY, /* 502, 503 */
};

/* Connection states (the record's _conn_state), changed only through http_pipe_set_conn_state.
 *
 * The rule of the pipe's code: a step (send the request, parse a header, take body bytes, close
 * the connection, reconnect) answers its error and leaves the failure to its caller; the socket
 * and timer callbacks, the operations that the owner calls (http_pipe_open, http_pipe_change_ranges)
 * and http_pipe_do_next end the pipe with http_pipe_failure_exit, once, unless it already failed.
 * The connection's close is the one step that fails the pipe itself (its callers are callbacks
 * that have nothing left to do after it). */
enum http_pipe_conn_state {
  HTTP_CONN_NONE = 0,           /* no connection, nothing asked */
  HTTP_CONN_WAIT_RECONNECT = 1, /* the 1000 ms reconnect timer runs */
  HTTP_CONN_CONNECTING = 2,     /* the connect is under way */
  HTTP_CONN_CONNECTED = 3,      /* no request sent yet */
  HTTP_CONN_SENDING = 4,        /* the request is being sent */
  HTTP_CONN_RECEIVING = 5,      /* header or body bytes come in */
  HTTP_CONN_REUSABLE = 6,       /* response done; the next request may use this connection */
  HTTP_CONN_RANGE_DONE = 7,     /* response done; the current range is finished */
  HTTP_CONN_CLOSING = 8,        /* operations being cancelled */
  HTTP_CONN_NEED_RECONNECT = 9, /* the next step opens a new connection */
  HTTP_CONN_FAILED = -1         /* the pipe failed (its error in _last_error) */
};

/* Chunked-body decoder states (http_chunked_state::_state). */
enum http_chunk_state {
  HTTP_CHUNK_SIZE_LINE = 0, /* expecting a size line */
  HTTP_CHUNK_DATA = 1,      /* inside chunk data */
  HTTP_CHUNK_LAST = 2       /* the last chunk was seen: the trailer follows */
};

#define HTTP_PIPE_SLAB_SIZE 16
#define HTTP_PIPE_1024_BUFFER_SIZE 1024
#define HTTP_PIPE_RECONNECT_INTERVAL_MS 1000
#define HTTP_PIPE_GET_BUFFER_INTERVAL_MS 10
#define HTTP_PIPE_FILE_SIZE_INTERVAL_MS 1000
#define HTTP_PIPE_MAX_REDIRECTS 20
#define HTTP_PIPE_OPEN_END 0xFFFFFFFFFFFFFFFFull
#define HTTP_PIPE_ALL_UNITS 0xFFFFFFFFu
#define HTTP_URL_FORMAT_NO_MORE 9u
/* A chunk-size line with its extensions, and a trailer line, may hold this many characters. */
#define HTTP_CHUNK_LINE_BOUND 4096u

/* Chunked-body decoder of one response. */
struct http_chunked_state {
  u32 _state;          /* http_chunk_state */
  u32 _chunk_size;
  u32 _chunk_handled;  /* bytes of the current chunk taken */
  char _line[12];      /* the size part of a size line split between receives */
  char _spill[8];      /* chunk bytes that did not fit the data buffer */
  u32 _line_len;
  u32 _spill_len;
  u32 _in_extension;   /* behind the ';' of a size line: skipped up to the line's end */
  u32 _line_total;     /* characters of the current size or trailer line, bounded */
  u32 _trailer_done;   /* the empty line behind the last chunk's trailer was seen */
};

/* State of the current response body. */
struct http_respn_data {
  struct http_chunked_state* _chunked;  /* heap, chunked responses only */
  struct range _down_range;             /* the uncomplete range the current request covers */
  u64 _expected_len;                    /* bytes this response should bring */
  u64 _recv_len;
  char* _data_buffer;                   /* borrowed through the pipe interface */
  char* _temp_buffer;                   /* 1024 bytes: body bytes that came with the header */
  u32 _buffer_len;                      /* capacity */
  u32 _filled_len;
  u32 _to_put_len;
  u32 _temp_len;
  u32 _ended_by_close;
  u32 _content_checked;
  u64 _body_consumed;                   /* body bytes of this response taken off the socket */
};

struct http_data_pipe {
  struct data_pipe _data_pipe;          /* kind 202 */
  struct http_respn_header _respn_header;
  struct http_respn_data _respn_data;
  struct speed_calculator _speed_meter;
  struct http_resource* _p_http_server_resource;
  u64 _total_recv_len;                  /* header and body */
  u64 _request_end;                     /* exclusive end of the current request; all ones = open */
  s32 _conn_state;                      /* http_pipe_conn_state */
  u32 _url_format_step;                 /* the path encoding of the current request; 9 = no more */
  char* _request_buffer;                /* heap */
  s32 _socket;
  u32 _connect_retry_count;
  u32 _connect_retry_limit;             /* 0 for the connect manager's pipes, 10 for mini HTTP */
  u32 _get_buffer_retry_count;
  u32 _reconnect_timer_id;
  u32 _get_buffer_timer_id;
  u32 _file_size_timer_id;
  u32 _request_buffer_len;              /* capacity */
  u32 _request_len;
  u32 _last_error;
  u32 _redirect_follow_count;           /* redirects followed for the current request */
  u32 _recorded_format_step;            /* the path encoding that worked; 0 none yet */
  u32 _retry_status;                    /* the status that asked for a URL-format retry */
  u32 _b_has_range;                     /* a range was handed over and not yet requested */
  u32 _b_wait_buffer;
  u32 _b_room_came;                     /* the pool had room again: the wait timer was cut short */
  u32 _b_closing;
  u32 _b_header_parsed;
  u32 _b_redirect;                      /* the next connection goes to the redirect URL */
  u32 _b_redirect_pending;              /* a redirect answer asks for that connection now */
  u32 _b_connected;
  u32 _b_wait_file_size;
  u32 _b_url_format_retry;
  u32 _b_custom_request;
  u32 _b_size_after_data;
  u32 _b_post;
  u32 _b_hold_reconnect;                /* the next connect waits for the reconnect timer */
  u32 _b_auth_target;                   /* the current connection goes to the original host */
  u32 _conn_count;                      /* connections made (for checks) */
  /* The table of the interface the data buffer was lent through, kept when a close clears the
   * interface: the buffer goes back through it once the socket's operations are all back. */
  struct pipe_function_table* _p_lender_table;
};

/* ---- module ---- */

/* Starts the resource module, creates the pipe slab and the slab of 1024-byte buffers and reads
 * "http_data_pipe.receive_ranges_number" (default 1). On a failure what was made is undone. */
struct cm_kind_ops;
/* The kind's entry in the connect manager's kind table (cm_kind_table.h), registered by the
 * module's start; a test that runs the connect manager without the module registers it itself. */
extern const struct cm_kind_ops http_kind_ops;

int init_http_pipe_module(void);
int uninit_http_pipe_module(void);
int http_get_1024_buffer(char** out);
int http_release_1024_buffer(char* buffer);
u32 http_get_every_time_reveive_range_num(void);

/* ---- pipe operations (9219 for a null or non-HTTP pipe, 9225 while closing) ---- */

/* 9218 when *out already holds a pipe, 9220 without resource, 9221 for a resource of another
 * kind, 9223 when its URL is missing or neither http nor https. */
int http_pipe_create(void* data_manager, struct resource* res, struct data_pipe** out);
/* Connects to the current URL's host (the redirect URL's while a redirect is pending). Only in
 * generic state 0 or 4 with connection state 0, 6 or 7 and not connected (else 9227). */
int http_pipe_open(struct data_pipe* pipe);
/* Stops the pipe and destroys the record once nothing of it is pending; the caller must not
 * use the pipe afterwards. 9227 while a close is already under way. */
int http_pipe_close(struct data_pipe* pipe);
/* Hands the pipe a range (data units) to fetch; 9228 for an empty range, 9226 on a failed
 * pipe. */
int http_pipe_change_ranges(struct data_pipe* pipe, const struct range* r);
int http_pipe_get_speed(struct data_pipe* pipe);
/* A complete request text to send instead of a built one (the text is copied). */
int http_pipe_set_request(struct data_pipe* pipe, const char* text, u32 length);
/* Frees what the record holds and returns it to the slab (no pending operations allowed). */
int http_pipe_destroy(struct data_pipe* pipe);

/* Readings for owners and checks. */
s32 http_pipe_get_conn_state(const struct data_pipe* pipe);
/* The state's name ("receiving"; "?" for a value outside the enum). */
const char* http_pipe_conn_state_name(s32 state);
/* Watches every change of a pipe's connection state (null: none, the default); a test seam and a
 * debugging aid. Engine thread. */
typedef void (*http_pipe_state_trace)(const struct data_pipe* pipe, s32 from, s32 to);
void http_pipe_set_state_trace(http_pipe_state_trace trace);
u32 http_pipe_get_last_error(const struct data_pipe* pipe);
/* Records in use in the pipe slab. */
u32 http_pipe_records_in_use(void);

/* ---- steps shared with the body reception (http_data_process.cpp) ---- */

/* The one setter of _conn_state: passes the change to the trace, if any. */
void http_pipe_set_conn_state(struct http_data_pipe* pipe, s32 state);

int http_pipe_failure_exit(struct http_data_pipe* pipe, int error);
int http_pipe_do_next(struct http_data_pipe* pipe);
int http_pipe_send_request(struct http_data_pipe* pipe);
int http_pipe_close_connection(struct http_data_pipe* pipe);
int http_pipe_reconnect(struct http_data_pipe* pipe);
/* 1 when the pipe belongs to the mini HTTP client. */
int http_pipe_is_mini_http(const struct http_data_pipe* pipe);
/* The URL object the current connection goes to. */
struct url_object* http_pipe_current_url(struct http_data_pipe* pipe);
/* 1 when the interface expects a binary file and not a web page. */
int http_pipe_is_binary_file(struct http_data_pipe* pipe);
/* Socket receives in the pipe's variant (browser or speed-limited). */
int http_pipe_recv_partial(struct http_data_pipe* pipe, char* buffer, u32 length);
int http_pipe_recv_whole(struct http_data_pipe* pipe, char* buffer, u32 length);

#endif
