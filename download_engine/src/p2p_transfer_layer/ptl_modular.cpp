// The transfer layer's start and stop, and the connection type a peer needs.
#include "p2p_transfer_layer/p2p_transfer_layer.h"

#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"
#include "interface/ob_network.h"
#include "p2p_transfer_layer/ptl_accept.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_get_peersn.h"
#include "p2p_transfer_layer/ptl_intranet_manager.h"
#include "p2p_transfer_layer/ptl_nat_traversal.h"
#include "p2p_transfer_layer/ptl_tcp_device.h"
#include "p2p_transfer_layer/ptl_udp_device.h"
#include "p2p_transfer_layer/ptl_udt_glue.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

namespace {

u16 g_local_tcp_port = 0;
u16 g_local_udp_port = 0;
u32 g_bind_address = 0;
// Index of the step a test wants to fail, or -1 for none.
s32 g_fail_step = -1;
s32 g_fail_error = 0;

// Reads the network type at each call, so ptl_get_connect_type follows a change of network after
// the start.
bool gateway_mode() { return (ob_get_net_type() & OB_NET_TYPE_GATEWAY_BIT) != 0; }

int settings_step_init() {
  ptl_init_udp_buffers();
  return ptl_init_cmd_sender();
}

// The device is closed here on failure because init_ptl_modular does not mark a failed step as
// started, so undo_start will not call its uninit.
int udp_step_init() {
  int ret = ptl_create_udp_device();
  if (ret == SUCCESS) ret = ptl_udp_recvfrom();
  if (ret != SUCCESS) ptl_close_udp_device();
  return ret;
}

// Off Wi-Fi the step succeeds without registering. It still counts as started, and stopping it
// then just clears an empty record.
int registration_step_init() {
  return (ob_get_net_type() & OB_NET_TYPE_WIFI) != 0 ? ptl_start_intranet_manager() : SUCCESS;
}

struct ptl_step {
  const char* name;
  int (*init)();
  int (*uninit)();
  bool in_gateway_mode;  // the only steps when the network goes through a carrier's gateway
  u32 stop_rank;         // the stop's order (a failed start undoes in reverse of the start)
};

// The start order.
constexpr ptl_step kSteps[] = {
    {"settings", settings_step_init, ptl_uninit_cmd_sender, true, 12},
    {"udp_socket", udp_step_init, ptl_close_udp_device, false, 11},
    {"peer_sn", ptl_init_get_peersn, ptl_uninit_get_peersn, false, 10},
    {"tcp_pool", init_tcp_modular, uninit_tcp_modular, true, 8},
    {"udt", ptl_init_udt, ptl_uninit_udt, false, 7},
    {"registration", registration_step_init, ptl_stop_intranet_manager, false, 9},
    {"active_punch_hole", ptl_init_active_punch_hole, ptl_uninit_active_punch_hole, false, 4},
    {"passive_punch_hole", ptl_init_passive_punch_hole, ptl_uninit_passive_punch_hole, false, 3},
    {"passive_tcp_broker", ptl_init_passive_tcp_broker, ptl_uninit_passive_tcp_broker, false, 2},
    {"passive_udp_broker", ptl_init_passive_udp_broker, ptl_uninit_passive_udp_broker, false, 1},
    {"active_tcp_broker", ptl_init_active_tcp_broker, ptl_uninit_active_tcp_broker, false, 5},
    {"active_udp_broker", ptl_init_active_udp_broker, ptl_uninit_active_udp_broker, false, 6},
    {"listener", ptl_create_passive_connect, ptl_close_passive_connect, false, 0},
};
// The stop ranks must be the numbers 0 to kStepCount - 1, each used once: stop_in_order looks for
// no others, so a step ranked outside them would never be stopped by it. A new step therefore
// means renumbering.
constexpr u32 kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

// Which steps are up. Both ways of stopping go through stop_step, so steps skipped in gateway mode
// are not uninitialised and a second stop finds nothing to do.
bool g_started[kStepCount] = {};
bool g_gateway = false;

void stop_step(u32 i) {
  if (!g_started[i]) return;
  kSteps[i].uninit();
  g_started[i] = false;
}

// A failed start: what came up goes down in reverse.
void undo_start() {
  for (u32 i = kStepCount; i-- > 0;) stop_step(i);
}

// Walks the ranks rather than the table: the listener (0) goes first, then the brokers and hole
// punching (1 to 6), UDT (7), the TCP pool (8), registration (9), peer SN look-ups (10), the UDP
// socket (11) and the settings (12). The users of the sockets and look-ups are thus down before
// what they use.
void stop_in_order() {
  for (u32 rank = 0; rank < kStepCount; ++rank) {
    for (u32 i = 0; i < kStepCount; ++i) {
      if (kSteps[i].stop_rank == rank) stop_step(i);
    }
  }
}

}  // namespace

int init_ptl_modular(void) {
  g_gateway = gateway_mode();
  for (u32 i = 0; i < kStepCount; ++i) {
    // In the gateway's mode the settings are read and the TCP pool starts, nothing else.
    if (g_gateway && !kSteps[i].in_gateway_mode) continue;
    // An injected failure replaces the step's init, so nothing of that step comes up. It is
    // disarmed on the next line and hits a single start.
    int ret = static_cast<s32>(i) == g_fail_step ? g_fail_error : kSteps[i].init();
    if (static_cast<s32>(i) == g_fail_step) g_fail_step = -1;
    if (ret != SUCCESS) {
      // A failing step cleans up after itself; the steps before it are undone.
      undo_start();
      return OB_PASS_UP(ret);
    }
    g_started[i] = true;
  }
  return SUCCESS;
}

// The steps' own results are not looked at; each started step gets its uninit whatever the others
// returned.
int uninit_ptl_modular(void) {
  stop_in_order();
  return SUCCESS;
}

// Releases sockets and devices directly, without the step table; the g_started flags stay as they
// are.
int force_close_ptl_modular_res(void) {
  force_close_p2p_acceptor_socket();
  ptl_force_close_passive_tcp_broker();
  tcp_device_force_release();
  ptl_force_close_udp_device_socket();
  udt_force_release();
  return SUCCESS;
}

// The first matching branch decides: same NAT, then CDN, then whether this side is behind a NAT,
// then what the peer is. TCP remains for a CDN, for a peer outside a NAT when this side is inside
// one, and for two sides outside a NAT when the peer lacks the new UDT.
s32 ptl_get_connect_type(u8 peer_capability) {
  s32 type = PTL_CONNECT_TCP;
  const bool peer_nated = is_nated(peer_capability) != 0;
  const bool peer_new_udt = is_support_new_udt(peer_capability) != 0;
  if (is_same_nat(peer_capability)) {
    type = PTL_CONNECT_SAME_NAT;
  } else if (is_cdn(peer_capability)) {
    type = PTL_CONNECT_TCP;
  } else if (ob_is_in_nat(ob_get_local_ip())) {
    // With both sides behind a NAT neither can simply be connected to, so holes are punched, which
    // needs the new UDT on the peer.
    if (peer_nated) type = peer_new_udt ? PTL_CONNECT_PUNCH_HOLE : PTL_CONNECT_NAT_NO_UDT;
  } else if (peer_nated) {
    // Only the peer is behind a NAT here, so it is asked through a broker to connect to this side.
    type = peer_new_udt ? PTL_CONNECT_UDP_BROKER : PTL_CONNECT_TCP_BROKER;
  } else if (peer_new_udt) {
    type = PTL_CONNECT_UDT;
  }
  // Through a carrier's gateway nothing goes over UDP.
  if (gateway_mode() && type >= 4 && type <= 9) type = PTL_CONNECT_NAT_NO_UDT;
  return type;
}
u16 ptl_get_local_tcp_port(void) { return g_local_tcp_port; }

u16 ptl_get_local_udp_port(void) { return g_local_udp_port; }

void ptl_set_local_tcp_port(u16 port) { g_local_tcp_port = port; }

void ptl_set_local_udp_port(u16 port) { g_local_udp_port = port; }

void ptl_test_set_bind_address(u32 address) { g_bind_address = address; }

u32 ptl_get_bind_address(void) { return g_bind_address; }

u32 ptl_test_step_count(void) { return kStepCount; }

// Null for an index past the table, so a caller can also walk the names until null.
const char* ptl_test_step_name(u32 index) {
  return index < kStepCount ? kSteps[index].name : nullptr;
}

// Takes effect when a start reaches that index; an index skipped in gateway mode stays armed for a
// later start.
void ptl_test_fail_step(s32 index, s32 error) {
  g_fail_step = index;
  g_fail_error = error;
}
