/* Body reception of the HTTP data pipe: how the assigned ranges become request spans, how a
 * response's lengths are checked against the file size, how the body goes into data buffers
 * borrowed through the pipe interface, how chunked bodies are decoded, and what follows each
 * put range (keep reading, a new request on the connection, a reconnect, or asking the
 * dispatcher for more).
 *
 * Ranges count data units ("range.data_unit_size"); positions and lengths are 64-bit bytes.
 * Threads: the engine thread only. Every function takes a pipe of http_data_pipe.h and answers
 * 0 or an error that the caller hands to the pipe's failure exit (9229 excepted).
 * Ownership: a data buffer borrowed through the pipe interface belongs to the pipe until it is
 * put (the sink takes it) or handed back; the temporary 1024-byte buffer and the chunk decoder
 * belong to the response and go with http_pipe_reset_respn_data.
 * Failure: an error leaves the response state as it was at the failing step; bytes already put
 * stay put, and a body whose length no header told (a close, or a chunked body cut short)
 * never sets a file size it did not see the end of. */
#ifndef HTTP_DATA_PIPE_HTTP_DATA_PROCESS_H
#define HTTP_DATA_PIPE_HTTP_DATA_PROCESS_H

#include "common/ob_define.h"

struct http_data_pipe;

/* Before every request: the span of the head uncomplete range; *end is exclusive, all ones
 * when open. */
int http_pipe_get_request_range(struct http_data_pipe* pipe, u64* start, u64* end);
/* After a 200 or 206: Content-Length, Content-Range and file size checks. */
int http_pipe_check_content_lengths(struct http_data_pipe* pipe);
int http_pipe_set_file_size(struct http_data_pipe* pipe, u64 size);
/* After the header is parsed and whenever body bytes arrive. */
int http_pipe_parse_body(struct http_data_pipe* pipe);
/* Connection state 5: the next receive of header or body. */
int http_pipe_continue_reading(struct http_data_pipe* pipe);
/* Body bytes (or chunk data bytes) that a receive put into the data buffer. */
int http_pipe_body_arrived(struct http_data_pipe* pipe, u32 bytes);
/* A chunk-size line receive of `bytes` into the line buffer. */
int http_pipe_handle_recv_chunked(struct http_data_pipe* pipe, u32 bytes);
/* The server closed the connection after `bytes` more body bytes (0 for a plain close). */
int http_pipe_body_ended_by_close(struct http_data_pipe* pipe, u32 bytes);
/* Gives a held data buffer back, releases the temporary buffer and frees the chunk decoder;
 * keep_expected keeps the expected body length. */
int http_pipe_reset_respn_data(struct http_data_pipe* pipe, int keep_expected);
/* A mini HTTP pipe that fails puts what its data buffer holds as a one-unit range. */
int http_pipe_force_put_data(struct http_data_pipe* pipe);
/* 1 when the current response was read to its end (its Content-Length consumed or its last
 * chunk seen), so that the connection can carry another request. */
int http_pipe_response_read_to_end(const struct http_data_pipe* pipe);
/* 1 when the current response's body has ended as its framing says: its Content-Length read,
 * its last chunk seen, or, for a body without either, the server's close. A body cut short (a
 * reset, a chunked body cut by a close, a failure) never counts. */
int http_pipe_body_complete(const struct http_data_pipe* pipe);
/* 1 when the next request may go out on this connection: the server keeps connections and the
 * response was read to its end. */
int http_pipe_can_reuse_connection(const struct http_data_pipe* pipe);
/* The data buffer and file-size timers (started here); the close path cancels them. */
void http_pipe_get_buffer_wait_timeout(struct msg_info* info, s32 errcode, s16 remain,
                                       u32 elapsed, u32 msgid);
void http_pipe_file_size_timeout(struct msg_info* info, s32 errcode, s16 remain, u32 elapsed,
                                 u32 msgid);

/* Hooks of the state machine that the timers call (http_data_pipe.cpp). */
/* A timer of a closing pipe came back: the close goes on once none is left. */
int http_pipe_timer_came_back(struct http_data_pipe* pipe);
int http_pipe_start_timer(struct http_data_pipe* pipe, u32 interval, u32* timer_id,
                          void (*handler)(struct msg_info*, s32, s16, u32, u32));

#endif
