/*
 * Runs a single-threaded message loop: a posted message goes from new_msgs to the wheel or the
 * immediate list and then to callback_msg, which re-arms or frees it. Cancels travel through
 * new_msgs as messages of their own, so they act in posting order. Lists, wheel and id map are
 * touched on the loop thread alone; other threads meet the loop in the atomics and g_mailbox. A
 * non-zero answer from a step of run_cycles ends the loop, and em_asyn_frame_handler then closes
 * the mailbox, runs the stop callback and frees what is left.
 */
#include "kom/em_asyn_frame/em_asyn_frame.h"

#include <atomic>
#include <new>
#include <unordered_map>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/mailbox.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/timer.h"
#include "common/ob_logger.h"
#include "interface/ob_os.h"
#include "interface/ob_task.h"
#include "kom/em_asyn_frame/em_test.h"

namespace {

constexpr u32 kLoopStackSize = 256 * 1024;
constexpr s32 kWaitMs = 10;
constexpr int kImmediateQuota = 10;
constexpr int kMailboxQuota = 10;

/* Which of the loop's lists holds a message (besides the wheel, told by timer_slot). */
enum : u8 { WHERE_NONE = 0, WHERE_NEW, WHERE_EXPIRED, WHERE_IMMEDIATE };

// The live map is what keeps hold of messages taken in; the wheel, expired and immediate only link
// to them. Messages still in new_msgs may be outside the map, so take_down frees that list
// separately.
struct em_loop {
  msg_list new_msgs;   /* posted, not yet taken in (cancel requests too) */
  msg_list expired;    /* just taken off the wheel, called back one by one */
  msg_list immediate;  /* due in this cycle */
  std::unordered_map<u32, msg*> live; /* every message taken in and not yet freed */
  timer wheel;
  bool wheel_up = false;
  waitable_container* container = nullptr;
  s32 wait = -1;
};

std::atomic<s32> g_state{AF_STATE_STARTING};
std::atomic<int> g_start_result{0};
std::atomic<s32> g_critical{0};
std::atomic<u32> g_last_msgid{0};
std::atomic<u32> g_live_msgs{0};
std::atomic<s32> g_injected_error{0};
std::atomic<s32> g_failing_post{0};
std::atomic<em_loop*> g_loop{nullptr};
other_thread_mailbox g_mailbox;
ob_task_handle g_thread;
bool g_thread_joinable = false;
em_frame_callback g_start = nullptr;
void* g_start_arg = nullptr;
em_frame_callback g_stop = nullptr;
void* g_stop_arg = nullptr;
thread_local bool t_on_loop = false;

// Callers follow this pointer only after checking t_on_loop, because the loop is deleted when its
// thread ends.
em_loop* L() { return g_loop.load(std::memory_order_relaxed); }

u32 next_msgid() {
  for (;;) {
    // fetch_add answers the old value, hence the added 1. With the counter at 0xFFFFFFFE, the
    // values 0xFFFFFFFF and 0 are skipped and the id is 1.
    u32 id = g_last_msgid.fetch_add(1) + 1;
    if (id != 0 && id != 0xFFFFFFFFu) return id;
  }
}

msg* alloc_msg() {
  msg* m = new (std::nothrow) msg();
  if (!m) return nullptr;
  m->timer_slot = MSG_NOT_ON_TIMER;
  g_live_msgs.fetch_add(1, std::memory_order_relaxed);
  return m;
}

void free_msg(em_loop* s, msg* m) {
  // A cancel request carries its target's id, so erasing by id here would drop the target's entry.
  // The pointer comparison likewise spares an entry that belongs to another message with the same
  // id.
  if (m->handler != MSG_HANDLER_CANCEL_BY_ID) {
    auto it = s->live.find(m->msgid);
    if (it != s->live.end() && it->second == m) s->live.erase(it);
  }
  g_live_msgs.fetch_sub(1, std::memory_order_relaxed);
  delete m;
}

u32 now_ms(em_loop* s) {
  refresh_timer(&s->wheel);
  return s->wheel.reading;
}

/* Takes a message in, the first time or again for its next repeat. */
int take_in(em_loop* s, msg* m) {
  // A count of 0, or a negative one other than MSG_REPEAT_FOREVER, frees the message without a
  // callback.
  if (m->repeat_count == 0 || (m->repeat_count < 0 && m->repeat_count != MSG_REPEAT_FOREVER)) {
    free_msg(s, m);
    return 0;
  }
  msg_set_state(m, MSG_STATE_IDLE);
  m->where = WHERE_NONE;
  try {
    s->live[m->msgid] = m;
  } catch (const std::bad_alloc&) {
    free_msg(s, m);
    return OB_ERR_NO_MEMORY;
  }
  if (m->timeout == MSG_TIMEOUT_NEXT_CYCLE) {
    m->repeat_count = 0;
    msg_set_state(m, MSG_STATE_TIMEOUT);
    m->where = WHERE_IMMEDIATE;
    msg_list_append(&s->immediate, m);
    return 0;
  }
  m->arm_time = now_ms(s);
  return put_into_timer(&s->wheel, m);
}

/* A cancel finds its target on the wheel, in the expired list or in the immediate list; a
 * target found nowhere has finished, and the request is forgotten. */
int cancel_by_msgid(em_loop* s, u32 target) {
  auto it = s->live.find(target);
  if (it == s->live.end()) return 0;
  msg* m = it->second;
  // The target is moved, not called, so its callback runs later from handle_all_event with
  // MSG_ERR_CANCELLED. A second cancel then finds it in the immediate list and sets the same state
  // again, which still gives one callback.
  if (m->timer_slot != MSG_NOT_ON_TIMER) {
    int ret = erase_from_timer(&s->wheel, m, TIMER_SLOT_ANY);
    if (ret != 0) return ret;
    m->repeat_count = 0;
    msg_set_state(m, MSG_STATE_CANCELLED);
    m->where = WHERE_IMMEDIATE;
    msg_list_append(&s->immediate, m);
  } else if (m->where == WHERE_EXPIRED) {
    msg_mark_cancel(m);
    m->repeat_count = 1;
  } else if (m->where == WHERE_IMMEDIATE) {
    msg_set_state(m, MSG_STATE_CANCELLED);
  }
  return 0;
}

int handle_new_msgs(em_loop* s) {
  if (!s->new_msgs.head) return 0;
  refresh_timer(&s->wheel);
  while (msg* m = msg_list_pop(&s->new_msgs)) {
    m->where = WHERE_NONE;
    int ret;
    if (m->handler == MSG_HANDLER_CANCEL_BY_ID) {
      ret = cancel_by_msgid(s, m->msgid);
      free_msg(s, m);
    } else {
      ret = take_in(s, m);
    }
    if (ret != 0) return ret;
  }
  return 0;
}

/* Calls the message back, then re-arms or frees it, then takes in what the callback posted. */
int callback_msg(em_loop* s, msg* m, s32 errcode, u32 elapsed) {
  m->handler(&m->info, errcode, m->repeat_count, elapsed, m->msgid);
  // Re-arming comes before the new messages: a repeating timer that cancels itself in its callback
  // is then back on the wheel when the cancel is handled. In the other order the cancel would find
  // it nowhere and the timer would go on.
  int ret = m->repeat_count != 0 ? take_in(s, m) : (free_msg(s, m), 0);
  if (ret != 0) return ret;
  return handle_new_msgs(s);
}

int handle_immediate_msg(em_loop* s, msg* m) {
  switch (msg_get_state(m)) {
    case MSG_STATE_TIMEOUT:
      return callback_msg(s, m, MSG_ERR_TIMEOUT, 0);
    case MSG_STATE_CANCELLED: {
      // The signed difference survives a wrap of the 32-bit clock: armed at 0xFFFFFFFB and read at
      // 5, it gives 10. A negative result is reported as 0.
      s32 d = static_cast<s32>(now_ms(s) - m->arm_time);
      return callback_msg(s, m, MSG_ERR_CANCELLED, d > 0 ? static_cast<u32>(d) : 0);
    }
    default:
      return AF_ERR_BAD_DEVICE_TYPE;
  }
}

int handle_timeout_msg(em_loop* s, int* handled) {
  // The old tail is kept so that only messages added by this pass are marked. Marking comes before
  // the first callback: if A and B expire together and A's callback cancels B, the cancel finds B
  // as WHERE_EXPIRED and B is called with MSG_ERR_CANCELLED.
  msg* before = s->expired.tail;
  int ret = pop_all_expire_timer(&s->wheel, &s->expired);
  if (ret != 0) return ret;
  for (msg* m = before ? before->next : s->expired.head; m; m = m->next) m->where = WHERE_EXPIRED;
  while (msg* m = msg_list_pop(&s->expired)) {
    m->where = WHERE_NONE;
    bool cancelled = (msg_state_word(m) & MSG_CANCEL_MARK) || msg_get_state(m) == MSG_STATE_CANCELLED;
    // A repeat count of 2 gives two calls: the first sees 1 and the message is re-armed, the
    // second sees 0 and it is freed. MSG_REPEAT_FOREVER is negative and is not counted down.
    if (cancelled)
      m->repeat_count = 0;
    else if (m->repeat_count > 0)
      --m->repeat_count;
    ++*handled;
    ret = callback_msg(s, m, cancelled ? MSG_ERR_CANCELLED : MSG_ERR_TIMEOUT, m->timeout);
    if (ret != 0) return ret;
  }
  return 0;
}

int handle_all_event(em_loop* s, int* total) {
  for (;;) {
    int handled = 0;
    // The quotas keep a long queue of one kind from holding up the others: 25 immediate messages
    // go in passes of 10, 10 and 5, with mailbox functions and expired timers handled in between.
    for (int i = 0; i < kImmediateQuota; ++i) {
      msg* m = msg_list_pop(&s->immediate);
      if (!m) break;
      m->where = WHERE_NONE;
      ++handled;
      int ret = handle_immediate_msg(s, m);
      if (ret != 0) return ret;
    }
    for (int i = 0; i < kMailboxQuota; ++i) {
      /* Once a stop is asked for, what is still queued is dropped by the mailbox's close. */
      if (g_state.load(std::memory_order_relaxed) != AF_STATE_RUNNING) break;
      if (s32 injected = g_injected_error.exchange(0)) return injected;
      int ran = 0;
      int ret = mailbox_run_one(&g_mailbox, &ran);
      if (ret != 0) return ret;
      if (!ran) break;
      ++handled;
      ret = handle_new_msgs(s);
      if (ret != 0) return ret;
    }
    int ret = handle_timeout_msg(s, &handled);
    if (ret != 0) return ret;
    if (handled == 0) return 0;
    *total += handled;
  }
}

int make_parts(em_loop* s) {
  int ret = mailbox_open(&g_mailbox, &s->wait);
  if (ret != 0) return ret;
  ret = init_timer(&s->wheel);
  if (ret != 0) return ret;
  s->wheel_up = true;
  ret = create_waitable_container(&s->container);
  if (ret != 0) return ret;
  return add_notice_handle(s->container, s->wait);
}

/* Takes everything down; pending messages get no callbacks. */
void take_down(em_loop* s) {
  if (s->container) destory_waitable_container(s->container);
  s->container = nullptr;
  if (s->wheel_up) uninit_timer(&s->wheel);
  mailbox_close(&g_mailbox, -1);
  while (msg* m = msg_list_pop(&s->new_msgs)) free_msg(s, m);
  // These lists are only reset, because their messages are also in the live map and are freed from
  // there; freeing them here too would free them twice.
  msg_list_init(&s->expired);
  msg_list_init(&s->immediate);
  while (!s->live.empty()) free_msg(s, s->live.begin()->second);
}

int run_cycles(em_loop* s) {
  while (g_state.load() == AF_STATE_RUNNING) {
    int handled = 0;
    int ret = handle_new_msgs(s);
    if (ret == 0) ret = handle_timeout_msg(s, &handled);
    if (ret == 0) ret = handle_all_event(s, &handled);
    if (ret == 0 && (ret = g_injected_error.exchange(0)) == 0) {
      s32 ready = -1;
      if (wait_for_notice(s->container, 1, &ready, kWaitMs) < 0) ret = OB_ERR_GENERIC;
      // Draining comes before the next cycle's mailbox pass, so a function whose notice is
      // swallowed here is still found there.
      drain_notice(s->wait);
    }
    if (ret != 0) return ret;
  }
  return 0;
}

void* em_asyn_frame_handler(void*) {
  t_on_loop = true;
  ob_ignore_signal();
  em_loop* s = new (std::nothrow) em_loop;
  int ret = s ? 0 : OB_ERR_NO_MEMORY;
  bool started = false;
  if (s) {
    msg_list_init(&s->new_msgs);
    msg_list_init(&s->expired);
    msg_list_init(&s->immediate);
    ret = make_parts(s);
    if (ret == 0) {
      // Published before the start callback runs, since em_post_message and em_start_timer answer
      // -1 while there is no loop. What the callback posts waits in new_msgs for the first cycle.
      g_loop.store(s);
      if (g_start) ret = g_start(g_start_arg);
      started = ret == 0;
    }
    if (ret == 0) {
      refresh_timer(&s->wheel);
      s32 expected = AF_STATE_STARTING;
      g_state.compare_exchange_strong(expected, AF_STATE_RUNNING);
      ret = run_cycles(s);
    }
  }
  if (ret != 0) {
    // Stored before the state becomes AF_STATE_FINISHED, so that a starter polling the state finds
    // the result in place.
    g_start_result.store(ret);
    em_set_critical_error(ret);
    mailbox_close(&g_mailbox, OB_PASS_UP(ret));
  } else {
    g_state.store(AF_STATE_STOPPING);
    mailbox_close(&g_mailbox, -1);
  }
  /* The stop callback also runs after a cycle error, so that the modules the start brought up
   * are stopped (their stores saved) before the thread ends. */
  if (started && g_stop) g_stop(g_stop_arg);
  if (s) {
    // Comes after the stop callback, which may still post or cancel on this thread; such messages
    // are freed here without a callback.
    take_down(s);
    g_loop.store(nullptr);
    delete s;
  }
  g_state.store(AF_STATE_FINISHED);
  return nullptr;
}

int post(msg* m) {
  em_loop* s = L();
  m->where = WHERE_NEW;
  msg_list_append(&s->new_msgs, m);
  return 0;
}

}  // namespace

int em_start_asyn_frame(em_frame_callback start, void* start_arg, em_frame_callback stop,
                        void* stop_arg) {
  s32 st = g_state.load();
  if (st != AF_STATE_STARTING && st != AF_STATE_FINISHED) return AF_ERR_ALREADY_STARTED;
  // A loop that ended on an error leaves its thread unjoined, so it is joined here before g_thread
  // is overwritten.
  if (g_thread_joinable) {
    ob_finish_task(g_thread);
    g_thread_joinable = false;
  }
  g_start = start;
  g_start_arg = start_arg;
  g_stop = stop;
  g_stop_arg = stop_arg;
  g_start_result.store(0);
  g_state.store(AF_STATE_STARTING);
  int ret = ob_create_task(em_asyn_frame_handler, kLoopStackSize, nullptr, &g_thread);
  if (ret != 0) {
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

int em_stop_asyn_frame(void) {
  s32 expected = AF_STATE_RUNNING;
  g_state.compare_exchange_strong(expected, AF_STATE_STOP_REQUESTED);
  if (!g_thread_joinable) return 0;
  for (int i = 0; i < 500 * 20 && g_state.load() != AF_STATE_FINISHED; ++i) {
    // The wake cuts the loop's wait short and is repeated on each poll until the loop has taken
    // note of the request and left this state.
    if (g_state.load() == AF_STATE_STOP_REQUESTED) mailbox_wake_loop(&g_mailbox);
    ob_sleep(1);
  }
  ob_finish_task(g_thread);
  g_thread_joinable = false;
  return 0;
}

int em_is_asyn_frame_running(void) { return g_state.load() == AF_STATE_RUNNING ? 1 : 0; }

s32 em_get_asyn_frame_state(void) { return g_state.load(); }

int em_on_loop_thread(void) { return t_on_loop ? 1 : 0; }

int em_post_message(const msg_info* info, msg_handler callback, s16 repeat_count, u32 timeout,
                    u32* msgid) {
  // The handler field doubles as the tag of a cancel request, so a caller's handler must not equal
  // one of the cancel values.
  if (!callback || callback == MSG_HANDLER_CANCEL_BY_ID || callback == MSG_HANDLER_CANCEL_BY_DEVICE)
    return AF_ERR_NULL_CALLBACK;
  if (!info) return OB_ERR_INVALID_ARGUMENT;
  if (info->device_type != 0 || info->device_op != 0) return AF_ERR_BAD_OPERATION;
  if (!L() || !t_on_loop) return -1;
  msg* m = alloc_msg();
  if (!m) return OB_ERR_NO_MEMORY;
  m->handler = callback;
  m->info = *info;
  // The info is copied but its para pointer is not passed on; a callback gets its data through
  // user_data.
  m->info.para = nullptr;
  m->msgid = next_msgid();
  m->timeout = timeout;
  m->repeat_count = repeat_count;
  if (msgid) *msgid = m->msgid;
  return post(m);
}

int em_start_timer(msg_handler callback, s16 repeat_count, u32 interval, u32 tag,
                   uintptr_t user_data, u32* msgid) {
  msg_info info{};
  info.device_id = tag;
  info.reserved = 2;
  info.user_data = user_data;
  return em_post_message(&info, callback, repeat_count, interval, msgid);
}

int em_cancel_message_by_msgid(u32 msgid) {
  if (!L() || !t_on_loop) return -1;
  msg* m = alloc_msg();
  if (!m) return OB_ERR_NO_MEMORY;
  m->handler = MSG_HANDLER_CANCEL_BY_ID;
  m->msgid = msgid;
  return post(m);
}

int em_cancel_timer(u32 msgid) { return em_cancel_message_by_msgid(msgid); }

u32 em_get_current_timestamp(void) {
  em_loop* s = L();
  // The wheel belongs to the loop thread, so a caller elsewhere gets a reading from ob_time_ms
  // instead of refreshing the wheel.
  if (!s || !t_on_loop) {
    u32 now = 0;
    ob_time_ms(&now);
    return now;
  }
  return now_ms(s);
}

int em_post_message_from_other_thread(mailbox_function function, void* argument) {
  return em_post_message_from_other_thread_with_drop(function, argument, nullptr);
}

int em_post_message_from_other_thread_with_drop(mailbox_function function, void* argument,
                                                mailbox_drop_function drop) {
  if (!function) return AF_ERR_NULL_CALLBACK;
  if (s32 failing = g_failing_post.exchange(0)) return failing;
  return mailbox_post(&g_mailbox, function, argument, drop);
}

// Code 0 clears the word without logging. Starting the loop again does not clear it.
void em_set_critical_error(s32 code) {
  g_critical.store(code);
  if (code == 0) return;
  write_urgent_to_file("em_set_critical_error:%d", code);
  print_strace_to_file();
}

s32 em_get_critical_error(void) { return g_critical.load(); }

void em_get_asyn_frame_stats(em_asyn_frame_stats* out) {
  if (!out) return;
  *out = em_asyn_frame_stats{};
  out->live_msgs = g_live_msgs.load();
  em_loop* s = L();
  if (s && t_on_loop) out->timer_nodes = s->wheel.node_count;
  mailbox_counts(&g_mailbox, &out->mailbox_free_slots, &out->mailbox_waiters,
                 &out->mailbox_queued);
}

void em_test_fail_next_post(s32 code) { g_failing_post.store(code); }

void em_test_inject_loop_error(s32 code) {
  // The exchange that reads this word also resets it, so one injection ends one run; the wake
  // spares the loop the rest of its wait.
  g_injected_error.store(code);
  mailbox_wake_loop(&g_mailbox);
}

void em_test_set_last_msgid(u32 last) { g_last_msgid.store(last); }
