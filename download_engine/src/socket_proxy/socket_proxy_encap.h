/* The encapsulation map: sockets whose byte stream travels inside another protocol carry a
 * record here, and the socket proxy's send, receive and close divert to it.
 *
 * Records are zeroed blocks of ob_malloc owned by the map from insertion on; removing a socket
 * (or the module's stop) frees its record. A record of any kind other than an HTTP client makes
 * every send and receive of its socket answer -1.
 *
 * Threads: the engine thread only. */
#ifndef SOCKET_PROXY_SOCKET_PROXY_ENCAP_H
#define SOCKET_PROXY_SOCKET_PROXY_ENCAP_H

#include "common/ob_define.h"
#include "socket_proxy/socket_proxy_interface.h"

enum socket_encap_kind { SOCKET_ENCAP_HTTP_CLIENT = 1 };

#define SOCKET_ENCAP_HEADER_BUF 128     /* response text held: at most 127 bytes */
#define SOCKET_ENCAP_REQUEST_HEADER 256

/* Send states and receive phases of an HTTP client record. */
enum { ENCAP_SEND_IDLE = 0, ENCAP_SEND_POST = 1, ENCAP_SEND_GET = 2 };
enum { ENCAP_RECV_HEADER = 0, ENCAP_RECV_BODY = 1 };

struct socket_encap_prop {
  u32 kind;          /* socket_encap_kind */
  u32 request_sent;  /* a request is out whose response has not been consumed */
  u32 recv_phase;
  char header_buf[SOCKET_ENCAP_HEADER_BUF];
  char* cur_recv_ptr;
  u32 cur_recv_len;
  char* user_buf;
  u32 user_len;
  u32 user_partial;
  u32 header_held;      /* bytes in header_buf */
  u32 body_in_header;   /* body bytes of the current response among them */
  u32 content_length;
  u32 body_to_come;     /* body bytes of the current response not yet delivered */
  u32 delivered;        /* into the caller's buffer for the current receive */
  socket_proxy_recv_handler recv_callback;  /* null while no receive of the caller runs */
  void* recv_user_data;
  /* A receive that ended while a GET of ours was still going out: its callback waits for the
   * GET's completion, so that the last callback the caller sees carries the true count. */
  u32 recv_deferred;
  int recv_deferred_err;
  u32 send_state;
  u32 send_phase;
  char request_header[SOCKET_ENCAP_REQUEST_HEADER];
  u32 header_len;
  u32 header_sent;
  u32 body_sent;
  const char* body;
  u32 body_len;
  socket_proxy_send_handler send_callback;
  void* send_user_data;
  u32 parked;
  const char* parked_body;
  u32 parked_len;
  socket_proxy_send_handler parked_callback;
  void* parked_user_data;
  s32 sock;
};

int init_socket_encap(void);
/* Frees every record and empties the map. */
int uninit_socket_encap(void);
/* 1624 for a null record; a record already held for the socket is freed and replaced. */
int insert_socket_encap_prop(s32 sock, socket_encap_prop* prop);
/* Frees the socket's record; 0 also when it has none. */
int remove_socket_encap_prop(s32 sock);
/* *prop is null when the socket has no record. */
int get_socket_encap_prop_by_sock(s32 sock, socket_encap_prop** prop);

#endif
