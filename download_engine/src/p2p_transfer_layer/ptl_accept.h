/* The passive side: accept records, which read the first command of every connection another
 * client opens to this one and hand it to the P2P module.
 *
 * A record holds the connection's transfer-layer device (its user is the record, its table the
 * accept table) and a 256-byte buffer. Once the device is connected (at once for TCP, after the
 * handshake for UDT) 9 bytes are read, then the rest of the command: a version outside 42 to
 * 255, or a command longer than the buffer, erases the record; command 132 belongs to the TCP
 * broker; any other command goes to the registered accept function, and the record is erased
 * after it (a 132 that matches a TCP broker's request is answered with 133 first, and the request
 * takes the connection once that is sent). The accept function takes the connection by clearing the record's device pointer
 * (and pointing the device's user and table at itself); a device left in the record is closed.
 *
 * Engine thread only. */
#ifndef P2P_TRANSFER_LAYER_PTL_ACCEPT_H
#define P2P_TRANSFER_LAYER_PTL_ACCEPT_H

#include "common/ob_define.h"

struct ptl_device;
struct udt_syn_packet;

#define PTL_DEFAULT_TCP_PORT 1080
#define PTL_LISTEN_BACKLOG 10
#define PTL_ACCEPT_BUFFER_SIZE 256
#define PTL_ACCEPT_MIN_VERSION 42
#define PTL_ACCEPT_MAX_VERSION 255

/* The connection types of accepted connections. */
enum ptl_accept_type {
  PTL_ACCEPT_TCP = 2,
  PTL_ACCEPT_UDT = 4,
  PTL_ACCEPT_UDT_NATED = 6,
  PTL_ACCEPT_UDP_BROKER = 8,
  PTL_ACCEPT_TCP_BROKER = 10
};

struct ptl_accept_data {
  struct ptl_device* _device;
  char _buffer[PTL_ACCEPT_BUFFER_SIZE];
  u32 _received;
  u32 _broker_seq;
};

/* Takes the first command of an accepted connection (buffer, len); the answer is ignored. */
typedef s32 (*ptl_p2p_accept_func)(struct ptl_accept_data* data, char* buffer, u32 len);
/* The one function that takes every first command other than 132 (null: none). */
void ptl_regiest_p2p_accept_func(ptl_p2p_accept_func func);

/* The accept set: created at start; the stop erases every record. */
int ptl_init_accept(void);
int ptl_uninit_accept(void);

/* The listener: binds 0.0.0.0 and "ptl_setting.tcp_port" (1080; the socket proxy steps to the
 * next port when it is taken), or the bind seam's address with port 0, listens with a backlog
 * of 10, records the bound port and accepts; every accepted socket becomes a record of type 2.
 * The close erases every record and cancels the pending accept (the listening socket closes
 * when the cancellation comes back). */
int ptl_create_passive_connect(void);
int ptl_close_passive_connect(void);
/* After the engine thread stopped: closes a listening socket whose accept never came back. */
int force_close_p2p_acceptor_socket(void);

/* A connected TCP socket (taken over, closed on failure) as a record of the type (2, or 10 for
 * the passive TCP broker); its first command is read at once. */
int ptl_accept_tcp_connection(s32 sock, u8 type);
/* The passive UDP broker's record (type 8): a UDT device with a new own port, the sequence number
 * as its peer's port and the caller's hash, connecting to the caller. */
int ptl_accept_udp_broker_connection(u32 seq, u32 ip, u16 port, u32 peer_hash);

/* A SYN request that matches no UDT device: a new connection from another client, of type 6
 * while this client is behind a NAT, else 4; with a destination port while this client is
 * public, the active UDP broker's. */
int ptl_accept_udt_passvie_connect(const struct udt_syn_packet* syn, u32 ip, u16 port);

/* Records in the set (for tests). */
u32 ptl_accept_record_count(void);

#endif
