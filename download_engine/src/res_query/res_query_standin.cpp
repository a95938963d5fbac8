// Stand-in for the hub query module: every query is taken and answered as failed on a later
// loop pass, as when no hub can be reached. Replaced whole by the hub protocol module.
#include <cstring>
#include <deque>

#include "asyn_frame/msg.h"
#include "res_query/res_query_interface.h"

namespace {

// Queries wait here in order of arrival, and one timer serves them all; timer_id is 0 when none is
// armed. While hold is set no pass answers them, and a nonzero refuse is returned to callers in
// place of queuing. The two registered handlers are only stored to be fetched again; nothing here
// calls them.
struct standin_state {
  std::deque<res_query_standin_query> queries;
  bool hold = false;
  s32 refuse = 0;
  u32 timer_id = 0;
  res_query_add_server_res_handler server_handler = nullptr;
  res_query_add_peer_res_handler peer_handler = nullptr;
};

standin_state& state() {
  static standin_state s;
  return s;
}

// The callback was stored as an untyped pointer, so the kind alone decides which signature it is
// cast back to. A query must therefore be queued under the kind that matches its handler. The CDN
// manager's handler differs in order: it takes the error first and the user data second.
void answer_failed(const res_query_standin_query& q) {
  switch (q._kind) {
    case RQ_KIND_SHUB:
      reinterpret_cast<res_query_shub_handler>(q._callback)(q._user_data, -1, 0, 0, nullptr,
                                                            nullptr, 0, nullptr, 0, 0, 0,
                                                            nullptr, 0);
      break;
    case RQ_KIND_PHUB:
      reinterpret_cast<res_query_phub_handler>(q._callback)(q._user_data, -1, 0, 0);
      break;
    case RQ_KIND_TRACKER:
      reinterpret_cast<res_query_tracker_handler>(q._callback)(q._user_data, -1, 0, 0, 0);
      break;
    case RQ_KIND_CDN_MANAGER:
      reinterpret_cast<res_query_cdn_handler>(q._callback)(RQ_ERR_RETRIES_FAILED, q._user_data,
                                                           255, 1, nullptr, 0);
      break;
    default:
      break;
  }
}

void on_pass(msg_info*, s32 errcode, s16, u32, u32) {
  // timer_id is left alone here, because the code that cancelled the timer has already dealt with
  // it and a newer timer may have been armed since.
  if (errcode == -2) return;  // cancelled by a reset
  // Cleared before answering: a callback that makes a new query then finds no timer and arms one
  // for the next pass. With the old id still set, that query would get no timer.
  state().timer_id = 0;
  if (!state().hold) res_query_standin_fail_all();
}

// The common end of every query call. The refusal is tested before the callback, so a refusing
// module returns its set error even for a null callback, while the checks made by the query
// functions themselves come earlier still.
int take(res_query_standin_query&& q) {
  standin_state& s = state();
  if (s.refuse != 0) return s.refuse;
  if (q._callback == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  s.queries.push_back(q);
  // Without a running loop the query waits for a test to answer it.
  if (!s.hold && s.timer_id == 0) {
    u32 id = 0;
    // If the timer cannot be started the query stays queued and the call still succeeds; timer_id
    // remains 0, so the next query tries again.
    if (start_timer(on_pass, 1, 0, 0, 0, &id) == SUCCESS) s.timer_id = id;
  }
  return SUCCESS;
}

res_query_standin_query make(u32 kind, void* user_data, void* callback) {
  res_query_standin_query q;
  // Fields that a query function does not set must read as zero, and the text must be terminated
  // even when no URL is copied.
  std::memset(&q, 0, sizeof(q));
  q._kind = kind;
  q._user_data = user_data;
  q._callback = callback;
  return q;
}

// out must have room for 1024 bytes. A longer text is cut to 1023 characters, and a null one
// leaves out as it was.
void copy_text(char* out, const char* text) {
  if (text == nullptr) return;
  std::strncpy(out, text, 1023);
  out[1023] = '\0';
}

}  // namespace

int init_res_query_module(void) { return SUCCESS; }

// Waiting queries are dropped without an answer. The hold, the refusal and the registered handlers
// outlive the stop.
int uninit_res_query_module(void) {
  standin_state& s = state();
  if (s.timer_id != 0) cancel_timer(s.timer_id);
  s.timer_id = 0;
  s.queries.clear();
  return SUCCESS;
}

int res_query_update_hub(void) { return SUCCESS; }
int force_close_res_query_module_res(void) { return SUCCESS; }

int res_query_register_add_resource_handler(res_query_add_server_res_handler server_handler,
                                            res_query_add_peer_res_handler peer_handler) {
  state().server_handler = server_handler;
  state().peer_handler = peer_handler;
  return SUCCESS;
}

int res_query_shub_by_cid(void* user_data, res_query_shub_handler callback, const u8* cid,
                          u64 file_size, u32 by_gcid, const void* url_or_gcid, u32, u32, u8, u32,
                          u8) {
  if (cid == nullptr || url_or_gcid == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  // The pointer is a C string only when by_gcid is 0; otherwise it leads to 20 raw bytes, which
  // may hold zeros or lack a terminator, so its length must not be measured.
  if (!by_gcid && std::strlen(static_cast<const char*>(url_or_gcid)) > 1024) return -1;
  res_query_standin_query q = make(RQ_KIND_SHUB, user_data, reinterpret_cast<void*>(callback));
  std::memcpy(q._cid, cid, 20);
  q._file_size = file_size;
  q._by_gcid = by_gcid;
  if (by_gcid) {
    std::memcpy(q._gcid, url_or_gcid, 20);
  } else {
    copy_text(q._url, static_cast<const char*>(url_or_gcid));
  }
  return take(std::move(q));
}

int res_query_shub_by_url(void* user_data, res_query_shub_handler callback, const char* url,
                          const char* ref_url, u32, u32, u8, u32) {
  if (url == nullptr || std::strlen(url) >= 1024 ||
      (ref_url != nullptr && std::strlen(ref_url) >= 1024)) {
    return -1;
  }
  res_query_standin_query q = make(RQ_KIND_SHUB, user_data, reinterpret_cast<void*>(callback));
  copy_text(q._url, url);
  return take(std::move(q));
}

int res_query_phub(void* user_data, res_query_phub_handler callback, const u8* cid,
                   const u8* gcid, u64 file_size, u8, u8) {
  res_query_standin_query q = make(RQ_KIND_PHUB, user_data, reinterpret_cast<void*>(callback));
  // Either id may be null here; it then stays all zeros in the record.
  if (cid != nullptr) std::memcpy(q._cid, cid, 20);
  if (gcid != nullptr) std::memcpy(q._gcid, gcid, 20);
  q._file_size = file_size;
  return take(std::move(q));
}

int res_query_tracker(void* user_data, res_query_tracker_handler callback, u32, const u8* gcid,
                      u64 file_size, u8, u32, u32, u16) {
  res_query_standin_query q =
      make(RQ_KIND_TRACKER, user_data, reinterpret_cast<void*>(callback));
  if (gcid != nullptr) std::memcpy(q._gcid, gcid, 20);
  q._file_size = file_size;
  return take(std::move(q));
}

int res_query_cdn_manager(u32, const u8* gcid, u64 file_size, res_query_cdn_handler callback,
                          void* user_data) {
  if (callback == nullptr || gcid == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  res_query_standin_query q =
      make(RQ_KIND_CDN_MANAGER, user_data, reinterpret_cast<void*>(callback));
  std::memcpy(q._gcid, gcid, 20);
  q._file_size = file_size;
  return take(std::move(q));
}

// Removes every match, not just the first, and their callbacks are not called. The result is -1
// when nothing matched, for instance because the query was already answered.
int res_query_cancel(void* user_data, u32 kind) {
  auto& qs = state().queries;
  bool matched = false;
  for (auto it = qs.begin(); it != qs.end();) {
    if (it->_user_data == user_data && it->_kind == kind) {
      // erase returns the element after the removed one, so the iterator advances only in the
      // other branch.
      it = qs.erase(it);
      matched = true;
    } else {
      ++it;
    }
  }
  return matched ? SUCCESS : -1;
}

void res_query_standin_hold(s32 hold) { state().hold = hold != 0; }
u32 res_query_standin_count(void) { return static_cast<u32>(state().queries.size()); }
// The pointer leads into the queue itself, so copy what is needed before a query is taken, failed
// or cancelled.
const res_query_standin_query* res_query_standin_get(u32 index) {
  return index < state().queries.size() ? &state().queries[index] : nullptr;
}

int res_query_standin_take(u32 index, res_query_standin_query* out) {
  auto& qs = state().queries;
  if (index >= qs.size()) return -1;
  if (out != nullptr) *out = qs[index];
  // Later queries move down by one: after index 0 is taken, the former index 1 is the new 0.
  qs.erase(qs.begin() + index);
  return SUCCESS;
}

int res_query_standin_fail(u32 index) {
  res_query_standin_query q;
  // The query leaves the queue before its callback runs, so the callback may queue or cancel
  // others without disturbing this one.
  if (res_query_standin_take(index, &q) != SUCCESS) return -1;
  answer_failed(q);
  return SUCCESS;
}

void res_query_standin_fail_all(void) {
  // An answer may queue a new query; that one waits for the next pass.
  std::deque<res_query_standin_query> now;
  now.swap(state().queries);
  for (const auto& q : now) answer_failed(q);
}

void res_query_standin_refuse(s32 error) { state().refuse = error; }
res_query_add_server_res_handler res_query_standin_server_handler(void) {
  return state().server_handler;
}
res_query_add_peer_res_handler res_query_standin_peer_handler(void) {
  return state().peer_handler;
}

// Goes further than the module's stop by also lifting the hold and the refusal; the registered
// handlers stay.
void res_query_standin_reset(void) {
  standin_state& s = state();
  if (s.timer_id != 0) cancel_timer(s.timer_id);
  s.queries.clear();
  s.hold = false;
  s.refuse = 0;
  s.timer_id = 0;
}
