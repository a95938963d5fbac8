// TCP devices over the socket proxy.
#include "p2p_transfer_layer/ptl_tcp_device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "asyn_frame/device_handler.h"
#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "interface/ob_network.h"
#include "interface/ob_socket.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "socket_proxy/socket_proxy_interface.h"

using ptl_relay = void (*)(s32, ptl_device*, u32);

// Read-ahead: a plain (not encapsulated) device reads what the socket holds, up to
// kAheadSize, and serves the owner's short receives (a command's header and fields, a trailer)
// from it on the next turn of the loop, without a trip to the socket thread each. A unit's data
// is served from there too (a copy costs far less than a round trip to the socket thread); only
// a remainder of the read-ahead's size or more is read straight into the owner's buffer.
//
// Straight on the loop: while no speed limit holds that direction back, a plain device first
// reads what the socket already holds and writes what the socket takes at once with a
// non-blocking call of its own; only a read that would wait, or bytes the socket cannot take
// now, go to the socket thread. In a steady stream most operations thus cost a system call and
// no trip to the socket thread and back.
//
// Served at once: while the owner's receive is being reported, a next receive that the
// read-ahead (or the socket, on the loop) serves whole is reported in the same cycle, right
// after the callback returns, and so on up to kDrainMax; the sends taken meanwhile are
// reported there too and gather, to go to the socket together in one gathered call from the
// owner's own buffers before the device reads the socket again and when the reports end. A
// peer that sent a window of commands in one go is thus answered in one go.
constexpr u32 kAheadSize = 65536;
constexpr u32 kDirectMin = kAheadSize;
constexpr u32 kDrainMax = 64;
constexpr int kServed = 1;  // read_more: the owner's receive is whole, nothing is out

struct out_piece {
  char* buffer;  // the owner's command buffer, freed once written or copied
  u32 len;
};

struct tcp_device {
  ptl_device* _owner;
  s32 _socket;
  bool _closing;
  bool _encapsulated;
  u32 _serial;         // what the loop's next-cycle message names the device by
  char* _ahead;        // kAheadSize bytes once used
  u32 _ahead_at;       // unread bytes: _ahead[_ahead_at, _ahead_at + _ahead_len)
  u32 _ahead_len;
  // The owner's receive in progress (one at a time).
  ptl_relay _relay;
  char* _want;
  u32 _want_len;
  u32 _have;
  u32 _posted;         // msgid of the next-cycle message that completes it, 0 none
  bool _draining;      // a receive is being reported: receives served at once follow, sends gather
  bool _again;         // while draining: the owner asked another receive and it is served
  u32 _drain_left;     // receives still to report in this cycle
  // Write-behind: a plain device takes a send's bytes at once and reports it on the loop's next
  // cycle. The first send with none out goes to the socket at once; what gathers behind it goes
  // as one more socket send on that next cycle, without waiting for the first to come back (the
  // socket worker sends a socket's sends in order), so a round's sends neither wait for a trip
  // to the socket thread nor cost one each.
  std::deque<out_piece> _out_wait;      // taken, not yet written nor handed to the socket
  u32 _out_wait_done;                   // bytes of the first piece already written
  std::deque<std::string> _out_flight;  // socket sends out, oldest first
  std::vector<u32> _sent;   // lengths of taken sends not yet reported, in order
  u32 _send_posted;         // msgid of the next-cycle message that reports them, 0 none
  s32 _send_error;          // a socket send failed: later sends fail with it
  bool _read_straight;      // the receive in progress took bytes from the socket itself
};

namespace {

std::unordered_map<u32, tcp_device*> g_devices;  // by serial
u32 g_next_serial = 0;

constexpr u32 kEncapOn = 2;

bool wants_encapsulation() {
  if ((ob_get_net_type() & OB_NET_TYPE_GATEWAY_BIT) != 0) return true;
  u32 state = 0;
  settings_get_int_item("p2p.http_encap_state", &state);
  return state == kEncapOn;
}

// Frees the owner's buffers still waiting.
void drop_waiting(tcp_device* device) {
  for (out_piece& piece : device->_out_wait) ptl_free_cmd_buffer(&piece.buffer);
  device->_out_wait.clear();
  device->_out_wait_done = 0;
}

void release(tcp_device* device) {
  drop_waiting(device);
  g_devices.erase(device->_serial);
  socket_proxy_close(device->_socket);
  ob_free(device->_ahead);
  delete device;
}

// Ends a device whose close waited for its operations: its owner, if it still has one, gets the
// close notice.
void finish_close(tcp_device* device) {
  ptl_device* owner = device->_owner;
  release(device);
  if (owner != nullptr) {
    owner->_device = nullptr;
    owner->_device_type = PTL_DEVICE_NONE;
    ptl_notify_close_device(owner);
  }
}

// A cancelled operation (or any answer after the close): the last one to come back ends the
// close. pending: the socket's operations still out; a next-cycle completion counts too.
bool absorbed_by_close(tcp_device* device, int errcode, u32 pending) {
  if (errcode != -2 && !device->_closing) return false;
  if (device->_posted != 0 || device->_again) ++pending;
  if (device->_send_posted != 0) ++pending;
  device->_closing = true;
  if (pending == 0) finish_close(device);
  return true;
}

int on_connect(int errcode, u32 pending, void* user) {
  auto* device = static_cast<tcp_device*>(user);
  if (absorbed_by_close(device, errcode, pending)) return SUCCESS;
  ptl_connect_callback(errcode == SUCCESS ? 0 : static_cast<s32>(PTL_ERR_TCP_CONNECT), device->_owner);
  return SUCCESS;
}

int on_send(int errcode, u32 pending, const char* buffer, u32 had_send, void* user) {
  auto* device = static_cast<tcp_device*>(user);
  char* owned = const_cast<char*>(buffer);
  ptl_free_cmd_buffer(&owned);
  if (absorbed_by_close(device, errcode, pending)) return SUCCESS;
  ptl_send_callback(errcode, device->_owner, had_send);
  return SUCCESS;
}

template <void (*Relay)(s32, ptl_device*, u32)>
int on_recv(int errcode, u32 pending, char*, u32 had_recv, void* user) {
  auto* device = static_cast<tcp_device*>(user);
  if (absorbed_by_close(device, errcode, pending)) return SUCCESS;
  Relay(errcode, device->_owner, had_recv);
  return SUCCESS;
}

// ---- read-ahead ----

// Ends the owner's receive with what it has.
void finish_want(tcp_device* device, s32 errcode) {
  const ptl_relay relay = device->_relay;
  const u32 have = device->_have;
  device->_relay = nullptr;
  device->_want = nullptr;
  relay(errcode, device->_owner, have);
}

void report_receive(tcp_device* device, s32 errcode);
void flush(tcp_device* device);

// Moves what the read-ahead holds into the owner's buffer.
void take_ahead(tcp_device* device) {
  const u32 n = std::min(device->_ahead_len, device->_want_len - device->_have);
  if (n == 0) return;
  std::memcpy(device->_want + device->_have, device->_ahead + device->_ahead_at, n);
  device->_have += n;
  device->_ahead_at += n;
  device->_ahead_len -= n;
}

void on_posted(msg_info* info, s32 errcode, s16, u32, u32) {
  auto found = g_devices.find(static_cast<u32>(info->user_data));
  if (found == g_devices.end()) return;
  tcp_device* device = found->second;
  device->_posted = 0;
  if (errcode == MSG_ERR_CANCELLED || device->_closing) {
    u32 pending = 0;
    socket_proxy_peek_op_count(device->_socket, SOCKET_PROXY_TCP, &pending);
    absorbed_by_close(device, -2, pending);
    return;
  }
  report_receive(device, SUCCESS);
}

int on_direct(int errcode, u32 pending, char*, u32 had_recv, void* user) {
  auto* device = static_cast<tcp_device*>(user);
  if (absorbed_by_close(device, errcode, pending)) return SUCCESS;
  device->_have += had_recv;
  report_receive(device, errcode);
  return SUCCESS;
}

int read_more(tcp_device* device);

int on_fill(int errcode, u32 pending, char*, u32 had_recv, void* user) {
  auto* device = static_cast<tcp_device*>(user);
  if (absorbed_by_close(device, errcode, pending)) return SUCCESS;
  if (errcode != SUCCESS) {
    finish_want(device, errcode);
    return SUCCESS;
  }
  device->_ahead_at = 0;
  device->_ahead_len = had_recv;
  take_ahead(device);
  const int ret = device->_have == device->_want_len ? kServed : read_more(device);
  if (ret == kServed) {
    report_receive(device, SUCCESS);
  } else if (ret != SUCCESS) {
    finish_want(device, ret);
  }
  return SUCCESS;
}

// What the socket holds now, up to len bytes; 0 when it holds nothing or has ended or failed
// (the socket thread's receive then meets the same and reports it).
u32 read_straight(tcp_device* device, char* buffer, u32 len) {
  u32 got = 0;
  if (ob_recv(device->_socket, buffer, len, &got) != SUCCESS || got == 0) return 0;
  device_count_bytes(DEVICE_TCP_RECVED, got);
  device->_read_straight = true;
  return got;
}

// A read-ahead to fill, made on first use (false: no memory).
bool ready_ahead(tcp_device* device) {
  if (device->_ahead != nullptr) return true;
  void* block = nullptr;
  if (ob_malloc(kAheadSize, &block) != SUCCESS) return false;
  device->_ahead = static_cast<char*>(block);
  return true;
}

// The read-ahead is empty and the owner's receive is short of its length: read the rest
// straight into its buffer when it is long, else whatever the socket has into the read-ahead;
// from the socket itself while it has bytes, then through the socket thread. kServed when the
// receive is whole without an operation out.
int read_more(tcp_device* device) {
  const bool straight = ptl_moves_straight(1) != 0;
  while (true) {
    // The answers to what the read-ahead held go before the socket is read again.
    if (device->_draining && device->_send_error == SUCCESS) flush(device);
    const u32 left = device->_want_len - device->_have;
    if (left >= kDirectMin) {
      const u32 got = straight ? read_straight(device, device->_want + device->_have, left) : 0;
      if (got == 0) {
        return socket_proxy_recv(device->_socket, device->_want + device->_have, left, on_direct, device);
      }
      device->_have += got;
    } else {
      if (!ready_ahead(device)) {
        return socket_proxy_recv(device->_socket, device->_want + device->_have, left, on_direct, device);
      }
      const u32 got = straight ? read_straight(device, device->_ahead, kAheadSize) : 0;
      if (got == 0) {
        return socket_proxy_uncomplete_recv(device->_socket, device->_ahead, kAheadSize, on_fill, device);
      }
      device->_ahead_at = 0;
      device->_ahead_len = got;
      take_ahead(device);
    }
    if (device->_have == device->_want_len) return kServed;
  }
}

int recv_ahead(tcp_device* device, char* buffer, u32 len, ptl_relay relay) {
  if (device->_relay != nullptr) return -1;  // one receive at a time
  device->_relay = relay;
  device->_want = buffer;
  device->_want_len = len;
  device->_have = 0;
  device->_read_straight = false;
  take_ahead(device);
  int ret = device->_have == len ? kServed : read_more(device);
  if (ret == kServed) {
    // Whole at once: reported after the callback that asked it returns when one is being
    // reported (and the cycle's share is not used up), else on the loop's next cycle; never
    // inside the call.
    if (device->_draining && device->_drain_left > 0) {
      device->_again = true;
      ret = SUCCESS;
    } else {
      u32 id = 0;
      ret = start_timer(on_posted, 1, 0, 0, device->_serial, &id);
      if (ret == SUCCESS) device->_posted = id;
    }
  }
  if (ret != SUCCESS) {
    // Nothing is out. Bytes taken from the read-ahead alone go back to it; bytes that came from
    // the socket itself are gone with the stream, which the owner ends on this error.
    if (!device->_read_straight) {
      device->_ahead_at -= device->_have;
      device->_ahead_len += device->_have;
    } else {
      device->_ahead_len = 0;
    }
    device->_relay = nullptr;
    device->_want = nullptr;
  }
  return ret;
}

// ---- write-behind ----

// Socket sends a device keeps out at once; beyond them the bytes gather until one is back.
constexpr size_t kMaxFlights = 8;

int on_flush(int errcode, u32 pending, const char*, u32, void* user);

// Forgets the first sent bytes of the pieces waiting; a piece written whole goes.
void drop_written(tcp_device* device, u32 sent) {
  std::deque<out_piece>& wait = device->_out_wait;
  while (!wait.empty()) {
    out_piece& head = wait.front();
    const u32 left = head.len - device->_out_wait_done;
    if (left > sent) {
      device->_out_wait_done += sent;
      return;
    }
    sent -= left;
    ptl_free_cmd_buffer(&head.buffer);
    wait.pop_front();
    device->_out_wait_done = 0;
  }
}

// Writes what the socket takes now of the pieces waiting, with none out before them: straight
// from the owner's buffers, as many as one gathered call takes. What is left (the socket is
// full, or failed: its send then meets the same and reports it) goes to the socket thread.
void write_straight(tcp_device* device) {
  constexpr u32 kParts = 64;
  ob_send_part parts[kParts];
  std::deque<out_piece>& wait = device->_out_wait;
  while (!wait.empty()) {
    u32 count = 0;
    u64 bytes = 0;
    for (auto it = wait.begin(); it != wait.end() && count < kParts; ++it, ++count) {
      const u32 skip = count == 0 ? device->_out_wait_done : 0;
      parts[count] = ob_send_part{it->buffer + skip, it->len - skip};
      bytes += it->len - skip;
    }
    u32 sent = 0;
    const s32 ret = ob_sendv(device->_socket, parts, count, &sent);
    if (ret != SUCCESS) break;
    device_count_bytes(DEVICE_TCP_SENT, sent);
    drop_written(device, sent);
    if (sent < bytes) break;
  }
}

// The pieces waiting, put together for one socket send; their buffers go.
std::string take_waiting(tcp_device* device) {
  std::string bytes;
  size_t total = 0;
  for (const out_piece& piece : device->_out_wait) total += piece.len;
  bytes.reserve(total - device->_out_wait_done);
  u32 skip = device->_out_wait_done;
  for (const out_piece& piece : device->_out_wait) {
    bytes.append(piece.buffer + skip, piece.len - skip);
    skip = 0;
  }
  drop_waiting(device);
  return bytes;
}

void flush(tcp_device* device) {
  if (device->_out_wait.empty() || device->_out_flight.size() >= kMaxFlights) return;
  if (device->_out_flight.empty() && ptl_moves_straight(0) != 0) {
    write_straight(device);
    if (device->_out_wait.empty()) return;
  }
  device->_out_flight.push_back(take_waiting(device));
  std::string& flight = device->_out_flight.back();
  const int ret = socket_proxy_send(device->_socket, flight.data(), static_cast<u32>(flight.size()),
                                    on_flush, device);
  if (ret != SUCCESS) {
    device->_send_error = ret;
    device->_out_flight.pop_back();
  }
}

int on_flush(int errcode, u32 pending, const char*, u32, void* user) {
  auto* device = static_cast<tcp_device*>(user);
  if (absorbed_by_close(device, errcode, pending)) return SUCCESS;
  if (!device->_out_flight.empty()) device->_out_flight.pop_front();
  if (errcode != SUCCESS) {
    // The sends were reported taken; the next one fails, and the receives see the broken stream.
    device->_send_error = errcode;
    drop_waiting(device);
    return SUCCESS;
  }
  if (device->_send_error == SUCCESS) flush(device);
  return SUCCESS;
}

// Reports the sends taken so far, in order. False once the device is gone or closing (the
// owner may close it in its callback).
bool report_sends(tcp_device* device) {
  const u32 serial = device->_serial;
  std::vector<u32> sent;
  sent.swap(device->_sent);
  for (u32 len : sent) {
    ptl_send_callback(SUCCESS, device->_owner, len);
    auto found = g_devices.find(serial);
    if (found == g_devices.end() || found->second->_closing) return false;
  }
  return true;
}

void on_send_posted(msg_info* info, s32 errcode, s16, u32, u32) {
  const u32 serial = static_cast<u32>(info->user_data);
  auto found = g_devices.find(serial);
  if (found == g_devices.end()) return;
  tcp_device* device = found->second;
  device->_send_posted = 0;
  if (errcode == MSG_ERR_CANCELLED || device->_closing) {
    u32 pending = 0;
    socket_proxy_peek_op_count(device->_socket, SOCKET_PROXY_TCP, &pending);
    absorbed_by_close(device, -2, pending);
    return;
  }
  // What gathered behind the sends out since the last cycle goes now.
  if (device->_send_error == SUCCESS) flush(device);
  report_sends(device);
}

int send_behind(tcp_device* device, char* buffer, u32 len) {
  if (device->_send_error != SUCCESS) {
    ptl_free_cmd_buffer(&buffer);
    return device->_send_error;
  }
  if (device->_send_posted == 0) {
    u32 id = 0;
    const int ret = start_timer(on_send_posted, 1, 0, 0, device->_serial, &id);
    if (ret != SUCCESS) {
      ptl_free_cmd_buffer(&buffer);
      return ret;
    }
    device->_send_posted = id;
  }
  device->_out_wait.push_back(out_piece{buffer, len});
  device->_sent.push_back(len);
  if (!device->_draining && device->_out_flight.empty()) flush(device);
  return SUCCESS;
}

// The owner's receive is whole (or failed): reported, then each receive it asks in its
// callbacks that is served at once, with the sends it makes meanwhile, until one has to wait or
// the cycle's share is used; then the gathered sends go.
void report_receive(tcp_device* device, s32 errcode) {
  const u32 serial = device->_serial;
  device->_draining = true;
  for (u32 reported = 1;; ++reported) {
    device->_again = false;
    device->_drain_left = kDrainMax - std::min(reported, kDrainMax);
    finish_want(device, errcode);
    errcode = SUCCESS;
    if (g_devices.find(serial) == g_devices.end()) return;  // closed at once in the callback
    if (!device->_closing) report_sends(device);
    if (g_devices.find(serial) == g_devices.end()) return;
    if (device->_closing) {
      // A receive served but not reported counts as out: the close ends here if nothing else is.
      device->_draining = false;
      if (device->_again) {
        device->_again = false;
        u32 pending = 0;
        socket_proxy_peek_op_count(device->_socket, SOCKET_PROXY_TCP, &pending);
        absorbed_by_close(device, -2, pending);
      }
      return;
    }
    if (!device->_again) break;
  }
  device->_draining = false;
  if (device->_send_error == SUCCESS) flush(device);
}

template <void (*Relay)(s32, ptl_device*, u32)>
int recv_with(tcp_device* device, char* buffer, u32 len, socket_proxy_recv_handler handler) {
  if (device == nullptr || device->_closing) return -1;
  if (!device->_encapsulated) return recv_ahead(device, buffer, len, Relay);
  return socket_proxy_recv(device->_socket, buffer, len, handler, device);
}

}  // namespace

int init_tcp_modular(void) {
  // Devices of an earlier run still closing end on their own answers.
  return SUCCESS;
}

int uninit_tcp_modular(void) {
  // A device still alive here belongs to a user that is going away with the engine: it leaves
  // that user and closes; one still waiting for its cancelled operations (this close, or one its
  // user asked for and whose notice it waits for) ends when they are back, which may only be at
  // the forced release.
  std::vector<tcp_device*> devices;
  for (const auto& entry : g_devices) devices.push_back(entry.second);
  for (tcp_device* device : devices) {
    if (device->_closing) continue;
    ptl_device* owner = device->_owner;
    if (owner != nullptr && owner->_device == device) {
      owner->_device = nullptr;
      owner->_device_type = PTL_DEVICE_NONE;
    }
    device->_owner = nullptr;
    tcp_device_close(device);
  }
  return SUCCESS;
}

void tcp_device_force_release(void) {
  // The workers and the loop are gone: what the devices waited for never comes back.
  while (!g_devices.empty()) finish_close(g_devices.begin()->second);
}

int tcp_device_create(tcp_device** out, ptl_device* owner, s32 accepted_sock) {
  *out = nullptr;
  s32 sock = accepted_sock;
  bool encapsulated = false;
  if (sock < 0) {
    encapsulated = wants_encapsulation();
    const int ret = encapsulated ? socket_proxy_create_http_client(&sock, OB_SOCK_STREAM)
                                 : socket_proxy_create(&sock, OB_SOCK_STREAM);
    if (ret != SUCCESS) return ret;
  }
  auto* device = new (std::nothrow) tcp_device{};
  if (device == nullptr) {
    socket_proxy_close(sock);
    return OB_ERR_NO_MEMORY;
  }
  device->_owner = owner;
  device->_socket = sock;
  device->_encapsulated = encapsulated;
  if (!encapsulated) ob_socket_set_no_delay(sock);
  do {
    device->_serial = ++g_next_serial;
  } while (device->_serial == 0 || g_devices.count(device->_serial) != 0);
  g_devices.emplace(device->_serial, device);
  *out = device;
  return SUCCESS;
}

int tcp_device_connect(tcp_device* device, u32 ip, u16 port) {
  if (device == nullptr || device->_closing) return -1;
  const ob_sockaddr address{OB_AF_INET, ob_htons(port), ip};
  return socket_proxy_connect(device->_socket, &address, on_connect, device);
}

int tcp_device_send(tcp_device* device, char* buffer, u32 len) {
  if (device == nullptr || device->_closing) {
    ptl_free_cmd_buffer(&buffer);
    return -1;
  }
  if (!device->_encapsulated) return send_behind(device, buffer, len);
  const int ret = socket_proxy_send(device->_socket, buffer, len, on_send, device);
  if (ret != SUCCESS) ptl_free_cmd_buffer(&buffer);
  return ret;
}

int tcp_device_recv_cmd(tcp_device* device, char* buffer, u32 len) {
  return recv_with<ptl_recv_cmd_callback>(device, buffer, len, on_recv<ptl_recv_cmd_callback>);
}

int tcp_device_recv_data(tcp_device* device, char* buffer, u32 len) {
  return recv_with<ptl_recv_data_callback>(device, buffer, len, on_recv<ptl_recv_data_callback>);
}

int tcp_device_recv_discard_data(tcp_device* device, char* buffer, u32 len) {
  return recv_with<ptl_recv_discard_data_callback>(device, buffer, len,
                                                   on_recv<ptl_recv_discard_data_callback>);
}

int tcp_device_close(tcp_device* device) {
  if (device == nullptr) return SUCCESS;
  if (device->_closing) return PTL_ERR_CLOSE_PENDING;
  u32 pending = 0;
  socket_proxy_peek_op_count(device->_socket, SOCKET_PROXY_TCP, &pending);
  if (pending == 0 && device->_posted == 0 && !device->_again && device->_send_posted == 0) {
    release(device);
    return SUCCESS;
  }
  device->_closing = true;
  socket_proxy_cancel(device->_socket, SOCKET_PROXY_TCP);
  if (device->_posted != 0) cancel_timer(device->_posted);
  if (device->_send_posted != 0) cancel_timer(device->_send_posted);
  return PTL_ERR_CLOSE_PENDING;
}

void tcp_device_set_owner(tcp_device* device, ptl_device* owner) { device->_owner = owner; }

s32 tcp_device_socket(const tcp_device* device) { return device->_socket; }

s32 tcp_device_encapsulated(const tcp_device* device) { return device->_encapsulated ? 1 : 0; }

u32 tcp_device_count(void) { return static_cast<u32>(g_devices.size()); }
