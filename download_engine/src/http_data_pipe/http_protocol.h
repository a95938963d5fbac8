/* HTTP request text and response header parsing for the engine's HTTP pipes.
 *
 * http_create_request writes a whole request (request line, headers, the blank line and any
 * POST data) into a buffer that the caller keeps and that grows as needed. http_parse_header
 * reads the header of a response from the bytes received so far and fills an http_respn_header,
 * whose text fields point into the header buffer.
 *
 * Threads: the engine thread (nothing here keeps state between calls).
 * Ownership: the request buffer is the caller's ob_malloc block (grown with ob_malloc/ob_free,
 * the old block freed); the header buffer belongs to the http_respn_header and is released by
 * http_reset_respn_header. A failed call leaves the caller's buffer as it was (its contents
 * unspecified). */
#ifndef HTTP_DATA_PIPE_HTTP_PROTOCOL_H
#define HTTP_DATA_PIPE_HTTP_PROTOCOL_H

#include "common/ob_define.h"

#define HTTP_PROTOCOL_ERRORS(X)                                                             \
  X(HTTP_ERR_BAD_URL, 9223, "missing, too long, unparsable or refused URL")                 \
  X(HTTP_ERR_HEADER_INCOMPLETE, 9229, "the response header is not complete yet: read more") \
  X(HTTP_ERR_NO_STATUS, 9230, "no status code in the status line")                          \
  X(HTTP_ERR_STATUS_ZERO, 9231, "the status code reads 0")                                  \
  X(HTTP_ERR_BAD_HEADER_LINE, 9232, "a header line without name or value")                  \
  X(HTTP_ERR_BAD_LENGTH, 9233,                                                              \
    "a length too large for 64 bits, an invalid Content-Length, or two that differ")        \
  X(HTTP_ERR_BAD_REDIRECT, 9237, "no usable Location, or too many redirects")               \
  X(HTTP_ERR_PATH_TOO_LONG, 9249, "a request path longer than 1024 characters")

enum http_pipe_error {
  HTTP_PROTOCOL_ERRORS(NB_ERROR_ENUM)
};

#define HTTP_HEADER_BUFFER_SIZE 1024
#define HTTP_MAX_PATH_LEN 1024
#define HTTP_FIRST_REQUEST_BUFFER 512
#define HTTP_NO_RANGE 0xFFFFFFFFFFFFFFFFull
/* "Cookie: " and every Set-Cookie's name=value pair, joined by "; " (fits any 1024-byte header). */
#define HTTP_COOKIE_TEXT_SIZE (HTTP_HEADER_BUFFER_SIZE + 16)

/* A response header as far as it has been parsed. */
struct http_respn_header {
  char* _header_buffer;       /* HTTP_HEADER_BUFFER_SIZE bytes, or null */
  u32 _header_buffer_size;
  u32 _header_buffer_len;     /* bytes received into it */
  u32 _status_code;
  u32 _is_not_html;           /* Content-Type does not begin with "text/html" */
  u32 _is_chunked;
  char* _location;
  u64 _entity_length;         /* from Content-Range */
  u64 _content_length;
  u32 _has_accept_ranges;
  char* _file_name;           /* from Content-Disposition */
  u32 _is_keep_alive;
  char* _last_modified;
  char* _cookie;              /* _cookie_text when a Set-Cookie gave a pair, else null */
  char* _content_encoding;
  char* _body_start;
  u32 _body_len;              /* body bytes already in the buffer */
  u32 _has_entity_length;
  u32 _has_content_length;
  u32 _location_len;
  u32 _file_name_len;
  u32 _last_modified_len;
  u32 _cookie_len;
  u32 _content_encoding_len;
  u32 _has_range_start;       /* Content-Range named its first and last byte */
  u64 _range_start;
  u64 _range_last;
  /* "Cookie: " and the name=value pair of each Set-Cookie line (attributes such as Path or
   * Expires left out), joined by "; "; the record is not to be copied while _cookie points
   * here. */
  char _cookie_text[HTTP_COOKIE_TEXT_SIZE];
};

/* Releases the header buffer, clears every field and sets Accept-Ranges, keep-alive and
 * not-HTML to 1. */
int http_reset_respn_header(http_respn_header* header);
/* Gives the header a buffer of HTTP_HEADER_BUFFER_SIZE bytes when it has none (1025 without
 * memory). */
int http_respn_header_alloc_buffer(http_respn_header* header);

/* Parses the bytes received so far: 0, 9229 (read more), 9230, 9231, or 9233 when a number of
 * Content-Length or Content-Range does not fit in 64 bits, a Content-Length is not a number, or
 * Content-Length values (repeated lines or a list) differ; equal repeats are one length. */
int http_parse_header(http_respn_header* header);
/* The status code of a status line (NUL-terminated): 0, 9230 or 9231. */
int http_parse_header_get_status_code(const char* line, u32* status);
/* Before a further header receive: drops the bytes before "HTTP/" (all of them without one) and
 * every Set-Cookie line, lowering the received count. */
int http_header_discard_excrescent(http_respn_header* header);
int http_header_discard_cookies(http_respn_header* header);

/* Builds the request in *buffer (grown to the total + 1, at least 512 at the first allocation);
 * *out_len counts everything written. start HTTP_NO_RANGE asks for no Range; end is exclusive,
 * 0 or HTTP_NO_RANGE for an open end. 9249 for a path longer than 1024 characters, 1624 for a
 * missing path, host or buffer, 1025 without memory. */
int http_create_request(char** buffer, u32* capacity, const char* path, const char* ref,
                        const char* host, u32 port, const char* user, const char* password,
                        const char* cookie, u64 start, u64 end, u32 mini_http, u32 is_post,
                        const char* post_data, u32 post_data_len, u32* out_len, u32 accept_gzip,
                        u32 send_gzip, u64 post_content_len);

#endif
