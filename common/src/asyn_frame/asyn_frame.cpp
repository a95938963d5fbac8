/*
 * Runs a single-threaded event loop: messages posted on the loop thread are queued, taken in with
 * a timeout on a wheel, handed to workers when they are device operations, and called back on
 * completion, expiry or cancel. After its callback a message is either armed again or freed, and
 * what the callback posted is taken in next. The loop's own data has no lock, so other threads
 * reach it through the mailbox, while workers' answers come back through the device table. The
 * controlling thread and the loop share an atomic state word that marks start, stop and finish.
 */
#include "asyn_frame/asyn_frame.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <vector>

#include "common/ob_errcode.h"
#include "interface/ob_os.h"
#include "interface/ob_task.h"
#include "asyn_frame/af_test.h"
#include "asyn_frame/mailbox.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/timer.h"

namespace {

constexpr u32 kLoopStackSize = 256 * 1024;
constexpr s32 kWaitMs = 10;
// The quotas bound what one round of handle_all_event takes from each source, so a flood from one
// cannot keep the others or the timers waiting. What is left over is taken in the next round.
constexpr int kSocketQuota = 100;
constexpr int kFileQuota = 10;
constexpr int kDnsQuota = 100;
constexpr int kImmediateQuota = 10;
constexpr int kMailboxQuota = 10;
constexpr u16 kDeviceTcp = 1024;
constexpr u16 kDeviceUdp = 2048;
constexpr u32 kMaxOpIndex = 13;

/* The live messages by msgid: open addressing with linear probing, kept at most half full,
 * deleting by shifting the following entries back (no tombstones). No allocation per message. */
class msg_index {
 public:
  ~msg_index() { delete[] slots_; }
  size_t size() const { return count_; }
  // The search ends at the first empty slot. That needs at least one free slot, which the
  // half-full limit guarantees, and no gap inside a probe run, which erase maintains.
  msg* find(u32 id) const {
    if (!slots_) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      if (!slots_[i]) return nullptr;
      if (slots_[i]->msgid == id) return slots_[i];
    }
  }
  /* 0, or 1025; a message already present is left as it is. */
  int insert(msg* m) {
    // The first insert finds capacity 0 and makes 1024 slots. The 512th message still fits, since
    // 512 * 2 = 1024, and the 513th doubles the table to 2048.
    if ((count_ + 1) * 2 > capacity() && grow() != 0) return OB_ERR_NO_MEMORY;
    size_t i = home(m->msgid);
    for (; slots_[i]; i = (i + 1) & mask_)
      if (slots_[i]->msgid == m->msgid) return 0;
    slots_[i] = m;
    ++count_;
    return 0;
  }
  void erase(msg* m) {
    if (!slots_) return;
    size_t i = home(m->msgid);
    for (; slots_[i] != m; i = (i + 1) & mask_)
      if (!slots_[i]) return;
    slots_[i] = nullptr;
    --count_;
    for (size_t j = (i + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
      size_t h = home(slots_[j]->msgid);
      /* Move the entry back when its home does not lie in (i, j]. */
      if (((j - h) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        slots_[j] = nullptr;
        i = j;
      }
    }
  }
  // A snapshot, so the caller can release the messages while walking it; erase shifts entries and
  // would upset a walk over the slots themselves.
  std::vector<msg*> all() const {
    std::vector<msg*> out;
    for (size_t i = 0; i < capacity(); ++i)
      if (slots_[i]) out.push_back(slots_[i]);
    return out;
  }

 private:
  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  // The multiplier is odd, so as many consecutive ids as there are slots all get different homes.
  size_t home(u32 id) const { return (static_cast<u32>(id * 2654435761u)) & mask_; }
  int grow() {
    size_t cap = capacity() ? capacity() * 2 : 1024;
    msg** fresh = new (std::nothrow) msg*[cap]();
    if (!fresh) return OB_ERR_NO_MEMORY;
    msg** old = slots_;
    // The old capacity must be read before mask_ changes. The insert calls below cannot grow
    // again, because the doubled table holds the old entries at no more than a quarter full.
    size_t old_cap = capacity();
    slots_ = fresh;
    mask_ = cap - 1;
    count_ = 0;
    for (size_t i = 0; i < old_cap; ++i)
      if (old[i]) insert(old[i]);
    delete[] old;
    return 0;
  }
  msg** slots_ = nullptr;
  size_t mask_ = 0;
  size_t count_ = 0;
};

/* Which of the loop's lists holds a message (besides the wheel, told by timer_slot). */
enum : u8 { WHERE_NONE = 0, WHERE_NEW, WHERE_EXPIRED, WHERE_IMMEDIATE };

// Belongs to the loop thread, which makes and deletes it in asyn_frame_handler. A message taken in
// stays in live throughout, even while it is also on the wheel, on the expired or immediate list,
// or with a worker.
struct loop_state {
  msg_list new_msgs;   /* posted, not yet taken in (control messages too) */
  msg_list expired;    /* just taken off the wheel, called back one by one */
  msg_list immediate;  /* due in this cycle */
  std::vector<u32> pending_cancel;          /* msgids of live messages awaiting a worker */
  msg_index live;                           /* every message taken in and not yet freed */
  std::vector<msg*> pool;                   /* free messages */
  timer wheel;
  bool wheel_up = false;
  waitable_container* container = nullptr;
  // At most five are used: one for the mailbox and, with a device table, one for sockets, two for
  // the file side and one for name look-up.
  s32 waits[5];
  int wait_count = 0;
  bool para_up = false, socket_up = false, fs_up = false, dns_up = false;
};

// The loop thread moves this from STARTING to RUNNING and later to STOPPING and FINISHED. The
// controlling thread sets STARTING before it creates the thread, and STOP_REQUESTED only from
// RUNNING.
std::atomic<s32> g_state{AF_STATE_STARTING};
std::atomic<int> g_start_result{0};
ob_task_handle g_thread;
bool g_thread_joinable = false;
asyn_frame_init_fn g_init = nullptr;
void* g_init_arg = nullptr;
asyn_frame_uninit_fn g_uninit = nullptr;
void* g_uninit_arg = nullptr;
asyn_frame_device_ops g_ops;
other_thread_mailbox g_mailbox;
bool g_has_ops = false;
std::atomic<u32> g_last_msgid{0};
std::atomic<u32> g_live_msgs{0};
std::atomic<bool> g_loop_waiting{false};
std::atomic<u32> g_answers_queued{0};
/* Set by the loop thread while its parts exist; posting needs it. */
std::atomic<loop_state*> g_loop{nullptr};

/* True on the loop thread. */
thread_local bool t_on_loop = false;

inline loop_state* L() { return g_loop.load(std::memory_order_relaxed); }

inline bool is_operation(const msg* m) { return (m->info.device_op & 0xFF) != 0; }

// The counter wraps, so 0 and 0xFFFFFFFF are skipped. 0 marks a message that has no id, which
// release_msg relies on.
u32 next_msgid() {
  for (;;) {
    u32 id = g_last_msgid.fetch_add(1) + 1;
    if (id != 0 && id != 0xFFFFFFFFu) return id;
  }
}

msg* alloc_msg(loop_state* s) {
  msg* m;
  if (!s->pool.empty()) {
    m = s->pool.back();
    s->pool.pop_back();
  } else {
    m = new (std::nothrow) msg;
    if (!m) return nullptr;
  }
  memset(m, 0, sizeof(*m));
  // The rest of the loop compares timer_slot with this value to learn whether a message is on the
  // wheel, so it has to be set after the memset.
  m->timer_slot = MSG_NOT_ON_TIMER;
  g_live_msgs.fetch_add(1, std::memory_order_relaxed);
  return m;
}

// Returns only the message itself. A parameter copy must already be freed or never made, since the
// next alloc_msg clears the pointer to it. If the pool cannot grow, the message is deleted
// instead.
void pool_msg(loop_state* s, msg* m) {
  g_live_msgs.fetch_sub(1, std::memory_order_relaxed);
  try {
    s->pool.push_back(m);
  } catch (const std::bad_alloc&) {
    delete m;
  }
}

void drop_pending_cancel(loop_state* s, u32 msgid) {
  auto it = std::find(s->pending_cancel.begin(), s->pending_cancel.end(), msgid);
  if (it != s->pending_cancel.end()) s->pending_cancel.erase(it);
}

/* Frees a message with its parameter copy. It must be off the wheel and every list. */
void release_msg(loop_state* s, msg* m) {
  if (is_operation(m) && g_has_ops) g_ops.dealloc_parameter(&m->info);
  if (m->msgid != 0) {
    // The pointer is compared, not just the id: after the counter wraps, a long-lived message may
    // hold the same id, and its entry must stay.
    if (s->live.find(m->msgid) == m) {
      s->live.erase(m);
      /* A cancel still waiting for this message must not hit a later message of the same id. */
      drop_pending_cancel(s, m->msgid);
    }
  }
  pool_msg(s, m);
}

u32 now_ms(loop_state* s) {
  refresh_timer(&s->wheel);
  return s->wheel.reading;
}

u32 elapsed_since(loop_state* s, u32 start) {
  // The signed difference survives the clock's wrap: start 0xFFFFFFF6 and now 5 give 15. A clock
  // that went backwards gives a negative value, which becomes 0.
  s32 d = static_cast<s32>(now_ms(s) - start);
  return d > 0 ? static_cast<u32>(d) : 0;
}

int handle_new_msgs(loop_state* s);

/* Takes a message in (first time, or again for its next repeat). */
int take_in(loop_state* s, msg* m) {
  // A count of 0, or a negative one other than MSG_REPEAT_FOREVER, frees the message without any
  // callback.
  if (m->repeat_count == 0 || (m->repeat_count < 0 && m->repeat_count != MSG_REPEAT_FOREVER)) {
    release_msg(s, m);
    return 0;
  }
  msg_set_state(m, MSG_STATE_IDLE);
  m->reactor_refs = 0;
  m->op_result = 0;
  m->where = WHERE_NONE;
  // On a repeat the message is already in the index and insert leaves it there. From here on a
  // failure may simply return, because take_down frees whatever is in live.
  if (s->live.insert(m) != 0) {
    release_msg(s, m);
    return OB_ERR_NO_MEMORY;
  }
  if (m->timeout == MSG_TIMEOUT_NEXT_CYCLE) {
    // A next-cycle message is called back once whatever repeat count was posted. With the count at
    // 0, callback_msg frees it instead of queueing it again.
    m->repeat_count = 0;
    msg_set_state(m, MSG_STATE_TIMEOUT);
    m->where = WHERE_IMMEDIATE;
    msg_list_append(&s->immediate, m);
    return 0;
  }
  m->arm_time = now_ms(s);
  int ret = put_into_timer(&s->wheel, m);
  if (ret != 0) return ret;
  // The timeout is armed before the worker gets the operation, so an operation in flight has its
  // timer running from the start.
  if (is_operation(m) && g_has_ops) return g_ops.put_into_reactor(m);
  return 0;
}

// What happens depends on where the target is: on the wheel, among the expired, due in this cycle,
// or with a worker after its timeout. In each case the handler hears of the cancel later from the
// loop, never from inside this call.
int cancel_by_msgid(loop_state* s, u32 target) {
  msg* m = s->live.find(target);
  /* Nothing by that id is alive: nothing will ever match the request. */
  if (!m) return 0;
  if (m->timer_slot != MSG_NOT_ON_TIMER) {
    int ret = erase_from_timer(&s->wheel, m, TIMER_SLOT_ANY);
    if (ret != 0) return ret;
    u8 st = msg_get_state(m);
    // The worker still holds the operation, so the message may not be called back yet. It returns
    // as a completion, and handle_reactor_msg then reports the cancel.
    if (st == MSG_STATE_REGISTERED || st == MSG_STATE_PROCESSING)
      return g_has_ops ? g_ops.cancel_from_reactor(m, MSG_STATE_CANCELLED) : 0;
    // With no reference held by a worker, as for a plain timer, no completion will come, so the
    // callback is queued here.
    if (m->reactor_refs == 0) {
      m->repeat_count = 0;
      msg_set_state(m, MSG_STATE_CANCELLED);
      m->where = WHERE_IMMEDIATE;
      msg_list_append(&s->immediate, m);
    }
    return 0;
  }
  // An earlier callback of the same expired batch asked for this. The message stays on the list,
  // and handle_timeout_msg sees the mark when it reaches it and reports a cancel instead of a
  // timeout.
  if (m->where == WHERE_EXPIRED) {
    msg_mark_cancel(m);
    m->repeat_count = 1;
    return 0;
  }
  if (m->where == WHERE_IMMEDIATE) {
    msg_set_state(m, MSG_STATE_CANCELLED);
    return 0;
  }
  /* With a worker after its timeout: its completion will report the cancel. */
  if (std::find(s->pending_cancel.begin(), s->pending_cancel.end(), target) ==
      s->pending_cancel.end()) {
    try {
      s->pending_cancel.push_back(target);
    } catch (const std::bad_alloc&) {
      return OB_ERR_NO_MEMORY;
    }
  }
  return 0;
}

int handle_new_msgs(loop_state* s) {
  if (!s->new_msgs.head) return 0;
  refresh_timer(&s->wheel);
  // Cancel requests travel on the same list as new messages. Control messages go back to the pool
  // before ret is checked, because they are not in live and take_down would not find them after an
  // error.
  while (msg* m = msg_list_pop(&s->new_msgs)) {
    m->where = WHERE_NONE;
    int ret = 0;
    if (m->handler == MSG_HANDLER_CANCEL_BY_DEVICE) {
      if (g_has_ops) ret = g_ops.cancel_socket(m->info.device_id);
      pool_msg(s, m);
    } else if (m->handler == MSG_HANDLER_CANCEL_BY_ID) {
      ret = cancel_by_msgid(s, m->msgid);
      pool_msg(s, m);
    } else {
      ret = take_in(s, m);
    }
    if (ret != 0) return ret;
  }
  return 0;
}

/* Calls the message back, then re-arms or frees it, then takes in what the callback posted. */
int callback_msg(loop_state* s, msg* m, s32 errcode, u32 elapsed) {
  if (!m->handler) {
    set_critical_error(AF_ERR_NO_CALLBACK);
  } else {
    if (errcode == MSG_ERR_TIMEOUT) {
      s32 critical = get_critical_error();
      // A recorded critical error replaces the plain timeout code, so handlers waiting on timeouts
      // learn that the process is failing. Results and cancels keep their own codes.
      if (critical != 0) errcode = OB_PASS_UP(critical);
    }
    m->handler(&m->info, errcode, m->repeat_count, elapsed, m->msgid);
  }
  int ret = 0;
  // The message is re-armed before new posts are taken in. A repeating timer that cancels itself
  // in its callback is thus found on the wheel and gets one more callback with the cancel code; on
  // its last repeat it is already freed and the cancel finds nothing.
  if (m->repeat_count != 0)
    ret = take_in(s, m);
  else
    release_msg(s, m);
  if (ret != 0) return ret;
  return handle_new_msgs(s);
}

int handle_reactor_msg(loop_state* s, msg* m) {
  // Another reference is still out with a worker. The completion that drops the last one does the
  // work, so the handler runs once for the operation.
  if (m->reactor_refs > 0) return 0;
  // The operation finished before its timeout. Left on the wheel, the message would expire again
  // after being freed or re-armed.
  if (m->timer_slot != MSG_NOT_ON_TIMER) {
    int ret = erase_from_timer(&s->wheel, m, m->timer_slot);
    if (ret != 0) return ret;
  }
  s32 errcode;
  switch (msg_get_state(m)) {
    case MSG_STATE_CANCELLED:
      errcode = MSG_ERR_CANCELLED;
      m->repeat_count = 0;
      break;
    case MSG_STATE_REGISTERED:
    case MSG_STATE_PROCESSING:
      // A normal completion uses up one repeat. With a count left, callback_msg takes the message
      // in again and so registers the operation anew.
      errcode = m->op_result;
      if (m->repeat_count > 0) --m->repeat_count;
      break;
    case MSG_STATE_TIMEOUT: {
      auto it = std::find(s->pending_cancel.begin(), s->pending_cancel.end(), m->msgid);
      // The timeout withdrew the operation, but a cancel asked for before the worker answered
      // wins, and it also ends the repeats.
      if (it != s->pending_cancel.end() || (msg_state_word(m) & MSG_CANCEL_MARK)) {
        if (it != s->pending_cancel.end()) s->pending_cancel.erase(it);
        errcode = MSG_ERR_CANCELLED;
        m->repeat_count = 0;
      } else {
        errcode = MSG_ERR_TIMEOUT;
        if (m->repeat_count > 0) --m->repeat_count;
      }
      break;
    }
    default:
      errcode = 0;
      m->repeat_count = 0;
      break;
  }
  msg_set_state(m, MSG_STATE_IDLE);
  return callback_msg(s, m, errcode, elapsed_since(s, m->arm_time));
}

int handle_immediate_msg(loop_state* s, msg* m) {
  switch (msg_get_state(m)) {
    case MSG_STATE_TIMEOUT:
      return callback_msg(s, m, MSG_ERR_TIMEOUT, 0);
    case MSG_STATE_CANCELLED:
      return callback_msg(s, m, MSG_ERR_CANCELLED, elapsed_since(s, m->arm_time));
    default:
      return AF_ERR_BAD_DEVICE_TYPE;
  }
}

/* Moves every due message to the expired list and calls them back one at a time. Answers the
 * number of callbacks through *handled. */
int handle_timeout_msg(loop_state* s, int* handled) {
  msg* before = s->expired.tail;
  int ret = pop_all_expire_timer(&s->wheel, &s->expired);
  if (ret != 0) return ret;
  // Only the entries just appended are marked. The mark lets cancel_by_msgid recognise a message
  // that is off the wheel but not yet called back.
  for (msg* m = before ? before->next : s->expired.head; m; m = m->next) m->where = WHERE_EXPIRED;
  while (msg* m = msg_list_pop(&s->expired)) {
    m->where = WHERE_NONE;
    u8 st = msg_get_state(m);
    bool cancelled = (msg_state_word(m) & MSG_CANCEL_MARK) || st == MSG_STATE_CANCELLED;
    if (st == MSG_STATE_REGISTERED || st == MSG_STATE_PROCESSING) {
      /* Its completion comes back as a timeout (or as the cancel it was marked with). */
      if (g_has_ops) {
        ret = g_ops.cancel_from_reactor(m, cancelled ? MSG_STATE_CANCELLED : MSG_STATE_TIMEOUT);
        if (ret != 0) return ret;
      }
      continue;
    }
    // Already withdrawn from a worker that has not let go yet; its completion will make the
    // callback.
    if (m->reactor_refs > 0) continue;
    if (cancelled)
      m->repeat_count = 0;
    else if (m->repeat_count > 0)
      --m->repeat_count;
    ++*handled;
    // The nominal timeout is passed as the elapsed time, not a measured one.
    ret = callback_msg(s, m, cancelled ? MSG_ERR_CANCELLED : MSG_ERR_TIMEOUT, m->timeout);
    if (ret != 0) return ret;
  }
  return 0;
}

int drain_completions(loop_state* s, int (*get)(msg**), int quota, int* handled) {
  for (int i = 0; i < quota; ++i) {
    msg* m = nullptr;
    int ret = get(&m);
    if (ret != 0) return ret;
    if (!m) break;
    ++*handled;
    ret = handle_reactor_msg(s, m);
    if (ret != 0) return ret;
  }
  return 0;
}

int handle_all_event(loop_state* s, int* total) {
  // Rounds repeat until one finds nothing at all, so work created by callbacks is handled before
  // the loop thinks of waiting.
  for (;;) {
    int handled = 0;
    int ret = 0;
    if (g_has_ops) {
      ret = drain_completions(s, g_ops.get_complete_socket_msg, kSocketQuota, &handled);
      if (ret == 0) ret = drain_completions(s, g_ops.get_complete_fs_msg, kFileQuota, &handled);
      if (ret == 0) ret = drain_completions(s, g_ops.get_complete_dns_msg, kDnsQuota, &handled);
      if (ret != 0) return ret;
    }
    for (int i = 0; i < kImmediateQuota; ++i) {
      msg* m = msg_list_pop(&s->immediate);
      if (!m) break;
      m->where = WHERE_NONE;
      ++handled;
      ret = handle_immediate_msg(s, m);
      if (ret != 0) return ret;
    }
    for (int i = 0; i < kMailboxQuota; ++i) {
      /* Once a stop is asked for, what is still queued is dropped by the mailbox's close. */
      if (g_state.load(std::memory_order_relaxed) != AF_STATE_RUNNING) break;
      int ran = 0;
      ret = mailbox_run_one(&g_mailbox, &ran);
      if (ret != 0) return ret;
      if (!ran) break;
      ++handled;
      // The function just run may have posted messages or cancels; they are taken in before the
      // next mailbox entry runs.
      ret = handle_new_msgs(s);
      if (ret != 0) return ret;
    }
    ret = handle_timeout_msg(s, &handled);
    if (ret != 0) return ret;
    if (handled == 0) return 0;
    *total += handled;
  }
}

/* Step 1: the loop's parts, in their order. What was made is recorded for teardown. */
int make_parts(loop_state* s) {
  if (g_has_ops) {
    int ret = g_ops.para_slabs_init();
    if (ret != 0) return ret;
    s->para_up = true;
  }
  s32 loop_wait = -1;
  int ret = mailbox_open(&g_mailbox, &loop_wait);
  if (ret != 0) return ret;
  s->waits[s->wait_count++] = loop_wait;
  if (g_has_ops) {
    s32 w = -1, w2 = -1;
    ret = g_ops.init_socket_reactor(&w);
    if (ret != 0) return ret;
    s->socket_up = true;
    s->waits[s->wait_count++] = w;
    ret = g_ops.init_fs_reactor(&w, &w2);
    if (ret != 0) return ret;
    s->fs_up = true;
    s->waits[s->wait_count++] = w;
    s->waits[s->wait_count++] = w2;
    ret = g_ops.init_dns_reactor(&w);
    if (ret != 0) return ret;
    s->dns_up = true;
    s->waits[s->wait_count++] = w;
  }
  ret = init_timer(&s->wheel);
  if (ret != 0) return ret;
  s->wheel_up = true;
  ret = create_waitable_container(&s->container);
  if (ret != 0) return ret;
  for (int i = 0; i < s->wait_count; ++i) {
    ret = add_notice_handle(s->container, s->waits[i]);
    if (ret != 0) return ret;
  }
  return 0;
}

void free_list(loop_state* s, msg_list* list) {
  while (msg* m = msg_list_pop(list)) {
    m->where = WHERE_NONE;
    if (m->handler == MSG_HANDLER_CANCEL_BY_ID || m->handler == MSG_HANDLER_CANCEL_BY_DEVICE)
      pool_msg(s, m);
    else
      release_msg(s, m); /* posted, never taken in */
  }
}

/* Steps 5 and 6: takes everything down; pending messages get no callbacks. */
void take_down(loop_state* s) {
  if (s->container) destory_waitable_container(s->container);
  s->container = nullptr;
  if (s->wheel_up) uninit_timer(&s->wheel);
  // Workers may still hold messages and parameter copies, so they are stopped before anything
  // below is freed.
  if (s->dns_up) g_ops.uninit_dns_reactor();
  if (s->fs_up) g_ops.uninit_fs_reactor();
  if (s->socket_up) g_ops.uninit_socket_reactor();
  mailbox_close(&g_mailbox, -1);
  free_list(s, &s->new_msgs);
  // These two lists are only emptied. Their messages are also in live and are freed from there;
  // freeing them here as well would free them twice.
  msg_list_init(&s->expired);
  msg_list_init(&s->immediate);
  for (msg* m : s->live.all()) release_msg(s, m);
  s->pending_cancel.clear();
  // The parameter slabs go after the last release_msg, which hands parameter copies back to them.
  // The pool is emptied last because those releases fill it.
  if (s->para_up) g_ops.para_slabs_uninit();
  for (msg* m : s->pool) delete m;
  s->pool.clear();
}

/* After its last piece of work the loop watches for answers a while before it waits: a worker
 * usually answers the operation just posted within microseconds, and waking a thread that sleeps
 * costs far more than the hand-over itself. True when an answer came. The clock is read every
 * few rounds only. */
bool spin_for_answers(spin_budget* budget, std::chrono::steady_clock::time_point last_work) {
  // An answer counted before this read does not end the spin, but it is not lost: run_cycles looks
  // at the completions again before it waits.
  const u32 seen = g_answers_queued.load(std::memory_order_acquire);
  const std::chrono::microseconds window{budget->window_us};
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (g_answers_queued.load(std::memory_order_acquire) != seen) {
        budget->found();
        return true;
      }
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() - last_work >= window) {
      budget->missed();
      return false;
    }
  }
}

int run_cycles(loop_state* s) {
  auto last_work = std::chrono::steady_clock::now();
  spin_budget spin;
  while (g_state.load() == AF_STATE_RUNNING) {
    int ret = handle_new_msgs(s);
    int handled = 0;
    if (ret == 0) ret = handle_timeout_msg(s, &handled);
    if (ret == 0) ret = handle_all_event(s, &handled);
    if (ret != 0) return ret;
    if (handled > 0) {
      last_work = std::chrono::steady_clock::now();
      if (spin_for_answers(&spin, last_work)) continue;
    }
    /* Marked waiting, the loop looks once more: an answer queued before the mark is found here,
     * one queued after it comes with a notice. */
    g_loop_waiting.store(true, std::memory_order_seq_cst);
    ret = handle_all_event(s, &handled);
    if (ret != 0) {
      g_loop_waiting.store(false);
      return ret;
    }
    // handled still includes the work done earlier in this cycle, so a busy cycle whose spin found
    // nothing goes round once more. Only a cycle that handled nothing at all reaches the wait.
    if (handled > 0) {
      g_loop_waiting.store(false);
      last_work = std::chrono::steady_clock::now();
      continue;
    }
    s32 ready = -1;
    // Timers send no notice, so the wait is bounded to let the loop come back and expire them.
    int waited = wait_for_notice(s->container, 1, &ready, kWaitMs);
    g_loop_waiting.store(false, std::memory_order_seq_cst);
    if (waited < 0) return OB_ERR_GENERIC;
    // All handles are drained, whichever was ready, so an old notice does not end the next wait at
    // once. The work itself is found by polling the queues.
    for (int i = 0; i < s->wait_count; ++i) drain_notice(s->waits[i]);
  }
  return 0;
}

void* asyn_frame_handler(void*) {
  t_on_loop = true;
  ob_ignore_signal();
  loop_state* s = new (std::nothrow) loop_state;
  int ret = s ? 0 : OB_ERR_NO_MEMORY;
  if (s) {
    msg_list_init(&s->new_msgs);
    msg_list_init(&s->expired);
    msg_list_init(&s->immediate);
    ret = make_parts(s);
    if (ret == 0) {
      // Published before init runs, because post_message refuses work while g_loop is null.
      g_loop.store(s);
      if (g_init) ret = g_init(g_init_arg);
    }
    if (ret == 0) {
      refresh_timer(&s->wheel);
      s32 expected = AF_STATE_STARTING;
      g_state.compare_exchange_strong(expected, AF_STATE_RUNNING);
      ret = run_cycles(s);
    }
  }
  if (ret != 0) {
    // Stored before FINISHED, so start_asyn_frame reads the error once it sees that state. A
    // failed loop does not call uninit.
    g_start_result.store(ret);
    set_critical_error(ret);
    mailbox_close(&g_mailbox, OB_PASS_UP(ret));
  } else {
    g_state.store(AF_STATE_STOPPING);
    mailbox_close(&g_mailbox, -1);
    // g_loop is still set here, so uninit can post, but take_down frees such messages without a
    // callback.
    if (g_uninit) g_uninit(g_uninit_arg);
  }
  if (s) {
    take_down(s);
    g_loop.store(nullptr);
    delete s;
  }
  // Must come last: the controlling thread takes this state as leave to join the thread and start
  // a new loop.
  g_state.store(AF_STATE_FINISHED);
  return nullptr;
}

// The list and the pool have no lock, so posting belongs on the loop thread. Nothing is called
// back from here; the message waits until handle_new_msgs runs.
int post(loop_state* s, msg* m) {
  m->where = WHERE_NEW;
  msg_list_append(&s->new_msgs, m);
  return 0;
}

}  // namespace

int post_message(const msg_info* info, msg_handler handler, s16 repeat_count, u32 timeout,
                 u32* msgid) {
  if (!handler || handler == MSG_HANDLER_CANCEL_BY_ID || handler == MSG_HANDLER_CANCEL_BY_DEVICE)
    return AF_ERR_NULL_CALLBACK;
  if (!info) return OB_ERR_INVALID_ARGUMENT;
  u32 op_index = info->device_op & 0xFF;
  // Type and operation must share a bit. Type 1024 with operation 1025 passes and has index 1,
  // while type 2048 with 1025 shares none and is refused.
  if (info->device_type != 0 && info->device_op != 0 && (info->device_type & info->device_op) == 0)
    return AF_ERR_BAD_OPERATION;
  if (op_index > kMaxOpIndex || (op_index != 0 && !g_has_ops)) return AF_ERR_BAD_OPERATION;
  loop_state* s = L();
  if (!s) return -1;
  msg* m = alloc_msg(s);
  if (!m) return OB_ERR_NO_MEMORY;
  m->handler = handler;
  m->info = *info;
  if (op_index != 0) {
    int ret = g_ops.alloc_and_copy_para(&m->info, info);
    if (ret != 0) {
      // There is no parameter copy to free and no id yet, so the message goes straight back to the
      // pool; release_msg would try to free a parameter.
      pool_msg(s, m);
      return ret;
    }
  } else {
    // The poster's pointer is not kept for a message without an operation, so its handler sees
    // null here.
    m->info.para = nullptr;
  }
  m->msgid = next_msgid();
  m->timeout = timeout;
  m->repeat_count = repeat_count;
  if (msgid) *msgid = m->msgid;
  return post(s, m);
}

int start_timer(msg_handler handler, s16 repeat_count, u32 interval, u32 tag, uintptr_t user_data,
                u32* msgid) {
  // Type and operation stay 0, which makes this a plain timer: no parameter copy and no worker.
  // The tag comes back to the handler as info.device_id.
  msg_info info{};
  info.device_id = tag;
  info.reserved = 2;
  info.user_data = user_data;
  return post_message(&info, handler, repeat_count, interval, msgid);
}

int cancel_message_by_msgid(u32 msgid) {
  loop_state* s = L();
  if (!s) return -1;
  msg* m = alloc_msg(s);
  if (!m) return OB_ERR_NO_MEMORY;
  m->handler = MSG_HANDLER_CANCEL_BY_ID;
  // Here msgid names the target, not this request. 0 only means that the request was queued, even
  // if no such message is alive.
  m->msgid = msgid;
  return post(s, m);
}

int cancel_timer(u32 msgid) { return cancel_message_by_msgid(msgid); }

int cancel_message_by_device_id(u32 device_id, u16 device_type) {
  if (device_type != kDeviceTcp && device_type != kDeviceUdp) return AF_ERR_BAD_DEVICE_TYPE;
  loop_state* s = L();
  if (!s) return -1;
  msg* m = alloc_msg(s);
  if (!m) return OB_ERR_NO_MEMORY;
  m->handler = MSG_HANDLER_CANCEL_BY_DEVICE;
  m->info.device_id = device_id;
  m->info.device_type = device_type;
  return post(s, m);
}

int peek_operation_count_by_device_id(u32 device_id, u16 device_type, u32* count) {
  if (!count) return OB_ERR_INVALID_ARGUMENT;
  *count = 0;
  loop_state* s = L();
  if (!s) return -1;
  // Operations posted a moment ago are still on the new list; taking them in first makes the count
  // include them.
  int ret = handle_new_msgs(s);
  if (ret != 0) return ret;
  if (device_type != kDeviceTcp && device_type != kDeviceUdp) return AF_ERR_BAD_DEVICE_TYPE;
  return g_has_ops ? g_ops.peek_op_count(device_id, count) : 0;
}

int start_asyn_frame(asyn_frame_init_fn init, void* init_arg, asyn_frame_uninit_fn uninit,
                     void* uninit_arg) {
  s32 st = g_state.load();
  if (st != AF_STATE_STARTING && st != AF_STATE_FINISHED) return AF_ERR_ALREADY_STARTED;
  // A loop that ended by itself leaves its thread unjoined, so it is joined here before the handle
  // is reused.
  if (g_thread_joinable) {
    ob_finish_task(g_thread);
    g_thread_joinable = false;
  }
  g_init = init;
  g_init_arg = init_arg;
  g_uninit = uninit;
  g_uninit_arg = uninit_arg;
  g_start_result.store(0);
  g_state.store(AF_STATE_STARTING);
  int ret = ob_create_task(asyn_frame_handler, kLoopStackSize, nullptr, &g_thread);
  if (ret != 0) {
    // FINISHED rather than STARTING lets a later start be tried and tells waiters that no loop is
    // coming.
    g_state.store(AF_STATE_FINISHED);
    return ret;
  }
  g_thread_joinable = true;
  while (g_state.load() == AF_STATE_STARTING) ob_sleep(1);
  if (g_state.load() == AF_STATE_FINISHED) {
    ob_finish_task(g_thread);
    g_thread_joinable = false;
  }
  return g_start_result.load();
}

int post_message_from_other_thread(mailbox_function function, void* arg) {
  return mailbox_post(&g_mailbox, function, arg, nullptr);
}

int post_message_from_other_thread_with_drop(mailbox_function function, void* arg,
                                             mailbox_drop_function drop) {
  return mailbox_post(&g_mailbox, function, arg, drop);
}

int asyn_frame_loop_waiting(void) { return g_loop_waiting.load(std::memory_order_seq_cst) ? 1 : 0; }

int asyn_frame_answer_queued(void) {
  // The caller must have queued its answer already. Counting comes before the look at the waiting
  // flag, so a spinning loop sees the count and a waiting one gets the notice.
  g_answers_queued.fetch_add(1, std::memory_order_release);
  return asyn_frame_loop_waiting();
}

int is_asyn_frame_running(void) { return g_state.load() == AF_STATE_RUNNING ? 1 : 0; }

s32 get_asyn_frame_state(void) { return g_state.load(); }

int stop_asyn_frame(void) {
  s32 expected = AF_STATE_RUNNING;
  // Only a running loop is asked to stop. One that already ended on an error keeps its state and
  // is just joined below.
  g_state.compare_exchange_strong(expected, AF_STATE_STOP_REQUESTED);
  if (!g_thread_joinable) return 0;
  /* At most 500 polls of 20 ms, waking the loop while the request waits. */
  for (int i = 0; i < 500 * 20 && g_state.load() != AF_STATE_FINISHED; ++i) {
    // Waking matters only until the loop has seen the request; after that it is taking itself down
    // and no longer waits for notices.
    if (g_state.load() == AF_STATE_STOP_REQUESTED) mailbox_wake_loop(&g_mailbox);
    ob_sleep(1);
  }
  ob_finish_task(g_thread);
  g_thread_joinable = false;
  return 0;
}

int set_asyn_frame_device_ops(const asyn_frame_device_ops* ops) {
  s32 st = g_state.load();
  if (L() || (st != AF_STATE_STARTING && st != AF_STATE_FINISHED)) return AF_ERR_ALREADY_STARTED;
  if (!ops) {
    g_has_ops = false;
    return 0;
  }
  // Every entry is required because the loop tests only g_has_ops and then calls through the table
  // without checking single pointers.
  if (!ops->para_slabs_init || !ops->para_slabs_uninit || !ops->alloc_and_copy_para ||
      !ops->dealloc_parameter || !ops->init_socket_reactor || !ops->uninit_socket_reactor ||
      !ops->init_fs_reactor || !ops->uninit_fs_reactor || !ops->init_dns_reactor ||
      !ops->uninit_dns_reactor || !ops->put_into_reactor || !ops->cancel_from_reactor ||
      !ops->get_complete_socket_msg || !ops->get_complete_fs_msg || !ops->get_complete_dns_msg ||
      !ops->cancel_socket || !ops->peek_op_count)
    return AF_ERR_NULL_CALLBACK;
  g_ops = *ops;
  g_has_ops = true;
  return 0;
}

int asyn_frame_take_off_timer(msg* m) {
  loop_state* s = L();
  if (!s || !m) return OB_ERR_INVALID_ARGUMENT;
  if (m->timer_slot == MSG_NOT_ON_TIMER) return 0;
  return erase_from_timer(&s->wheel, m, m->timer_slot);
}

void get_asyn_frame_stats(asyn_frame_stats* out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  out->live_msgs = g_live_msgs.load();
  loop_state* s = L();
  // The wheel and the cancel list change without a lock, so they are read only on the loop's own
  // thread; the message count is atomic and needs no such check.
  if (s && t_on_loop) {
    out->timer_nodes = s->wheel.node_count;
    out->pending_cancels = static_cast<u32>(s->pending_cancel.size());
  }
  mailbox_counts(&g_mailbox, &out->mailbox_free_slots, &out->mailbox_waiters, nullptr);
}

int asyn_frame_on_loop_thread(void) { return t_on_loop ? 1 : 0; }

// Lets a test reach the wrap at once: after 0xFFFFFFFE both reserved ids are skipped and the next
// message gets 1.
void asyn_frame_test_set_last_msgid(u32 last) { g_last_msgid.store(last); }
