/* The socket proxy: the one way in which engine code touches a socket.
 *
 * It wraps the event framework's socket operations and adds a count of the operations still
 * pending on each socket (handed to every completion callback, so that an owner knows when the
 * socket may be closed), connects and datagrams by host name with an asynchronous look-up in
 * front of which stands a small fixed cache of the service's own host names, the global speed
 * limiter (socket_proxy_speed_limit.h) through which every send, receive, sendto and recvfrom
 * passes, and the divert of sockets that carry an encapsulation record (socket_proxy_encap.h).
 *
 * Threads: the engine thread only, callbacks included; nothing here is locked. A callback may
 * call back into the proxy (start the next receive, cancel, close).
 * Ownership: the caller owns every buffer it passes; a buffer must outlive its operation (until
 * its callback). The socket belongs to its creator, who cancels its operations and closes it
 * once the pending count given to the last callback is 0; socket_proxy_close cancels nothing.
 * Failure: an operation that was not started leaves nothing behind and gets no callback, except
 * where a function says so. Callback errors: 0, -1 (time-out, or a look-up without an address),
 * -2 (cancelled), 2249 (the peer closed the connection), or the framework's or platform's code. */
#ifndef SOCKET_PROXY_SOCKET_PROXY_INTERFACE_H
#define SOCKET_PROXY_SOCKET_PROXY_INTERFACE_H

#include "asyn_frame/device.h"
#include "common/ob_define.h"
#include "interface/ob_socket.h"

#define SOCKET_PROXY_ERRORS(X)                                                     \
  X(SOCKET_PROXY_NO_RECORD, 12289, "no memory for an operation record")            \
  X(SOCKET_PROXY_BAD_ARGUMENT, 12290, "missing callback, buffer, address or host")          \
  X(SOCKET_PROXY_BAD_RESPONSE, 12291,                                               \
    "an encapsulated response header longer than 127 bytes or without Content-Length")

enum socket_proxy_error {
  SOCKET_PROXY_ERRORS(NB_ERROR_ENUM)
  SOCKET_PROXY_PEER_CLOSED = DEVICE_ERR_PEER_CLOSED, /* a receive completed with 0 bytes */
};

/* Callback shapes; the answer is ignored. pending_op_count: the operations of the same socket
 * and device type still outstanding after this one (socket_proxy_peek_op_count). */
typedef int (*socket_proxy_connect_handler)(int errcode, u32 pending_op_count, void* user_data);
typedef int (*socket_proxy_accept_handler)(int errcode, u32 pending_op_count, s32 accept_sock,
                                           void* user_data);
typedef int (*socket_proxy_send_handler)(int errcode, u32 pending_op_count, const char* buffer,
                                         u32 had_send, void* user_data);
typedef int (*socket_proxy_recv_handler)(int errcode, u32 pending_op_count, char* buffer,
                                         u32 had_recv, void* user_data);
typedef int (*socket_proxy_recvfrom_handler)(int errcode, u32 pending_op_count, char* buffer,
                                             u32 had_recv, ob_sockaddr* from, void* user_data);

/* Device types of the operations. */
#define SOCKET_PROXY_TCP 1024
#define SOCKET_PROXY_UDP 2048

/* Time-outs (ms). */
#define SOCKET_PROXY_CONNECT_TIMEOUT 8000
#define SOCKET_PROXY_DNS_TIMEOUT 30000
#define SOCKET_PROXY_PARTIAL_RECV_TIMEOUT 10000
#define SOCKET_PROXY_WHOLE_RECV_TIMEOUT 20000

/* The entries of the common DNS cache, and how long an answer serves (seconds). */
#define DNS_COMMON_CACHE_ENTRIES 17
#define DNS_COMMON_CACHE_MAX_AGE 29999

/* The host of every server the service runs; the defaults of the servers' address and host
 * settings are this name, so that the engine never asks the resolver for another one. */
#define SERVICE_DEFAULT_HOST "localhost"

/* ---- module ---- */

/* Creates the encapsulation map, the record slabs and both look-up sets, fills the names of the
 * common DNS cache (no address yet) and starts the speed limiter. The first error (the generic
 * failure as -1); what was made is undone. Called by the engine's start after the file
 * manager, with the loop running. */
int init_socket_proxy_module(void);
/* Stops the speed limiter (queued requests are dropped without callbacks), closes every socket
 * with a connect by name still waiting, clears the sets, frees the records of operations still
 * with the workers (an answer that comes back after this is dropped without a callback; one
 * that never comes, because the loop stops, leaves nothing behind), keeps those of look-ups
 * for socket_proxy_release_lookups, destroys the slabs and empties the encapsulation map. */
int uninit_socket_proxy_module(void);
/* Frees the records of look-ups that the stop found still with the look-up worker (it writes
 * its answer into them until the loop's end has stopped it), once the engine thread has ended
 * (state 4); before that it does nothing. The next start frees them too. Any thread. */
void socket_proxy_release_lookups(void);
/* Look-up records not yet freed: those running and those left by a stop (for checks). */
u32 socket_proxy_lookups_in_use(void);

/* ---- sockets ---- */

/* An IPv4 socket, type 1 stream or 2 datagram, non-blocking; *sock is -1 on failure and the
 * platform's error is returned. */
int socket_proxy_create(s32* sock, s32 type);
/* A stream socket whose traffic travels inside HTTP requests and responses
 * (socket_proxy_encap_http_client.h): send, receive, partial receive and close divert to its
 * record. The record's allocation error or the platform's; *sock is -1 then. */
int socket_proxy_create_http_client(s32* sock, s32 type);
/* The same, for sockets driven with the _browser operations. */
int socket_proxy_create_browser(s32* sock, s32 type);
/* Binds; after a failure the address moves to the next port and binding is tried again, three
 * attempts in all. *address holds the port of the last attempt (read the bound port back from
 * it). 0 or the last bind error. */
int socket_proxy_bind(s32 sock, ob_sockaddr* address);
int socket_proxy_listen(s32 sock, s32 backlog);
/* Frees the socket's encapsulation record, if any, and closes the descriptor. */
int socket_proxy_close(s32 sock);
/* Operations of the socket and device type outstanding: those queued with the framework, the
 * look-ups waiting for it and its requests held by the speed limiter. */
int socket_proxy_peek_op_count(s32 sock, u16 device_type, u32* count);
/* Cancels every operation of the socket and type: the speed limiter's requests (their callbacks
 * get -2 at its next pass), the framework's operations and the look-ups (-2 each). The first
 * error. */
int socket_proxy_cancel(s32 sock, u16 device_type);

/* ---- connecting ---- */

/* 12290 without callback or address; connects with a time-out of 8000 ms; 12289 without a
 * record. On success the socket's local address becomes the engine's local IP. */
int socket_proxy_connect(s32 sock, const ob_sockaddr* address, socket_proxy_connect_handler callback,
                         void* user_data);
int socket_proxy_connect_with_timeout(s32 sock, const ob_sockaddr* address, u32 timeout_ms,
                                      socket_proxy_connect_handler callback, void* user_data);
/* Host as dotted text, else from the common DNS cache, else through a look-up (30000 ms) whose
 * answer connects to the first address. 12290 for a host of 2 characters or fewer or a missing
 * callback. The port is in host order. */
int socket_proxy_connect_by_domain(s32 sock, const char* host, u16 port,
                                   socket_proxy_connect_handler callback, void* user_data);
/* 12290 without callback; the callback gets the accepted socket. */
int socket_proxy_accept(s32 sock, socket_proxy_accept_handler callback, void* user_data);

/* ---- data (through the speed limiter) ---- */

/* 12290 unless callback, buffer and length are given. */
int socket_proxy_send(s32 sock, const char* buffer, u32 len, socket_proxy_send_handler callback,
                      void* user_data);
/* The callback comes when the whole length has arrived (a length of 0 is allowed). */
int socket_proxy_recv(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
                      void* user_data);
/* The callback comes as soon as some bytes have arrived. */
int socket_proxy_uncomplete_recv(s32 sock, char* buffer, u32 len,
                                 socket_proxy_recv_handler callback, void* user_data);
int socket_proxy_sendto(s32 sock, const char* buffer, u32 len, const ob_sockaddr* address,
                        socket_proxy_send_handler callback, void* user_data);
/* As socket_proxy_connect_by_domain; a failed look-up calls back with 0 bytes sent. */
int socket_proxy_sendto_by_domain(s32 sock, const char* buffer, u32 len, const char* host,
                                  u16 port, socket_proxy_send_handler callback, void* user_data);
int socket_proxy_recvfrom(s32 sock, char* buffer, u32 len, socket_proxy_recvfrom_handler callback,
                          void* user_data);

/* The address of a host for a UDP socket's owner that needs it apart from a send (to know whom
 * answers come from). Dotted text or a common-cache answer: 0 and *address at once, no callback.
 * Otherwise a look-up (30000 ms) counted among the socket's UDP operations and cancelled with
 * them: 0 with *address 0, and the callback later gets 0 and the address, the look-up's error
 * (-1 for a name without an address), or -2. 12290 for a host of 2 characters or fewer or a
 * missing callback. */
typedef int (*socket_proxy_resolve_handler)(int errcode, u32 pending_op_count, u32 address,
                                            void* user_data);
int socket_proxy_resolve(s32 sock, const char* host, u32* address,
                         socket_proxy_resolve_handler callback, void* user_data);

/* The forms without encapsulation check and speed limiter (the queue's own entry points). */
int socket_proxy_send_function(s32 sock, const char* buffer, u32 len,
                               socket_proxy_send_handler callback, void* user_data);
int socket_proxy_recv_function(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
                               void* user_data, u32 partial);

/* Straight to the framework, no speed limiter, no encapsulation; 12289 without a record (the
 * receive forms then also call back at once with that error and 0 bytes). */
int socket_proxy_send_browser(s32 sock, const char* buffer, u32 len,
                              socket_proxy_send_handler callback, void* user_data);
int socket_proxy_recv_browser(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
                              void* user_data);
int socket_proxy_uncomplete_recv_browser(s32 sock, char* buffer, u32 len,
                                         socket_proxy_recv_handler callback, void* user_data);

/* What the speed limiter calls when it releases a request: the operation is posted, and when
 * that fails the callback runs at once with the error and 0 bytes. */
int socket_proxy_recv_impl(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
                           void* user_data, u32 partial);
int socket_proxy_recvfrom_impl(s32 sock, char* buffer, u32 len,
                               socket_proxy_recvfrom_handler callback, void* user_data);
int socket_proxy_send_impl(s32 sock, const char* buffer, u32 len, socket_proxy_send_handler callback,
                           void* user_data);
int socket_proxy_sendto_impl(s32 sock, const char* buffer, u32 len, const ob_sockaddr* address,
                             socket_proxy_send_handler callback, void* user_data);

/* ---- common DNS cache ---- */

/* 0 and the address (network order) of the first entry named host, when it has one resolved at
 * most 29,999 s ago; else -1. */
int dns_common_cache_query(const char* host, u32* address);
/* Writes the address and the current time into every entry named host. */
int dns_common_cache_append(const char* host, u32 address);

/* Sockets with look-ups waiting in the set of that device type (for checks). */
u32 socket_proxy_dns_node_count(u16 device_type);

#endif
