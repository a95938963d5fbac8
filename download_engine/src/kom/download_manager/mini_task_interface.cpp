/*
 * Starts HTTP requests on the iko_http engine and reports their outcome. Plain requests go
 * straight through with the caller's own callback. Registered requests, which need the module
 * initialised, get a record that the engine's events fill, either writing the body to a file or
 * counting bytes. The end event only marks the record; a repeating timer later picks up marked
 * records, closes their engine requests and tells the requesters. Cancelling and clearing use that
 * same delivery step without waiting for the mark.
 */
#include "kom/download_manager/mini_task_interface.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/mempool.h"
#include "interface/ob_fs.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/ko_interface/ko_interface.h"
#include "kom/scheduler/em_scheduler.h"

namespace {

constexpr u32 kMaxFilePath = 1023;

/* One registered request. The engine thread writes the event fields until the end event sets
 * `ended` (release) or until the engine request is closed; the service thread reads them after
 * an acquire of `ended` or after the close returned. */
struct mini_record {
  // Set only after the engine start has returned, when events may already be arriving; the event
  // callback therefore finds its record through the user data and does not read this field.
  u32 handle = 0;
  std::atomic<u32> ended{0};
  s32 result = 0;
  s32 error = 0; /* a failed create or write of the file: refuses further buffers */
  u64 bytes = 0; /* also the file's write offset */
  ob_file file = OB_INVALID_FILE;
  t_ko_http_resp_header header{};
  t_em_mini_request request{};
  u32 event_style = 0; /* 1: a file request of the application (engine-style events) */
  t_ko_http_callback event_callback = nullptr;
  void* event_user_data = nullptr;
};

// Guards the map, not the contents of the records. It is not recursive, and deliver locks it
// through take, so it must be released before deliver is called.
std::mutex g_lock; /* the registry */
std::map<u32, mini_record*> g_registry;
// Copy of the map's size, updated under the lock at each insert and erase, so that the count can
// be read without locking.
std::atomic<u32> g_count{0};
std::atomic<u32> g_reaper_id{0}; /* written on the service thread only */
bool g_running = false;
// The next delivery overwrites it, so a requester that needs header fields later must copy them
// during its callback.
t_ko_http_resp_header g_header_copy; /* the header handed to a requester during its delivery */

void reaper(msg_info*, s32 errcode, s16, u32, u32);

// Does nothing while a timer id is held. If the timer cannot be started the id stays 0, and the
// next registered request tries again.
void start_reaper() {
  if (g_reaper_id.load() != 0) return;
  u32 id = 0;
  if (em_start_timer(reaper, MSG_REPEAT_FOREVER, EM_MINI_REAPER_MS, 0, 0, &id) == 0) g_reaper_id = id;
}

void stop_reaper() {
  const u32 id = g_reaper_id.exchange(0);
  if (id != 0) em_cancel_timer(id);
}

// True for a buffer that the GET_RECV event allocated, which must be freed here; false for null
// and for the requester's own receive buffer, which must not be.
bool own_buffer(const mini_record* r, const char* buffer) {
  return buffer != nullptr && buffer != r->request._recv_buffer;
}

void close_file(mini_record* r) {
  if (r->file != OB_INVALID_FILE) ob_close_ex(r->file);
  r->file = OB_INVALID_FILE;
}

// Joins directory and name with exactly one added slash where needed: "/a/b" and "c.bin" give
// "/a/b/c.bin", as does "/a/b/". A file of that name is deleted first, so no bytes of an older,
// longer one remain behind the new body.
s32 open_file(mini_record* r) {
  const t_em_mini_request& q = r->request;
  std::string path(q._file_path, q._file_path_len);
  if (path.empty() || path.back() != '/') path += '/';
  path.append(q._file_name, q._file_name_len);
  // A joined path of 1,023 bytes passes and one of 1,024 is refused, before an existing file has
  // been touched.
  if (path.size() > kMaxFilePath) return KOM_ERR_BAD_PATH;
  if (ob_file_exist(path.c_str())) {
    s32 ret = ob_delete_file(path.c_str());
    if (ret != 0) return ret;
  }
  return ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &r->file);
}

// The file is created at the first data, so a response without a body creates none and leaves an
// existing file in place.
s32 write_body(mini_record* r, const char* data, u32 length) {
  if (r->file == OB_INVALID_FILE) {
    s32 ret = open_file(r);
    if (ret != 0) return ret;
  }
  u32 written = 0;
  s32 ret = ob_pwrite(r->file, data, length, r->bytes, &written);
  // Advances by what was really written, even when the write failed or fell short, so the count
  // matches the bytes in the file.
  r->bytes += written;
  if (ret == 0 && written != length) ret = KOM_ERR_SHORT_WRITE;
  return ret;
}

// Removes the record from the registry without freeing it; the caller still has to delete it. Null
// when the handle is not registered.
mini_record* take(u32 handle) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_registry.find(handle);
  if (it == g_registry.end()) return nullptr;
  mini_record* r = it->second;
  g_registry.erase(it);
  g_count = static_cast<u32>(g_registry.size());
  return r;
}

/* Closes the engine request first (after that no event of it runs), then the registry, the file
 * and the record; then the requester hears of it. */
void deliver(mini_record* r, bool call_requester) {
  const bool ended = r->ended.load(std::memory_order_acquire) != 0;
  iko_http_close(r->handle);
  take(r->handle);
  close_file(r);
  // A record without the end mark has no result yet. With a requester to call, this happens when
  // mini_clear ends a running request, which is then reported as -1.
  const s32 result = ended ? r->result : -1;
  g_header_copy = r->header;
  // Everything the callbacks need is copied out before the delete, so the requester is called when
  // the record is already freed and its handle is gone from the registry.
  const u32 handle = r->handle;
  const t_em_mini_request q = r->request;
  const u32 event_style = r->event_style;
  const t_ko_http_callback event_callback = r->event_callback;
  void* const event_user_data = r->event_user_data;
  const u64 bytes = r->bytes;
  delete r;
  if (!call_requester) return;
  if (event_style == 1) {
    if (event_callback == nullptr) return;
    t_ko_http_event e{};
    e._request_id = handle;
    e._user_data = event_user_data;
    // A status code of 0 is what the record's header starts with, so a request that failed before
    // any header arrived sends only the finished event.
    if (g_header_copy._status_code != 0) {
      e._type = KO_HTTP_EVENT_HEADER;
      e._header = &g_header_copy;
      event_callback(&e);
    }
    e = t_ko_http_event{};
    e._request_id = handle;
    e._user_data = event_user_data;
    e._type = KO_HTTP_EVENT_FINISHED;
    e._result = result;
    event_callback(&e);
    return;
  }
  if (q._callback != nullptr) {
    // Caps the 64-bit count instead of letting it wrap: 5,000,000,000 bytes are reported as
    // 4,294,967,295, not as 705,032,704.
    const u32 count = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(bytes);
    q._callback(q._user_data, result, q._recv_buffer, count, &g_header_copy, q._post_data);
  }
}

void reaper(msg_info*, s32 errcode, s16, u32, u32) {
  // Cancelling the timer can also call this function; such a call must not deliver anything.
  if (errcode == MSG_ERR_CANCELLED) return;
  // Ended records are gathered under the lock and delivered after it is released, because deliver
  // locks again and a requester's callback may start a new request.
  std::vector<mini_record*> done;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (const auto& [handle, r] : g_registry) {
      if (r->ended.load(std::memory_order_acquire) != 0) done.push_back(r);
    }
  }
  for (mini_record* r : done) deliver(r, true);
  if (em_mini_registered_count() == 0) stop_reaper();
}

/* The engine request's URL, referrer, cookie and passed-through words from an application
 * record. */
template <class Record>
t_ko_http_request engine_request_of(const Record& r) {
  t_ko_http_request q{};
  q._url = r._url;
  q._url_len = r._url_len;
  q._ref_url = r._ref_url;
  q._ref_url_len = r._ref_url_len;
  q._cookie = r._cookie;
  q._cookie_len = r._cookie_len;
  // Copied only for record types that have this field; for the others the words stay zero from the
  // initialisation above.
  if constexpr (requires { r._reserved; }) std::memcpy(q._reserved, r._reserved, sizeof q._reserved);
  q._accept_gzip = r._accept_gzip;
  q._timeout = r._timeout;
  return q;
}

/* Steps 2 to 5 of a registered request: the engine start, the record in the registry. */
s32 start_registered(t_ko_http_request* engine_request, bool post, mini_record* r, u32* handle) {
  // From here on this function owns the record: each failure path deletes it, and the handle is
  // written only on success.
  engine_request->_callback_fun = mini_http_resp_callback;
  engine_request->_user_data = r;
  u32 id = 0;
  s32 ret = post ? iko_http_post(engine_request, &id) : iko_http_get(engine_request, &id);
  if (ret != 0) {
    delete r;
    return ret;
  }
  r->handle = id;
  try {
    std::lock_guard<std::mutex> hold(g_lock);
    g_registry[id] = r;
    g_count = static_cast<u32>(g_registry.size());
  } catch (...) {
    // The map insert can throw when memory runs out. The engine request is closed before the
    // delete, because its events still point at the record.
    iko_http_close(id);
    delete r;
    return OB_ERR_NO_MEMORY;
  }
  start_reaper();
  *handle = id;
  return 0;
}

s32 start_service_request(t_em_mini_request* request, bool post) {
  if (!g_running) return -1;
  if (request == nullptr || request->_url == nullptr || request->_url_len == 0) {
    return KOM_ERR_INVALID_ARGUMENT;
  }
  t_ko_http_request q{};
  q._url = request->_url;
  q._url_len = request->_url_len;
  q._content_len = request->_post_data_len;
  q._send_gzip = request->_gzip;
  q._accept_gzip = request->_gzip;
  q._post_data = request->_post_data;
  q._post_data_len = request->_post_data_len;
  q._recv_buffer = request->_recv_buffer;
  q._recv_buffer_len = request->_recv_buffer_len;
  q._timeout = request->_timeout;
  q._is_pause_download = request->_pause_download;
  auto* r = new (std::nothrow) mini_record;
  if (r == nullptr) return OB_ERR_NO_MEMORY;
  // Copies the structure but not what its pointers refer to: the receive buffer and post data are
  // handed back at delivery, so the requester must keep them alive until then.
  r->request = *request;
  r->event_style = 0;
  return start_registered(&q, post, r, &request->_request_handle);
}

}  // namespace

// ---- module life ----

s32 init_mini_task_module(void) {
  g_running = true;
  return 0;
}

s32 uninit_mini_task_module(void) {
  // Runs before the module is marked as stopped; requesters still waiting hear of their requests
  // here.
  mini_clear();
  stop_reaper();
  g_running = false;
  return 0;
}

// ---- handlers ----

s32 em_http_get(void* para) {
  auto* p = static_cast<kom_request_para*>(para);
  // Without a network nothing is started and the answer is -1. Either way the result goes back to
  // the waiting caller through em_post_answer.
  s32 ret = em_is_net_ok(1) == 1
                ? em_http_get_impl(static_cast<const t_kom_http_get_para*>(p->_request), p->_id, 0)
                : -1;
  return em_post_answer(&p->_head, OB_PASS_UP(ret));
}

s32 em_http_post(void* para) {
  auto* p = static_cast<kom_request_para*>(para);
  s32 ret = em_is_net_ok(1) == 1
                ? em_http_post_impl(static_cast<const t_kom_http_post_para*>(p->_request), p->_id)
                : -1;
  return em_post_answer(&p->_head, OB_PASS_UP(ret));
}

s32 em_http_get_file(void* para) {
  auto* p = static_cast<kom_request_para*>(para);
  s32 ret = em_is_net_ok(1) == 1
                ? em_http_get_file_impl(static_cast<const t_kom_http_get_file_para*>(p->_request),
                                        p->_id)
                : -1;
  return em_post_answer(&p->_head, OB_PASS_UP(ret));
}

// ---- plain requests ----

s32 em_http_get_impl(const t_kom_http_get_para* request, u32* handle, s32 pause_word) {
  // No record is made: the caller's callback receives the engine's events directly, and neither
  // the timer nor em_mini_cancel knows the handle.
  if (request == nullptr || handle == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  t_ko_http_request q = engine_request_of(*request);
  q._recv_buffer = request->_recv_buffer;
  q._recv_buffer_len = request->_recv_buffer_len;
  q._callback_fun = request->_callback;
  q._user_data = request->_user_data;
  q._is_pause_download = pause_word;
  return iko_http_get(&q, handle);
}

s32 em_http_post_impl(const t_kom_http_post_para* request, u32* handle) {
  if (request == nullptr || handle == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  t_ko_http_request q = engine_request_of(*request);
  // Content length and post data length are passed on separately here, whereas
  // start_service_request fills both from the one post data length.
  q._content_len = request->_content_len;
  q._send_gzip = request->_send_gzip;
  q._post_data = request->_post_data;
  q._post_data_len = request->_post_data_len;
  q._recv_buffer = request->_recv_buffer;
  q._recv_buffer_len = request->_recv_buffer_len;
  q._callback_fun = request->_callback;
  q._user_data = request->_user_data;
  q._is_pause_download = 0;
  return iko_http_post(&q, handle);
}

// ---- registered requests ----

s32 em_http_get_file_impl(const t_kom_http_get_file_para* request, u32* handle) {
  if (!g_running) return -1;
  if (request == nullptr || handle == nullptr || request->_file_path_len == 0 ||
      request->_file_name_len == 0) {
    return KOM_ERR_INVALID_ARGUMENT;
  }
  auto* r = new (std::nothrow) mini_record;
  if (r == nullptr) return OB_ERR_NO_MEMORY;
  t_em_mini_request& copy = r->request;
  copy._url_len = request->_url_len; /* the URL itself is the caller's: the engine keeps its own */
  copy._is_file = 1;
  // A path too long for the array is cut to leave one byte free, not refused; the name below is
  // treated alike. The stored length is the cut one, which open_file relies on.
  copy._file_path_len = request->_file_path_len < sizeof copy._file_path ? request->_file_path_len
                                                                        : sizeof copy._file_path - 1;
  std::memcpy(copy._file_path, request->_file_path, copy._file_path_len);
  copy._file_name_len = request->_file_name_len < sizeof copy._file_name ? request->_file_name_len
                                                                        : sizeof copy._file_name - 1;
  std::memcpy(copy._file_name, request->_file_name, copy._file_name_len);
  copy._gzip = request->_accept_gzip;
  copy._user_data = request->_user_data;
  copy._timeout = request->_timeout;
  // Makes deliver answer with engine-style header and finished events; the application sees none
  // of the data events, as the body goes to the file.
  r->event_style = 1;
  r->event_callback = request->_callback;
  r->event_user_data = request->_user_data;
  t_ko_http_request q = engine_request_of(*request);
  q._is_pause_download = 0;
  return start_registered(&q, false, r, handle);
}

s32 em_get_mini_file_from_url_impl(t_em_mini_request* request) {
  return start_service_request(request, false);
}

s32 em_post_mini_file_to_url_impl(t_em_mini_request* request) {
  return start_service_request(request, true);
}

// The requester is not called. A request that has ended but is not yet delivered can still be
// cancelled, and its result is then dropped; an unknown or already delivered handle answers -1.
s32 em_mini_cancel(u32 handle) {
  mini_record* r = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_registry.find(handle);
    if (it != g_registry.end()) r = it->second;
  }
  if (r == nullptr) return -1;
  deliver(r, false);
  if (em_mini_registered_count() == 0) stop_reaper();
  return 0;
}

// Takes the first record afresh each round instead of iterating, since deliver erases it and a
// callback may add requests; those are ended too before the loop stops.
s32 mini_clear(void) {
  for (;;) {
    mini_record* r = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (g_registry.empty()) break;
      r = g_registry.begin()->second;
    }
    deliver(r, true);
  }
  stop_reaper();
  return 0;
}

// ---- the engine's events ----

s32 mini_http_resp_callback(t_ko_http_event* event) {
  auto* r = static_cast<mini_record*>(event->_user_data);
  if (r == nullptr) return -1;
  // Relaxed order is enough, as the engine thread set the mark itself. After the end, a late
  // buffer is only freed.
  if (r->ended.load(std::memory_order_relaxed) != 0) {
    if (event->_type == KO_HTTP_EVENT_RECEIVED && own_buffer(r, event->_data)) ob_free(event->_data);
    return -1;
  }
  switch (event->_type) {
    case KO_HTTP_EVENT_HEADER:
      if (event->_header != nullptr) r->header = *event->_header;
      return 0;
    case KO_HTTP_EVENT_GET_RECV: {
      if (r->error != 0) return r->error;
      // A requested size of 0 means the default buffer size; any other size is allocated as asked.
      u32 size = *event->_recv_length_ptr != 0 ? *event->_recv_length_ptr : EM_MINI_BUFFER_SIZE;
      void* buffer = nullptr;
      s32 ret = ob_malloc(size, &buffer);
      if (ret != 0) return ret;
      *event->_recv_buffer_ptr = static_cast<char*>(buffer);
      *event->_recv_length_ptr = size;
      return 0;
    }
    case KO_HTTP_EVENT_RECEIVED: {
      s32 ret = 0;
      if (r->request._is_file == 1) {
        // After the first failed write later data is dropped, so nothing is written behind a gap,
        // and GET_RECV refuses further buffers with the same error.
        if (event->_data_length != 0 && r->error == 0) {
          ret = write_body(r, event->_data, event->_data_length);
          if (ret != 0) r->error = ret;
        }
      } else {
        r->bytes += event->_data_length;
      }
      if (own_buffer(r, event->_data)) ob_free(event->_data);
      return ret;
    }
    case KO_HTTP_EVENT_FINISHED:
      // A local file error outranks the engine's result, which could report success although the
      // body was not fully stored.
      r->result = r->error != 0 ? r->error : event->_result;
      close_file(r);
      // Must stay the last access to the record: once the mark is visible, the service thread may
      // deliver and delete it. The release makes the result, byte count and header visible with
      // it.
      r->ended.store(1, std::memory_order_release);
      return 0;
    default:
      return 0;
  }
}

// ---- readings ----

u32 em_mini_registered_count(void) { return g_count.load(); }

s32 em_mini_reaper_running(void) { return g_reaper_id.load() != 0 ? 1 : 0; }
