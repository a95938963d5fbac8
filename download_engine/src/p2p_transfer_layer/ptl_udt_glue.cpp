// UDT on the transfer layer: its hooks (datagrams, receive buffers, the owner devices' relays,
// the passive accept) and the dispatch of its packets.
#include "common/ob_local_ip.h"
#include "p2p_transfer_layer/ptl_accept.h"
#include "p2p_transfer_layer/ptl_cmd_handler.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/ptl_nat_traversal.h"
#include "p2p_transfer_layer/ptl_udp_device.h"
#include "p2p_transfer_layer/ptl_udt_glue.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

namespace {

ptl_device* owner_of(void* owner) { return static_cast<ptl_device*>(owner); }

void free_buffer(char* buffer) { ptl_free_udp_buffer(buffer); }

void notify_connect(void* owner, s32 errcode) { ptl_connect_callback(errcode, owner_of(owner)); }

void notify_send(void* owner, s32 errcode, u32 bytes) {
  ptl_send_callback(errcode, owner_of(owner), bytes);
}

void notify_recv(void* owner, s32 errcode, u8 kind, u32 bytes) {
  ptl_udt_recv_callback(errcode, kind, owner_of(owner), bytes);
}

void accept_syn(const udt_syn_packet* syn, u32 ip, u16 port) {
  ptl_accept_udt_passvie_connect(syn, ip, port);
}

const udt_hooks kHooks = {ptl_udp_sendto, ptl_udp_sendto_kept, free_buffer, notify_connect,
                          notify_send,    notify_recv,         accept_syn};

}  // namespace

int ptl_init_udt(void) { return init_udt_modular(&kHooks); }

int ptl_uninit_udt(void) { return uninit_udt_modular(); }

int ptl_handle_syn_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  udt_syn_packet syn{};
  const int ret = udt_extract_syn_cmd(*buffer, len, &syn);
  if (ret != SUCCESS) return ret;
  // Behind a NAT a SYN ends the punching towards its sender: a request the passive side's, an
  // answer the active side's (whose UDT connect then starts, to be completed by this answer).
  if (ob_is_in_nat(ob_get_local_ip())) {
    if (syn._flag == 0) {
      ptl_remove_passive_punch_hole_data(&syn);
    } else {
      ptl_remove_active_punch_hole_data(&syn, ip, port);
    }
  }
  return udt_dispatch_syn(&syn, ip, port);
}

int ptl_handle_udt_reset_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  return udt_handle_reset_cmd(buffer, len, ip, port);
}

int ptl_handle_udt_keepalive_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  return udt_handle_nat_keepalive_cmd(buffer, len, ip, port);
}

int ptl_handle_udt_ack_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  return udt_handle_advance_ack_cmd(buffer, len, ip, port);
}

int ptl_handle_udt_data_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  return udt_handle_advance_data_cmd(buffer, len, ip, port);
}

void ptl_notify_udp_buffer_low(s32 low) { udt_set_udp_buffer_low(low); }
