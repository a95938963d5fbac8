/* The connection state machine of the HTTP data pipe: create, open, close, the socket and timer
 * callbacks, the request, the status check and the failure exit. */
#include "http_data_pipe/http_data_pipe.h"

#include <string.h>

#include "asyn_frame/msg.h"
#include "connect_manager/cm_kind_table.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/url.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"
#include "http_data_pipe/http_data_process.h"
#include "http_data_pipe/http_pipe_hooks.h"
#include "http_data_pipe/http_protocol.h"
#include "interface/ob_os.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// Both slabs live from init_http_pipe_module to uninit_http_pipe_module: one hands out the pipe
// records, the other the zeroed buffers for body bytes that arrive together with a header.
slab* g_pipe_slab = nullptr;
slab* g_buffer_slab = nullptr;
// Not 0 after the module's start, which turns a setting of 0 into 1.
u32 g_receive_ranges_num = 1;
// Records created and not yet destroyed; the module's start sets it back to 0.
u32 g_pipes_in_use = 0;
// Null when nobody listens. http_pipe_set_conn_state calls it after the new state is stored, so
// the listener already sees the new state in the record.
http_pipe_state_trace g_state_trace = nullptr;

constexpr u16 kTcp = SOCKET_PROXY_TCP;

// Checks the kind before the cast, so the public operations answer a null pipe and a pipe of
// another kind with the same error. The cast back needs the data_pipe to be the first thing in the
// record.
http_data_pipe* as_http(data_pipe* pipe) {
  if (pipe == nullptr || pipe->_data_pipe_type != HTTP_PIPE) return nullptr;
  return reinterpret_cast<http_data_pipe*>(pipe);
}

// A timer id other than 0 means that a callback still holds the record's address. Cancelling does
// not clear the id here; the callback does, when it comes back. So the record may be destroyed
// only once all three ids are 0.
bool any_timer_pending(const http_data_pipe* p) {
  return p->_reconnect_timer_id != 0 || p->_get_buffer_timer_id != 0 ||
         p->_file_size_timer_id != 0;
}

resource* base_of(http_data_pipe* p) { return &p->_p_http_server_resource->_base; }

int handle_connect(int errcode, u32 pending, void* user_data);
int handle_send(int errcode, u32 pending, const char* buffer, u32 sent, void* user_data);
int handle_uncomplete_recv(int errcode, u32 pending, char* buffer, u32 got, void* user_data);
int handle_recv(int errcode, u32 pending, char* buffer, u32 got, void* user_data);
void reconnect_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed, u32 msgid);
int continue_close(http_data_pipe* p);

/* A socket callback that comes back after the close: what it brings is dropped. While the close
 * still waits on a timer, the last timer back closes the connection and then the record, whose
 * destroy gives the data buffer back; otherwise the close goes on here. */
int came_back_after_close(http_data_pipe* p) {
  // In the closing state the connection's close has already begun and waits for its operations, so
  // this callback must carry it on even while timers are pending; destroy_when_idle holds the
  // record for those afterwards.
  if (p->_b_closing && p->_conn_state != HTTP_CONN_CLOSING && any_timer_pending(p)) return SUCCESS;
  return http_pipe_close_connection(p);
}

/* A closing record goes once its timers are back too (the last one to come back finishes). */
int destroy_when_idle(http_data_pipe* p) {
  if (any_timer_pending(p)) return SUCCESS;
  return http_pipe_destroy(&p->_data_pipe);
}

/* The current connection goes to the original URL's host and port: only there do the URL's
 * credentials travel. */
bool same_origin(const url_object* origin, const url_object* target) {
  // Without a redirect both pointers are the same object. The host comparison is exact: a target
  // whose host differs from the original only in letter case counts as another origin and gets no
  // credentials.
  return origin == target ||
         (origin->port == target->port && strcmp(origin->host, target->host) == 0 &&
          origin->type == target->type);
}

// Success only means that the connect has started; handle_connect gets its outcome. On failure the
// socket is gone and _socket is -1, but the generic state may still say connecting, so the caller
// has to go through http_pipe_failure_exit.
int do_connect(http_data_pipe* p) {
  url_object* url = http_pipe_current_url(p);
  if (url == nullptr) return HTTP_PIPE_ERR_BAD_URL;
  int ret = http_pipe_is_mini_http(p) ? socket_proxy_create_browser(&p->_socket, 1)
                                      : socket_proxy_create(&p->_socket, 1);
  if (ret != SUCCESS) {
    p->_socket = -1;
    return ret;
  }
  url_object* origin = http_resource_get_url_object(p->_p_http_server_resource);
  // Decided anew for each connection, because a redirect can change the target between two of
  // them. http_pipe_send_request reads it when it picks user and password.
  p->_b_auth_target = origin != nullptr && same_origin(origin, url) ? 1 : 0;
  // No data time yet on this connection; sending the request sets the first one.
  p->_data_pipe._last_data_time = -1;
  p->_data_pipe._pipe_state = PIPE_CONNECTING;
  // Set before the connect starts: handle_connect refuses a result in any other state, and the
  // pipe would then hang without an error.
  http_pipe_set_conn_state(p, HTTP_CONN_CONNECTING);
  ret = socket_proxy_connect_by_domain(p->_socket, url->host, (u16)url->port, handle_connect, p);
  if (ret != SUCCESS) {
    socket_proxy_close(p->_socket);
    p->_socket = -1;
    http_pipe_set_conn_state(p, HTTP_CONN_NONE);
    return ret;
  }
  return SUCCESS;
}

/* Connects now, or after the reconnect timer when the pipe must hold off first. */
int connect_or_wait(http_data_pipe* p) {
  // A hold-off goes through the same timer as the retry of a failed connect; reconnect_timeout
  // tells them apart by _b_hold_reconnect, which therefore stays set until the timer fires.
  if (p->_b_hold_reconnect) {
    http_pipe_set_conn_state(p, HTTP_CONN_WAIT_RECONNECT);
    return http_pipe_start_timer(p, HTTP_PIPE_RECONNECT_INTERVAL_MS, &p->_reconnect_timer_id,
                                 reconnect_timeout);
  }
  return do_connect(p);
}

void reconnect_timeout(msg_info* info, s32 errcode, s16, u32, u32) {
  auto* p = reinterpret_cast<http_data_pipe*>(info->user_data);
  // Cleared before anything else: while the id is set, any_timer_pending counts this timer as
  // outstanding and a waiting close would never go on.
  p->_reconnect_timer_id = 0;
  if (p->_b_closing) {
    // The record may be destroyed in this call, so nothing may touch p afterwards.
    http_pipe_timer_came_back(p);
    return;
  }
  // Without a close, a cancelled timer or one that finds the pipe in another state has nothing to
  // connect.
  if (errcode == MSG_ERR_CANCELLED || p->_conn_state != HTTP_CONN_WAIT_RECONNECT) return;
  // A hold-off is not a failed attempt, so it does not use up one of the connect retries.
  if (p->_b_hold_reconnect) {
    p->_b_hold_reconnect = 0;
  } else {
    ++p->_connect_retry_count;
  }
  int ret = do_connect(p);
  if (ret != SUCCESS) http_pipe_failure_exit(p, ret);
}

int handle_connect(int errcode, u32, void* user_data) {
  auto* p = static_cast<http_data_pipe*>(user_data);
  // Tested before the state and the error code: after a close the result no longer matters, but
  // the callback must still drive the close on, or the record would stay.
  if (p->_b_closing || p->_conn_state == HTTP_CONN_CLOSING) return came_back_after_close(p);
  if (p->_conn_state != HTTP_CONN_CONNECTING) return HTTP_PIPE_ERR_WRONG_STATE;
  if (errcode != SUCCESS) {
    // do_connect creates a new socket for the next attempt, so the failed one must be closed first
    // or its number would be lost.
    socket_proxy_close(p->_socket);
    p->_socket = -1;
    // With a limit of 2 and a count of 0, the first and second failures start the timer, which
    // raises the count to 1 and then 2; the third failure finds 2 < 2 false and ends the pipe.
    // With the limit of 0 that http_pipe_create sets, the first failure is final.
    if (p->_connect_retry_count < p->_connect_retry_limit) {
      http_pipe_set_conn_state(p, HTTP_CONN_WAIT_RECONNECT);
      int ret = http_pipe_start_timer(p, HTTP_PIPE_RECONNECT_INTERVAL_MS,
                                      &p->_reconnect_timer_id, reconnect_timeout);
      if (ret != SUCCESS) http_pipe_failure_exit(p, ret);
      return ret;
    }
    http_pipe_failure_exit(p, errcode);
    return errcode;
  }
  data_pipe* base = &p->_data_pipe;
  base->_pipe_state = PIPE_DOWNLOADING;
  p->_b_connected = 1;
  base->_start_time = ob_now_ms();
  http_pipe_set_conn_state(p, HTTP_CONN_CONNECTED);
  ++p->_conn_count;
  // The redirect's connection is up, so it is no longer a reason to reconnect. _b_redirect stays
  // set, which keeps http_pipe_current_url on the target.
  p->_b_redirect_pending = 0;
  if (p->_b_redirect) ++p->_p_http_server_resource->_redirect_connect_count;
  int ret = SUCCESS;
  // An empty list of downloadable ranges is taken as no restriction and filled with the whole
  // file.
  if (dp_get_can_download_ranges_list_size(base) == 0) {
    range all{0, HTTP_PIPE_ALL_UNITS};
    ret = dp_add_can_download_ranges(base, &all);
  }
  // Nothing is assigned yet. With a known size, from the resource or else from the pipe's owner,
  // the dispatcher is told that the pipe is free for a range; with an unknown size the pipe asks
  // for everything from unit 0 itself.
  if (ret == SUCCESS && dp_get_uncomplete_ranges_list_size(base) == 0) {
    u64 size = p->_p_http_server_resource->_file_size;
    if (size == 0) size = pi_get_file_size(base);
    if (size != 0) {
      ret = pi_notify_dispatch_data_finish(base);
    } else {
      range all{0, HTTP_PIPE_ALL_UNITS};
      ret = http_pipe_change_ranges(base, &all);
      return ret; /* a failure there already ended the pipe */
    }
  } else if (ret == SUCCESS) {
    p->_b_has_range = 1;
    ret = http_pipe_send_request(p);
  }
  if (ret != SUCCESS) http_pipe_failure_exit(p, ret);
  return ret;
}

// The choice must match the one in do_connect, which created the socket with the browser call or
// the plain one. The buffer has to stay valid until handle_send comes back.
int send_bytes(http_data_pipe* p, const char* data, u32 len) {
  return http_pipe_is_mini_http(p) ? socket_proxy_send_browser(p->_socket, data, len, handle_send, p)
                                   : socket_proxy_send(p->_socket, data, len, handle_send, p);
}

/* The pipe's request buffer holds at least need bytes afterwards (a new one of cap bytes when the
 * old is too small; its text is not kept). */
int reserve_request_buffer(http_data_pipe* p, u32 need, u32 cap) {
  if (p->_request_buffer != nullptr && p->_request_buffer_len >= need) return SUCCESS;
  void* mem = nullptr;
  // The new block is obtained before the old one is freed, so a failed allocation leaves the pipe
  // with its old buffer and length intact.
  int ret = ob_malloc(cap, &mem);
  if (ret != SUCCESS) return ret;
  ob_free(p->_request_buffer);
  p->_request_buffer = static_cast<char*>(mem);
  p->_request_buffer_len = cap;
  return SUCCESS;
}

/* A further block of POST data goes out from the pipe's own request buffer: a close that leaves
 * the send behind never has it read the caller's memory. */
int send_post_block(http_data_pipe* p, const char* data, u32 len) {
  // The buffer grows only when needed: after a request buffer of 2048 bytes a block of 1500 reuses
  // it, while one of 3000 replaces it by a buffer of exactly 3000.
  int ret = reserve_request_buffer(p, len, len);
  if (ret != SUCCESS) return ret;
  memcpy(p->_request_buffer, data, len);
  p->_request_len = len;
  return send_bytes(p, p->_request_buffer, len);
}

// Runs once for the request and again for each further block of POST data. The state stays at
// sending during that loop; only when no block is left does the pipe turn to receiving and start
// the first read of the response.
int handle_send(int errcode, u32, const char*, u32 sent, void* user_data) {
  auto* p = static_cast<http_data_pipe*>(user_data);
  if (p->_b_closing || p->_conn_state == HTTP_CONN_CLOSING) return came_back_after_close(p);
  if (p->_conn_state != HTTP_CONN_SENDING) return HTTP_PIPE_ERR_WRONG_STATE;
  if (errcode != SUCCESS) return http_pipe_failure_exit(p, errcode);
  if (p->_b_post && http_pipe_is_mini_http(p)) {
    const http_pipe_hooks* hooks = http_pipe_get_hooks();
    // Preset to 1, so a hook that leaves the value alone ends the upload.
    u32 all_sent = 1;
    hooks->mini_http_notify_sent_data(&p->_data_pipe, sent, &all_sent);
    if (!all_sent) {
      char* data = nullptr;
      u32 len = 0;
      int ret = hooks->mini_http_get_post_data(&p->_data_pipe, &data, &len);
      // A hook that succeeds with no data or a length of 0 is treated like a finished upload:
      // control falls through to reading the response.
      if (ret == SUCCESS && data != nullptr && len != 0) {
        ret = send_post_block(p, data, len);
        if (ret != SUCCESS) http_pipe_failure_exit(p, ret);
        return ret;
      }
      if (ret != SUCCESS) return http_pipe_failure_exit(p, ret);
    }
  }
  // What an earlier response on this connection left behind must be cleared before the first
  // receive starts, otherwise new bytes would be parsed together with old header fields.
  http_pipe_set_conn_state(p, HTTP_CONN_RECEIVING);
  http_reset_respn_header(&p->_respn_header);
  http_pipe_reset_respn_data(p, 1);
  p->_b_header_parsed = 0;
  http_respn_header* h = &p->_respn_header;
  int ret = http_respn_header_alloc_buffer(h);
  if (ret != SUCCESS) return http_pipe_failure_exit(p, ret);
  // One byte is held back for the terminating zero that handle_uncomplete_recv writes behind the
  // received text.
  ret = http_pipe_recv_partial(p, h->_header_buffer, HTTP_HEADER_BUFFER_SIZE - 1);
  if (ret != SUCCESS) http_pipe_failure_exit(p, ret);
  return ret;
}

/* A receive that came back with 0 bytes without error. */
int recv_0_byte(http_data_pipe* p) {
  http_respn_header* h = &p->_respn_header;
  // A chunked body, or one without a Content-Length, may end with the connection, so 0 bytes is
  // handed on as a possible end of the body. With a Content-Length, or before the header is
  // complete, it means that the connection was lost.
  if (p->_b_header_parsed &&
      (h->_is_chunked || (!h->_has_content_length))) {
    return http_pipe_body_ended_by_close(p, 0);
  }
  data_pipe* base = &p->_data_pipe;
  // after_receive turns this error into the pipe's failure.
  if (dp_get_uncomplete_ranges_list_size(base) == 0) return HTTP_PIPE_ERR_CLOSED_NOTHING_LEFT;
  p->_b_has_range = 1;
  base->_pipe_state = PIPE_DOWNLOADING;
  // Ranges remain, so the pipe connects again. This state is one that http_pipe_open accepts; it
  // would refuse the receiving state that the pipe is in now.
  http_pipe_set_conn_state(p, HTTP_CONN_REUSABLE);
  if (p->_b_connected) return http_pipe_close_connection(p); /* reconnects: ranges remain */
  return http_pipe_open(base);
}

/* What both receive callbacks do with an error. */
int recv_error(http_data_pipe* p, int errcode, u32 got) {
  // The close may be the regular end of a body without a known length, and got bytes may have come
  // with it, so they are handed on before the pipe ends.
  if (errcode == HTTP_PIPE_ERR_PEER_CLOSED && p->_b_header_parsed &&
      (p->_respn_header._is_chunked || !p->_respn_header._has_content_length)) {
    int ret = http_pipe_body_ended_by_close(p, got);
    // The body step may already have ended the pipe; a second failure exit would overwrite the
    // error it recorded.
    if (p->_conn_state == HTTP_CONN_FAILED) return ret;
    // Even when the body step succeeds the pipe ends here, with the peer's close as its error.
    return http_pipe_failure_exit(p, ret != SUCCESS ? ret : HTTP_PIPE_ERR_PEER_CLOSED);
  }
  return http_pipe_failure_exit(p, errcode);
}

// Common tail of both receive callbacks. An incomplete header is no failure: the state is still
// receiving, so http_pipe_do_next simply reads on. A pipe that failed during the step is left
// alone, so its first error stands.
int after_receive(http_data_pipe* p, int ret) {
  if (p->_conn_state == HTTP_CONN_FAILED) return ret;
  if (ret != SUCCESS && ret != HTTP_PIPE_ERR_HEADER_INCOMPLETE) return http_pipe_failure_exit(p, ret);
  return http_pipe_do_next(p);
}

int parse_response(http_data_pipe* p);

// Completion of a partial receive, used for the header and for bodies whose end is not known
// beforehand. Before the header is parsed the bytes extend the header text; afterwards they go to
// the chunk decoder or straight to the body step.
int handle_uncomplete_recv(int errcode, u32, char*, u32 got, void* user_data) {
  auto* p = static_cast<http_data_pipe*>(user_data);
  if (p->_b_closing || p->_conn_state == HTTP_CONN_CLOSING) return came_back_after_close(p);
  if (p->_conn_state != HTTP_CONN_RECEIVING) return HTTP_PIPE_ERR_WRONG_STATE;
  if (errcode != SUCCESS) return recv_error(p, errcode, got);
  p->_data_pipe._last_data_time = (s32)ob_now_ms();
  if (got == 0) return after_receive(p, recv_0_byte(p));
  int ret;
  http_respn_header* h = &p->_respn_header;
  if (p->_b_header_parsed) {
    if (h->_is_chunked) {
      ret = http_pipe_handle_recv_chunked(p, got);
    } else if (h->_has_content_length && !http_pipe_is_mini_http(p)) {
      // A plain pipe does not take a body with a Content-Length through partial receives, so
      // arriving here means that the pipe's state is inconsistent.
      ret = HTTP_PIPE_ERR_STATE;
    } else {
      ret = http_pipe_body_arrived(p, got);
    }
  } else {
    // The text grows across receives and the parser sees all of it again each time: 300 bytes and
    // then 200 more give a length of 500, with the zero at index 500.
    h->_header_buffer_len += got;
    h->_header_buffer[h->_header_buffer_len] = '\0'; /* the parser reads it as text */
    p->_total_recv_len += got;
    ret = parse_response(p);
  }
  return after_receive(p, ret);
}

int handle_recv(int errcode, u32, char*, u32 got, void* user_data) {
  auto* p = static_cast<http_data_pipe*>(user_data);
  if (p->_b_closing || p->_conn_state == HTTP_CONN_CLOSING) return came_back_after_close(p);
  if (p->_conn_state != HTTP_CONN_RECEIVING) return HTTP_PIPE_ERR_WRONG_STATE;
  if (errcode != SUCCESS) return recv_error(p, errcode, got);
  p->_data_pipe._last_data_time = (s32)ob_now_ms();
  if (got == 0) return after_receive(p, recv_0_byte(p));
  // For a chunked body the bytes also count towards the chunk being read, and that count must be
  // up to date before the body step runs.
  if (p->_respn_header._is_chunked && p->_respn_data._chunked != nullptr) {
    p->_respn_data._chunked->_chunk_handled += got;
  }
  return after_receive(p, http_pipe_body_arrived(p, got));
}

// One part outside ASCII is enough; a path that is pure ASCII in both has no other encoding to
// try.
bool url_has_encode_mode(const url_object* url) {
  return url->dir_encode_mode != UEM_ASCII || url->file_name_encode_mode != UEM_ASCII;
}

/* Sets a URL-format retry for a 400, a 404 or an HTML page in place of the file when the path
 * has other encodings to try; 1 when set. */
int set_url_format_retry(http_data_pipe* p, u32 status) {
  // The original URL decides, even after a redirect. A recorded step rules a retry out, because
  // that encoding has already brought a good answer and another one would not explain this
  // refusal.
  url_object* url = http_resource_get_url_object(p->_p_http_server_resource);
  if (url == nullptr || !url_has_encode_mode(url) || p->_recorded_format_step != 0 ||
      p->_url_format_step == HTTP_URL_FORMAT_NO_MORE) {
    return 0;
  }
  // The flag together with the state none makes http_pipe_do_next reconnect; the request sent
  // there moves on to the next encoding.
  p->_b_url_format_retry = 1;
  p->_retry_status = status;
  http_pipe_set_conn_state(p, HTTP_CONN_NONE);
  return 1;
}

void reset_response(http_data_pipe* p) {
  http_reset_respn_header(&p->_respn_header);
  http_pipe_reset_respn_data(p, 1);
  p->_b_header_parsed = 0;
}

// Success means that the target is stored and that http_pipe_do_next will reconnect to it. A
// redirect to FTP ends this pipe instead, after the new address was offered to the task.
int handle_redirect(http_data_pipe* p) {
  http_respn_header* h = &p->_respn_header;
  http_resource* res = p->_p_http_server_resource;
  if (h->_location == nullptr || h->_location_len == 0) return HTTP_PIPE_ERR_REDIRECT;
  // Counts redirects in a row: with a maximum of N the Nth is still followed and the next one
  // refused, which ends a redirect loop. An accepted response sets the count back to 0.
  if (++p->_redirect_follow_count > HTTP_PIPE_MAX_REDIRECTS) return HTTP_PIPE_ERR_REDIRECT;
  int ret = http_resource_set_redirect_url(res, h->_location, h->_location_len);
  if (ret != SUCCESS) return ret;
  url_object* redirect = http_resource_get_redirect_url_object(res);
  // A request text given by the caller is sent unchanged, so it follows only to a target that has
  // a query or names a binary file.
  if (p->_b_custom_request &&
      (redirect == nullptr || (!redirect->has_query && !redirect->is_binary_file))) {
    return HTTP_PIPE_ERR_REDIRECT;
  }
  if (ob_get_url_type(h->_location, h->_location_len) != URL_TYPE_FTP) {
    // Location and cookies are fields of the header that reset_response clears, so both must be
    // stored in the resource before it runs.
    http_resource_set_cookies(res, h->_cookie, h->_cookie_len);
    reset_response(p);
    p->_b_redirect = 1;
    p->_b_redirect_pending = 1;
    http_pipe_set_conn_state(p, HTTP_CONN_NONE);
    return SUCCESS;
  }
  // This pipe cannot speak FTP, so the task gets the target as a further server resource. The
  // error is returned even when that succeeds, and http_pipe_failure_exit then abandons this HTTP
  // resource.
  const http_pipe_hooks* hooks = http_pipe_get_hooks();
  download_task* task = hooks->get_task(&p->_data_pipe);
  if (task == nullptr) return HTTP_PIPE_ERR_REDIRECT_TO_FTP;
  const char* ref = http_resource_get_ref_url(res);
  ret = hooks->dt_add_server_resource(task, dp_get_pipe_file_index(&p->_data_pipe), h->_location,
                                      h->_location_len, ref, ref != nullptr ? (u32)strlen(ref) : 0,
                                      res->_is_origin, 0);
  return ret != SUCCESS ? ret : HTTP_PIPE_ERR_REDIRECT_TO_FTP;
}

// Accepts a 200 or 206: it looks for a page in place of the file, copies what the header says into
// the resource, saves the body bytes that came with the header and finally checks the lengths.
// Success can also mean that a redirect or an encoding retry was set up; the state is then none.
int status_ok(http_data_pipe* p) {
  http_respn_header* h = &p->_respn_header;
  http_resource* res = p->_p_http_server_resource;
  data_pipe* base = &p->_data_pipe;
  if (!h->_is_not_html && http_pipe_is_binary_file(p)) {
    if (p->_b_redirect) {
      /* The redirect led to a page: go back to the URL itself with another encoding. */
      reset_response(p);
      // Cleared before the retry is set, so that the next connection goes to the original URL and
      // not to the redirect target again.
      p->_b_redirect = 0;
      if (set_url_format_retry(p, HTTP_PIPE_ERR_HTML_NO_ENCODING)) return SUCCESS;
      return HTTP_PIPE_ERR_HTML_NO_ENCODING;
    }
    // A page with a Location counts as a redirect even though the status is 200 or 206.
    if (h->_location != nullptr && h->_location_len != 0) return handle_redirect(p);
  }
  p->_redirect_follow_count = 0;
  // The first encoding that brings a good answer is kept, and later requests use it at once. Step
  // 0 means that no conversion was tried and the no-more value that none was left, so neither is
  // recorded.
  if (p->_recorded_format_step == 0 && p->_url_format_step != 0 &&
      p->_url_format_step != HTTP_URL_FORMAT_NO_MORE) {
    p->_recorded_format_step = p->_url_format_step;
  }
  if (h->_file_name != nullptr && h->_file_name_len != 0) {
    http_resource_set_server_return_file_name(res, h->_file_name, h->_file_name_len);
  }
  if (h->_last_modified != nullptr) http_resource_set_last_modified(res);
  if (h->_is_chunked) {
    res->_chunked_seen = 1;
    // Allocated only when the pipe has none, so an existing block is used again rather than
    // leaked.
    if (p->_respn_data._chunked == nullptr) {
      void* mem = nullptr;
      int ret = ob_malloc(sizeof(http_chunked_state), &mem);
      if (ret != SUCCESS) return ret;
      memset(mem, 0, sizeof(http_chunked_state));
      p->_respn_data._chunked = static_cast<http_chunked_state*>(mem);
    }
  }
  // Both flags must agree: from now on http_pipe_change_ranges moves a wanted range back to 0 or
  // to the place the response has reached.
  if (!h->_has_accept_ranges) {
    res->_is_support_range = 0;
    base->_is_support_range = 0;
  }
  if (!h->_is_keep_alive) res->_keep_connection = 0;
  u32 body = h->_body_len;
  // The bytes behind the header may run past the body. With 900 bytes received and a
  // Content-Length of 500, only 500 are kept. The cast loses nothing, because the length was just
  // found smaller than a 32-bit value.
  if (h->_has_content_length && h->_content_length < body) body = (u32)h->_content_length;
  if (h->_has_entity_length && h->_entity_length < body) body = (u32)h->_entity_length;
  if (body != 0 && h->_body_start != nullptr) {
    http_respn_data* d = &p->_respn_data;
    if (d->_temp_buffer == nullptr) {
      int ret = http_get_1024_buffer(&d->_temp_buffer);
      if (ret != SUCCESS) return ret;
    }
    // The bytes are copied out of the header's buffer, so they no longer depend on it when the
    // body is delivered.
    memcpy(d->_temp_buffer, h->_body_start, body);
    d->_temp_len = body;
    d->_body_consumed += body;
    add_speed_record(&p->_speed_meter, body);
  }
  int ret = http_pipe_check_content_lengths(p);
  if (ret != SUCCESS) return ret;
  if (http_pipe_is_mini_http(p)) {
    http_pipe_get_hooks()->mini_http_set_header(base, h, (s32)h->_status_code);
  }
  return SUCCESS;
}

// Success lets the pipe go on, possibly with a redirect or a retry. Any other value ends it
// through after_receive, and for several statuses that value is the HTTP status itself, so 202,
// 304 or 404 can appear as the pipe's last error.
int parse_status_code(http_data_pipe* p) {
  http_respn_header* h = &p->_respn_header;
  u32 status = h->_status_code;
  switch (status) {
    case 200:
    case 206:
      return status_ok(p);
    case 202:
      reset_response(p);
      return 202;
    case 301:
    case 302:
    case 303:
    case 307:
      return handle_redirect(p);
    case 304:
      http_pipe_reset_respn_data(p, 1);
      return 304;
    case 400:
    case 404:
      reset_response(p);
      // The retry converts the original URL's path, so a redirect in effect is dropped first.
      p->_b_redirect = 0;
      if (set_url_format_retry(p, status)) return SUCCESS;
      return (int)status;
    case 407:
      return HTTP_PIPE_ERR_PROXY_AUTH;
    case 416:
      return HTTP_PIPE_ERR_RANGE_NOT_SATISFIABLE;
    case 502:
    case 503:
      return HTTP_PIPE_ERR_SERVER_BUSY;
    default:
      reset_response(p);
      return (int)status;
  }
}

int parse_response(http_data_pipe* p) {
  http_respn_header* h = &p->_respn_header;
  if (!p->_b_header_parsed) {
    // An incomplete header leaves _b_header_parsed at 0, and the next receive parses the longer
    // text again.
    int ret = http_parse_header(h);
    if (ret != SUCCESS) return ret;
    // Set before the status is handled: a redirect or a retry resets the response and must be able
    // to clear the flag again, so that the next response is parsed from its header.
    p->_b_header_parsed = 1;
    ret = parse_status_code(p);
    if (ret != SUCCESS) {
      /* A refused response still shows its status to a mini HTTP request (the code in place
       * of the status; the header's texts are gone with the reset of a refused response). */
      if (http_pipe_is_mini_http(p)) http_pipe_get_hooks()->mini_http_set_header(&p->_data_pipe, h, ret);
      return ret;
    }
  }
  // A redirect or a retry has left the state at none and the flag cleared, so the refused
  // response's body is not read. While the file size is awaited the body has to wait too.
  if (p->_conn_state == HTTP_CONN_RECEIVING && p->_b_header_parsed && !p->_b_wait_file_size) {
    return http_pipe_parse_body(p);
  }
  return SUCCESS;
}

/* The close of the record once its timers are back. */
int continue_close(http_data_pipe* p) {
  // Reached with no timer pending. An existing or starting connection is closed first, and that
  // path destroys the record; otherwise the record goes here. The caller must not use p
  // afterwards.
  uninit_speed_calculator(&p->_speed_meter);
  if (p->_b_connected || p->_socket >= 0 || p->_conn_state == HTTP_CONN_CONNECTING) {
    return http_pipe_close_connection(p);
  }
  p->_data_pipe._pipe_state = PIPE_IDLE;
  http_pipe_set_conn_state(p, HTTP_CONN_NONE);
  return http_pipe_destroy(&p->_data_pipe);
}

// When the pipe has no current download range, its count is 0 and the range of the response being
// read tells the place instead.
u32 current_download_index(http_data_pipe* p) {
  range cur{0, 0};
  dp_get_download_range(&p->_data_pipe, &cur);
  return cur._num != 0 ? cur._index : p->_respn_data._down_range._index;
}

}  // namespace

/* ---- module ---- */

int init_http_pipe_module(void) {
  int ret = init_http_resource_module();
  if (ret != SUCCESS) return ret;
  ret = mpool_create_slab_once(&g_pipe_slab, sizeof(http_data_pipe), HTTP_PIPE_SLAB_SIZE);
  if (ret == SUCCESS) {
    ret = mpool_create_slab_once(&g_buffer_slab, HTTP_PIPE_1024_BUFFER_SIZE, HTTP_PIPE_SLAB_SIZE);
  }
  if (ret != SUCCESS) {
    // The buffer slab is the last step that can fail, so only the pipe slab and the resource
    // module have to be undone.
    mpool_destroy_slab_once(&g_pipe_slab);
    uninit_http_resource_module();
    return ret;
  }
  u32 num = 1;
  settings_get_int_item("http_data_pipe.receive_ranges_number", &num);
  g_receive_ranges_num = num != 0 ? num : 1;
  g_pipes_in_use = 0;
  // Registered last, when the slabs exist, because the connect manager can create pipes through
  // the table from here on.
  cm_kind_register(CM_KIND_HTTP, &http_kind_ops);
  return SUCCESS;
}

int uninit_http_pipe_module(void) {
  // The kind is withdrawn before the slabs behind its operations go.
  cm_kind_register(CM_KIND_HTTP, nullptr);
  mpool_destroy_slab_once(&g_buffer_slab);
  mpool_destroy_slab_once(&g_pipe_slab);
  uninit_http_resource_module();
  return SUCCESS;
}

int http_get_1024_buffer(char** out) {
  void* item = nullptr;
  int ret = mpool_get_slip(g_buffer_slab, &item);
  *out = static_cast<char*>(item);
  if (ret == SUCCESS) memset(item, 0, HTTP_PIPE_1024_BUFFER_SIZE);
  return ret;
}

int http_release_1024_buffer(char* buffer) { return mpool_free_slip(g_buffer_slab, buffer); }

// The configured number is only the wish; the data manager turns it into the number to take, anew
// on each call.
u32 http_get_every_time_reveive_range_num(void) { return dm_data_buffer_fit_take(g_receive_ranges_num); }

/* ---- pipe operations ---- */

int http_pipe_create(void* data_manager, resource* res, data_pipe** out) {
  if (out == nullptr) return HTTP_PIPE_ERR_NOT_HTTP_PIPE;
  // The output must be null on entry: overwriting a pipe there would lose its record.
  if (*out != nullptr) return HTTP_PIPE_ERR_PIPE_EXISTS;
  if (res == nullptr) return HTTP_PIPE_ERR_NO_RESOURCE;
  if (get_resource_type(res) != HTTP_RESOURCE) return HTTP_PIPE_ERR_NOT_HTTP_RESOURCE;
  auto* hres = reinterpret_cast<http_resource*>(res);
  url_object* url = http_resource_get_url_object(hres);
  if (url == nullptr || (url->type != URL_TYPE_HTTP && url->type != URL_TYPE_HTTPS)) {
    return HTTP_PIPE_ERR_BAD_URL;
  }
  void* item = nullptr;
  int ret = mpool_get_slip(g_pipe_slab, &item);
  if (ret != SUCCESS) return ret;
  memset(item, 0, sizeof(http_data_pipe));
  auto* p = static_cast<http_data_pipe*>(item);
  init_pipe_info(&p->_data_pipe, HTTP_PIPE, res, data_manager);
  init_speed_calculator(&p->_speed_meter);
  p->_p_http_server_resource = hres;
  // The cleared record holds 0, which the tests for _socket >= 0 would take for an open socket.
  p->_socket = -1;
  p->_connect_retry_limit = 0;
  p->_b_post = hres->_is_post;
  http_reset_respn_header(&p->_respn_header);
  // Nothing after the slab item was obtained can fail, so the count and the records stay in step.
  ++g_pipes_in_use;
  *out = &p->_data_pipe;
  return SUCCESS;
}

int http_pipe_open(data_pipe* pipe) {
  http_data_pipe* p = as_http(pipe);
  if (p == nullptr) return HTTP_PIPE_ERR_NOT_HTTP_PIPE;
  if (p->_b_closing) return HTTP_PIPE_ERR_CLOSING;
  u32 gs = pipe->_pipe_state;
  s32 cs = p->_conn_state;
  // Besides a fresh pipe, recv_0_byte opens one again in the reusable state with ranges left. A
  // pipe that is still connected is refused, since do_connect would overwrite its socket.
  if ((gs != PIPE_IDLE && gs != PIPE_DOWNLOADING) ||
      (cs != HTTP_CONN_NONE && cs != HTTP_CONN_REUSABLE && cs != HTTP_CONN_RANGE_DONE) ||
      p->_b_connected) {
    return HTTP_PIPE_ERR_OPEN_CLOSE_STATE;
  }
  int ret = do_connect(p);
  // The failed record stays with its owner, who still has to close it.
  if (ret != SUCCESS) http_pipe_failure_exit(p, ret);
  return ret;
}

// Success may come before the record is gone: pending timers and socket operations finish the
// close in their callbacks. With nothing pending the record is destroyed before the return, so the
// caller must not use the pipe after either outcome.
int http_pipe_close(data_pipe* pipe) {
  http_data_pipe* p = as_http(pipe);
  if (p == nullptr) return HTTP_PIPE_ERR_NOT_HTTP_PIPE;
  if (p->_b_closing) return HTTP_PIPE_ERR_CLOSING;
  // Set before the cancellations, because this flag is what tells the callbacks to finish the
  // close instead of their normal work.
  p->_b_closing = 1;
  p->_b_has_range = 0;
  p->_b_redirect = 0;
  p->_b_redirect_pending = 0;
  /* A receive may still be filling the data buffer: the buffers stay with the record until
   * every socket callback is back (the destroy returns them), the data buffer through the table
   * of the interface that lent it. */
  if (!http_pipe_is_mini_http(p)) {
    if (pipe->_p_pipe_interface != nullptr) p->_p_lender_table = pipe->_p_pipe_interface->_func_table;
    dp_set_pipe_interface(pipe, nullptr);
  }
  bool timers = any_timer_pending(p);
  if (p->_reconnect_timer_id != 0) cancel_timer(p->_reconnect_timer_id);
  if (p->_get_buffer_timer_id != 0) cancel_timer(p->_get_buffer_timer_id);
  // The record must not stay registered as waiting for a data buffer, since that wait holds its
  // address and not a timer.
  dm_data_buffer_cancel_wait(p);
  if (p->_file_size_timer_id != 0) cancel_timer(p->_file_size_timer_id);
  /* A reconnect already closing the connection ends in destroying the record. */
  if (p->_conn_state == HTTP_CONN_CLOSING) return HTTP_PIPE_ERR_OPEN_CLOSE_STATE;
  if (timers) return SUCCESS; /* the close goes on when the cancellations are back */
  return continue_close(p);
}

// Replaces the pipe's remaining ranges by one range and starts fetching if the pipe is free to;
// otherwise the range waits in the list. A server without range support gets a range moved to
// where its response can reach.
int http_pipe_change_ranges(data_pipe* pipe, const range* r) {
  http_data_pipe* p = as_http(pipe);
  if (p == nullptr) return HTTP_PIPE_ERR_NOT_HTTP_PIPE;
  if (p->_b_closing) return HTTP_PIPE_ERR_CLOSING;
  if (r == nullptr || r->_num == 0) return HTTP_PIPE_ERR_BAD_RANGE;
  if (pipe->_pipe_state == PIPE_FAILURE) return HTTP_PIPE_ERR_WRONG_STATE;
  range want = *r;
  // Added in 64 bits, because index and count can together pass 32 bits; after the limit the end
  // fits the 32-bit casts below.
  u64 end_units = (u64)r->_index + r->_num;
  if (end_units > HTTP_PIPE_ALL_UNITS) end_units = HTTP_PIPE_ALL_UNITS;
  if (!http_resource_is_support_range(p->_p_http_server_resource)) {
    /* The server sends from the start: the request must begin at 0 or where this response is. */
    u32 cur = current_download_index(p);
    // The request's end in bytes is rounded up to whole units: with units of 16384 bytes, for
    // example, an end of 40000 gives 3, so the partly covered last unit counts.
    u64 req_end_units = p->_request_end == HTTP_PIPE_OPEN_END
                            ? HTTP_PIPE_ALL_UNITS
                            : (p->_request_end + get_data_unit_size() - 1) / get_data_unit_size();
    // The running response will still pass the wanted place, so reading goes on up to it. At unit
    // 10 of a request ending at 100, a wish for units 20 to 24 becomes index 10 with count 15;
    // outside that span it becomes index 0 with count 25.
    if (r->_index >= cur && r->_index < req_end_units && p->_conn_state == HTTP_CONN_RECEIVING) {
      want = range{cur, (u32)(end_units - cur)};
    } else {
      want = range{0, (u32)end_units};
    }
  }
  int ret = dp_clear_uncomplete_ranges_list(pipe);
  if (ret == SUCCESS) ret = dp_add_uncomplete_ranges(pipe, &want);
  if (ret != SUCCESS) return http_pipe_failure_exit(p, ret);
  p->_b_has_range = 1;
  // A request sent now would disturb the delivery that is waiting, so the new range is only
  // stored.
  if (p->_b_wait_file_size || p->_b_wait_buffer) return SUCCESS;
  u32 gs = pipe->_pipe_state;
  s32 cs = p->_conn_state;
  if (gs == PIPE_DOWNLOADING && (cs == HTTP_CONN_CONNECTED || cs == HTTP_CONN_RANGE_DONE)) {
    // The old request is finished. If its connection cannot carry another, http_pipe_reconnect
    // closes it and, as a range is now listed, connects again; handle_connect then sends the
    // request.
    if (cs == HTTP_CONN_RANGE_DONE && !http_pipe_can_reuse_connection(p)) {
      http_pipe_set_conn_state(p, HTTP_CONN_NEED_RECONNECT);
      ret = http_pipe_reconnect(p);
    } else {
      ret = http_pipe_send_request(p);
    }
    if (ret != SUCCESS) http_pipe_failure_exit(p, ret);
    return ret;
  }
  if ((gs == PIPE_IDLE || gs == PIPE_DOWNLOADING) && cs == HTTP_CONN_NONE && !p->_b_connected) {
    return http_pipe_open(pipe);
  }
  // In the remaining states, such as connecting, the range just waits in the list; handle_connect
  // sends the request for it once the connection is up.
  return SUCCESS;
}

int http_pipe_get_speed(data_pipe* pipe) {
  http_data_pipe* p = as_http(pipe);
  if (p == nullptr) return HTTP_PIPE_ERR_NOT_HTTP_PIPE;
  // The speed in the record is refreshed only when asked for, so _speed holds the value of the
  // last call.
  calculate_speed(&p->_speed_meter, &pipe->_speed);
  return SUCCESS;
}

int http_pipe_set_request(data_pipe* pipe, const char* text, u32 length) {
  http_data_pipe* p = as_http(pipe);
  if (p == nullptr) return HTTP_PIPE_ERR_NOT_HTTP_PIPE;
  if (text == nullptr || length == 0) return OB_ERR_INVALID_ARGUMENT;
  // A first buffer has at least 512 bytes: a text of 100 needs 101 and gets 512, one of 600 gets
  // 601.
  const u32 first = length + 1 < 512 ? 512 : length + 1;
  int ret = reserve_request_buffer(p, length + 1, p->_request_buffer == nullptr ? first : length + 1);
  if (ret != SUCCESS) return ret;
  memcpy(p->_request_buffer, text, length);
  p->_request_buffer[length] = '\0';
  // The terminating zero is not part of the length and is not sent.
  p->_request_len = length;
  p->_b_custom_request = 1;
  return SUCCESS;
}

// Callers must have no timer or socket operation left, as their callbacks would use the freed
// record.
int http_pipe_destroy(data_pipe* pipe) {
  http_data_pipe* p = as_http(pipe);
  if (p == nullptr) return HTTP_PIPE_ERR_NOT_HTTP_PIPE;
  uninit_pipe_info(pipe);
  // A close has cleared the interface, so a temporary one is built around the remembered table,
  // just long enough for the response reset to give the data buffer back.
  pipe_interface lender{};
  if (pipe->_p_pipe_interface == nullptr && p->_p_lender_table != nullptr) {
    pi_init_pipe_interface(&lender, NO_PIPE_INTERFACE, -1, nullptr, p->_p_lender_table);
    dp_set_pipe_interface(pipe, &lender);
  }
  dm_data_buffer_cancel_wait(p);
  http_pipe_reset_respn_data(p, 0);
  // The temporary interface lives on this function's stack, so the pipe must let go of it.
  dp_set_pipe_interface(pipe, nullptr);
  http_reset_respn_header(&p->_respn_header);
  ob_free(p->_request_buffer);
  memset(p, 0, sizeof(http_data_pipe));
  mpool_free_slip(g_pipe_slab, p);
  if (g_pipes_in_use != 0) --g_pipes_in_use;
  return SUCCESS;
}

// Reads the record without a null or kind check: the caller must pass an existing HTTP pipe.
s32 http_pipe_get_conn_state(const data_pipe* pipe) {
  return reinterpret_cast<const http_data_pipe*>(pipe)->_conn_state;
}

const char* http_pipe_conn_state_name(s32 state) {
  // Indexed by the state's value, so a new state needs its name at the same place: 0 gives none
  // and 9 gives need reconnect. The failed state is tested before the index is used.
  static constexpr const char* kNames[] = {"none",      "wait reconnect", "connecting",
                                           "connected", "sending",        "receiving",
                                           "reusable",  "range done",     "closing",
                                           "need reconnect"};
  if (state == HTTP_CONN_FAILED) return "failed";
  if (state < 0 || static_cast<size_t>(state) >= sizeof(kNames) / sizeof(kNames[0])) return "?";
  return kNames[state];
}

void http_pipe_set_state_trace(http_pipe_state_trace trace) { g_state_trace = trace; }

// State changes go through here, because a direct assignment would bypass the trace. Setting the
// same state again is not reported.
void http_pipe_set_conn_state(http_data_pipe* p, s32 state) {
  const s32 from = p->_conn_state;
  p->_conn_state = state;
  if (g_state_trace != nullptr && from != state) g_state_trace(&p->_data_pipe, from, state);
}

u32 http_pipe_get_last_error(const data_pipe* pipe) {
  return reinterpret_cast<const http_data_pipe*>(pipe)->_last_error;
}

u32 http_pipe_records_in_use(void) { return g_pipes_in_use; }

/* ---- shared steps ---- */

int http_pipe_is_mini_http(const http_data_pipe* p) { return p->_data_pipe._owner_value != 0; }

// Falls back to the original URL when the resource has no redirect target.
url_object* http_pipe_current_url(http_data_pipe* p) {
  if (p->_b_redirect) {
    url_object* r = http_resource_get_redirect_url_object(p->_p_http_server_resource);
    if (r != nullptr) return r;
  }
  return http_resource_get_url_object(p->_p_http_server_resource);
}

int http_pipe_is_binary_file(http_data_pipe* p) {
  // The owner's answer decides when it is 1 or 2. For other values the response header is asked,
  // and then both the original and the redirect URL, of which one naming a binary file is enough.
  s32 type = pi_get_file_type(&p->_data_pipe);
  if (type == 1) return 1;
  if (type == 2) return 0;
  if (p->_respn_header._is_not_html) return 1;
  url_object* url = http_resource_get_url_object(p->_p_http_server_resource);
  url_object* redirect = http_resource_get_redirect_url_object(p->_p_http_server_resource);
  return (url != nullptr && url->is_binary_file) || (redirect != nullptr && redirect->is_binary_file);
}

int http_pipe_recv_partial(http_data_pipe* p, char* buffer, u32 length) {
  return http_pipe_is_mini_http(p)
             ? socket_proxy_uncomplete_recv_browser(p->_socket, buffer, length,
                                                    handle_uncomplete_recv, p)
             : socket_proxy_uncomplete_recv(p->_socket, buffer, length, handle_uncomplete_recv, p);
}

int http_pipe_recv_whole(http_data_pipe* p, char* buffer, u32 length) {
  return http_pipe_is_mini_http(p)
             ? socket_proxy_recv_browser(p->_socket, buffer, length, handle_recv, p)
             : socket_proxy_recv(p->_socket, buffer, length, handle_recv, p);
}

// A one-shot timer with the record as its user data. The id must go into one of the fields that
// any_timer_pending reads, otherwise a close would destroy the record under the running timer.
int http_pipe_start_timer(http_data_pipe* p, u32 interval, u32* timer_id,
                          void (*handler)(msg_info*, s32, s16, u32, u32)) {
  return start_timer(handler, 1, interval, 0, reinterpret_cast<uintptr_t>(p), timer_id);
}

// For timer callbacks that find the pipe closing. They clear their own id first; the last one back
// goes on with the close, which may destroy the record.
int http_pipe_timer_came_back(http_data_pipe* p) {
  if (any_timer_pending(p)) return SUCCESS;
  return continue_close(p);
}

int http_pipe_send_request(http_data_pipe* p) {
  http_resource* res = p->_p_http_server_resource;
  data_pipe* base = &p->_data_pipe;
  u64 start = 0;
  u64 end = HTTP_PIPE_OPEN_END;
  int ret;
  if (p->_b_custom_request) {
    // A text set by the caller cannot be written in another encoding, so a retry ends with 400,
    // and the no-more step below keeps further retries from being set.
    if (p->_b_url_format_retry) return 400;
    p->_url_format_step = HTTP_URL_FORMAT_NO_MORE;
    ret = http_pipe_get_request_range(p, &start, &end);
    if (ret != SUCCESS) return ret;
  } else {
    url_object* url = http_pipe_current_url(p);
    if (url == nullptr) return HTTP_PIPE_ERR_BAD_URL;
    char converted[MAX_URL_LEN];
    const char* path = url->path;
    u32 path_len = (u32)strlen(url->path);
    if (p->_b_url_format_retry) {
      // Used up here, so one refusal leads to one further attempt.
      p->_b_url_format_retry = 0;
      url_object* origin = http_resource_get_url_object(res);
      u32 step = p->_url_format_step;
      // The conversion starts from the original path each time, not from the last converted one.
      // The step goes in as the last one tried and comes back as the one just used.
      if (url_convert_format(origin->path, (u32)strlen(origin->path), converted,
                             sizeof converted, &step) == 0) {
        p->_url_format_step = step;
        path = converted;
      } else {
        // No encoding is left. A pipe that starts at unit 0 makes one last attempt with the
        // unconverted path; one that starts later gives up with the status that caused the retry.
        range head{0, 0};
        dp_get_uncomplete_ranges_head_range(base, &head);
        if (head._index != 0) return p->_retry_status != 0 ? (int)p->_retry_status : 404;
        p->_url_format_step = HTTP_URL_FORMAT_NO_MORE;
        path = origin->path;
      }
      path_len = (u32)strlen(path);
    } else if (!p->_b_redirect && p->_recorded_format_step != 0 &&
               p->_recorded_format_step != HTTP_URL_FORMAT_NO_MORE) {
      if (url_convert_format_to_step(url->path, path_len, converted, sizeof converted,
                                     p->_recorded_format_step) == 0) {
        path = converted;
        path_len = (u32)strlen(path);
      }
    }
    if (path_len >= MAX_URL_LEN) return HTTP_PIPE_ERR_PATH_TOO_LONG;
    ret = http_pipe_get_request_range(p, &start, &end);
    if (ret != SUCCESS) return ret;
    u64 req_start = start;
    // A request for the whole file passes the open-end value as its start as well, except on the
    // last attempt with the unconverted path, where the start stays 0.
    if (start == 0 && end == HTTP_PIPE_OPEN_END && p->_url_format_step != HTTP_URL_FORMAT_NO_MORE) {
      req_start = HTTP_PIPE_OPEN_END;
    }
    char* post_data = nullptr;
    u32 post_len = 0;
    int mini = http_pipe_is_mini_http(p);
    if (mini && p->_b_post) {
      ret = http_pipe_get_hooks()->mini_http_get_post_data(base, &post_data, &post_len);
      if (ret != SUCCESS) return ret;
    }
    const char* ref = http_resource_get_ref_url(res);
    url_object* origin = http_resource_get_url_object(res);
    // Empty texts stand in when the connection goes to another origin, so a redirect does not
    // carry the credentials there.
    const char* user = p->_b_auth_target && origin != nullptr ? origin->user : "";
    const char* password = p->_b_auth_target && origin != nullptr ? origin->password : "";
    u32 len = 0;
    ret = http_create_request(&p->_request_buffer, &p->_request_buffer_len, path, ref, url->host,
                              url->port, user, password, http_resource_get_cookies(res),
                              req_start, end, (u32)mini, p->_b_post, post_data, post_len, &len,
                              http_resource_get_gzip(res), http_resource_get_send_gzip(res),
                              http_resource_get_post_content_len(res));
    if (ret != SUCCESS) return ret;
    p->_request_len = len;
  }
  // Set before the send, because handle_send refuses a completion in any other state.
  http_pipe_set_conn_state(p, HTTP_CONN_SENDING);
  p->_data_pipe._last_data_time = (s32)ob_now_ms();
  return send_bytes(p, p->_request_buffer, p->_request_len);
}

// Picks the next step from the connection state alone, after a receive was handled. States with an
// operation under way do nothing here, since the callback of that operation carries the pipe on.
int http_pipe_do_next(http_data_pipe* p) {
  int ret = SUCCESS;
  switch (p->_conn_state) {
    case HTTP_CONN_NONE:
      // State none without a retry or a redirect means that there is nothing to do.
      if (p->_b_url_format_retry) {
        if (p->_url_format_step == HTTP_URL_FORMAT_NO_MORE) {
          return http_pipe_failure_exit(p, HTTP_PIPE_ERR_HTML_NO_ENCODING);
        }
        ret = http_pipe_reconnect(p);
      } else if (p->_b_redirect_pending) {
        ret = http_pipe_reconnect(p);
      }
      break;
    case HTTP_CONN_RANGE_DONE:
      if (!p->_b_wait_buffer && !p->_b_wait_file_size) {
        // The dispatcher answers by giving the pipe another range through http_pipe_change_ranges
        // or by leaving it idle.
        ret = pi_notify_dispatch_data_finish(&p->_data_pipe);
      }
      break;
    case HTTP_CONN_RECEIVING:
      if (!p->_b_wait_file_size) ret = http_pipe_continue_reading(p);
      break;
    case HTTP_CONN_REUSABLE:
      if (http_pipe_can_reuse_connection(p)) {
        ret = http_pipe_send_request(p);
        break;
      }
      http_pipe_set_conn_state(p, HTTP_CONN_NEED_RECONNECT);
      ret = http_pipe_reconnect(p);
      break;
    case HTTP_CONN_NEED_RECONNECT:
      ret = http_pipe_reconnect(p);
      break;
    default:
      break;
  }
  // If the step already ended the pipe its error is on record, and a second failure exit would
  // repeat the effects on the resource and the task.
  if (ret != SUCCESS && p->_conn_state != HTTP_CONN_FAILED) return http_pipe_failure_exit(p, ret);
  return ret;
}

int http_pipe_reconnect(http_data_pipe* p) {
  // Closing is enough here: http_pipe_close_connection itself connects again once the socket is
  // gone and something is left to do.
  if (p->_b_connected || p->_socket >= 0) return http_pipe_close_connection(p);
  if (p->_conn_state == HTTP_CONN_FAILED ||
      (dp_get_uncomplete_ranges_list_size(&p->_data_pipe) == 0 && !p->_b_redirect_pending &&
       !p->_b_url_format_retry)) {
    return HTTP_PIPE_ERR_STATE;
  }
  return connect_or_wait(p);
}

// Closes in two phases. While socket operations are pending it only cancels them and returns
// success; their callbacks call it again, and the call that finds none left closes the socket.
// What follows depends on the pipe: destroy a closing record, leave a failed one, or reconnect.
int http_pipe_close_connection(http_data_pipe* p) {
  if (p->_socket >= 0) {
    u32 count = 0;
    int ret = socket_proxy_peek_op_count(p->_socket, kTcp, &count);
    if (ret == SUCCESS && count > 0) {
      // The cancel is issued once. With two operations pending, the first callback finds the state
      // already closing and one operation left, and just returns.
      if (p->_conn_state != HTTP_CONN_CLOSING) {
        http_pipe_set_conn_state(p, HTTP_CONN_CLOSING);
        ret = socket_proxy_cancel(p->_socket, kTcp);
      }
      if (ret == SUCCESS) return SUCCESS;
    }
    if (ret != SUCCESS) {
      if (p->_b_closing) return destroy_when_idle(p);
      return http_pipe_failure_exit(p, ret);
    }
    socket_proxy_close(p->_socket);
    p->_socket = -1;
  }
  // Read before the state is set, so that a failed pipe ends as failed and does not reconnect.
  bool failed = p->_data_pipe._pipe_state == PIPE_FAILURE;
  dp_clear_request_range(&p->_data_pipe);
  p->_b_connected = 0;
  p->_data_pipe._start_time = 0;
  http_pipe_set_conn_state(p, failed ? HTTP_CONN_FAILED : HTTP_CONN_NONE);
  // Comes before the reconnect: a closing pipe must not connect again even when ranges remain, and
  // its record may be gone after this call.
  if (p->_b_closing) return destroy_when_idle(p);
  if (!failed && (dp_get_uncomplete_ranges_list_size(&p->_data_pipe) != 0 || p->_b_redirect_pending ||
                  p->_b_url_format_retry)) {
    // The last encoding was refused as well, so another connection would only repeat the same
    // request.
    if (p->_b_url_format_retry && p->_url_format_step == HTTP_URL_FORMAT_NO_MORE) {
      return http_pipe_failure_exit(p, HTTP_PIPE_ERR_HTML_NO_ENCODING);
    }
    int ret = connect_or_wait(p);
    if (ret != SUCCESS) http_pipe_failure_exit(p, ret);
    return ret;
  }
  return SUCCESS;
}

// Records the error and marks pipe and resource, but neither closes the socket nor frees the
// record; that stays with http_pipe_close. It returns the error it was given, so callers can
// return its result directly.
int http_pipe_failure_exit(http_data_pipe* p, int error) {
  p->_last_error = (u32)error;
  resource* res = base_of(p);
  set_resource_err_code(res, (u32)error);
  // For these two errors another attempt at the same resource is pointless, so it is given up
  // altogether.
  if (error == HTTP_PIPE_ERR_WRONG_CONTENT || error == HTTP_PIPE_ERR_REDIRECT_TO_FTP) {
    set_resource_state(res, RESOURCE_ABANDON);
  }
  // True on the last allowed try: with a maximum of 3, a retry count of 2 gives 3 >= 3, while 1
  // does not. The task then leaves its origin mode.
  if (p->_p_http_server_resource->_is_origin && res->_retry_time + 1 >= res->_max_retry_time) {
    const http_pipe_hooks* hooks = http_pipe_get_hooks();
    download_task* task = hooks->get_task(&p->_data_pipe);
    if (task != nullptr) hooks->pt_set_origin_mode(task, 0);
  }
  // Done before the state becomes failure, so that the mini HTTP owner still gets the data
  // received so far.
  if (http_pipe_is_mini_http(p)) http_pipe_force_put_data(p);
  p->_data_pipe._pipe_state = PIPE_FAILURE;
  dp_clear_request_range(&p->_data_pipe);
  http_pipe_set_conn_state(p, HTTP_CONN_FAILED);
  return error;
}
