// The transfer-layer device record and its command buffers.
#include "p2p_transfer_layer/ptl_device.h"

#include <cstring>

#include "common/mempool.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_nat_traversal.h"
#include "p2p_transfer_layer/ptl_tcp_device.h"
#include "p2p_transfer_layer/udt/udt_interface.h"
#include "socket_proxy/socket_proxy_speed_limit.h"

// Gives its user one handle over a peer connection, whether TCP or UDT carries it. A connect picks
// the type and attaches a stream, or leaves the device without one while a broker request is out;
// sends, reads and closing then go to the stream that _device_type and _device name. Those two
// fields change together: set when a stream is attached, reset by forget_stream. In the other
// direction the streams call the relays at the end, which pass each event to the user's table. The
// order is create, connect, use, close, and destroy once the close has completed.
int ptl_create_device(ptl_device** out, void* user_data, const ptl_device_callback_table* table) {
  *out = nullptr;
  void* mem = nullptr;
  int ret = ob_malloc(sizeof(ptl_device), &mem);
  if (ret != SUCCESS) return ret;
  auto* device = static_cast<ptl_device*>(mem);
  std::memset(device, 0, sizeof(*device));
  device->_device_type = PTL_DEVICE_NONE;
  device->_user_data = user_data;
  device->_table = table;
  *out = device;
  return SUCCESS;
}

// Frees only the record and does not close a stream still attached, so the close has to be
// complete first. A second call through the same pointer does nothing.
int ptl_destroy_device(ptl_device** device) {
  if (device == nullptr || *device == nullptr) return SUCCESS;
  ob_free(*device);
  *device = nullptr;
  return SUCCESS;
}

// *len goes in as the command's size and comes out as the whole buffer's: 100 becomes 133 with
// *offset 33, or stays 100 with *offset 0 for TCP. A null device or one without a stream yet
// counts as not TCP and gets the spare bytes. The caller writes its command at *buffer + *offset.
int ptl_malloc_cmd_buffer(char** buffer, u32* len, u32* offset, const ptl_device* device) {
  *buffer = nullptr;
  *offset = device != nullptr && device->_device_type == PTL_DEVICE_TCP ? 0 : PTL_CMD_SPARE_BYTES;
  const u32 total = *len + *offset;
  void* mem = nullptr;
  // On this path *len still holds the size passed in, although *offset has already been set.
  if (ob_malloc(total, &mem) != SUCCESS) return -1;
  *buffer = static_cast<char*>(mem);
  *len = total;
  return SUCCESS;
}

int ptl_free_cmd_buffer(char** buffer) {
  if (buffer == nullptr || *buffer == nullptr) return SUCCESS;
  ob_free(*buffer);
  *buffer = nullptr;
  return SUCCESS;
}

// ---- operations ----

namespace {

// Needs both the kind and an attached stream, and accepts null, so callers can test any device and
// fall through to their case without a stream.
bool is_udt(const ptl_device* device) {
  return device != nullptr && device->_device_type == PTL_DEVICE_UDT && device->_device != nullptr;
}

bool is_tcp(const ptl_device* device) {
  return device != nullptr && device->_device_type == PTL_DEVICE_TCP && device->_device != nullptr;
}

udt_device* udt_of(const ptl_device* device) { return static_cast<udt_device*>(device->_device); }

tcp_device* tcp_of(const ptl_device* device) { return static_cast<tcp_device*>(device->_device); }

// The UDT device takes the kind as it is, while TCP has a separate function for each kind. Kinds
// other than data and discard are read as commands.
int recv_kind(ptl_device* device, u8 kind, char* buffer, u32 len) {
  if (is_udt(device)) return udt_device_recv(udt_of(device), kind, buffer, len);
  if (!is_tcp(device)) return -1;
  switch (kind) {
    case UDT_RECV_DATA: return tcp_device_recv_data(tcp_of(device), buffer, len);
    case UDT_RECV_DISCARD: return tcp_device_recv_discard_data(tcp_of(device), buffer, len);
    default: return tcp_device_recv_cmd(tcp_of(device), buffer, len);
  }
}

// Only unhooks the stream and does not close it, so the close must come first or the pointer to
// the stream is lost. Afterwards is_udt and is_tcp both fail and ptl_send answers -1.
void forget_stream(ptl_device* device) {
  device->_device_type = PTL_DEVICE_NONE;
  device->_device = nullptr;
}

// Types 1 and 3: a TCP device on a new socket.
int connect_tcp(ptl_device* device, u32 ip, u16 tcp_port) {
  tcp_device* tcp = nullptr;
  int ret = tcp_device_create(&tcp, device, -1);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  // Attached before the connect starts, so that a callback or close during the connect already
  // finds the stream.
  device->_device_type = PTL_DEVICE_TCP;
  device->_device = tcp;
  ret = tcp_device_connect(tcp, ip, tcp_port);
  if (ret != SUCCESS) {
    // Undoes the attachment on failure, leaving the device without a stream.
    tcp_device_close(tcp);
    forget_stream(device);
  }
  return OB_PASS_UP(ret);
}

// The UDT device of types 5 and 7, added to the table (a key already there would never receive
// a packet: the connect fails instead).
int add_udt_device(ptl_device* device, const char* peerid, udt_device** out) {
  udt_device* udt = nullptr;
  const int ret = udt_device_create_added(&udt, udt_generate_source_port(), 0,
                                          udt_hash_peerid(peerid), device);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  device->_device_type = PTL_DEVICE_UDT;
  device->_device = udt;
  *out = udt;
  return SUCCESS;
}

// With punch set, ip and udp_port are not used: hole punching gets only the stream and the peer
// id. If the start fails, the stream is closed and unhooked, as in connect_tcp.
int connect_udt(ptl_device* device, const char* peerid, u32 ip, u16 udp_port, bool punch) {
  udt_device* udt = nullptr;
  int ret = add_udt_device(device, peerid, &udt);
  if (ret != SUCCESS) return ret;
  ret = punch ? ptl_active_punch_hole(udt, peerid) : udt_device_connect(udt, ip, udp_port);
  if (ret != SUCCESS) {
    udt_device_close(udt);
    forget_stream(device);
  }
  return OB_PASS_UP(ret);
}

}  // namespace

// The gcid and file size are accepted but play no part in the choice; only the capability decides
// the type.
int ptl_connect(ptl_device* device, u8 capability, const u8*, u64, const char* peerid, u32 ip,
                u16 tcp_port, u16 udp_port) {
  if (device == nullptr || peerid == nullptr) return -1;
  const s32 type = ptl_get_connect_type(capability);
  // Stored before the connection starts, because ptl_close_device uses it to tell which broker
  // request to cancel when there is no stream.
  device->_connect_type = static_cast<u8>(type);
  switch (type) {
    // Both types take the same path here and differ only in the recorded _connect_type.
    case PTL_CONNECT_SAME_NAT:
    case PTL_CONNECT_TCP: return connect_tcp(device, ip, tcp_port);
    case PTL_CONNECT_UDT: return connect_udt(device, peerid, ip, udp_port, false);
    case PTL_CONNECT_PUNCH_HOLE: return connect_udt(device, peerid, ip, udp_port, true);
    // The broker types attach no stream here: _device stays null, so sends and reads answer -1
    // until one is attached.
    case PTL_CONNECT_UDP_BROKER: return OB_PASS_UP(ptl_active_udp_broker(device, peerid));
    case PTL_CONNECT_TCP_BROKER: return OB_PASS_UP(ptl_active_tcp_broker(device, peerid));
    default: return -1;
  }
}

int ptl_connect_udt_to(ptl_device* device, const char* peerid, u32 ip, u16 udp_port) {
  // A stream still attached is refused, since attaching another would overwrite the only pointer
  // to it. A failed TCP stream therefore has to be closed before this call.
  if (device == nullptr || peerid == nullptr || device->_device != nullptr) return -1;
  // Overwrites the type recorded by an earlier ptl_connect.
  device->_connect_type = PTL_CONNECT_UDT;
  return connect_udt(device, peerid, ip, udp_port, false);
}

// The buffer is given up in every case, the failing one included: without a stream it is freed
// here. A caller must not free or reuse it after the call, whatever the result.
int ptl_send(ptl_device* device, char* buffer, u32 len) {
  if (is_udt(device)) return udt_device_send(udt_of(device), buffer, len);
  if (is_tcp(device)) return tcp_device_send(tcp_of(device), buffer, len);
  ptl_free_cmd_buffer(&buffer);
  return -1;
}

int ptl_recv_cmd(ptl_device* device, char* buffer, u32 len) {
  return recv_kind(device, UDT_RECV_CMD, buffer, len);
}

int ptl_recv_data(ptl_device* device, char* buffer, u32 len) {
  return recv_kind(device, UDT_RECV_DATA, buffer, len);
}

int ptl_recv_discard_data(ptl_device* device, char* buffer, u32 len) {
  return recv_kind(device, UDT_RECV_DISCARD, buffer, len);
}

// With a stream attached, that stream is closed; without one, there may be a broker request still
// holding the device, which must be cancelled before the user destroys the device. Null counts as
// closed.
int ptl_close_device(ptl_device* device) {
  if (device == nullptr) return SUCCESS;
  if (is_udt(device)) {
    udt_device_close(udt_of(device));
    // A UDT stream is let go at once, with no pending case as for TCP.
    forget_stream(device);
    return SUCCESS;
  }
  if (is_tcp(device)) {
    const int ret = tcp_device_close(tcp_of(device));
    // Pending operations: the stream goes with the close notice.
    if (ret == SUCCESS) forget_stream(device);
    // Any result but SUCCESS leaves the stream attached, so the user must keep the device and wait
    // for the close notice.
    return ret;
  }
  if (device->_connect_type == PTL_CONNECT_UDP_BROKER) ptl_cancel_active_udp_broker_req(device);
  if (device->_connect_type == PTL_CONNECT_TCP_BROKER) ptl_cancel_active_tcp_broker_req(device);
  return SUCCESS;
}

// Only the limit of the asked direction counts: with downloads limited and uploads unlimited, recv
// 1 gives 0 and recv 0 gives 1.
int ptl_moves_straight(int recv) {
  speed_limit_state limits{};
  speed_limit_get_state(&limits);
  return (recv != 0 ? limits.download_limit : limits.upload_limit) == SPEED_LIMIT_UNLIMITED ? 1 : 0;
}

// ---- relays ----

void ptl_connect_callback(s32 errcode, ptl_device* device) {
  if (device == nullptr || device->_table == nullptr || device->_table->_connect_callback == nullptr)
    return;
  // 17608 has to pass unchanged, because the user tells by it that a UDT attempt is worth making;
  // an error such as -1 becomes 11279.
  if (errcode != SUCCESS && errcode != PTL_ERR_TCP_CONNECT) errcode = PTL_ERR_CONNECT_FAILED;
  device->_table->_connect_callback(errcode, device);
}

// This and the relays below pass the error code on unchanged, unlike the connect relay. A missing
// device, table or slot drops the event silently.
void ptl_send_callback(s32 errcode, ptl_device* device, u32 had_send) {
  if (device != nullptr && device->_table != nullptr && device->_table->_send_callback != nullptr)
    device->_table->_send_callback(errcode, device, had_send);
}

void ptl_recv_cmd_callback(s32 errcode, ptl_device* device, u32 had_recv) {
  if (device != nullptr && device->_table != nullptr && device->_table->_recv_cmd_callback != nullptr)
    device->_table->_recv_cmd_callback(errcode, device, had_recv);
}

void ptl_recv_data_callback(s32 errcode, ptl_device* device, u32 had_recv) {
  if (device != nullptr && device->_table != nullptr && device->_table->_recv_data_callback != nullptr)
    device->_table->_recv_data_callback(errcode, device, had_recv);
}

void ptl_recv_discard_data_callback(s32 errcode, ptl_device* device, u32 had_recv) {
  if (device != nullptr && device->_table != nullptr &&
      device->_table->_recv_discard_data_callback != nullptr)
    device->_table->_recv_discard_data_callback(errcode, device, had_recv);
}

// The user may destroy the device inside this callback, so nothing here touches it after the call.
void ptl_notify_close_device(ptl_device* device) {
  if (device != nullptr && device->_table != nullptr && device->_table->_notify_close_device != nullptr)
    device->_table->_notify_close_device(device);
}

// The counterpart of recv_kind: the kind given with the read picks the callback slot, and kinds
// other than data and discard go to the command slot.
void ptl_udt_recv_callback(s32 errcode, u8 kind, ptl_device* device, u32 had_recv) {
  switch (kind) {
    case UDT_RECV_DATA: ptl_recv_data_callback(errcode, device, had_recv); break;
    case UDT_RECV_DISCARD: ptl_recv_discard_data_callback(errcode, device, had_recv); break;
    default: ptl_recv_cmd_callback(errcode, device, had_recv); break;
  }
}
