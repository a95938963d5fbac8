// UDT's module, device table and connection life: handshake, keepalive, reset, close, tick.
#include <map>
#include <tuple>
#include <unordered_set>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/ob_peerid.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "interface/ob_random.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

using device_key = std::tuple<u16, u16, u32>;

struct udt_module {
  udt_hooks hooks{};
  std::map<device_key, udt_device*> table;
  std::unordered_set<const udt_device*> alive;  // every device not yet freed
  u16 port_counter = 1;
  u32 seq_base = 0;
  u32 own_hash = 0;
  bool own_hash_known = false;
  bool buffers_low = false;
};

udt_module g_udt;

device_key key_of(const udt_device* d) { return {d->_own_port, d->_peer_port, d->_peer_hash}; }

// Once a device has a peer (from its connect or the request it answered), its packets must come
// from that peer's address and port: the key alone is the packet's own word.
bool from_peer(const udt_device* d, u32 ip, u16 port) {
  return d->_state == UDT_STATE_NEW || d->_state == UDT_STATE_CLOSED ||
         (ip == d->_peer_ip && port == d->_peer_udp_port);
}

void stop_syn_timer(udt_device* d) {
  if (d->_syn_timer != 0) cancel_timer(d->_syn_timer);
  d->_syn_timer = 0;
}

void send_syn(udt_device* d, u32 flag) {
  char* buffer = nullptr;
  u32 len = 0;
  const u32 ack = flag == 1 ? d->_next_expected : 0;
  if (udt_build_syn(d, flag, ack, &buffer, &len) == SUCCESS) udt_send_to_peer(d, buffer, len);
}

void on_syn_tick(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  auto* d = reinterpret_cast<udt_device*>(info->user_data);
  if (errcode == MSG_ERR_CANCELLED || !udt_device_alive(d) || msgid != d->_syn_timer) return;
  ++d->_retry;
  if (d->_retry <= UDT_SYN_MAX_RESENDS) {
    send_syn(d, d->_state == UDT_STATE_ANSWER_SENT ? 1 : 0);
    return;
  }
  stop_syn_timer(d);
  udt_notify_connect_result(d, -1, false);
}

int start_syn_timer(udt_device* d) {
  stop_syn_timer(d);
  return start_timer(on_syn_tick, MSG_REPEAT_FOREVER, UDT_SYN_RETRY_MS, 0,
                     reinterpret_cast<uintptr_t>(d), &d->_syn_timer);
}

void on_device_tick(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  auto* d = reinterpret_cast<udt_device*>(info->user_data);
  if (errcode == MSG_ERR_CANCELLED || !udt_device_alive(d) || msgid != d->_timer) return;
  if (d->_state != UDT_STATE_CONNECTED) return;
  const u32 now = udt_now();
  udt_serve_waiting(d);
  udt_check_timeouts(d);
  if (now - d->_last_send >= UDT_KEEPALIVE_MS) {
    char* buffer = nullptr;
    u32 len = 0;
    if (udt_build_short(d, UDT_KEEPALIVE, &buffer, &len) == SUCCESS) udt_send_to_peer(d, buffer, len);
  }
  if (d->_ack_pending && seq_ge(now, d->_ack_due)) udt_send_ack_answer(d);
  if (now - d->_last_recv >= UDT_IDLE_LIMIT_MS) udt_report_recv_error(d, UDT_ERR_IDLE);
}

int active_connect(udt_device* d, u32 ip, u16 port) {
  d->_state = UDT_STATE_REQUEST_SENT;
  d->_retry = 0;
  d->_peer_ip = ip;
  d->_peer_udp_port = port;
  const int ret = start_syn_timer(d);
  if (ret != SUCCESS) return ret;
  send_syn(d, 0);
  return SUCCESS;
}

template <typename Packet, typename Act>
int to_device(const Packet& p, u32 ip, u16 port, Act act) {
  udt_device* d = udt_find_device(p._dst_port, p._src_port, p._peer_hash);
  if (d == nullptr || !from_peer(d, ip, port)) return -1;
  return act(d);
}

void free_device(udt_device* d) {
  g_udt.alive.erase(d);
  delete d;
}

}  // namespace

// ---- shared with the other files ----

const udt_hooks& udt_hooks_of(void) { return g_udt.hooks; }

u32 udt_now(void) { return ob_now_ms(); }

int udt_send_to_peer(udt_device* d, char* buffer, u32 len) {
  d->_last_send = udt_now();
  if (g_udt.hooks.sendto == nullptr) {
    ob_free(buffer);
    return -1;
  }
  return g_udt.hooks.sendto(buffer, len, d->_peer_ip, d->_peer_udp_port);
}

void udt_notify_connect_result(udt_device* d, s32 errcode, bool acknowledge) {
  if (errcode == SUCCESS) {
    udt_init_connection(d);
    d->_last_recv = udt_now();
    const int ret = start_timer(on_device_tick, MSG_REPEAT_FOREVER, UDT_TICK_MS, 0,
                                reinterpret_cast<uintptr_t>(d), &d->_timer);
    if (ret == SUCCESS) {
      d->_state = UDT_STATE_CONNECTED;
      // The ACK that completes the peer's handshake goes out before the owner hears of the
      // connection: what the owner sends at once must not reach the peer before it.
      if (acknowledge) udt_send_ack_answer(d);
    } else {
      errcode = -1;
    }
  }
  if (errcode != SUCCESS) d->_state = UDT_STATE_CLOSED;
  if (g_udt.hooks.notify_connect != nullptr) g_udt.hooks.notify_connect(d->_owner, errcode);
}

void udt_report_recv_error(udt_device* d, s32 errcode) {
  const u8 kind = d->_read._pending ? d->_read._kind : static_cast<u8>(UDT_RECV_CMD);
  if (g_udt.hooks.notify_recv != nullptr) g_udt.hooks.notify_recv(d->_owner, errcode, kind, 0);
}

bool udt_device_alive(const udt_device* d) { return g_udt.alive.count(d) != 0; }

bool udt_buffers_low(void) { return g_udt.buffers_low; }

// ---- module ----

int init_udt_modular(const udt_hooks* hooks) {
  g_udt.hooks = hooks != nullptr ? *hooks : udt_hooks{};
  // Both numbers come from the system's generator: two processes started together must not
  // share them (a peer could otherwise take one connection's packets for another's).
  g_udt.port_counter = ob_random_u16();
  if (g_udt.port_counter == 0) g_udt.port_counter = 1;
  g_udt.seq_base = ob_random_u32();
  g_udt.own_hash_known = false;
  g_udt.buffers_low = false;
  g_udt.table.clear();
  udt_local_peerid_hashcode();
  return SUCCESS;
}

int uninit_udt_modular(void) {
  while (!g_udt.table.empty()) udt_device_close(g_udt.table.begin()->second);
  g_udt.hooks = udt_hooks{};
  return SUCCESS;
}

// ---- table ----

int udt_device_create(udt_device** out, u16 own_port, u16 peer_port, u32 peer_hash, void* owner) {
  *out = nullptr;
  if ((ob_get_net_type() & OB_NET_TYPE_GATEWAY_BIT) != 0) return -1;
  auto* d = new (std::nothrow) udt_device{};
  if (d == nullptr) return OB_ERR_NO_MEMORY;
  d->_own_port = own_port;
  d->_peer_port = peer_port;
  d->_peer_hash = peer_hash;
  d->_owner = owner;
  d->_state = UDT_STATE_NEW;
  d->_recv_window = UDT_INITIAL_RECV_WINDOW;
  d->_isn = udt_get_seq_num();
  g_udt.alive.insert(d);
  *out = d;
  return SUCCESS;
}

int udt_add_device(udt_device* d) {
  return g_udt.table.emplace(key_of(d), d).second ? SUCCESS : -1;
}

int udt_device_create_added(udt_device** out, u16 own_port, u16 peer_port, u32 peer_hash,
                            void* owner) {
  *out = nullptr;
  udt_device* d = nullptr;
  const int ret = udt_device_create(&d, own_port, peer_port, peer_hash, owner);
  if (ret != SUCCESS) return ret;
  if (udt_add_device(d) != SUCCESS) {
    udt_device_close(d);
    return -1;
  }
  *out = d;
  return SUCCESS;
}

int udt_remove_device(udt_device* d) {
  auto it = g_udt.table.find(key_of(d));
  if (it == g_udt.table.end() || it->second != d) return -1;
  g_udt.table.erase(it);
  return SUCCESS;
}

udt_device* udt_find_device(u16 own_port, u16 peer_port, u32 peer_hash) {
  auto it = g_udt.table.find(device_key{own_port, peer_port, peer_hash});
  return it == g_udt.table.end() ? nullptr : it->second;
}

// ---- connection ----

int udt_device_connect(udt_device* d, u32 ip, u16 port) {
  if (d->_state != UDT_STATE_NEW) return -1;
  return active_connect(d, ip, port);
}

int udt_device_notify_punch_hole_success(udt_device* d, u32 ip, u16 port) {
  return d->_state == UDT_STATE_NEW ? active_connect(d, ip, port) : SUCCESS;
}

int udt_send_syn_request(udt_device* d, u32 ip, u16 port) {
  char* buffer = nullptr;
  u32 len = 0;
  if (udt_build_syn(d, 0, 0, &buffer, &len) != SUCCESS) return -1;
  d->_last_send = udt_now();
  return g_udt.hooks.sendto != nullptr ? g_udt.hooks.sendto(buffer, len, ip, port)
                                       : (ob_free(buffer), -1);
}

int udt_passive_connect(udt_device* d, const udt_syn_packet* syn, u32 ip, u16 port) {
  d->_peer_ip = ip;
  d->_peer_udp_port = port;
  d->_peer_window = syn->_window;
  d->_next_expected = syn->_seq + 1;
  d->_highest_seq_seen = syn->_seq;
  d->_state = UDT_STATE_ANSWER_SENT;
  d->_retry = 0;
  const int ret = start_syn_timer(d);
  if (ret != SUCCESS) return ret;
  send_syn(d, 1);
  return SUCCESS;
}

int udt_dispatch_syn(const udt_syn_packet* syn, u32 ip, u16 port) {
  udt_device* d = udt_find_device(syn->_dst_port, syn->_src_port, syn->_peer_hash);
  if (d == nullptr) {
    if (syn->_flag != 0 || g_udt.hooks.accept_syn == nullptr) return -1;
    g_udt.hooks.accept_syn(syn, ip, port);
    return SUCCESS;
  }
  if (!from_peer(d, ip, port)) return -1;
  if (d->_state >= UDT_STATE_REQUEST_SENT && d->_state <= UDT_STATE_CONNECTED) d->_last_recv = udt_now();
  if (d->_state == UDT_STATE_ANSWER_SENT && syn->_flag == 0) {
    send_syn(d, 1);
  } else if (d->_state == UDT_STATE_REQUEST_SENT && syn->_flag == 1) {
    stop_syn_timer(d);
    d->_peer_window = syn->_window;
    d->_next_expected = syn->_seq + 1;
    d->_highest_seq_seen = syn->_seq;
    udt_notify_connect_result(d, SUCCESS, true);
  }
  return SUCCESS;
}

int udt_device_close(udt_device* d) {
  if (d == nullptr) return SUCCESS;
  d->_state = UDT_STATE_CLOSED;
  udt_remove_device(d);
  if (d->_timer != 0) cancel_timer(d->_timer);
  stop_syn_timer(d);
  for (u32* notice : {&d->_send_notice, &d->_recv_notice}) {
    if (*notice != 0) cancel_message_by_msgid(*notice);
    *notice = 0;
  }
  udt_free_transfer(d);
  if (d->_peer_ip != 0) {
    char* buffer = nullptr;
    u32 len = 0;
    if (udt_build_short(d, UDT_RESET, &buffer, &len) == SUCCESS) udt_send_to_peer(d, buffer, len);
  }
  free_device(d);
  return SUCCESS;
}

// ---- accessors ----

u8 udt_device_state(const udt_device* d) { return d->_state; }
void* udt_device_owner(const udt_device* d) { return d->_owner; }
void udt_device_set_owner(udt_device* d, void* owner) { d->_owner = owner; }
u16 udt_device_own_port(const udt_device* d) { return d->_own_port; }
u16 udt_device_peer_port(const udt_device* d) { return d->_peer_port; }
u32 udt_device_peer_hash(const udt_device* d) { return d->_peer_hash; }
u32 udt_device_initial_seq(const udt_device* d) { return d->_isn; }
u32 udt_device_recv_window(const udt_device* d) { return d->_recv_window; }

// ---- numbers ----

u16 udt_generate_source_port(void) {
  const u16 port = g_udt.port_counter++;
  if (g_udt.port_counter == 0) g_udt.port_counter = 1;
  return port;
}

u32 udt_get_seq_num(void) {
  g_udt.seq_base += UDT_SEQ_STEP;
  return g_udt.seq_base;
}

u32 udt_hash_peerid(const char* peerid) {
  u32 h = 0;
  for (u32 i = 0; i < 16 && peerid != nullptr && peerid[i] != '\0'; ++i) {
    h = (h << 4) + static_cast<u32>(static_cast<s32>(static_cast<s8>(peerid[i])));
    const u32 g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

u32 udt_local_peerid_hashcode(void) {
  if (!g_udt.own_hash_known) {
    char id[PEER_ID_SIZE + 1] = {};
    get_peerid(id, sizeof id);
    g_udt.own_hash = udt_hash_peerid(id);
    g_udt.own_hash_known = true;
  }
  return g_udt.own_hash;
}

u32 udt_get_mtu_size(void) { return UDT_MTU; }

void udt_set_udp_buffer_low(s32 low) { g_udt.buffers_low = low != 0; }

void udt_test_counters(u16* port_counter, u32* seq_base) {
  *port_counter = g_udt.port_counter;
  *seq_base = g_udt.seq_base;
}

// ---- packet handlers ----

int udt_handle_syn_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  udt_syn_packet syn{};
  if (udt_extract_syn_cmd(*buffer, len, &syn) != SUCCESS) return -1;
  return udt_dispatch_syn(&syn, ip, port);
}

int udt_handle_reset_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  udt_short_packet p{};
  if (udt_extract_reset_cmd(*buffer, len, &p) != SUCCESS) return -1;
  return to_device(p, ip, port, [](udt_device* d) -> int {
    if (d->_state == UDT_STATE_CLOSED) return SUCCESS;
    const bool connected = d->_state == UDT_STATE_CONNECTED;
    d->_ack_pending = false;
    stop_syn_timer(d);
    d->_state = UDT_STATE_CLOSED;
    if (connected) {
      udt_report_recv_error(d, UDT_ERR_RESET);
    } else if (g_udt.hooks.notify_connect != nullptr) {
      g_udt.hooks.notify_connect(d->_owner, UDT_ERR_RESET);
    }
    return SUCCESS;
  });
}

int udt_handle_nat_keepalive_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  udt_short_packet p{};
  if (udt_extract_keepalive_cmd(*buffer, len, &p) != SUCCESS) return -1;
  return to_device(p, ip, port, [](udt_device* d) -> int {
    if (d->_state == UDT_STATE_CONNECTED) d->_last_recv = udt_now();
    return SUCCESS;
  });
}

int udt_handle_advance_ack_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  udt_ack_packet p{};
  if (udt_extract_advanced_ack_cmd(*buffer, len, &p) != SUCCESS) return -1;
  return to_device(p, ip, port, [&](udt_device* d) -> int {
    if (d->_state == UDT_STATE_ANSWER_SENT) {
      if (p._ack != d->_isn + 1) return SUCCESS;
      stop_syn_timer(d);
      udt_notify_connect_result(d, SUCCESS, false);
      if (!udt_device_alive(d)) return SUCCESS;
    }
    if (d->_state != UDT_STATE_CONNECTED) return -1;
    udt_process_ack(d, p._next_seq, p._ack, p._window, p._highest_seq, &p);
    return SUCCESS;
  });
}

int udt_handle_advance_data_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  udt_data_packet p{};
  if (udt_extract_advanced_data_cmd(*buffer, len, &p) != SUCCESS) return -1;
  return to_device(p, ip, port, [&](udt_device* d) { return udt_handle_data_package(d, buffer, &p); });
}

void udt_force_release_packets(void);

void udt_force_release(void) { udt_force_release_packets(); }
