// The transfer-layer device record and its command buffers.
#include "p2p_transfer_layer/ptl_device.h"

#include <cstring>

#include "common/mempool.h"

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
