#include "asyn_frame/device_reactor.h"

#include <algorithm>
#include <chrono>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/socket_reactor.h"
#include "common/ob_errcode.h"
#include "interface/ob_os.h"

namespace {

/* Whether the register queue holds a live entry (the lock is held). */
bool has_live_registration(const device_reactor* r) {
  return std::any_of(r->reg.begin(), r->reg.end(), [](msg* m) { return m != nullptr; });
}

/* Pops the first live entry of the register queue (the lock is held). */
msg* pop_live(device_reactor* r) {
  while (!r->reg.empty()) {
    msg* m = r->reg.front();
    r->reg.pop_front();
    if (m) return m;
  }
  return nullptr;
}

void push_register(device_reactor* r, msg* m) {
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->reg.push_back(m);
  }
  r->registrations.fetch_add(1, std::memory_order_release);
  /* A worker that marked itself idle before this push looks at the queue after marking, and a
   * later one finds the entry: only a marked worker can miss it, so only then is it woken. */
  if (r->spinning_workers.load(std::memory_order_seq_cst) == 0 &&
      r->idle_workers.load(std::memory_order_seq_cst) > 0)
    notice_impl(r->reg_notice);
}

/* When every worker of the reactor has died, nobody will answer what it holds: a message that
 * the loop withdraws (its time-out or cancel) gets the answers it is still owed from the
 * immediate list instead, so that its callback comes. The lock is held. */
bool answer_if_dead(device_reactor* r, msg* m, u8 new_state) {
  if (r->live_workers.load(std::memory_order_acquire) > 0) return false;
  for (msg*& entry : r->reg)
    if (entry == m) entry = nullptr;
  const long queued = std::count(r->complete.begin(), r->complete.end(), m) +
                     std::count(r->immediate.begin(), r->immediate.end(), m);
  device_set_msg_state(m, new_state);
  for (long owed = m->reactor_refs; owed > queued; --owed) r->immediate.push_back(m);
  return true;
}

}  // namespace

u8 device_msg_state(msg* m) { return msg_get_state(m); }

void device_set_msg_state(msg* m, u8 state) { msg_set_state(m, state); }

int check_register(msg* m) {
  if (device_msg_state(m) == MSG_STATE_IDLE && m->reactor_refs == 0) return SUCCESS;
  return AF_ERR_WRONG_MSG_STATE;
}

int check_unregister(msg* m) {
  u8 s = device_msg_state(m);
  if (s == MSG_STATE_REGISTERED || s == MSG_STATE_PROCESSING) return SUCCESS;
  return AF_ERR_WRONG_MSG_STATE;
}

int device_reactor_init(device_reactor* r) {
  int ret = create_notice_handle(&r->reg_notice, &r->reg_wait);
  if (ret != SUCCESS) return ret;
  ret = create_notice_handle(&r->complete_notice, &r->complete_wait);
  if (ret != SUCCESS) {
    destory_notice_handle(r->reg_notice, r->reg_wait);
    r->reg_notice = r->reg_wait = -1;
    return ret;
  }
  r->closing = false;
  return SUCCESS;
}

int device_reactor_uninit(device_reactor* r) {
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->closing = true;
    r->reg.clear();
    r->complete.clear();
    r->immediate.clear();
  }
  r->room.notify_all();
  if (r->reg_notice >= 0) destory_notice_handle(r->reg_notice, r->reg_wait);
  if (r->complete_notice >= 0) destory_notice_handle(r->complete_notice, r->complete_wait);
  r->reg_notice = r->reg_wait = r->complete_notice = r->complete_wait = -1;
  return SUCCESS;
}

int register_event(device_reactor* r, msg* m) {
  int ret = check_register(m);
  if (ret != SUCCESS) return ret;
  device_set_msg_state(m, MSG_STATE_REGISTERED);
  m->reactor_refs = 1;
  push_register(r, m);
  return SUCCESS;
}

int register_answered_event(device_reactor* r, msg* m, int result) {
  int ret = check_register(m);
  if (ret != SUCCESS) return ret;
  device_set_msg_state(m, MSG_STATE_REGISTERED);
  m->reactor_refs = 1;
  m->op_result = static_cast<s16>(result);
  std::lock_guard<std::mutex> guard(r->lock);
  r->complete.push_back(m);
  return SUCCESS;
}

int unregister_event(device_reactor* r, msg* m, u8 new_state) {
  int ret = check_unregister(m);
  if (ret != SUCCESS) return ret;
  ++m->reactor_refs;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    if (answer_if_dead(r, m, new_state)) return SUCCESS;
  }
  device_set_msg_state(m, new_state);
  push_register(r, m);
  return SUCCESS;
}

int unregister_event_immediately(device_reactor* r, msg* m, u8 new_state) {
  int ret = check_unregister(m);
  if (ret != SUCCESS) return ret;
  std::lock_guard<std::mutex> guard(r->lock);
  if (answer_if_dead(r, m, new_state)) return SUCCESS;
  if (device_msg_state(m) == MSG_STATE_REGISTERED) {
    for (msg*& entry : r->reg) {
      if (entry == m) {
        entry = nullptr;
        r->immediate.push_back(m);
        break;
      }
    }
  }
  device_set_msg_state(m, new_state);
  return SUCCESS;
}

int pop_complete_event(device_reactor* r, msg** out) {
  *out = nullptr;
  bool from_queue = false;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    if (!r->immediate.empty()) {
      *out = r->immediate.front();
      r->immediate.pop_front();
    } else if (!r->complete.empty()) {
      *out = r->complete.front();
      r->complete.pop_front();
      from_queue = true;
    }
  }
  if (!*out) return SUCCESS;
  if ((*out)->reactor_refs > 0) --(*out)->reactor_refs;
  /* The loop drains the completion notice itself after each wait. */
  if (from_queue) r->room.notify_one();
  return SUCCESS;
}

int pop_register_event(device_reactor* r, msg** out) {
  std::lock_guard<std::mutex> guard(r->lock);
  *out = pop_live(r);
  return SUCCESS;
}

int pop_register_event_with_lock(device_reactor* r, msg** out) {
  std::lock_guard<std::mutex> guard(r->lock);
  *out = pop_live(r);
  if (*out && device_msg_state(*out) == MSG_STATE_REGISTERED)
    device_set_msg_state(*out, MSG_STATE_PROCESSING);
  return SUCCESS;
}

int notice_complete_event(device_reactor* r, int result, msg* m) {
  {
    std::unique_lock<std::mutex> guard(r->lock);
    r->room.wait(guard, [r] { return r->closing || r->complete.size() < DEVICE_COMPLETE_CAPACITY; });
    if (r->closing) return SUCCESS;
    m->op_result = static_cast<s16>(result);
    r->complete.push_back(m);
  }
  /* The loop marks itself waiting before it looks at the queues a last time. */
  if (asyn_frame_answer_queued()) notice_impl(r->complete_notice);
  return SUCCESS;
}

void device_reactor_consume_notice(device_reactor* r) { reset_notice(r->reg_wait); }

bool device_reactor_idle_begin(device_reactor* r) {
  r->idle_workers.fetch_add(1, std::memory_order_seq_cst);
  bool waiting;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    waiting = has_live_registration(r);
  }
  if (waiting) r->idle_workers.fetch_sub(1, std::memory_order_seq_cst);
  return !waiting;
}

void device_reactor_idle_end(device_reactor* r) {
  r->idle_workers.fetch_sub(1, std::memory_order_seq_cst);
}

u32 device_reactor_registrations(device_reactor* r) {
  return r->registrations.load(std::memory_order_acquire);
}

bool device_reactor_spin(device_reactor* r, u32 seen, ob_thread_state* state,
                         spin_budget* budget, bool (*poll)(void* arg), void* arg) {
  /* One watcher per reactor is enough: while it watches, no sleeper is woken, and a second one
   * would only race it for the same registrations. */
  if (r->spinning_workers.fetch_add(1, std::memory_order_seq_cst) > 0) {
    r->spinning_workers.fetch_sub(1, std::memory_order_seq_cst);
    return r->registrations.load(std::memory_order_acquire) != seen;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::microseconds window{budget->window_us};
  bool came = false;
  for (;;) {
    for (int i = 0; i < 32 && !came; ++i) {
      came = r->registrations.load(std::memory_order_acquire) != seen;
      if (!came) cpu_relax();
    }
    if (came || (poll && poll(arg))) {
      came = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= window) break;
    if (state->load() != OB_THREAD_RUNNING) break;
    /* Registrations come from the loop alone: while it waits, none is coming. */
    if (asyn_frame_loop_waiting()) break;
  }
  if (came)
    budget->found();
  else
    budget->missed();
  /* Once it stops spinning, a registration that comes after this point wakes a sleeper; one
   * that came before is found by the caller's idle_begin. */
  r->spinning_workers.fetch_sub(1, std::memory_order_seq_cst);
  return came;
}

bool device_reactor_has_answers(device_reactor* r) {
  std::lock_guard<std::mutex> guard(r->lock);
  return !r->immediate.empty() || !r->complete.empty();
}

void device_request_stop(ob_thread_state* state) {
  s32 running = OB_THREAD_RUNNING;
  state->compare_exchange_strong(running, OB_THREAD_STOP);  /* a finished worker stays 4 */
}

int device_reactor_stop_worker(device_reactor* r, ob_thread_state* state, ob_task_handle handle) {
  device_request_stop(state);
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->closing = true;
    r->complete.clear();
  }
  r->room.notify_all();
  if (wait_thread(state, r->reg_notice) != SUCCESS) return -1;
  ob_finish_task(handle);
  return SUCCESS;
}

int device_start_worker(device_reactor* reactor, ob_task_proc proc, u32 stack, void* arg,
                        ob_thread_state* state, ob_task_handle* handle) {
  state->store(OB_THREAD_STARTING);
  int ret = ob_create_task(proc, stack, arg, handle);
  if (ret != SUCCESS) return ret;
  while (state->load() == OB_THREAD_STARTING) ob_sleep(1);
  if (state->load() == OB_THREAD_RUNNING) {
    reactor->live_workers.fetch_add(1, std::memory_order_acq_rel);
    return SUCCESS;
  }
  ob_finish_task(*handle);
  return OB_ERR_GENERIC;
}

void device_worker_fail(device_reactor* reactor, ob_thread_state* state, int code) {
  set_critical_error(code);
  reactor->live_workers.fetch_sub(1, std::memory_order_acq_rel);
  finished_thread(state);
}

int device_reactor_unregister_or_answer(device_reactor* r, msg* m, u8 new_state) {
  std::lock_guard<std::mutex> guard(r->lock);
  if (!answer_if_dead(r, m, new_state)) device_set_msg_state(m, new_state);
  return SUCCESS;
}

namespace {

/* A registration wakes one sleeper at most, and none while a worker watches the queue: a worker
 * that takes one message while more wait behind it wakes the next sleeper before it works, or
 * those messages would wait for its whole operation (or for ever, when it is held). */
void pass_on_waiting(device_reactor* r) {
  if (r->spinning_workers.load(std::memory_order_seq_cst) != 0 ||
      r->idle_workers.load(std::memory_order_seq_cst) == 0)
    return;  // a watcher will take them, or nobody sleeps who could
  bool more;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    more = has_live_registration(r);
  }
  if (more) notice_impl(r->reg_notice);
}

int serve_queue(device_worker* w) {
  while (w->state.load() == OB_THREAD_RUNNING) {
    msg* m = nullptr;
    int ret = w->take_one ? pop_register_event_with_lock(w->reactor, &m)
                          : pop_register_event(w->reactor, &m);
    if (ret != SUCCESS) return ret;
    if (!m) return SUCCESS;
    pass_on_waiting(w->reactor);
    int result = SUCCESS;
    ret = w->process(w, m, &result);
    if (ret == SUCCESS) ret = notice_complete_event(w->reactor, result, m);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

void* device_worker_main(void* arg) {
  auto* w = static_cast<device_worker*>(arg);
  ob_ignore_signal();
  w->state.store(OB_THREAD_RUNNING);
  /* After its work the worker sleeps at once rather than watch the queue: its operations are
   * long beside a wake-up, and watching cost more processor time than the wake-ups it saved. */
  while (w->state.load() == OB_THREAD_RUNNING) {
    if (device_reactor_idle_begin(w->reactor)) {
      s32 ready = -1;
      int waited = wait_for_notice(w->box, 1, &ready, -1);
      device_reactor_idle_end(w->reactor);
      if (waited < 0) {
        device_worker_fail(w->reactor, &w->state, OB_ERR_GENERIC);
        return nullptr;
      }
      device_reactor_consume_notice(w->reactor);
    }
    int ret = serve_queue(w);
    if (ret != SUCCESS) {
      device_worker_fail(w->reactor, &w->state, ret);
      return nullptr;
    }
  }
  /* A stop's notice woke this worker alone: pass it on to the next sleeper of the reactor. */
  notice_impl(w->reactor->reg_notice);
  finished_thread(&w->state);
  return nullptr;
}

}  // namespace

int device_worker_start(device_worker* w, u32 stack) {
  int ret = create_waitable_container(&w->box);
  /* Workers of one reactor share its register notice; a registration wakes one of them. */
  if (ret == SUCCESS) ret = add_shared_notice_handle(w->box, w->reactor->reg_wait);
  if (ret == SUCCESS) {
    ret = device_start_worker(w->reactor, device_worker_main, stack, w, &w->state, &w->thread);
  }
  if (ret != SUCCESS && w->box) {
    destory_waitable_container(w->box);
    w->box = nullptr;
  }
  return ret;
}

int device_worker_stop(device_worker* w) {
  if (!w->box) return SUCCESS;
  int ret = device_reactor_stop_worker(w->reactor, &w->state, w->thread);
  if (ret != SUCCESS) return ret;  /* still running: its container stays with it */
  destory_waitable_container(w->box);
  w->box = nullptr;
  return SUCCESS;
}

int put_into_reactor(msg* m) {
  switch (m->info.device_type) {
    case DEVICE_FS: return register_fs_event(m);
    case DEVICE_SOCKET_TCP:
    case DEVICE_SOCKET_UDP: return register_socket_event(m);
    case DEVICE_NONE: return m->info.device_op == OP_DNS ? register_dns_event(m) : SUCCESS;
    default: return SUCCESS;
  }
}

int cancel_from_reactor(msg* m, u8 new_state) {
  switch (m->info.device_type) {
    case DEVICE_FS: return unregister_fs(m, new_state);
    case DEVICE_SOCKET_TCP:
    case DEVICE_SOCKET_UDP: return unregister_socket(m, new_state);
    case DEVICE_NONE: return m->info.device_op == OP_DNS ? unregister_dns(m, new_state) : SUCCESS;
    default: return SUCCESS;
  }
}

namespace {

int no_para_slabs(void) { return SUCCESS; }
void no_para_slabs_uninit(void) {}

constexpr asyn_frame_device_ops g_device_ops = {
    no_para_slabs,          no_para_slabs_uninit,    alloc_and_copy_para,
    dealloc_parameter,      init_socket_reactor,     uninit_socket_reactor,
    init_fs_reactor,        uninit_fs_reactor,       init_dns_reactor,
    uninit_dns_reactor,     put_into_reactor,        cancel_from_reactor,
    get_complete_socket_msg, get_complete_fs_msg,    get_complete_dns_msg,
    cancel_socket,          peek_op_count,
};

}  // namespace

const asyn_frame_device_ops* device_module_ops(void) { return &g_device_ops; }

int install_device_module(void) { return set_asyn_frame_device_ops(&g_device_ops); }
