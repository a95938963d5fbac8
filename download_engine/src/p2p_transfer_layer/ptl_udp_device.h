/* The transfer layer's one UDP socket: every SN command and every UDT packet goes out and comes
 * in through it.
 *
 * One receive is outstanding at a time, into a 1,600-byte receive buffer; at most
 * "ptl_setting.max_udp_buffer_num" (192) buffers exist at once, and while fewer than
 * "ptl_setting.min_udp_buffer_num" (10) are left UDT is told that buffers are low. A datagram of
 * 5 bytes or more is handed to ptl_handle_recv_cmd with its sender; a handler that keeps the
 * buffer (UDT) clears the pointer and later gives it back with ptl_free_udp_buffer. A receive
 * that finds no free buffer is owed and starts when one is given back.
 *
 * Sends: ptl_udp_sendto takes an ob_malloc'd datagram and frees it when the send completes or
 * fails (also when it cannot be started).
 *
 * Shut-down: ptl_close_udp_device closes the socket at once when nothing is pending; otherwise it
 * cancels, and the last cancelled operation closes it. Operations still with the socket worker
 * when the engine loop stops never call back: their socket and buffers are released by
 * ptl_force_close_udp_device_socket once the workers are gone.
 *
 * Engine thread only, except ptl_force_close_udp_device_socket (after the engine thread has
 * stopped). */
#ifndef P2P_TRANSFER_LAYER_PTL_UDP_DEVICE_H
#define P2P_TRANSFER_LAYER_PTL_UDP_DEVICE_H

#include "common/ob_define.h"

#define PTL_UDP_BUFFER_SIZE 1600
#define PTL_DEFAULT_UDP_PORT 3027
#define PTL_DEFAULT_MAX_UDP_BUFFERS 192
#define PTL_DEFAULT_MIN_UDP_BUFFERS 10
#define PTL_UDP_KERNEL_BUFFER (2u << 20) /* asked for the socket's kernel buffers */
#define PTL_UDP_RECEIVES 16 /* receives kept outstanding on the socket */

/* Reads the buffer limits ("ptl_setting.max_udp_buffer_num", "ptl_setting.min_udp_buffer_num"). */
int ptl_init_udp_buffers(void);
/* Creates the socket and binds it to 0.0.0.0 and "ptl_setting.udp_port" (the socket proxy steps
 * to the next ports when that one is taken), or to the test's bind address and port 0; records
 * the bound port. A failed bind closes the socket and answers its error. */
int ptl_create_udp_device(void);
/* Starts the one receive; without a free buffer the receive is owed. */
int ptl_udp_recvfrom(void);
/* ip in network order, port in host order. */
int ptl_udp_sendto(char* buffer, u32 len, u32 ip, u16 port);
/* The same to a host name that the socket proxy resolves. */
int ptl_udp_sendto_by_domain(char* buffer, u32 len, const char* host, u16 port);
/* Sends a datagram that the caller keeps (a UDT DATA packet): done(user, error) once the send is
 * over. A non-zero answer means that nothing was sent and done will not be called. */
int ptl_udp_sendto_kept(const char* buffer, u32 len, u32 ip, u16 port, void (*done)(void*, s32),
                        void* user);

/* Test seam: losses and reordering on every datagram the socket sends, deterministic for a seed.
 * A dropped datagram counts as sent. A held one goes out after `hold_for` further datagrams. */
struct ptl_udp_send_shim {
  u32 _drop_every;     /* drop every k-th datagram (0: none) */
  u32 _drop_per_mille; /* or drop each with this probability in thousandths ... */
  u32 _seed;           /* ... drawn from a generator of this seed */
  u32 _hold_every;     /* hold every m-th datagram back (0: none) ... */
  u32 _hold_for;       /* ... until this many more have gone out */
  u8 _only_code;       /* only datagrams whose code byte is this (0: all) */
};
/* Null turns the shim off (held datagrams go out at once). */
void ptl_test_set_udp_send_shim(const struct ptl_udp_send_shim* shim);
/* Datagrams the shim has dropped and held since it was set. */
u32 ptl_test_udp_shim_dropped(void);
u32 ptl_test_udp_shim_held(void);
/* The address of host for telling whom answers come from (socket_proxy_resolve): 0 and
 * *address at once when known, else 0 with *address 0 and receiver(error, address) later
 * (not after the socket is closed). -1 without a socket. */
int ptl_udp_resolve(const char* host, u32* address, void (*receiver)(s32 errcode, u32 address));
int ptl_close_udp_device(void);
int ptl_force_close_udp_device_socket(void);

/* -1 while there is no socket. */
s32 ptl_get_global_udp_socket(void);
/* Datagrams handed to the socket (the shim's drops included) since the process started. */
u64 ptl_udp_datagrams_sent(void);

/* A receive buffer taken (1025 when the limit is reached) and given back. */
int ptl_malloc_udp_buffer(char** buffer);
int ptl_free_udp_buffer(char* buffer);
/* Buffers taken and not yet given back. */
u32 ptl_udp_buffers_out(void);
/* Receives out with the socket thread on the layer's socket (1 while the loop reads it itself, see
 * ptl_moves_straight; PTL_UDP_RECEIVES with a download limit). */
u32 ptl_udp_receives_out(void);
/* 1 while fewer buffers than the low mark are free. */
s32 ptl_udp_buffers_low(void);
/* Tells UDT when the low flag changes (defined with the UDT dispatch). */
void ptl_notify_udp_buffer_low(s32 low);

#endif
