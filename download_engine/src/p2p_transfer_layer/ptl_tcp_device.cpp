// TCP devices over the socket proxy.
#include "p2p_transfer_layer/ptl_tcp_device.h"

#include <new>
#include <set>
#include <vector>

#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "interface/ob_network.h"
#include "interface/ob_socket.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "socket_proxy/socket_proxy_interface.h"

struct tcp_device {
  ptl_device* _owner;
  s32 _socket;
  bool _closing;
  bool _encapsulated;
};

namespace {

std::set<tcp_device*> g_devices;

constexpr u32 kEncapOn = 2;

bool wants_encapsulation() {
  if ((ob_get_net_type() & OB_NET_TYPE_GATEWAY_BIT) != 0) return true;
  u32 state = 0;
  settings_get_int_item("p2p.http_encap_state", &state);
  return state == kEncapOn;
}

void release(tcp_device* device) {
  g_devices.erase(device);
  socket_proxy_close(device->_socket);
  delete device;
}

// A cancelled operation (or any answer after the close): the last one to come back ends the
// close.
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

bool absorbed_by_close(tcp_device* device, int errcode, u32 pending) {
  if (errcode != -2 && !device->_closing) return false;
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

int recv_with(tcp_device* device, char* buffer, u32 len, socket_proxy_recv_handler handler) {
  if (device == nullptr || device->_closing) return -1;
  return socket_proxy_recv(device->_socket, buffer, len, handler, device);
}

}  // namespace

int init_tcp_modular(void) {
  // Devices of an earlier run still closing end on their own answers.
  return SUCCESS;
}

int uninit_tcp_modular(void) {
  // A device still alive here belongs to a user that is going away with the engine: it leaves
  // that user (unless the user closed it and waits for the notice) and ends once its cancelled
  // operations are back, which may only be at the forced release.
  const std::vector<tcp_device*> devices(g_devices.begin(), g_devices.end());
  for (tcp_device* device : devices) {
    if (!device->_closing) {
      ptl_device* owner = device->_owner;
      if (owner != nullptr && owner->_device == device) {
        owner->_device = nullptr;
        owner->_device_type = PTL_DEVICE_NONE;
      }
      device->_owner = nullptr;
    }
    u32 pending = 0;
    socket_proxy_peek_op_count(device->_socket, SOCKET_PROXY_TCP, &pending);
    if (pending == 0) {
      finish_close(device);
    } else if (!device->_closing) {
      device->_closing = true;
      socket_proxy_cancel(device->_socket, SOCKET_PROXY_TCP);
    }
  }
  return SUCCESS;
}

void tcp_device_force_release(void) {
  // The workers are gone: the operations the devices waited for never come back.
  while (!g_devices.empty()) finish_close(*g_devices.begin());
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
  auto* device = new (std::nothrow) tcp_device{owner, sock, false, encapsulated};
  if (device == nullptr) {
    socket_proxy_close(sock);
    return OB_ERR_NO_MEMORY;
  }
  g_devices.insert(device);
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
  const int ret = socket_proxy_send(device->_socket, buffer, len, on_send, device);
  if (ret != SUCCESS) ptl_free_cmd_buffer(&buffer);
  return ret;
}

int tcp_device_recv_cmd(tcp_device* device, char* buffer, u32 len) {
  return recv_with(device, buffer, len, on_recv<ptl_recv_cmd_callback>);
}

int tcp_device_recv_data(tcp_device* device, char* buffer, u32 len) {
  return recv_with(device, buffer, len, on_recv<ptl_recv_data_callback>);
}

int tcp_device_recv_discard_data(tcp_device* device, char* buffer, u32 len) {
  return recv_with(device, buffer, len, on_recv<ptl_recv_discard_data_callback>);
}

int tcp_device_close(tcp_device* device) {
  if (device == nullptr) return SUCCESS;
  if (device->_closing) return PTL_ERR_CLOSE_PENDING;
  u32 pending = 0;
  socket_proxy_peek_op_count(device->_socket, SOCKET_PROXY_TCP, &pending);
  if (pending == 0) {
    release(device);
    return SUCCESS;
  }
  device->_closing = true;
  socket_proxy_cancel(device->_socket, SOCKET_PROXY_TCP);
  return PTL_ERR_CLOSE_PENDING;
}

void tcp_device_set_owner(tcp_device* device, ptl_device* owner) { device->_owner = owner; }

s32 tcp_device_socket(const tcp_device* device) { return device->_socket; }

s32 tcp_device_encapsulated(const tcp_device* device) { return device->_encapsulated ? 1 : 0; }

u32 tcp_device_count(void) { return static_cast<u32>(g_devices.size()); }
