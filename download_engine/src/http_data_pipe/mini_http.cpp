/* The mini HTTP client: requests over the HTTP pipe, their events, the 100 ms scheduler that
 * ends them, and the pipe function table through which the pipe delivers the body. */
#include "http_data_pipe/mini_http.h"

#include <string.h>

#include <map>
#include <vector>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_data_process.h"
#include "http_data_pipe/http_protocol.h"
#include "http_data_pipe/http_resource.h"
#include "interface/ob_os.h"

namespace {

constexpr u32 kSchedulerMs = 100;
constexpr u32 kDefaultTimeoutS = 180;
constexpr u32 kConnectRetries = 10;
constexpr u32 kLastId = 0xFFFFFFFFu;

enum finish_state : u32 {
  FINISH_RUNNING = 0,
  FINISH_COMPLETE = 1, /* the body is complete */
  FINISH_ENDED = 2     /* failed, timed out or closed before the end */
};

/* A buffer of the caller's, on loan to the client. The pointer stays null while the loan is
 * the request's own buffer that has not been handed out yet (given back as the request's). */
struct loan {
  u32 _on;
  char* _buffer;
  u32 _length;
};

struct mini_http_request {
  u32 _id;
  u32 _finish_state;
  t_ko_http_request _request;
  data_pipe* _pipe;
  http_resource* _res;
  u64 _recv_len;
  u64 _content_len;
  u64 _post_sent;
  u32 _finish_sent;
  loan _post;
  loan _recv;
  u32 _start_time;
  u32 _send_activity;     /* ms of the last POST data sent; 0 none */
  u32 _own_post_given;    /* the request's own POST data went out */
  u32 _closing;
};

bool g_running = false;
slab* g_slab = nullptr;
std::map<u32, mini_http_request*> g_requests;
u32 g_last_id = 0;
u32 g_timer_id = 0;
pipe_function_table g_table{};
pipe_interface g_iface{};
t_ko_http_resp_header g_header{};  /* one record for every header event */
void (*g_pause_release)(void) = nullptr;

mini_http_request* find(u32 id) {
  auto it = g_requests.find(id);
  return it == g_requests.end() ? nullptr : it->second;
}

/* The request a pipe works for, unless it is being closed. */
mini_http_request* request_of(data_pipe* pipe) {
  if (pipe == nullptr || pipe->_owner_value == 0) return nullptr;
  mini_http_request* r = find(pipe->_owner_value);
  return r != nullptr && !r->_closing && r->_pipe == pipe ? r : nullptr;
}

s32 call(mini_http_request* r, t_ko_http_event* e) {
  e->_request_id = r->_id;
  e->_user_data = r->_request._user_data;
  return r->_request._callback_fun(e);
}

void give_back_post(mini_http_request* r, char* buffer, u32 sent) {
  t_ko_http_event e{};
  e._type = KO_HTTP_EVENT_SENT;
  e._send_buffer = buffer;
  e._sent_length = sent;
  r->_post = loan{};
  call(r, &e);
}

void give_back_recv(mini_http_request* r, char* buffer, u32 length) {
  t_ko_http_event e{};
  e._type = KO_HTTP_EVENT_RECEIVED;
  e._data = buffer;
  e._data_length = length;
  r->_recv = loan{};
  call(r, &e);
}

void send_finish(mini_http_request* r, s32 result) {
  if (r->_finish_sent) return;
  r->_finish_sent = 1;
  t_ko_http_event e{};
  e._type = KO_HTTP_EVENT_FINISHED;
  e._result = result;
  call(r, &e);
}

/* The body is complete: every byte the header announced, or the end its framing marks (the
 * last chunk, or the close of a body without length). A cut body never counts. */
void complete_if_done(mini_http_request* r) {
  if (r->_finish_sent || r->_pipe == nullptr) return;
  auto* hp = reinterpret_cast<http_data_pipe*>(r->_pipe);
  const bool all_announced = r->_content_len != 0 && r->_recv_len >= r->_content_len;
  if (!all_announced && !http_pipe_body_complete(hp)) return;
  r->_finish_state = FINISH_COMPLETE;
  send_finish(r, SUCCESS);
}

/* Closes the pipe, gives back what is on loan and sends event 5 unless it went already. The
 * record stays in the map; the caller frees it. */
void close_request(mini_http_request* r) {
  r->_closing = 1;
  s32 error = 0;
  if (r->_res != nullptr) error = static_cast<s32>(r->_res->_base._err_code);
  if (error == 0 && r->_pipe != nullptr) error = static_cast<s32>(http_pipe_get_last_error(r->_pipe));
  /* A closing pipe touches neither its resource nor the caller's buffers again: what it still
   * holds are the client's own copies, which come back through the table (and are freed) once
   * its socket operations are back. */
  if (r->_pipe != nullptr) http_pipe_close(r->_pipe);
  r->_pipe = nullptr;
  if (r->_res != nullptr) http_resource_destroy(&r->_res);
  if (r->_post._on) {
    give_back_post(r, r->_post._buffer != nullptr ? r->_post._buffer
                                                  : const_cast<char*>(r->_request._post_data),
                   0);
  }
  if (r->_recv._on) {
    give_back_recv(r, r->_recv._buffer != nullptr ? r->_recv._buffer : r->_request._recv_buffer,
                   0);
  }
  if (r->_finish_state == FINISH_COMPLETE) {
    send_finish(r, SUCCESS);
  } else {
    send_finish(r, error != 0 ? error : -1);
  }
  if (r->_request._is_pause_download >= 0 && g_pause_release != nullptr) g_pause_release();
}

void stop_timer_when_idle() {
  if (g_requests.empty() && g_timer_id != 0) {
    cancel_timer(g_timer_id);
    g_timer_id = 0;
  }
}

void free_request(mini_http_request* r) {
  g_requests.erase(r->_id);
  mpool_free_slip(g_slab, r);
}

/* Milliseconds since the request last showed life: its start until it is connected; then its
 * connection, its last byte received or its last POST data sent, whichever came last. */
u32 idle_ms(const mini_http_request* r, u32 now) {
  const auto* hp = reinterpret_cast<const http_data_pipe*>(r->_pipe);
  if (hp == nullptr || !hp->_b_connected) return now - r->_start_time;
  u32 idle = now - hp->_data_pipe._start_time;
  const auto fresher = [&](u32 t) {
    if (now - t < idle) idle = now - t;
  };
  if (hp->_data_pipe._last_data_time != -1) fresher(static_cast<u32>(hp->_data_pipe._last_data_time));
  if (r->_send_activity != 0) fresher(r->_send_activity);
  return idle;
}

void scheduler(msg_info*, s32 errcode, s16, u32, u32) {
  if (errcode == MSG_ERR_CANCELLED || !g_running) return;
  std::vector<u32> ids;
  ids.reserve(g_requests.size());
  for (const auto& [id, r] : g_requests) ids.push_back(id);
  const u32 now = ob_now_ms();
  for (u32 id : ids) {
    mini_http_request* r = find(id);
    if (r == nullptr) continue;
    const u64 timeout_ms = static_cast<u64>(r->_request._timeout) * 1000u;
    if (r->_finish_state == FINISH_RUNNING) {
      const bool failed = r->_pipe == nullptr || r->_pipe->_pipe_state == PIPE_FAILURE;
      if (!failed && idle_ms(r, now) < timeout_ms) continue;
      r->_finish_state = FINISH_ENDED;
    }
    close_request(r);
    free_request(r);
  }
  stop_timer_when_idle();
}

/* Steps 2 to 5 of a start; on a failure what was made stays in the record for the undo. */
int start_request(mini_http_request* r, bool post) {
  const t_ko_http_request& q = r->_request;
  int ret = http_resource_create(q._url, q._url_len, q._ref_url, q._ref_url_len, 1, &r->_res);
  if (ret != SUCCESS) return ret;
  http_resource_set_cookies(r->_res, q._cookie, q._cookie_len);
  if (post) {
    http_resource_set_post_content_len(r->_res, q._content_len);
    r->_res->_is_post = 1; /* also without a body: a POST stays a POST */
    if (q._content_len != 0) r->_post._on = 1;
  }
  ret = http_pipe_create(nullptr, &r->_res->_base, &r->_pipe);
  if (ret != SUCCESS) return ret;
  dp_set_pipe_interface(r->_pipe, &g_iface);
  reinterpret_cast<http_data_pipe*>(r->_pipe)->_connect_retry_limit = kConnectRetries;
  http_resource_set_send_gzip(r->_res, q._send_gzip);
  http_resource_set_gzip(r->_res, q._accept_gzip);
  if (q._recv_buffer_len != 0) r->_recv._on = 1;
  g_last_id = g_last_id + 1 == kLastId ? 1 : g_last_id + 1;
  r->_id = g_last_id;
  r->_pipe->_owner_value = r->_id;
  r->_start_time = ob_now_ms();
  if (r->_request._timeout == 0) r->_request._timeout = kDefaultTimeoutS;
  ret = http_pipe_open(r->_pipe);
  if (ret != SUCCESS) return ret;
  range all{0, HTTP_PIPE_ALL_UNITS};
  return pi_pipe_change_range(r->_pipe, &all, 0);
}

int start(t_ko_http_request* request, u32* request_id, bool post) {
  if (!g_running || request == nullptr || request_id == nullptr || request->_url == nullptr ||
      request->_url_len == 0 || request->_callback_fun == nullptr) {
    return -1;
  }
  void* item = nullptr;
  int ret = mpool_get_slip(g_slab, &item);
  if (ret != SUCCESS) return ret;
  auto* r = static_cast<mini_http_request*>(item);
  memset(static_cast<void*>(r), 0, sizeof(*r));
  r->_request = *request;
  const u32 id_before = g_last_id;
  ret = start_request(r, post);
  if (ret == SUCCESS) {
    try {
      g_requests.emplace(r->_id, r);
    } catch (...) {
      ret = OB_ERR_NO_MEMORY;
    }
  }
  if (ret == SUCCESS && g_timer_id == 0) {
    ret = start_timer(scheduler, -1, kSchedulerMs, 0, 0, &g_timer_id);
    if (ret != SUCCESS) {
      g_timer_id = 0;
      g_requests.erase(r->_id);
    }
  }
  if (ret != SUCCESS) {
    g_last_id = id_before;
    r->_closing = 1;
    if (r->_pipe != nullptr) http_pipe_close(r->_pipe);
    if (r->_res != nullptr) http_resource_destroy(&r->_res);
    mpool_free_slip(g_slab, r);
    return ret;
  }
  *request_id = r->_id;
  return SUCCESS;
}

/* ---- the pipe function table ---- */

s32 change_range(data_pipe* pipe, const range* r, s32) { return http_pipe_change_ranges(pipe, r); }

s32 copy_range(data_pipe*, const void* in, void* out) {
  if (in != nullptr && out != nullptr) *static_cast<range*>(out) = *static_cast<const range*>(in);
  return SUCCESS;
}

u64 get_file_size(data_pipe* pipe) {
  if (!g_running) return ~0ull;
  mini_http_request* r = request_of(pipe);
  return r != nullptr ? r->_content_len : 0;
}

s32 set_file_size(data_pipe* pipe, u64 size) {
  mini_http_request* r = request_of(pipe);
  if (r == nullptr) return -1;
  r->_content_len = size;
  return SUCCESS;
}

/* A receive buffer of the caller's: the request's own while nothing was received, else one
 * asked for with event 3. 0, or the callback's refusal. */
s32 borrow_recv(mini_http_request* r) {
  const t_ko_http_request& q = r->_request;
  char* lent = nullptr;
  u32 lent_len = 0;
  if (r->_recv_len == 0 && q._recv_buffer != nullptr && q._recv_buffer_len != 0) {
    lent = q._recv_buffer;
    lent_len = q._recv_buffer_len;
  } else {
    t_ko_http_event e{};
    e._type = KO_HTTP_EVENT_GET_RECV;
    e._recv_buffer_ptr = &lent;
    e._recv_length_ptr = &lent_len;
    s32 ret = call(r, &e);
    if (ret != SUCCESS || lent == nullptr || lent_len == 0) {
      r->_recv = loan{};
      return ret != SUCCESS ? ret : -1;
    }
  }
  r->_recv = loan{1, lent, lent_len};
  return SUCCESS;
}

/* The pipe receives into a buffer of the client's own, as large as it asks for (a body range
 * is always whole units); the caller's buffers are filled from it at the put, as many as the
 * bytes need. */
s32 get_data_buffer(data_pipe* pipe, char** buffer, u32* length) {
  *buffer = nullptr;
  mini_http_request* r = request_of(pipe);
  if (r == nullptr || *length == 0) {
    *length = 0;
    return -1;
  }
  s32 ret = borrow_recv(r);
  if (ret != SUCCESS) {
    *length = 0;
    return ret;
  }
  void* copy = nullptr;
  ret = ob_malloc(*length, &copy);
  if (ret != SUCCESS) {
    give_back_recv(r, r->_recv._buffer, 0);  /* back unused; the pipe asks again later */
    *length = 0;
    return ret;
  }
  *buffer = static_cast<char*>(copy);
  return SUCCESS;
}

s32 free_data_buffer(data_pipe* pipe, char** buffer, u32) {
  ob_free(*buffer);
  *buffer = nullptr;
  mini_http_request* r = request_of(pipe);
  if (r != nullptr && r->_recv._on && r->_recv._buffer != nullptr) give_back_recv(r, r->_recv._buffer, 0);
  return SUCCESS;
}

s32 put_data(data_pipe* pipe, const range*, char** buffer, u32 data_length, u32, resource*) {
  char* copy = *buffer;
  *buffer = nullptr;
  mini_http_request* r = request_of(pipe);
  s32 ret = SUCCESS;
  for (u32 done = 0; r != nullptr && done < data_length;) {
    if (!r->_recv._on || r->_recv._buffer == nullptr) {
      ret = borrow_recv(r);
      if (ret != SUCCESS) break;  /* the rest cannot be delivered: the pipe fails */
    }
    const u32 n = data_length - done < r->_recv._length ? data_length - done : r->_recv._length;
    memcpy(r->_recv._buffer, copy + done, n);
    done += n;
    r->_recv_len += n;
    give_back_recv(r, r->_recv._buffer, n);
    r = request_of(pipe);  /* the callback may have closed the client down */
  }
  ob_free(copy);
  if (ret == SUCCESS && r != nullptr) complete_if_done(r);
  return ret;
}

s32 read_data(data_pipe*, range_data_buffer*, pipe_read_data_callback, void*) { return SUCCESS; }

s32 notify_dispatch_data_finish(data_pipe* pipe) {
  mini_http_request* r = request_of(pipe);
  if (r != nullptr) complete_if_done(r);
  return SUCCESS;
}

s32 get_file_type(data_pipe*) { return 0; }

void fill_table() {
  g_table = pipe_function_table{};
  pft_register_change_range_handler(&g_table, change_range);
  pft_register_get_dispatcher_range_handler(&g_table, copy_range);
  pft_register_set_dispatcher_range_handler(&g_table, copy_range);
  pft_register_get_file_size_handler(&g_table, get_file_size);
  pft_register_set_file_size_handler(&g_table, set_file_size);
  pft_register_get_data_buffer_handler(&g_table, get_data_buffer);
  pft_register_free_data_buffer_handler(&g_table, free_data_buffer);
  pft_register_put_data_handler(&g_table, put_data);
  pft_register_read_data_handler(&g_table, read_data);
  pft_register_notify_dispatch_data_finish_handler(&g_table, notify_dispatch_data_finish);
  pft_register_get_file_type_handler(&g_table, get_file_type);
  pi_init_pipe_interface(&g_iface, COMMON_PIPE_INTERFACE, 0, nullptr, &g_table);
}

void copy_value(char* out, u32 size, const char* text, u32 len) {
  out[0] = 0;
  if (text == nullptr) return;
  const u32 n = len < size - 1 ? len : size - 1;
  memcpy(out, text, n);
  out[n] = 0;
}

void close_all() {
  while (!g_requests.empty()) {
    mini_http_request* r = g_requests.begin()->second;
    close_request(r);
    free_request(r);
  }
  stop_timer_when_idle();
}

}  // namespace

int init_mini_http(void) {
  int ret = mpool_create_slab_once(&g_slab, sizeof(mini_http_request), 16);
  if (ret != SUCCESS) return ret;
  g_requests.clear();
  g_last_id = 0;
  g_timer_id = 0;
  fill_table();
  g_running = true;
  return SUCCESS;
}

int uninit_mini_http(void) {
  if (!g_running) return SUCCESS;
  close_all();
  g_running = false;
  mpool_destroy_slab_once(&g_slab);
  return SUCCESS;
}

int ob_http_get(t_ko_http_request* request, u32* request_id) { return start(request, request_id, false); }

int ob_http_post(t_ko_http_request* request, u32* request_id) { return start(request, request_id, true); }

int ob_http_close(u32 request_id) {
  if (!g_running) return -1;
  mini_http_request* r = find(request_id);
  if (r == nullptr) return -1;
  if (r->_finish_state == FINISH_RUNNING) r->_finish_state = FINISH_ENDED;
  close_request(r);
  free_request(r);
  stop_timer_when_idle();
  return SUCCESS;
}

int ob_http_clear(void) {
  if (g_running) close_all();
  return SUCCESS;
}

void mini_http_set_pause_release(void (*release)(void)) { g_pause_release = release; }

u32 mini_http_request_count(void) { return static_cast<u32>(g_requests.size()); }

u64 mini_http_bytes_received(u32 request_id) {
  const mini_http_request* r = find(request_id);
  if (r == nullptr || r->_pipe == nullptr) return 0;
  return reinterpret_cast<const http_data_pipe*>(r->_pipe)->_total_recv_len;
}

s32 mini_http_set_header(data_pipe* pipe, http_respn_header* h, s32 status) {
  mini_http_request* r = request_of(pipe);
  if (r == nullptr || h == nullptr) return SUCCESS;
  g_header = t_ko_http_resp_header{};
  g_header._status_code = (status == 200 || status == 206) ? h->_status_code : static_cast<u32>(status);
  copy_value(g_header._last_modified, sizeof g_header._last_modified, h->_last_modified,
             h->_last_modified_len);
  /* The parser keeps "Cookie: " in front of the Set-Cookie value. */
  const char* cookie = h->_cookie;
  u32 cookie_len = h->_cookie_len;
  if (cookie != nullptr && cookie_len >= 8 && strncmp(cookie, "Cookie: ", 8) == 0) {
    cookie += 8;
    cookie_len -= 8;
  }
  while (cookie_len != 0 && (cookie[cookie_len - 1] == '\n' || cookie[cookie_len - 1] == '\r')) --cookie_len;
  copy_value(g_header._set_cookie, sizeof g_header._set_cookie, cookie, cookie_len);
  copy_value(g_header._content_encoding, sizeof g_header._content_encoding, h->_content_encoding,
             h->_content_encoding_len);
  g_header._content_length = h->_has_content_length ? h->_content_length
                             : h->_has_entity_length ? h->_entity_length
                                                     : 0;
  t_ko_http_event e{};
  e._type = KO_HTTP_EVENT_HEADER;
  e._header = &g_header;
  call(r, &e);
  return SUCCESS;
}

s32 mini_http_get_post_data(data_pipe* pipe, char** data, u32* len) {
  *data = nullptr;
  *len = 0;
  mini_http_request* r = request_of(pipe);
  if (r == nullptr || r->_request._content_len == 0) return SUCCESS;
  const t_ko_http_request& q = r->_request;
  char* block = nullptr;
  u32 block_len = 0;
  if (!r->_own_post_given && r->_post_sent == 0 && q._post_data != nullptr && q._post_data_len != 0) {
    r->_own_post_given = 1;
    block = const_cast<char*>(q._post_data);
    block_len = q._post_data_len;
  } else {
    t_ko_http_event e{};
    e._type = KO_HTTP_EVENT_GET_SEND;
    e._send_buffer_ptr = &block;
    e._send_length_ptr = &block_len;
    s32 ret = call(r, &e);
    if (ret != SUCCESS) return ret;
    if (block == nullptr || block_len == 0) return SUCCESS;
  }
  r->_post = loan{1, block, block_len};
  *data = block;
  *len = block_len;
  return SUCCESS;
}

s32 mini_http_notify_sent_data(data_pipe* pipe, u32 bytes, u32* all_sent) {
  mini_http_request* r = request_of(pipe);
  if (r == nullptr || !r->_post._on || r->_post._buffer == nullptr) return SUCCESS;
  /* A block goes out whole; the first one went with the request's header lines. */
  if (bytes > r->_post._length) bytes = r->_post._length;
  r->_post_sent += bytes;
  r->_send_activity = ob_now_ms();
  if (r->_send_activity == 0) r->_send_activity = 1;
  *all_sent = r->_post_sent >= r->_request._content_len ? 1 : 0;
  give_back_post(r, r->_post._buffer, bytes);
  return SUCCESS;
}
