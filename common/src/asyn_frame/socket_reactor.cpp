#include "asyn_frame/socket_reactor.h"

#include <stdio.h>

#include <algorithm>
#include <deque>
#include <list>
#include <map>

#include "asyn_frame/af_test.h"
#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/device_handler.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/selector.h"
#include "interface/ob_socket.h"

namespace {

/* One socket with operations. The loop keeps `handovers` and `msgs`; the worker keeps the
 * chains, the channel and the count of registrations waiting for a channel. */
struct socket_node {
  s32 fd = -1;
  s32 handovers = 0;            /* registrations and unregistrations not yet answered */
  std::list<msg*> msgs;         /* every message registered on the socket */
  std::deque<msg*> reads;       /* accept, receive, receive-from */
  std::deque<msg*> writes;      /* send, send-to, connect */
  bool has_channel = false;     /* a selector channel, while a chain is non-empty */
  u32 deferred = 0;             /* registrations waiting for a free channel */
};

/* A new operation waiting for a channel; `attempted` once it was tried and would block. */
struct deferred_op {
  msg* m;
  bool attempted;
};

struct socket_worker {
  device_reactor reactor;
  selector* sel = nullptr;
  ob_thread_state state{OB_THREAD_FINISHED};
  ob_task_handle thread{};
  std::map<s32, socket_node*> nodes;   /* loop side, by descriptor */
  std::deque<deferred_op> deferred;    /* worker side: new operations waiting for a channel */
  spin_budget spin;                    /* worker side */
};

socket_worker* g_worker = nullptr;

constexpr uintptr_t NOTICE_CHANNEL_DATA = 0;
constexpr s32 NOT_ATTEMPTED = -1;

enum class side { read, write, bad };

side side_of(const msg* m) {
  switch (m->info.device_op) {
    case OP_ACCEPT:
    case OP_RECV:
    case OP_RECVFROM: return side::read;
    case OP_SEND:
    case OP_SENDTO:
    case OP_CONNECT: return side::write;
    default: return side::bad;
  }
}

std::deque<msg*>& chain_of(socket_node* node, side s) {
  return s == side::read ? node->reads : node->writes;
}

bool state_withdrawn(msg* m) {
  u8 s = device_msg_state(m);
  return s == MSG_STATE_CANCELLED || s == MSG_STATE_TIMEOUT;
}

/* ---- worker side ---- */

int answer(socket_worker* w, msg* m, int result) {
  return notice_complete_event(&w->reactor, result, m);
}

/* Wants reading while reads wait and writing while writes wait; no channel when neither. */
int update_channel(socket_worker* w, socket_node* node) {
  u16 wanted = (node->reads.empty() ? 0 : CHANNEL_READ) | (node->writes.empty() ? 0 : CHANNEL_WRITE);
  uintptr_t data = reinterpret_cast<uintptr_t>(node);
  if (wanted == 0) {
    if (!node->has_channel) return SUCCESS;
    node->has_channel = false;
    int ret = del_a_channel(w->sel, -1, node->fd);
    return ret == AF_ERR_CHANNEL_NOT_FOUND ? SUCCESS : ret;
  }
  if (node->has_channel) return modify_a_channel(w->sel, -1, node->fd, wanted, data);
  int ret = add_a_channel(w->sel, node->fd, wanted, data);
  if (ret == SUCCESS) node->has_channel = true;
  return ret;
}

int attempt(msg* m, s32* flag, s32 first) {
  *flag = first;
  return handle_msg(&m->info, flag);
}

bool remove_from(std::deque<msg*>& q, msg* m) {
  auto it = std::find(q.begin(), q.end(), m);
  if (it == q.end()) return false;
  q.erase(it);
  return true;
}

bool remove_deferred(socket_worker* w, msg* m) {
  auto it = std::find_if(w->deferred.begin(), w->deferred.end(),
                         [m](const deferred_op& d) { return d.m == m; });
  if (it == w->deferred.end()) return false;
  w->deferred.erase(it);
  return true;
}

/* An unregistration, or a registration withdrawn before the worker saw it: a message still
 * waiting (on its chain, or for a channel) is answered for its registration, and every entry is
 * answered once for itself. */
int take_withdrawn(socket_worker* w, msg* m, socket_node* node, side s) {
  int ret = SUCCESS;
  if (remove_from(chain_of(node, s), m)) {
    ret = update_channel(w, node);
    if (ret == SUCCESS) ret = answer(w, m, MSG_ERR_TIMEOUT);
  } else if (remove_deferred(w, m)) {
    --node->deferred;
    ret = answer(w, m, MSG_ERR_TIMEOUT);
  }
  if (ret != SUCCESS) return ret;
  return answer(w, m, MSG_ERR_TIMEOUT);
}

/* An operation that did not complete at once waits on its chain (unless it was withdrawn in the
 * meantime, which answers it with the attempt's result). */
int park(socket_worker* w, msg* m, socket_node* node, side s, int result) {
  if (state_withdrawn(m)) return answer(w, m, result);
  chain_of(node, s).push_back(m);
  return update_channel(w, node);
}

/* A new operation is attempted at once when its chain is empty. */
int take_new(socket_worker* w, msg* m, socket_node* node, side s) {
  int result = NOT_ATTEMPTED;
  if (chain_of(node, s).empty()) {
    s32 flag = 0;
    result = attempt(m, &flag, 1);
    if (flag == 1) return answer(w, m, result);
  }
  return park(w, m, node, s, result);
}

void defer(socket_worker* w, msg* m, socket_node* node, bool attempted) {
  ++node->deferred;
  w->deferred.push_back(deferred_op{m, attempted});
}

int take_registration(socket_worker* w, msg* m) {
  auto* node = static_cast<socket_node*>(m->reactor_link);
  side s = side_of(m);
  if (!node || s == side::bad) return DEVICE_ERR_BAD_SOCKET_OP;
  switch (device_msg_state(m)) {
    case MSG_STATE_CANCELLED:
    case MSG_STATE_TIMEOUT: return take_withdrawn(w, m, node, s);
    case MSG_STATE_REGISTERED:
    case MSG_STATE_PROCESSING: {
      /* Behind an operation of the same socket that waits for a channel: wait too, in order. */
      if (node->deferred > 0) {
        defer(w, m, node, false);
        return SUCCESS;
      }
      if (node->has_channel || !is_channel_full(w->sel)) return take_new(w, m, node, s);
      /* Every channel is busy and this socket has none (so both its chains are empty): the
       * operation may still complete at once; only if it would block does it need a channel. */
      s32 flag = 0;
      int result = attempt(m, &flag, 1);
      if (flag == 1) return answer(w, m, result);
      if (state_withdrawn(m)) return answer(w, m, result);
      defer(w, m, node, true);
      return SUCCESS;
    }
    default: return DEVICE_ERR_BAD_MSG_STATE;
  }
}

/* Operations that waited for a channel go first, in order, while channels are free. One that was
 * already attempted is not attempted again (a second connect would fail); it waits for
 * readiness. */
int take_deferred(socket_worker* w) {
  while (!w->deferred.empty()) {
    deferred_op d = w->deferred.front();
    auto* node = static_cast<socket_node*>(d.m->reactor_link);
    if (!node->has_channel && is_channel_full(w->sel)) return SUCCESS;
    w->deferred.pop_front();
    --node->deferred;
    side s = side_of(d.m);
    int ret;
    if (state_withdrawn(d.m)) ret = take_withdrawn(w, d.m, node, s);
    else if (d.attempted) ret = park(w, d.m, node, s, NOT_ATTEMPTED);
    else ret = take_new(w, d.m, node, s);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

/* One result for the first read and the first write of a socket with an error or end of file. */
int on_error_event(socket_worker* w, socket_node* node) {
  if (node->reads.empty() && node->writes.empty()) return DEVICE_ERR_EMPTY_CHAIN;
  msg* r = nullptr;
  msg* wr = nullptr;
  if (!node->reads.empty()) {
    r = node->reads.front();
    node->reads.pop_front();
  }
  if (!node->writes.empty()) {
    wr = node->writes.front();
    node->writes.pop_front();
  }
  int result = get_socket_error(node->fd);
  if (result == SUCCESS && r) {
    s32 flag = 0;
    int read = attempt(r, &flag, 0);
    result = flag == 1 ? read : DEVICE_ERR_PEER_CLOSED;
  }
  if (result == SUCCESS && wr) {
    result = get_socket_error(node->fd);
    if (result == SUCCESS) result = DEVICE_ERR_PEER_CLOSED;
  }
  int ret = update_channel(w, node);
  if (ret == SUCCESS && r) ret = answer(w, r, result);
  if (ret == SUCCESS && wr) ret = answer(w, wr, result);
  return ret;
}

int on_ready(socket_worker* w, socket_node* node, std::deque<msg*>& chain) {
  if (chain.empty()) return DEVICE_ERR_EMPTY_CHAIN;
  msg* m = chain.front();
  s32 flag = 0;
  int result = attempt(m, &flag, 0);
  if (flag != 1 && !state_withdrawn(m)) return SUCCESS;
  chain.pop_front();
  int ret = update_channel(w, node);
  return ret == SUCCESS ? answer(w, m, result) : ret;
}

/* Handles the ready channels after waiting at most timeout_ms; *worked counts the sockets
 * served. */
int handle_events(socket_worker* w, s32 timeout_ms, int* worked) {
  if (selector_wait(w->sel, timeout_ms) < 0) return OB_ERR_GENERIC;
  for (s32 pos = 0; w->state.load() == OB_THREAD_RUNNING; ++pos) {
    if (get_next_channel(w->sel, &pos) != SUCCESS) break;
    uintptr_t data = get_channel_data(w->sel, pos);
    if (data == NOTICE_CHANNEL_DATA) {
      device_reactor_consume_notice(&w->reactor);
      continue;
    }
    ++*worked;
    auto* node = reinterpret_cast<socket_node*>(data);
    int ret = SUCCESS;
    if (is_channel_error(w->sel, pos)) {
      ret = on_error_event(w, node);
    } else {
      bool writable = is_channel_writable(w->sel, pos);
      if (is_channel_readable(w->sel, pos)) ret = on_ready(w, node, node->reads);
      if (ret == SUCCESS && writable) ret = on_ready(w, node, node->writes);
    }
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

int take_registrations(socket_worker* w, int* worked) {
  while (w->state.load() == OB_THREAD_RUNNING) {
    int ret = take_deferred(w);
    if (ret != SUCCESS) return ret;
    msg* m = nullptr;
    pop_register_event(&w->reactor, &m);
    if (!m) return SUCCESS;
    ++*worked;
    ret = take_registration(w, m);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

/* Between spin rounds: whether a socket that waits for readiness has become ready. */
bool has_ready_sockets(void* arg) {
  selector* sel = static_cast<socket_worker*>(arg)->sel;
  return get_channel_count(sel) > 1 && selector_wait(sel, 0) > 0;
}

void* socket_handler(void* arg) {
  auto* w = static_cast<socket_worker*>(arg);
  ob_ignore_signal();
  w->state.store(OB_THREAD_RUNNING);
  bool spun = false;
  while (w->state.load() == OB_THREAD_RUNNING) {
    int worked = 0;
    int ret = SUCCESS;
    if (spun) {
      ret = handle_events(w, 0, &worked);
    } else {
      bool idle = device_reactor_idle_begin(&w->reactor);
      ret = handle_events(w, idle ? -1 : 0, &worked);
      if (idle) device_reactor_idle_end(&w->reactor);
    }
    u32 seen = device_reactor_registrations(&w->reactor);
    if (ret == SUCCESS) ret = take_registrations(w, &worked);
    if (ret != SUCCESS) {
      device_worker_fail(&w->reactor, &w->state, ret);
      return nullptr;
    }
    spun = worked > 0 && device_reactor_spin(&w->reactor, seen, &w->state, &w->spin, has_ready_sockets, w);
  }
  finished_thread(&w->state);
  return nullptr;
}

/* The nodes only: a descriptor belongs to whoever created it and is closed by its owner alone
 * (closing it here would close a number that the owner, or by then someone else, still holds). */
void free_nodes(socket_worker* w) {
  for (auto& [fd, node] : w->nodes) delete node;
  w->nodes.clear();
}

/* ---- loop side ---- */

/* A send or receive that the loop may try itself before handing it over, while the worker is
 * alive. On a stream socket no other operation may be registered on it (so the worker holds none
 * to keep in order, and no answer of the socket is overtaken). A datagram socket keeps
 * receive-froms out at the worker all the time, and its datagrams go out and come in apart: a
 * send-to may go straight while receives wait there, and the other way round, as long as no
 * other operation of its own direction is registered. On a busy connection the data is usually
 * there already, and the attempt saves two thread hand-offs (and often two wake-ups) per
 * operation; one that would block goes to the worker with what it has done so far.
 *
 * A stream socket's send is not tried beside a waiting receive: its worker, asleep in the
 * selector, would then have to be woken for each answer of a request-answer exchange, where a
 * send handed to it keeps it watching the socket for the answer (with one request of 16 KiB in
 * flight per connection that cost less CPU but was no faster, at times slower). */
bool loop_may_attempt(socket_worker* w, const socket_node* node, const msg* m) {
  bool datagram = false;
  switch (m->info.device_op) {
    case OP_RECV:
    case OP_SEND: break;
    case OP_RECVFROM:
    case OP_SENDTO: datagram = true; break;
    default: return false;
  }
  if (w->reactor.live_workers.load(std::memory_order_acquire) == 0) return false;
  const side own = side_of(m);
  for (const msg* other : node->msgs)
    if (other != m && (!datagram || side_of(other) == own)) return false;
  return true;
}

int register_or_answer(socket_worker* w, socket_node* node, msg* m) {
  if (loop_may_attempt(w, node, m)) {
    int ret = check_register(m);
    if (ret != SUCCESS) return ret;
    s32 flag = 0;
    int result = attempt(m, &flag, 1);
    if (flag == 1) return register_answered_event(&w->reactor, m, result);
  }
  return register_event(&w->reactor, m);
}

void release_node_if_idle(socket_worker* w, socket_node* node) {
  if (node->handovers > 0 || !node->msgs.empty()) return;
  w->nodes.erase(node->fd);
  delete node;
}

}  // namespace

int init_socket_reactor(s32* complete_wait) {
  if (g_worker) return AF_ERR_ALREADY_STARTED;
  auto* w = new (std::nothrow) socket_worker;
  if (!w) return OB_ERR_NO_MEMORY;
  int ret = device_reactor_init(&w->reactor);
  if (ret != SUCCESS) {
    delete w;
    return ret;
  }
  ret = create_selector(SOCKET_REACTOR_CHANNELS, &w->sel);
  if (ret == SUCCESS) ret = add_a_channel(w->sel, w->reactor.reg_wait, CHANNEL_READ, NOTICE_CHANNEL_DATA);
  if (ret == SUCCESS)
    ret = device_start_worker(&w->reactor, socket_handler, device_worker_stack(0), w, &w->state,
                              &w->thread);
  if (ret != SUCCESS) {
    if (w->sel) destory_selector(w->sel);
    device_reactor_uninit(&w->reactor);
    delete w;
    return ret;
  }
  *complete_wait = w->reactor.complete_wait;
  g_worker = w;
  return SUCCESS;
}

int uninit_socket_reactor(void) {
  socket_worker* w = g_worker;
  if (!w) return SUCCESS;
  if (device_reactor_stop_worker(&w->reactor, &w->state, w->thread) != SUCCESS) {
    /* The worker did not stop: leave its records to it rather than free them under it. */
    g_worker = nullptr;
    return OB_ERR_GENERIC;
  }
  free_nodes(w);
  destory_selector(w->sel);
  device_reactor_uninit(&w->reactor);
  delete w;
  g_worker = nullptr;
  return SUCCESS;
}

int register_socket_event(msg* m) {
  socket_worker* w = g_worker;
  if (!w) return OB_ERR_GENERIC;
  s32 fd = static_cast<s32>(m->info.device_id);
  socket_node*& node = w->nodes[fd];
  if (!node) {
    node = new (std::nothrow) socket_node;
    if (!node) {
      w->nodes.erase(fd);
      return OB_ERR_NO_MEMORY;
    }
    node->fd = fd;
  }
  socket_node* n = node;
  ++n->handovers;
  n->msgs.push_back(m);
  m->reactor_link = n;
  int ret = register_or_answer(w, n, m);
  if (ret != SUCCESS) {
    --n->handovers;
    n->msgs.pop_back();
    m->reactor_link = nullptr;
    release_node_if_idle(w, n);
  }
  return ret;
}

int unregister_socket(msg* m, u8 new_state) {
  socket_worker* w = g_worker;
  auto* node = static_cast<socket_node*>(m->reactor_link);
  if (!w || !node) return DEVICE_ERR_NO_SOCKET_NODE;
  ++node->handovers;
  int ret = unregister_event(&w->reactor, m, new_state);
  if (ret != SUCCESS) --node->handovers;
  return ret;
}

int get_complete_socket_msg(msg** out) {
  *out = nullptr;
  socket_worker* w = g_worker;
  if (!w) return SUCCESS;
  while (true) {
    msg* m = nullptr;
    pop_complete_event(&w->reactor, &m);
    if (!m) return SUCCESS;
    auto* node = static_cast<socket_node*>(m->reactor_link);
    if (!node) {
      printf("\n #### get_complete_socket_msg(0x%X):%d ####\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(m)), m->op_result);
      continue;
    }
    --node->handovers;
    if (m->reactor_refs == 0) {
      node->msgs.remove(m);
      m->reactor_link = nullptr;
    }
    m->info.pending_op_count = static_cast<s16>(node->msgs.size());
    release_node_if_idle(w, node);
    *out = m;
    return SUCCESS;
  }
}

int cancel_socket(u32 socket) {
  socket_worker* w = g_worker;
  if (!w) return SUCCESS;
  auto it = w->nodes.find(static_cast<s32>(socket));
  if (it == w->nodes.end()) return SUCCESS;
  std::list<msg*> msgs = it->second->msgs;  /* unregistering never changes the list */
  for (msg* m : msgs) {
    u8 s = device_msg_state(m);
    if (s != MSG_STATE_REGISTERED && s != MSG_STATE_PROCESSING) {
      device_set_msg_state(m, MSG_STATE_CANCELLED);
      continue;
    }
    int ret = asyn_frame_take_off_timer(m);
    if (ret == SUCCESS) ret = unregister_socket(m, MSG_STATE_CANCELLED);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

int peek_op_count(u32 socket, u32* count) {
  *count = 0;
  socket_worker* w = g_worker;
  if (!w) return SUCCESS;
  auto it = w->nodes.find(static_cast<s32>(socket));
  if (it != w->nodes.end()) *count = static_cast<u32>(it->second->msgs.size());
  return SUCCESS;
}

bool socket_reactor_test_has_answers(void) {
  return g_worker != nullptr && device_reactor_has_answers(&g_worker->reactor);
}
