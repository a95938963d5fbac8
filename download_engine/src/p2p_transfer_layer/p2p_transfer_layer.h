/* The P2P transfer layer as the engine core calls it: module start and stop, the connection
 * type a peer needs, and the local ports that tracker queries announce.
 *
 * This build opens no peer sockets: start, stop and the forced close answer 0, and the local
 * ports are 0 unless a test sets them. ptl_get_connect_type works as in the real layer, from
 * the peer's capability byte and whether this host's address is private. Engine thread only
 * (the port seams: the test's thread, before the engine runs). */
#ifndef P2P_TRANSFER_LAYER_P2P_TRANSFER_LAYER_H
#define P2P_TRANSFER_LAYER_P2P_TRANSFER_LAYER_H

#include "common/ob_define.h"

/* Connection types. */
enum ptl_connect_type {
  PTL_CONNECT_NAT_NO_UDT = 0,   /* both behind NATs, no new UDT: no way through */
  PTL_CONNECT_SAME_NAT = 1,
  PTL_CONNECT_TCP = 3,
  PTL_CONNECT_UDT = 5,
  PTL_CONNECT_PUNCH_HOLE = 7,
  PTL_CONNECT_UDP_BROKER = 9,
  PTL_CONNECT_TCP_BROKER = 11
};

int init_ptl_modular(void);
int uninit_ptl_modular(void);
/* Used after the engine thread stopped. */
int force_close_ptl_modular_res(void);

s32 ptl_get_connect_type(u8 peer_capability);
/* Host order. */
u16 ptl_get_local_tcp_port(void);
u16 ptl_get_local_udp_port(void);

/* Test seams: the ports the listener and the UDP socket would have bound. */
void ptl_set_local_tcp_port(u16 port);
void ptl_set_local_udp_port(u16 port);

#endif
