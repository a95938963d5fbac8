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
#include "socket_proxy/socket_proxy_speed_limit.h"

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
constexpr u32 kAheadSize = 65536;
constexpr u32 kDirectMin = kAheadSize;
constexpr int kServed = 1;  // read_more: the owner's receive is whole, nothing is out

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
  // Write-behind: a plain device takes a send's bytes at once and reports it on the loop's next
  // cycle. The first send with none out goes to the socket at once; what gathers behind it goes
  // as one more socket send on that next cycle, without waiting for the first to come back (the
  // socket worker sends a socket's sends in order), so a round's sends neither wait for a trip
  // to the socket thread nor cost one each.
  std::string _out_wait;                // taken, not yet handed to the socket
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

void release(tcp_device* device) {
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
  if (device->_posted != 0) ++pending;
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
  finish_want(device, SUCCESS);
}

int on_direct(int errcode, u32 pending, char*, u32 had_recv, void* user) {
  auto* device = static_cast<tcp_device*>(user);
  if (absorbed_by_close(device, errcode, pending)) return SUCCESS;
  device->_have += had_recv;
  finish_want(device, errcode);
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
    finish_want(device, SUCCESS);
  } else if (ret != SUCCESS) {
    finish_want(device, ret);
  }
  return SUCCESS;
}

// Whether the loop may read (or write) the socket itself: not while a limit meters the bytes.
bool straight_allowed(bool recv) {
  speed_limit_state limits{};
  speed_limit_get_state(&limits);
  return (recv ? limits.download_limit : limits.upload_limit) == SPEED_LIMIT_UNLIMITED;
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

// The read-ahead is empty and the owner's receive is short of its length: read the rest
// straight into its buffer when it is long, else whatever the socket has into the read-ahead;
// from the socket itself while it has bytes, then through the socket thread. kServed when the
// receive is whole without an operation out.
int read_more(tcp_device* device) {
  const bool straight = straight_allowed(true);
  while (true) {
    const u32 left = device->_want_len - device->_have;
    if (left >= kDirectMin) {
      const u32 got = straight ? read_straight(device, device->_want + device->_have, left) : 0;
      if (got == 0) {
        return socket_proxy_recv(device->_socket, device->_want + device->_have, left, on_direct, device);
      }
      device->_have += got;
    } else {
      if (device->_ahead == nullptr) {
        void* block = nullptr;
        if (ob_malloc(kAheadSize, &block) != SUCCESS) {
          return socket_proxy_recv(device->_socket, device->_want + device->_have, left, on_direct, device);
        }
        device->_ahead = static_cast<char*>(block);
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
    // Whole at once: reported on the loop's next cycle, never inside the call.
    u32 id = 0;
    ret = start_timer(on_posted, 1, 0, 0, device->_serial, &id);
    if (ret == SUCCESS) device->_posted = id;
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

// Writes what the socket takes now from the bytes waiting, with none out before them; what is
// left (the socket is full, or failed: its send then meets the same and reports it) goes to the
// socket thread.
void write_straight(tcp_device* device) {
  std::string& wait = device->_out_wait;
  size_t done = 0;
  while (done < wait.size()) {
    u32 sent = 0;
    const s32 ret = ob_send(device->_socket, wait.data() + done, static_cast<u32>(wait.size() - done), &sent);
    if (ret != SUCCESS || sent == 0) break;
    device_count_bytes(DEVICE_TCP_SENT, sent);
    done += sent;
  }
  wait.erase(0, done);
}

void flush(tcp_device* device) {
  if (device->_out_wait.empty() || device->_out_flight.size() >= kMaxFlights) return;
  if (device->_out_flight.empty() && straight_allowed(false)) {
    write_straight(device);
    if (device->_out_wait.empty()) return;
  }
  device->_out_flight.emplace_back();
  std::string& flight = device->_out_flight.back();
  flight.swap(device->_out_wait);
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
    device->_out_wait.clear();
    return SUCCESS;
  }
  if (device->_send_error == SUCCESS) flush(device);
  return SUCCESS;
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
  std::vector<u32> sent;
  sent.swap(device->_sent);
  for (u32 len : sent) {
    ptl_send_callback(SUCCESS, device->_owner, len);
    // The owner may have closed the device in its callback.
    found = g_devices.find(serial);
    if (found == g_devices.end() || found->second->_closing) return;
  }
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
  device->_out_wait.append(buffer, len);
  device->_sent.push_back(len);
  ptl_free_cmd_buffer(&buffer);
  if (device->_out_flight.empty()) flush(device);
  return SUCCESS;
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
  if (pending == 0 && device->_posted == 0 && device->_send_posted == 0) {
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
