/* Device operations of engine messages: the operation codes, their parameter records, and the
 * copy and free of a parameter record when a message is posted and finished.
 *
 * A socket, file or name look-up operation is an engine message whose `device_op` names one of
 * thirteen operations. `post_message` keeps a private copy of the poster's parameter record
 * (`alloc_and_copy_para`); the copy shares the poster's data buffers, which must outlive the
 * operation, and carries the results back to the callback. `dealloc_parameter` frees the copy
 * (and the duplicated host name or path) once the message is done. The loop thread calls these;
 * the device_* forms below work on bare records and may be called from any thread. */
#ifndef ASYN_FRAME_DEVICE_H
#define ASYN_FRAME_DEVICE_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"
#include "interface/ob_fs.h"
#include "interface/ob_socket.h"

struct msg_info;

/* Device types. */
enum {
  DEVICE_NONE = 0,   /* timers; with operation 1 a name look-up */
  DEVICE_FS = 512,
  DEVICE_SOCKET_TCP = 1024,
  DEVICE_SOCKET_UDP = 2048
};

/* Operations: the device type bits OR'ed with the operation index (low byte). */
enum {
  OP_DNS = 1,
  OP_ACCEPT = 1026,
  OP_RECV = 1027,
  OP_SEND = 1028,
  OP_RECVFROM = 2053,
  OP_SENDTO = 2054,
  OP_CONNECT = 3079,  /* posted with device type 1024 */
  OP_OPEN = 520,
  OP_READ = 521,
  OP_WRITE = 522,
  OP_CLOSE = 523,
  OP_SYNC = 524,      /* makes a file's written data durable (fdatasync); no parameter */
  OP_RUN = 525,       /* runs a function on a file worker: CPU work the loop hands off */
  DEVICE_OP_COUNT = 13
};

#define DEVICE_OP_INDEX(op) ((op) & 0xFF)

#define DEVICE_ERRORS(X)                                                                 \
  X(DEVICE_ERR_NO_SOCKET_NODE, 2149, "unregister of a socket with no operations")        \
  X(DEVICE_ERR_EMPTY_CHAIN, 2150, "an event on a socket with no operation waiting")      \
  X(DEVICE_ERR_BAD_MSG_STATE, 2151, "a registered message in a state other than 1 to 4") \
  X(DEVICE_ERR_BAD_SOCKET_OP, 2152, "not one of the seven socket operations")            \
  X(DEVICE_ERR_PEER_CLOSED, 2249, "peer closed, or connect failed without an error")     \
  X(DEVICE_ERR_END_OF_FILE, 2298, "the file ends before the read length")                \
  X(DEVICE_ERR_FILE_TOO_LARGE, 3172, "more than 2 MiB above the expected size")

enum device_error {
  DEVICE_ERRORS(NB_ERROR_ENUM)
  DEVICE_ERR_BAD_OP = AF_ERR_BAD_OPERATION,        /* operation index above 13, or type and op
                                                      disagree */
  DEVICE_ERR_WRONG_STATE = AF_ERR_WRONG_MSG_STATE, /* register or unregister in the wrong state */
  DEVICE_ERR_NO_DISK_SPACE = OB_ERR_NO_DISK_SPACE, /* not enough free space to pre-allocate */
};

/* Name look-up (16 bytes on a 32-bit build). */
struct para_dns {
  char* host_name;  /* the copy is NUL-terminated */
  u32 name_len;     /* as given by the poster (the socket proxy counts the NUL) */
  u32* ip;          /* the poster's array, IPv4 in network order */
  u32 ip_count;     /* in: wanted; out: found */
};

struct para_accept {
  s32 socket;       /* the accepted socket, non-blocking */
  ob_sockaddr addr; /* the peer */
};

struct para_connsock_rw {
  char* buffer;
  u32 len;
  u32 done;
  u32 oneshot;      /* 1: complete once one transfer moved a byte; 0: only with len done */
};

struct para_noconnsock_rw {
  char* buffer;
  u32 len;
  u32 done;         /* one datagram */
  ob_sockaddr addr; /* source of a receive-from, destination of a send-to */
};

struct para_sockaddr {
  ob_sockaddr addr;
};

struct para_fsopen {
  char* path;       /* the copy is NUL-terminated */
  u32 path_len;
  u32 flags;        /* bit 0 create */
  u64 expected_size;/* 0 = none; else the open pre-allocates */
  u64 file_size;    /* written by the worker */
};

/* A read, or a write of buffer; a write with pieces (piece_count not 0) is gathered instead:
 * the pieces back to back, len their total, buffer unused. The pieces array, like the buffer,
 * stays the poster's until the callback.
 *
 * A write may carry more writes to the same file (more, more_count: the poster's array, which
 * stays the poster's until the callback): the worker runs them after this one, in order, each as
 * a write of its own (the test seam sees each), and stops at the first that fails or moves less
 * than its length. Each one's done tells how far it got and error its own answer; the message's
 * answer is that of the last write run. */
struct para_fsrw {
  char* buffer;
  u32 len;
  u64 offset;
  u32 done;
  const struct ob_iovec* pieces = nullptr;
  u32 piece_count = 0;
  struct para_fsrw* more = nullptr;
  u32 more_count = 0;
  s32 error = 0;
};

/* OP_RUN: the worker calls fn(arg) and completes with 0. The function touches only what the
 * poster handed to it (the poster leaves that alone until the callback), never engine state. */
struct para_fsrun {
  void (*fn)(void* arg);
  void* arg;
};

/* Loop side: copy the poster's parameter into the message's info (0 for operation 0; 2049
 * above 13; 1025 without memory, leaving info->para null) and free it again. */
int alloc_and_copy_para(msg_info* copy, const msg_info* poster);
int dealloc_parameter(msg_info* info);

/* The same on bare records: *out receives a new copy (null for operations without one). */
int device_copy_para(u16 op, const void* para, void** out);
void device_free_para(u16 op, void* para);

/* Running totals of bytes moved by the socket worker (they wrap). Any thread may read them. */
u32 socket_tcp_device_recved_bytes(void);
u32 socket_tcp_device_send_bytes(void);
u32 socket_udp_device_recved_bytes(void);
u32 socket_udp_device_send_bytes(void);

#endif
