// The transfer-layer device record and its command buffers.
#include "p2p_transfer_layer/ptl_device.h"

#include <cstring>

#include "common/mempool.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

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

int ptl_destroy_device(ptl_device** device) {
  if (device == nullptr || *device == nullptr) return SUCCESS;
  ob_free(*device);
  *device = nullptr;
  return SUCCESS;
}

int ptl_malloc_cmd_buffer(char** buffer, u32* len, u32* offset, const ptl_device* device) {
  *buffer = nullptr;
  *offset = device != nullptr && device->_device_type == PTL_DEVICE_TCP ? 0 : PTL_CMD_SPARE_BYTES;
  const u32 total = *len + *offset;
  void* mem = nullptr;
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

bool is_udt(const ptl_device* device) {
  return device != nullptr && device->_device_type == PTL_DEVICE_UDT && device->_device != nullptr;
}

udt_device* udt_of(const ptl_device* device) { return static_cast<udt_device*>(device->_device); }

int recv_kind(ptl_device* device, u8 kind, char* buffer, u32 len) {
  if (is_udt(device)) return udt_device_recv(udt_of(device), kind, buffer, len);
  return -1;
}

// The UDT connect of type 5.
int connect_udt(ptl_device* device, const char* peerid, u32 ip, u16 udp_port) {
  udt_device* udt = nullptr;
  int ret = udt_device_create(&udt, udt_generate_source_port(), 0, udt_hash_peerid(peerid), device);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  // A key already in the table would never receive a packet: the connect fails instead.
  if (udt_add_device(udt) != SUCCESS) {
    udt_device_close(udt);
    return -1;
  }
  device->_device_type = PTL_DEVICE_UDT;
  device->_device = udt;
  ret = udt_device_connect(udt, ip, udp_port);
  if (ret != SUCCESS) {
    udt_device_close(udt);
    device->_device_type = PTL_DEVICE_NONE;
    device->_device = nullptr;
  }
  return OB_PASS_UP(ret);
}

}  // namespace

int ptl_connect(ptl_device* device, u8 capability, const u8*, u64, const char* peerid, u32 ip,
                u16, u16 udp_port) {
  if (device == nullptr || peerid == nullptr) return -1;
  const s32 type = ptl_get_connect_type(capability);
  device->_connect_type = static_cast<u8>(type);
  switch (type) {
    case PTL_CONNECT_UDT: return connect_udt(device, peerid, ip, udp_port);
    default: return -1;
  }
}

int ptl_send(ptl_device* device, char* buffer, u32 len) {
  if (is_udt(device)) return udt_device_send(udt_of(device), buffer, len);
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

int ptl_close_device(ptl_device* device) {
  if (device == nullptr) return SUCCESS;
  if (is_udt(device)) {
    udt_device_close(udt_of(device));
    device->_device = nullptr;
    device->_device_type = PTL_DEVICE_NONE;
  }
  return SUCCESS;
}

// ---- relays ----

void ptl_connect_callback(s32 errcode, ptl_device* device) {
  if (device == nullptr || device->_table == nullptr || device->_table->_connect_callback == nullptr)
    return;
  if (errcode != SUCCESS && errcode != PTL_ERR_TCP_CONNECT) errcode = PTL_ERR_CONNECT_FAILED;
  device->_table->_connect_callback(errcode, device);
}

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

void ptl_notify_close_device(ptl_device* device) {
  if (device != nullptr && device->_table != nullptr && device->_table->_notify_close_device != nullptr)
    device->_table->_notify_close_device(device);
}

void ptl_udt_recv_callback(s32 errcode, u8 kind, ptl_device* device, u32 had_recv) {
  switch (kind) {
    case UDT_RECV_DATA: ptl_recv_data_callback(errcode, device, had_recv); break;
    case UDT_RECV_DISCARD: ptl_recv_discard_data_callback(errcode, device, had_recv); break;
    default: ptl_recv_cmd_callback(errcode, device, had_recv); break;
  }
}
