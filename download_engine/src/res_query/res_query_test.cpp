/*
 * Stands in for the network by queuing queries and answering them as failed through rq_fail_cmd.
 * Recording a query arms a single timer, whose pass empties the queue unless records are held; a
 * test may also take or fail records by hand. The switches, the queue and the timer id share one
 * unlocked static state, so calls must come from one thread. The device functions at the end read
 * the real hub devices, not the records.
 */
#include "res_query/res_query_test.h"

#include <deque>

#include "asyn_frame/msg.h"
#include "res_query/res_query_impl.h"

namespace {

struct seam_state {
  std::deque<res_query_test_query> queries;
  bool on = false;
  bool hold = false;
  s32 refuse = 0;
  u32 timer_id = 0;
};

seam_state& state() {
  static seam_state s;
  return s;
}

void answer_failed(const res_query_test_query& q) {
  // Only the callback and the user data are carried over; the rest of the command is zero, and it
  // lives no longer than this call.
  hub_cmd cmd{};
  cmd.callback = q._callback;
  cmd.user_data = q._user_data;
  rq_fail_cmd(q._kind, &cmd, RQ_ERR_RETRIES_FAILED);
}

void on_pass(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  // The id test drops a late pass of a timer that was stopped or replaced, which would otherwise
  // answer records too early.
  if (errcode == MSG_ERR_CANCELLED || msgid != state().timer_id) return;
  state().timer_id = 0;
  if (!state().hold) res_query_test_fail_all();
}

void stop_pass() {
  if (state().timer_id != 0) cancel_timer(state().timer_id);
  state().timer_id = 0;
}

}  // namespace

void res_query_test_seam(s32 on) { state().on = on != 0; }

void res_query_test_hold(s32 hold) {
  state().hold = hold != 0;
  // Releasing the hold leaves the seam on, and starts no timer for the records already waiting.
  if (hold != 0) state().on = true;
}

s32 res_query_test_takes(void) { return state().on ? 1 : 0; }

int res_query_test_record(const res_query_test_query* q) {
  seam_state& s = state();
  // The refusal wins over the callback check, and a refused query leaves no record.
  if (s.refuse != 0) return s.refuse;
  if (q->_callback == nullptr) return RQ_ERR_INVALID_ARGUMENT;
  s.queries.push_back(*q);
  // Without a running loop the record waits for a test to answer it.
  if (!s.hold && s.timer_id == 0) {
    u32 id = 0;
    if (start_timer(on_pass, 1, 0, 0, 0, &id) == SUCCESS) s.timer_id = id;
  }
  return SUCCESS;
}

s32 res_query_test_cancel(void* user_data, u32 kind) {
  auto& qs = state().queries;
  s32 matched = 0;
  for (auto it = qs.begin(); it != qs.end();) {
    if (it->_user_data == user_data && it->_kind == kind) {
      it = qs.erase(it);
      matched = 1;
    } else {
      ++it;
    }
  }
  return matched;
}

u32 res_query_test_count(void) { return static_cast<u32>(state().queries.size()); }

const res_query_test_query* res_query_test_get(u32 index) {
  return index < state().queries.size() ? &state().queries[index] : nullptr;
}

int res_query_test_take(u32 index, res_query_test_query* out) {
  auto& qs = state().queries;
  if (index >= qs.size()) return -1;
  if (out != nullptr) *out = qs[index];
  qs.erase(qs.begin() + index);
  return SUCCESS;
}

int res_query_test_fail(u32 index) {
  res_query_test_query q;
  if (res_query_test_take(index, &q) != SUCCESS) return -1;
  answer_failed(q);
  return SUCCESS;
}

void res_query_test_fail_all(void) {
  // An answer may record a new query; that one waits for the next pass.
  std::deque<res_query_test_query> now;
  now.swap(state().queries);
  for (const auto& q : now) answer_failed(q);
}

void res_query_test_refuse(s32 error) { state().refuse = error; }

res_query_add_server_res_handler res_query_test_server_handler(void) { return rq_server_handler(); }
res_query_add_peer_res_handler res_query_test_peer_handler(void) { return rq_peer_handler(); }

// Stops the timer before dropping the records; on, hold and refuse stay as the test set them.
void res_query_test_module_stop(void) {
  stop_pass();
  state().queries.clear();
}

void res_query_test_reset(void) {
  stop_pass();
  seam_state& s = state();
  s.queries.clear();
  s.on = false;
  s.hold = false;
  s.refuse = 0;
}

s32 res_query_test_last_error(u32 kind) {
  const hub_device* d = rq_device(kind);
  return d != nullptr ? d->last_error : -1;
}

s32 res_query_test_device_idle(u32 kind) {
  const hub_device* d = rq_device(kind);
  // An unknown kind has no device and counts as not idle.
  return d != nullptr && d->sock < 0 && d->current == nullptr && d->queue.empty() &&
                 d->retry_timer == 0
             ? 1
             : 0;
}

u32 res_query_test_device_commands(u32 kind) {
  const hub_device* d = rq_device(kind);
  if (d == nullptr) return 0;
  // Two queued commands and one current make 3.
  return static_cast<u32>(d->queue.size()) + (d->current != nullptr ? 1 : 0);
}
