/* The HTTP server resource: the record behind every HTTP source of a download, with its URL,
 * the redirect target, cookies, referrer, the name the server gave the file and what responses
 * told about the server (size, range support, connection reuse).
 *
 * Only plain http is accepted: without transport security an https source would carry cookies
 * and passwords in the clear, so it is refused like a bad URL. A URL holding CR, LF or NUL is
 * refused, a referrer holding them is not kept, and cookie text is cut at its first line break,
 * so that nothing from outside can add header lines to a request.
 *
 * Threads: the engine thread only.
 * Ownership: records come from the module's slab and belong to the creator until
 * http_resource_destroy; the texts and objects the getters answer belong to the record (the
 * dynamic path lives in one module buffer, valid until the next call). Setters copy what they
 * are given. A failed setter leaves the record as it was. */
#ifndef HTTP_DATA_PIPE_HTTP_RESOURCE_H
#define HTTP_DATA_PIPE_HTTP_RESOURCE_H

#include "common/ob_define.h"
#include "common/url.h"
#include "connect_manager/resource.h"

#define HTTP_RESOURCE_SLAB_SIZE 10
#define HTTP_SERVER_NAME_MAX 503
#define HTTP_DYNAMIC_PATH_BUFFER 512

struct http_resource {
  struct resource _base;          /* kind 102 */
  url_object _url;
  url_object* _redirect_url;      /* heap, from the first redirect on */
  char* _cookies;                 /* heap, ends with "\r\n" */
  char* _ref_url;                 /* heap, kept only when it parses as a URL */
  void* _reserved[2];             /* freed at destruction only; always empty */
  char* _server_return_name;      /* heap, at most 503 characters */
  u32 _redirect_connect_count;
  u64 _file_size;
  u32 _is_origin;
  u32 _chunked_seen;
  u32 _is_support_range;
  u32 _keep_connection;
  u32 _gzip;
  u32 _send_gzip;
  u32 _is_nubisk;
  u64 _post_content_len;
  u32 _is_post;
};

int init_http_resource_module(void);
int uninit_http_resource_module(void);

/* 9223 for a missing URL, a length of 0 or 1024 and more, a URL holding CR, LF or NUL, one
 * that does not parse, or a scheme other than http; 1025 without a record. */
int http_resource_create(const char* url, u32 url_len, const char* ref_url, u32 ref_len,
                         u32 is_origin, http_resource** out);
/* Frees the record and what it holds, and clears *res. */
int http_resource_destroy(http_resource** res);

/* The URL object when it has a host, else null. */
url_object* http_resource_get_url_object(http_resource* res);
url_object* http_resource_get_redirect_url_object(http_resource* res);
const char* http_resource_get_ref_url(http_resource* res);
const char* http_resource_get_cookies(http_resource* res);
/* For a URL with a query: its path up to the '?', cut behind the last '/'; else null. */
const char* http_resource_get_dynamic_path(http_resource* res);

/* 0, or 9237 for a relative location that cannot be resolved (or that holds CR, LF or NUL). */
int http_resource_set_redirect_url(http_resource* res, const char* location, u32 len);
int http_resource_set_server_return_file_name(http_resource* res, const char* name, u32 len);
/* The download file's name into buffer (size bytes); 1 when the resource vouches for it, else
 * 0 (with must 1 the buffer still gets the best name there is). */
s32 http_resource_get_file_name(http_resource* res, char* buffer, u32 size, u32 must);
int http_resource_set_last_modified(http_resource* res);
u32 http_resource_is_support_range(http_resource* res);
/* Replaces the cookie text with its first min(len, string length) characters up to the first
 * CR or LF, followed by "\r\n"; empty or missing text leaves none. */
int http_resource_set_cookies(http_resource* res, const char* text, u32 len);
int http_resource_set_post_content_len(http_resource* res, u64 len);
u64 http_resource_get_post_content_len(http_resource* res);
int http_resource_set_gzip(http_resource* res, u32 on);
u32 http_resource_get_gzip(http_resource* res);
int http_resource_set_send_gzip(http_resource* res, u32 on);
u32 http_resource_get_send_gzip(http_resource* res);
int http_resource_set_nubisk(http_resource* res, u32 on);
u32 http_resource_is_nubisk(http_resource* res);

#endif
