/* The global speed limiter: every send, receive, sendto and recvfrom of the socket proxy waits
 * in one of two first-in-first-out queues (receives, sends) shared by all sockets, and is
 * released to the event framework against a per-second byte credit derived from the configured
 * download and upload limits and the measured speeds. It also fixes the block size in which
 * the HTTP and FTP pipes read from servers.
 *
 * A queue pass releases requests from the head while the credit strictly exceeds the head's
 * length; a head that the credit cannot cover blocks the whole queue and is released anyway on
 * the eleventh pass that finds it blocked. Passes run on every 200 ms tick and after every new
 * request; once a second the credits are set anew: a tenth above the limit while the measured
 * speed stays below it, else 0. An unlimited limit (0xFFFFFFFF) keeps its credit unlimited.
 *
 * Threads: the engine thread only (socket proxy calls and the loop's timer); nothing is locked.
 * Ownership: requests hold the caller's buffers; a cancelled request is reported (-2) at the next
 * pass; requests still queued at uninit are freed without callbacks.
 * Failure: an add that cannot get a record answers the slab's error and queues nothing. */
#ifndef SOCKET_PROXY_SOCKET_PROXY_SPEED_LIMIT_H
#define SOCKET_PROXY_SOCKET_PROXY_SPEED_LIMIT_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"
#include "socket_proxy/socket_proxy_interface.h"

#define SPEED_LIMIT_UNLIMITED 0xFFFFFFFFu
#define SPEED_LIMIT_TICK_MS 200
#define SPEED_LIMIT_DEFAULT_BLOCK 262144u
#define SPEED_LIMIT_LOW_DEVICE_SPEED 307200u
#define SPEED_LIMIT_LOW_DEVICE_BLOCK 147456u

/* Creates the queues and slabs, starts the 200 ms timer, applies "system.download_limit_speed"
 * and "system.upload_limit_speed" (KB/s, default -1) and starts the speed meters. When the timer
 * cannot be started the slabs are destroyed and its error is returned. */
int init_socket_proxy_speed_limit(void);
int uninit_socket_proxy_speed_limit(void);

/* KB/s each, 0xFFFFFFFF unlimited; answers the download limit in bytes per second. */
u32 sl_set_speed_limit(u32 download_kb, u32 upload_kb);
u32 sl_get_p2s_recv_block_size(void);

int speed_limit_add_recv_request(s32 sock, u16 device_type, char* buffer, u32 len, void* callback,
                                 void* user_data, u32 partial);
/* address: the destination of a datagram, null for TCP. */
int speed_limit_add_send_request(s32 sock, u16 device_type, const char* buffer, u32 len,
                                 const ob_sockaddr* address, void* callback, void* user_data);
/* Queue passes (the socket proxy runs them right after each add). */
int speed_limit_update_request(void);
int speed_limit_update_send_request(void);

/* Queued requests of the socket and type in both queues, cancelled ones included. */
int speed_limit_peek_op_count(s32 sock, u16 device_type, u32* count);
/* Marks every queued request of the socket and type cancelled. */
int speed_limit_cancel_request(s32 sock, u16 device_type);

/* The 200 ms tick (a cancelled tick, -2, does nothing). */
void speed_limit_timeout_handler(msg_info* info, s32 errcode, s16 remain, u32 elapsed, u32 msgid);

/* The limits and credits now (bytes, 0xFFFFFFFF unlimited); for status and checks. */
struct speed_limit_state {
  u32 download_limit;
  u32 upload_limit;
  u32 download_credit;
  u32 upload_credit;
  u32 recv_block_size;
};
void speed_limit_get_state(speed_limit_state* out);

#endif
