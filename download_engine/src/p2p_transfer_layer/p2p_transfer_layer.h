/* The P2P transfer layer as the engine core calls it: module start and stop, the connection
 * type a peer needs, and the local ports that the handshake and the tracker queries announce.
 *
 * The start brings up, in order: the settings of the UDP buffers and of the SN servers; the one
 * UDP socket with its first receives, the peer-SN look-ups, the TCP device pool, UDT, on Wi-Fi
 * the registration with an SN, the active and passive hole punching, the passive TCP and UDP
 * brokers, the active TCP and UDP brokers, and last the TCP listener. Through a carrier's
 * gateway only the settings and the TCP pool come up. A failed step undoes the steps before it
 * in reverse; the stop takes the listener and its accept records down first, then the passive
 * brokers, the punching, the active brokers, UDT, the TCP pool, the look-ups and the UDP socket.
 *
 * ptl_get_connect_type works from the peer's capability byte and whether this host's address is
 * private; through a carrier's gateway the UDP types (4 to 9) become 0. Engine thread only (the
 * seams: the test's thread, before the engine runs). */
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

/* The first error, the generic failure as -1. */
int init_ptl_modular(void);
int uninit_ptl_modular(void);
/* After the engine thread stopped: releases the sockets and buffers that the socket worker
 * still held when the loop ended (their operations never came back): the listening socket, the
 * UDP socket and UDT's packets. */
int force_close_ptl_modular_res(void);

s32 ptl_get_connect_type(u8 peer_capability);
/* Host order; 0 while not bound. */
u16 ptl_get_local_tcp_port(void);
u16 ptl_get_local_udp_port(void);
/* The bound ports, recorded by the layer (tests may set them while it is down). */
void ptl_set_local_tcp_port(u16 port);
void ptl_set_local_udp_port(u16 port);

/* Test seam: when address (network order) is not 0, the UDP socket and the TCP listener bind it
 * with port 0 instead of 0.0.0.0 and their settings' ports, so that engines in parallel tests
 * never collide; the bound ports are read back as always. Set before the engine starts. */
void ptl_test_set_bind_address(u32 address);
u32 ptl_get_bind_address(void);

/* The names of the start steps, in order, and their count. */
u32 ptl_test_step_count(void);
const char* ptl_test_step_name(u32 index);
/* Makes the start of the step at index answer `error` at the next init_ptl_modular (-1: none). */
void ptl_test_fail_step(s32 index, s32 error);

#endif
