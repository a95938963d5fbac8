/* The eMule module's one UDP socket: peer packets (first byte 0xC5), NAT and UDT packets (0xF1)
 * and eD2k server packets (0xE3) all arrive on it and leave from it.
 *
 * It is bound to every local address at "emule.udp_socket_port" (4661 when unset; the socket
 * proxy moves on to the next two ports when one is taken); the port the bind ends on is the
 * local peer's UDP port. One receive of up to 1,600 bytes is always posted; a datagram goes to
 * the handler registered for its first byte (empty datagrams and other bytes are dropped), then
 * the next receive is posted. A handler that answers 1 keeps the buffer (it frees it with
 * ob_free later); otherwise the buffer is used again.
 *
 * Threads: engine thread only. */
#ifndef EMULE_EMULE_TRANSFER_LAYER_EMULE_UDP_DEVICE_H
#define EMULE_EMULE_TRANSFER_LAYER_EMULE_UDP_DEVICE_H

#include "common/ob_define.h"

#define EMULE_UDP_DEFAULT_PORT 4661
#define EMULE_UDP_BUFFER_SIZE 1600

#define EMULE_UDP_PEER 0xC5
#define EMULE_UDP_NAT 0xF1
#define EMULE_UDP_SERVER 0xE3

/* A datagram, whole (first byte included), from ip (network order) and port (host order). */
typedef s32 (*emule_udp_handler)(char* buffer, u32 length, u32 ip, u16 port);
/* The handler of one of the three first bytes (null: none); -1 for another byte. */
int emule_udp_set_handler(u8 first_byte, emule_udp_handler handler);

/* Creates and binds the socket and posts the first receive; a bind failure closes the socket
 * and is returned. */
int emule_create_udp_device(void);
/* Cancels what is pending (the last callback closes the socket), else closes it at once. */
int emule_close_udp_device(void);
/* 1 while the socket is open. */
s32 emule_udp_device_is_open(void);
/* The port the socket is bound to (host order), 0 when none. */
u16 emule_udp_local_port(void);
/* The socket, -1 when none (for the transfer layer's own look-ups). */
s32 emule_udp_socket(void);

/* A datagram to ip (network order) and port (host order). With free_flag 1 the buffer is freed
 * with ob_free when the send completes or fails (also when it cannot be started). */
int emule_udp_sendto(char* buffer, u32 length, u32 ip, u16 port, s32 free_flag);
/* The same to a host name, resolved by the socket proxy. */
int emule_udp_sendto_by_domain(char* buffer, u32 length, const char* host, u16 port, s32 free_flag);
/* Posts the next receive (the socket keeps one posted on its own). */
int emule_udp_recvfrom(void);

#endif
