/* Non-blocking BSD sockets in the library's convention.
 *
 * Any thread may call these (in the engine only the socket worker and the loop do). Every call
 * retries after EINTR; the would-block and in-progress cases answer -2 (OB_SOCKET_PENDING);
 * other failures answer errno. A socket belongs to its creator until ob_close_socket().
 * Descriptor 0 is never handed out. Addresses travel as ob_sockaddr: family 2 (IPv4), port
 * and address in network byte order. */
#ifndef OB_SOCKET_H
#define OB_SOCKET_H

#include "common/ob_define.h"

typedef s32 ob_socket;
#define OB_INVALID_SOCKET (-1)

/* The would-block / in-progress answer of every socket call. */
#define OB_SOCKET_PENDING (-2)

#define OB_AF_INET 2
#define OB_SOCK_STREAM 1
#define OB_SOCK_DGRAM 2

#define OB_SOCKET_ERRORS(X) X(OB_ERR_SOCKET_ZERO, 1734, "the system handed out descriptor 0 twice")

enum ob_socket_error {
  OB_SOCKET_ERRORS(NB_ERROR_ENUM)
};

struct ob_sockaddr {
  u16 family; /* 2 = IPv4 */
  u16 port;   /* network byte order */
  u32 addr;   /* IPv4 address, network byte order */
};

/* A non-blocking socket (never descriptor 0). */
s32 ob_create_socket(s32 family, s32 type, s32 protocol, ob_socket* out_socket);
/* Closes; a failure is written to the urgent log. An interrupted close has released the
 * descriptor on Linux and counts as closed (it is never retried). */
s32 ob_close_socket(ob_socket sock);
/* Sets SO_REUSEADDR first on stream sockets. */
s32 ob_socket_bind(ob_socket sock, const ob_sockaddr* addr);
s32 ob_socket_listen(ob_socket sock, s32 backlog);
/* The accepted socket is made non-blocking (closed and -1 when that fails); *out_peer, when
 * given, receives the peer's address. */
s32 ob_accept(ob_socket sock, ob_socket* out_socket, ob_sockaddr* out_peer);
s32 ob_connect(ob_socket sock, const ob_sockaddr* addr);
/* A receive with no data answers -2 and count 0; a peer that closed answers 0 and count 0. */
s32 ob_recv(ob_socket sock, char* buffer, u32 size, u32* out_count);
s32 ob_send(ob_socket sock, const char* data, u32 size, u32* out_count);
/* One piece of a gathered send. */
typedef struct ob_send_part {
  const char* data;
  u32 len;
} ob_send_part;
/* Sends the pieces (at most the first 64) in order in one call, as one ob_send of their bytes
 * put together would; *out_count is the number of bytes taken (possibly fewer than they hold). */
s32 ob_sendv(ob_socket sock, const ob_send_part* parts, u32 count, u32* out_count);
s32 ob_recvfrom(ob_socket sock, char* buffer, u32 size, ob_sockaddr* out_from, u32* out_count);
s32 ob_sendto(ob_socket sock, const char* data, u32 size, const ob_sockaddr* to, u32* out_count);
s32 ob_getpeername(ob_socket sock, ob_sockaddr* out_addr);
s32 ob_getsockname(ob_socket sock, ob_sockaddr* out_addr);
/* The socket's pending error (SO_ERROR), or errno when it cannot be read. */
s32 get_socket_error(ob_socket sock);
/* Asks for kernel receive and send buffers of these sizes (0 leaves one as it is); the system
 * may grant less. errno on failure. */
s32 ob_socket_set_buffer_sizes(ob_socket sock, u32 receive_bytes, u32 send_bytes);
/* Sends a stream socket's small writes at once (TCP_NODELAY): a short request that follows an
 * unanswered short message otherwise waits for the peer's delayed acknowledgement (~40 ms).
 * errno on failure. */
s32 ob_socket_set_no_delay(ob_socket sock);

#endif
