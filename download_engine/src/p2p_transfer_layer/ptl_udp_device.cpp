// The transfer layer's UDP socket and its receive buffers.
#include "p2p_transfer_layer/ptl_udp_device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>
#include <vector>

#include "asyn_frame/device_handler.h"
#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "interface/ob_socket.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_cmd_handler.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// A datagram whose sender keeps it, and whom to tell when its send is over.
struct kept_send {
  void (*done)(void*, s32);
  void* user;
};

// One socket and what it has handed to the socket proxy. A socket being closed with operations
// still out is parked until the last of them is back (or the engine has stopped).
struct udp_socket_state {
  s32 sock = -1;
  bool closing = false;
  std::set<char*> receives;      // the buffers of the receives handed to the proxy
  std::set<char*> sends;        // datagrams handed to the proxy, not yet back
  std::unordered_map<const char*, kept_send> kept;  // those of them their senders keep
  std::vector<void (*)(s32, u32)> resolves;  // look-ups waiting, with their receivers
};

// A datagram the shim holds back (its own copy).
struct held_datagram {
  char* buffer;
  u32 len;
  ob_sockaddr to;
  u32 after;  // datagrams still to go out before it
};

struct send_shim {
  bool on = false;
  ptl_udp_send_shim config{};
  u64 state = 0;
  u32 count = 0;
  u32 dropped = 0;
  u32 held_total = 0;
  std::deque<held_datagram> held;
};
send_shim g_shim;

udp_socket_state* g_udp = nullptr;
std::vector<udp_socket_state*> g_parked;
u64 g_datagrams_sent = 0;

struct receive_buffers {
  u32 max = PTL_DEFAULT_MAX_UDP_BUFFERS;
  u32 min = PTL_DEFAULT_MIN_UDP_BUFFERS;
  u32 out = 0;
  bool owed = false;  // a receive could not start for want of a buffer
  bool low = false;
};
receive_buffers g_buffers;

// A datagram's send is over: the sender that keeps it hears of it, else it is freed.
void send_done(udp_socket_state* state, const char* buffer, s32 errcode) {
  auto it = state->kept.find(buffer);
  if (it != state->kept.end()) {
    const kept_send k = it->second;
    state->kept.erase(it);
    k.done(k.user, errcode);
    return;
  }
  ob_free(const_cast<char*>(buffer));
}

void release(udp_socket_state* state) {
  for (char* b : state->receives) ptl_free_udp_buffer(b);
  for (char* b : state->sends) send_done(state, b, MSG_ERR_CANCELLED);
  delete state;
}

// A parked socket whose last operation is back is closed.
void finish_if_closed(udp_socket_state* state, u32 pending) {
  if (!state->closing || pending != 0) return;
  socket_proxy_close(state->sock);
  g_parked.erase(std::remove(g_parked.begin(), g_parked.end(), state), g_parked.end());
  release(state);
}

// Straight on the loop: while no speed limit holds that direction back, datagrams are sent
// with a non-blocking call of the loop's own when none waits with the socket thread before them,
// and after each receive the socket thread reports, the loop reads what else the socket holds
// itself; the socket thread then keeps a single receive out, so datagrams are taken in the order
// they came. A burst of datagrams thus costs a system call each and one trip to the socket
// thread and back, not one trip each.
constexpr u32 kStraightReads = 64;  // datagrams read straight after one report, at most

bool is_open(udp_socket_state* state) { return state == g_udp && !state->closing; }

// Reads and hands on what the socket holds, with no receive out with the socket thread.
void read_straight(udp_socket_state* state) {
  for (u32 n = 0; n < kStraightReads && is_open(state) && state->receives.empty(); ++n) {
    char* buffer = nullptr;
    if (ptl_malloc_udp_buffer(&buffer) != SUCCESS) {
      g_buffers.owed = true;
      return;
    }
    ob_sockaddr from{};
    u32 got = 0;
    if (ob_recvfrom(state->sock, buffer, PTL_UDP_BUFFER_SIZE, &from, &got) != SUCCESS) {
      // Nothing more now (or an error, which the socket thread's receive meets too).
      ptl_free_udp_buffer(buffer);
      return;
    }
    device_count_bytes(DEVICE_UDP_RECVED, got);
    if (got >= PTL_MIN_DATAGRAM) ptl_handle_recv_cmd(&buffer, got, from.addr, ob_ntohs(from.port));
    if (buffer != nullptr) ptl_free_udp_buffer(buffer);
  }
}

int on_recvfrom(int errcode, u32 pending, char* buffer, u32 had_recv, ob_sockaddr* from,
                void* user_data) {
  auto* state = static_cast<udp_socket_state*>(user_data);
  state->receives.erase(buffer);
  if (errcode == MSG_ERR_CANCELLED || state->closing) {
    ptl_free_udp_buffer(buffer);
    finish_if_closed(state, pending);
    return 0;
  }
  if (errcode == SUCCESS && had_recv >= PTL_MIN_DATAGRAM && from != nullptr) {
    ptl_handle_recv_cmd(&buffer, had_recv, from->addr, ob_ntohs(from->port));
  }
  if (buffer != nullptr) ptl_free_udp_buffer(buffer);
  if (is_open(state) && errcode == SUCCESS && ptl_moves_straight(1) != 0) read_straight(state);
  if (is_open(state)) ptl_udp_recvfrom();
  return 0;
}

int on_sendto(int errcode, u32 pending, const char* buffer, u32, void* user_data) {
  auto* state = static_cast<udp_socket_state*>(user_data);
  state->sends.erase(const_cast<char*>(buffer));
  send_done(state, buffer, errcode);
  finish_if_closed(state, pending);
  return 0;
}

// Hands one datagram to the proxy, or sends it at once when none waits before it; the shim's
// drops and holds happen before.
int proxy_send(udp_socket_state* state, char* buffer, u32 len, const ob_sockaddr& to) {
  if (state->sends.empty() && ptl_moves_straight(0) != 0) {
    u32 sent = 0;
    if (ob_sendto(state->sock, buffer, len, &to, &sent) == SUCCESS && sent == len) {
      device_count_bytes(DEVICE_UDP_SENT, len);
      send_done(state, buffer, SUCCESS);
      return SUCCESS;
    }
    // The socket is full (or failed: the socket thread's send meets the same and reports it).
  }
  state->sends.insert(buffer);
  const int ret = socket_proxy_sendto(state->sock, buffer, len, &to, on_sendto, state);
  if (ret != SUCCESS) state->sends.erase(buffer);
  return ret;
}

u32 shim_next() {
  // xorshift64*: the same seed gives the same drops in every run.
  u64& x = g_shim.state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return static_cast<u32>((x * 0x2545F4914F6CDD1Dull) >> 32);
}

void release_held_due(udp_socket_state* state) {
  for (auto it = g_shim.held.begin(); it != g_shim.held.end();) {
    if (it->after > 0) {
      --it->after;
      ++it;
      continue;
    }
    held_datagram h = *it;
    it = g_shim.held.erase(it);
    if (proxy_send(state, h.buffer, h.len, h.to) != SUCCESS) ob_free(h.buffer);
  }
}

// 1: the shim dropped or held the datagram (it counts as sent); 0: it goes out now.
int shim_takes(udp_socket_state* state, char* buffer, u32 len, const ob_sockaddr& to, bool kept,
               const kept_send& owner) {
  if (!g_shim.on) return 0;
  const ptl_udp_send_shim& c = g_shim.config;
  // Every datagram moves the held ones on, whatever the shim applies to.
  release_held_due(state);
  if (c._only_code != 0 && (len < PTL_MIN_DATAGRAM || static_cast<u8>(buffer[4]) != c._only_code))
    return 0;
  ++g_shim.count;
  const bool drop = (c._drop_every != 0 && g_shim.count % c._drop_every == 0) ||
                    (c._drop_per_mille != 0 && shim_next() % 1000 < c._drop_per_mille);
  if (drop) {
    ++g_shim.dropped;
    if (kept) {
      owner.done(owner.user, SUCCESS);
    } else {
      ob_free(buffer);
    }
    return 1;
  }
  if (c._hold_every != 0 && g_shim.count % c._hold_every == 0) {
    // Like a datagram on the wire, a held one is out of its sender's hands: the shim keeps a
    // copy, and the sender may send the packet again meanwhile.
    char* copy = buffer;
    if (kept) {
      void* mem = nullptr;
      if (ob_malloc(len, &mem) != SUCCESS) return 0;
      std::memcpy(mem, buffer, len);
      copy = static_cast<char*>(mem);
      owner.done(owner.user, SUCCESS);
    }
    ++g_shim.held_total;
    g_shim.held.push_back(held_datagram{copy, len, to, c._hold_for});
    return 1;
  }
  return 0;
}

void set_low(bool low) {
  if (g_buffers.low == low) return;
  g_buffers.low = low;
  ptl_notify_udp_buffer_low(low ? 1 : 0);
}



}  // namespace

int ptl_init_udp_buffers(void) {
  g_buffers = receive_buffers{};
  settings_get_int_item("ptl_setting.max_udp_buffer_num", &g_buffers.max);
  settings_get_int_item("ptl_setting.min_udp_buffer_num", &g_buffers.min);
  return SUCCESS;
}

int ptl_create_udp_device(void) {
  if (g_udp != nullptr) return SUCCESS;
  u32 port = PTL_DEFAULT_UDP_PORT;
  settings_get_int_item("ptl_setting.udp_port", &port);
  ob_sockaddr address{OB_AF_INET, ob_htons(static_cast<u16>(port)), 0};
  if (ptl_get_bind_address() != 0) address = ob_sockaddr{OB_AF_INET, 0, ptl_get_bind_address()};
  s32 sock = -1;
  int ret = socket_proxy_create(&sock, OB_SOCK_DGRAM);
  if (ret != SUCCESS) return ret;
  ret = socket_proxy_bind(sock, &address);
  ob_sockaddr bound{};
  if (ret == SUCCESS) ret = ob_getsockname(sock, &bound);
  if (ret != SUCCESS) {
    socket_proxy_close(sock);
    return ret;
  }
  // One socket carries every UDT connection: its kernel buffers should hold more than one
  // receive window of datagrams (the system may grant less; nothing depends on it).
  ob_socket_set_buffer_sizes(sock, PTL_UDP_KERNEL_BUFFER, PTL_UDP_KERNEL_BUFFER);
  g_udp = new udp_socket_state;
  g_udp->sock = sock;
  ptl_set_local_udp_port(ob_ntohs(bound.port));
  return SUCCESS;
}

int ptl_udp_recvfrom(void) {
  int ret = SUCCESS;
  const size_t out = ptl_moves_straight(1) != 0 ? 1 : PTL_UDP_RECEIVES;
  while (g_udp != nullptr && !g_udp->closing && g_udp->receives.size() < out) {
    char* buffer = nullptr;
    if (ptl_malloc_udp_buffer(&buffer) != SUCCESS) {
      g_buffers.owed = true;
      break;
    }
    udp_socket_state* state = g_udp;
    state->receives.insert(buffer);
    ret = socket_proxy_recvfrom(state->sock, buffer, PTL_UDP_BUFFER_SIZE, on_recvfrom, state);
    if (ret != SUCCESS) {
      if (state->receives.erase(buffer) != 0) ptl_free_udp_buffer(buffer);
      break;
    }
  }
  return OB_PASS_UP(ret);
}

int ptl_udp_sendto(char* buffer, u32 len, u32 ip, u16 port) {
  if (buffer == nullptr) return -1;
  udp_socket_state* state = g_udp;
  if (state == nullptr || state->closing) {
    ob_free(buffer);
    return -1;
  }
  const ob_sockaddr to{OB_AF_INET, ob_htons(port), ip};
  ++g_datagrams_sent;
  if (shim_takes(state, buffer, len, to, false, kept_send{}) != 0) return SUCCESS;
  const int ret = proxy_send(state, buffer, len, to);
  if (ret != SUCCESS) ob_free(buffer);
  return OB_PASS_UP(ret);
}

int ptl_udp_sendto_kept(const char* buffer, u32 len, u32 ip, u16 port, void (*done)(void*, s32),
                        void* user) {
  udp_socket_state* state = g_udp;
  if (buffer == nullptr || done == nullptr || state == nullptr || state->closing) return -1;
  char* b = const_cast<char*>(buffer);
  const ob_sockaddr to{OB_AF_INET, ob_htons(port), ip};
  const kept_send owner{done, user};
  ++g_datagrams_sent;
  if (shim_takes(state, b, len, to, true, owner) != 0) return SUCCESS;
  state->kept[b] = owner;
  const int ret = proxy_send(state, b, len, to);
  if (ret != SUCCESS) state->kept.erase(b);
  return OB_PASS_UP(ret);
}

int ptl_udp_sendto_by_domain(char* buffer, u32 len, const char* host, u16 port) {
  if (buffer == nullptr) return -1;
  udp_socket_state* state = g_udp;
  if (state == nullptr || state->closing) {
    ob_free(buffer);
    return -1;
  }
  state->sends.insert(buffer);
  const int ret = socket_proxy_sendto_by_domain(state->sock, buffer, len, host, port, on_sendto, state);
  if (ret != SUCCESS && state->sends.erase(buffer) != 0) ob_free(buffer);
  return OB_PASS_UP(ret);
}

void ptl_test_set_udp_send_shim(const ptl_udp_send_shim* shim) {
  // Held datagrams go out (or, without a socket, are given back) before the shim changes.
  std::deque<held_datagram> held;
  held.swap(g_shim.held);
  for (held_datagram& h : held) {
    if (g_udp != nullptr && !g_udp->closing && proxy_send(g_udp, h.buffer, h.len, h.to) == SUCCESS) continue;
    ob_free(h.buffer);
  }
  g_shim = send_shim{};
  if (shim == nullptr) return;
  g_shim.on = true;
  g_shim.config = *shim;
  g_shim.state = shim->_seed != 0 ? shim->_seed : 0x9E3779B97F4A7C15ull;
}

u32 ptl_test_udp_shim_dropped(void) { return g_shim.dropped; }

u32 ptl_test_udp_shim_held(void) { return g_shim.held_total; }

namespace {

int on_resolved(int errcode, u32 pending, u32 address, void* user_data) {
  auto* state = static_cast<udp_socket_state*>(user_data);
  void (*receiver)(s32, u32) = nullptr;
  if (!state->resolves.empty()) {
    receiver = state->resolves.front();
    state->resolves.erase(state->resolves.begin());
  }
  if (state == g_udp && !state->closing && receiver != nullptr) receiver(errcode, address);
  finish_if_closed(state, pending);
  return 0;
}

}  // namespace

int ptl_udp_resolve(const char* host, u32* address, void (*receiver)(s32 errcode, u32 address)) {
  *address = 0;
  if (g_udp == nullptr || g_udp->closing) return -1;
  g_udp->resolves.push_back(receiver);
  const int ret = socket_proxy_resolve(g_udp->sock, host, address, on_resolved, g_udp);
  if (ret != SUCCESS || *address != 0) g_udp->resolves.pop_back();
  return OB_PASS_UP(ret);
}

int ptl_close_udp_device(void) {
  if (g_udp == nullptr) return SUCCESS;
  ptl_test_set_udp_send_shim(g_shim.on ? &g_shim.config : nullptr);
  udp_socket_state* state = g_udp;
  g_udp = nullptr;
  ptl_set_local_udp_port(0);
  u32 pending = 0;
  socket_proxy_peek_op_count(state->sock, SOCKET_PROXY_UDP, &pending);
  if (pending == 0) {
    socket_proxy_close(state->sock);
    release(state);
    return SUCCESS;
  }
  state->closing = true;
  g_parked.push_back(state);
  socket_proxy_cancel(state->sock, SOCKET_PROXY_UDP);
  return SUCCESS;
}

int ptl_force_close_udp_device_socket(void) {
  // The workers are gone: what they held will never come back.
  for (udp_socket_state* state : g_parked) {
    ob_close_socket(state->sock);
    release(state);
  }
  g_parked.clear();
  if (g_udp != nullptr) {
    ob_close_socket(g_udp->sock);
    release(g_udp);
    g_udp = nullptr;
  }
  g_buffers.owed = false;
  return SUCCESS;
}

s32 ptl_get_global_udp_socket(void) { return g_udp != nullptr ? g_udp->sock : -1; }

u64 ptl_udp_datagrams_sent(void) { return g_datagrams_sent; }

int ptl_malloc_udp_buffer(char** buffer) {
  *buffer = nullptr;
  if (g_buffers.out >= g_buffers.max) return OB_ERR_NO_MEMORY;
  void* mem = nullptr;
  const int ret = ob_malloc(PTL_UDP_BUFFER_SIZE, &mem);
  if (ret != SUCCESS) return ret;
  *buffer = static_cast<char*>(mem);
  ++g_buffers.out;
  if (g_buffers.max - g_buffers.out < g_buffers.min) set_low(true);
  return SUCCESS;
}

int ptl_free_udp_buffer(char* buffer) {
  if (buffer == nullptr) return SUCCESS;
  ob_free(buffer);
  if (g_buffers.out > 0) --g_buffers.out;
  if (g_buffers.max - g_buffers.out >= g_buffers.min) set_low(false);
  if (g_buffers.owed) {
    g_buffers.owed = false;
    ptl_udp_recvfrom();
  }
  return SUCCESS;
}

u32 ptl_udp_buffers_out(void) { return g_buffers.out; }

u32 ptl_udp_receives_out(void) { return g_udp != nullptr ? static_cast<u32>(g_udp->receives.size()) : 0; }

s32 ptl_udp_buffers_low(void) { return g_buffers.low ? 1 : 0; }
