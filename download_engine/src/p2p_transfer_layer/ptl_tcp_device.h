/* The TCP device: a transfer-layer device's stream over one TCP socket of the socket proxy.
 *
 * A device made for a new connection reads "p2p.http_encap_state"; a state of 2, or the
 * carrier's gateway, asks for an HTTP-encapsulating client socket. An accepted socket (from the
 * listener or a TCP broker) is used as it is. Connect reports 0 or, on any failure other than a
 * cancellation, 17608 to the owner's connect; sends free their command buffer before the
 * owner hears of them; the three receives report to the owner's matching slot once exactly the
 * asked length has arrived (the socket proxy's receive time-out fails them), never inside the
 * call. A plain device reads ahead: a receive short of what the socket holds reads up to 64 KiB
 * into the device, and later receives are served from there on the loop's next cycle. It also
 * writes behind: a send's bytes are taken at once and the send reported on the next cycle; the
 * bytes of sends made while one socket send is out go together in the next. A send after a
 * failed socket send fails with that error; a close drops bytes not yet sent.
 *
 * Close: with nothing pending the socket is closed and the device freed at once (0); otherwise
 * the pending operations are cancelled (11267) and, when the last of them has come back, the
 * socket is closed, the device freed, the owner's stream forgotten and the owner's close notice
 * called. Nothing but that notice reaches the owner after a close.
 *
 * Engine thread only. */
#ifndef P2P_TRANSFER_LAYER_PTL_TCP_DEVICE_H
#define P2P_TRANSFER_LAYER_PTL_TCP_DEVICE_H

#include "common/ob_define.h"

struct ptl_device;
struct tcp_device;

/* The pool of TCP devices; the stop closes the sockets of devices still alive and frees them. */
int init_tcp_modular(void);
int uninit_tcp_modular(void);
// Ends every device still waiting for its operations, once the socket workers are gone.
void tcp_device_force_release(void);

/* A device for owner. accepted_sock: a connected socket it takes over, or -1 for a new socket
 * (encapsulating as above). */
int tcp_device_create(struct tcp_device** out, struct ptl_device* owner, s32 accepted_sock);
/* ip network order, port host order. */
int tcp_device_connect(struct tcp_device* device, u32 ip, u16 port);
/* The buffer (ob_malloc) belongs to the device from here on, also on failure. */
int tcp_device_send(struct tcp_device* device, char* buffer, u32 len);
int tcp_device_recv_cmd(struct tcp_device* device, char* buffer, u32 len);
int tcp_device_recv_data(struct tcp_device* device, char* buffer, u32 len);
int tcp_device_recv_discard_data(struct tcp_device* device, char* buffer, u32 len);
/* 0: closed and freed; 11267: cancelled, the owner's close notice follows. */
int tcp_device_close(struct tcp_device* device);

/* Hands the device to another owner (a TCP broker's accepted connection). */
void tcp_device_set_owner(struct tcp_device* device, struct ptl_device* owner);
s32 tcp_device_socket(const struct tcp_device* device);
/* 1 when the device was made for an HTTP-encapsulated connection. */
s32 tcp_device_encapsulated(const struct tcp_device* device);

/* For tests: live TCP devices. */
u32 tcp_device_count(void);

#endif
