/* The encapsulation map: sockets whose byte stream travels inside another protocol carry a
 * record here, and the socket proxy's send, receive and close divert to it.
 *
 * Records are zeroed blocks of ob_malloc owned by the map from insertion on; removing a socket
 * (or the module's stop) frees its record and the record's buffer. A record of any kind other
 * than an HTTP client makes every send and receive of its socket answer -1.
 *
 * Threads: the engine thread only. */
#ifndef SOCKET_PROXY_SOCKET_PROXY_ENCAP_H
#define SOCKET_PROXY_SOCKET_PROXY_ENCAP_H

#include "common/ob_define.h"

enum socket_encap_kind { SOCKET_ENCAP_HTTP_CLIENT = 1 };

struct socket_encap_prop {
  u32 kind;      /* socket_encap_kind */
  char* buffer;  /* the record's own block (ob_malloc), freed with it; may be null */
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
