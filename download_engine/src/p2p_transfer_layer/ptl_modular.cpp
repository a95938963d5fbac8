// The transfer layer's start and stop, and the connection type a peer needs.
#include "p2p_transfer_layer/p2p_transfer_layer.h"

#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"
#include "interface/ob_network.h"
#include "p2p_transfer_layer/ptl_accept.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_get_peersn.h"
#include "p2p_transfer_layer/ptl_intranet_manager.h"
#include "p2p_transfer_layer/ptl_udp_device.h"
#include "p2p_transfer_layer/ptl_udt_glue.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

namespace {

u16 g_local_tcp_port = 0;
u16 g_local_udp_port = 0;
u32 g_bind_address = 0;
s32 g_fail_step = -1;
s32 g_fail_error = 0;

bool gateway_mode() { return (ob_get_net_type() & OB_NET_TYPE_GATEWAY_BIT) != 0; }

int settings_step_init() {
  ptl_init_udp_buffers();
  return ptl_init_cmd_sender();
}

int udp_step_init() {
  int ret = ptl_create_udp_device();
  if (ret == SUCCESS) ret = ptl_udp_recvfrom();
  if (ret != SUCCESS) ptl_close_udp_device();
  return ret;
}

int registration_step_init() {
  return (ob_get_net_type() & OB_NET_TYPE_WIFI) != 0 ? ptl_start_intranet_manager() : SUCCESS;
}

struct ptl_step {
  const char* name;
  int (*init)();
  int (*uninit)();
  bool in_gateway_mode;  // also started when the network goes through a carrier's gateway
};

// The start order; a failed step undoes the started ones in reverse, the stop runs backwards.
constexpr ptl_step kSteps[] = {
    {"settings", settings_step_init, ptl_uninit_cmd_sender, true},
    {"udp_socket", udp_step_init, ptl_close_udp_device, false},
    {"peer_sn", ptl_init_get_peersn, ptl_uninit_get_peersn, false},
    {"udt", ptl_init_udt, ptl_uninit_udt, false},
    {"registration", registration_step_init, ptl_stop_intranet_manager, false},
    {"accept", ptl_init_accept, ptl_uninit_accept, false},
};
constexpr u32 kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

bool g_started[kStepCount] = {};

void stop_steps() {
  for (u32 i = kStepCount; i-- > 0;) {
    if (!g_started[i]) continue;
    kSteps[i].uninit();
    g_started[i] = false;
  }
}

}  // namespace

int init_ptl_modular(void) {
  const bool gateway = gateway_mode();
  for (u32 i = 0; i < kStepCount; ++i) {
    if (gateway && !kSteps[i].in_gateway_mode) continue;
    int ret = static_cast<s32>(i) == g_fail_step ? g_fail_error : kSteps[i].init();
    if (static_cast<s32>(i) == g_fail_step) g_fail_step = -1;
    if (ret != SUCCESS) {
      // A failing step cleans up after itself; the steps before it are undone.
      stop_steps();
      return OB_PASS_UP(ret);
    }
    g_started[i] = true;
  }
  return SUCCESS;
}

int uninit_ptl_modular(void) {
  stop_steps();
  return SUCCESS;
}

int force_close_ptl_modular_res(void) {
  ptl_force_close_udp_device_socket();
  udt_force_release();
  return SUCCESS;
}

s32 ptl_get_connect_type(u8 peer_capability) {
  if (is_same_nat(peer_capability)) return PTL_CONNECT_SAME_NAT;
  if (is_cdn(peer_capability)) return PTL_CONNECT_TCP;
  const bool peer_nated = is_nated(peer_capability) != 0;
  const bool peer_new_udt = is_support_new_udt(peer_capability) != 0;
  if (ob_is_in_nat(ob_get_local_ip())) {
    if (!peer_nated) return PTL_CONNECT_TCP;
    return peer_new_udt ? PTL_CONNECT_PUNCH_HOLE : PTL_CONNECT_NAT_NO_UDT;
  }
  if (peer_nated) return peer_new_udt ? PTL_CONNECT_UDP_BROKER : PTL_CONNECT_TCP_BROKER;
  return peer_new_udt ? PTL_CONNECT_UDT : PTL_CONNECT_TCP;
}

u16 ptl_get_local_tcp_port(void) { return g_local_tcp_port; }

u16 ptl_get_local_udp_port(void) { return g_local_udp_port; }

void ptl_set_local_tcp_port(u16 port) { g_local_tcp_port = port; }

void ptl_set_local_udp_port(u16 port) { g_local_udp_port = port; }

void ptl_test_set_bind_address(u32 address) { g_bind_address = address; }

u32 ptl_get_bind_address(void) { return g_bind_address; }

u32 ptl_test_step_count(void) { return kStepCount; }

const char* ptl_test_step_name(u32 index) {
  return index < kStepCount ? kSteps[index].name : nullptr;
}

void ptl_test_fail_step(s32 index, s32 error) {
  g_fail_step = index;
  g_fail_error = error;
}
