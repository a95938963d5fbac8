// The P2P transfer layer of a build without peer connections.
#include "p2p_transfer_layer/p2p_transfer_layer.h"

#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"

namespace {

// Answers for the transfer layer without opening a socket: start, stop and forced release succeed
// at once, and the ports read back what the setters last stored. Only the choice of connection
// type does real work.
u16 g_local_tcp_port = 0;
u16 g_local_udp_port = 0;

}  // namespace

int init_ptl_modular(void) { return SUCCESS; }

int uninit_ptl_modular(void) { return SUCCESS; }

int force_close_ptl_modular_res(void) { return SUCCESS; }

// The order decides: same NAT wins over the CDN bit, and both win over NAT and UDT. With a public
// local address, a NATed peer without new UDT gives 11, the TCP broker.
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
