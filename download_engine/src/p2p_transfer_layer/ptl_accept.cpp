// Accept records: the first command of every connection another client opens.
#include "p2p_transfer_layer/ptl_accept.h"

#include <set>

#include "common/bytebuffer_fields.h"
#include "common/ob_local_ip.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

namespace {

std::set<ptl_accept_data*> g_accepts;
ptl_p2p_accept_func g_accept_func = nullptr;

s32 passive_connect_callback(s32 errcode, ptl_device* device);
s32 passive_send_callback(s32 errcode, ptl_device* device, u32 had_send);
s32 passive_recv_callback(s32 errcode, ptl_device* device, u32 had_recv);
s32 passive_close_callback(ptl_device* device);

const ptl_device_callback_table kAcceptTable = {passive_connect_callback, passive_send_callback,
                                                passive_recv_callback, nullptr, nullptr,
                                                passive_close_callback};

void erase_record(ptl_accept_data* record) {
  g_accepts.erase(record);
  if (ptl_device* device = record->_device) {
    record->_device = nullptr;
    if (ptl_close_device(device) == SUCCESS) ptl_destroy_device(&device);
  }
  delete record;
}

ptl_accept_data* record_of(ptl_device* device) {
  auto* record = static_cast<ptl_accept_data*>(device->_user_data);
  return g_accepts.count(record) != 0 ? record : nullptr;
}

s32 passive_connect_callback(s32 errcode, ptl_device* device) {
  ptl_accept_data* record = record_of(device);
  if (record == nullptr) return SUCCESS;
  record->_received = 0;
  if (errcode != SUCCESS ||
      ptl_recv_cmd(device, record->_buffer, PTL_CMD_HEADER_BYTES) != SUCCESS) {
    erase_record(record);
  }
  return SUCCESS;
}

s32 passive_send_callback(s32, ptl_device*, u32) { return SUCCESS; }

s32 passive_recv_callback(s32 errcode, ptl_device* device, u32 had_recv) {
  ptl_accept_data* record = record_of(device);
  if (record == nullptr) return SUCCESS;
  if (errcode != SUCCESS) {
    erase_record(record);
    return SUCCESS;
  }
  record->_received += had_recv;
  bb_reader r(record->_buffer, static_cast<s32>(record->_received), -1);
  u32 version = 0, length = 0;
  u8 code = 0;
  r.get(&version);
  r.get(&length);
  r.get(&code);
  const u64 total = static_cast<u64>(length) + 8;
  if (!r.ok() || version < PTL_ACCEPT_MIN_VERSION || version > PTL_ACCEPT_MAX_VERSION ||
      total < PTL_CMD_HEADER_BYTES || total > PTL_ACCEPT_BUFFER_SIZE) {
    erase_record(record);
    return SUCCESS;
  }
  if (record->_received < total) {
    if (ptl_recv_cmd(device, record->_buffer + record->_received,
                     static_cast<u32>(total) - record->_received) != SUCCESS) {
      erase_record(record);
    }
    return SUCCESS;
  }
  if (code != PTL_CMD_CONTROL && g_accept_func != nullptr) {
    g_accept_func(record, record->_buffer, record->_received);
  }
  // A TCP broker's control command has no broker request in this build to answer it.
  erase_record(record);
  return SUCCESS;
}

s32 passive_close_callback(ptl_device* device) {
  ptl_destroy_device(&device);
  return SUCCESS;
}

}  // namespace

void ptl_regiest_p2p_accept_func(ptl_p2p_accept_func func) { g_accept_func = func; }

int ptl_init_accept(void) {
  g_accepts.clear();
  return SUCCESS;
}

int ptl_uninit_accept(void) {
  while (!g_accepts.empty()) erase_record(*g_accepts.begin());
  return SUCCESS;
}

int ptl_accept_udt_passvie_connect(const udt_syn_packet* syn, u32 ip, u16 port) {
  const bool nated = ob_is_in_nat(ob_get_local_ip()) != 0;
  // A request for a broker's sequence number belongs to an active UDP broker, which this build
  // does not have.
  if (syn->_dst_port != 0 && !nated) return -1;
  auto* record = new (std::nothrow) ptl_accept_data{};
  if (record == nullptr) return OB_ERR_NO_MEMORY;
  ptl_device* device = nullptr;
  int ret = ptl_create_device(&device, record, &kAcceptTable);
  if (ret != SUCCESS) {
    delete record;
    return ret;
  }
  device->_connect_type = nated ? 6 : 4;
  udt_device* udt = nullptr;
  ret = udt_device_create(&udt, syn->_dst_port, syn->_src_port, syn->_peer_hash, device);
  if (ret == SUCCESS && udt_add_device(udt) != SUCCESS) {
    udt_device_close(udt);
    ret = -1;
  }
  if (ret != SUCCESS) {
    ptl_destroy_device(&device);
    delete record;
    return OB_PASS_UP(ret);
  }
  device->_device_type = PTL_DEVICE_UDT;
  device->_device = udt;
  record->_device = device;
  g_accepts.insert(record);
  ret = udt_passive_connect(udt, syn, ip, port);
  if (ret != SUCCESS) erase_record(record);
  return OB_PASS_UP(ret);
}

u32 ptl_accept_record_count(void) { return static_cast<u32>(g_accepts.size()); }
