/* UDT: the engine's reliable, ordered byte stream over the transfer layer's one UDP socket.
 *
 * Every connection is a device keyed by (own port, peer's port, peer's peer-id hash); a packet
 * is matched by (its receiver's port, its sender's port, its sender's hash), and once a device
 * is connected, only packets from its peer's address and port are taken. A 30 ms tick per
 * device drives sending with a congestion window, time-out and fast retransmission, delayed
 * acknowledgements, keepalives after 15 s of silence and the 180 s idle limit. All sequence and
 * packet numbers are compared as 32-bit serial numbers. docs/udt.md gives the packets.
 *
 * UDT sits below the transfer layer and reaches it only through the hook table: the datagram
 * sends, the UDP receive buffers it gives back, and the reports to a device's owner (connect,
 * send completion, delivered read). Send completions and delivered reads are reported on a later
 * turn of the loop (posted messages); connect results from the packet that completes or fails
 * the handshake.
 *
 * Ownership: a device belongs to its owner, who closes it (udt_device_close frees it at once).
 * A buffer handed to udt_device_send belongs to UDT; a UDP buffer handed to a packet handler is
 * kept by UDT when it clears the caller's pointer. Engine thread only, except
 * udt_force_release (after the engine thread has stopped). */
#ifndef UDT_UDT_INTERFACE_H
#define UDT_UDT_INTERFACE_H

#include "common/ob_define.h"

/* Error codes of UDT (the transfer layer's range). */
#define UDT_ERRORS(X)                                                    \
  X(UDT_ERR_RESET, 17408, "the peer reset the UDT connection")          \
  X(UDT_ERR_IDLE, 17508, "nothing received from the peer for 180 s")

enum udt_error { UDT_ERRORS(NB_ERROR_ENUM) };

#define UDT_VERSION 59
#define UDT_MTU 1440
#define UDT_DATA_HEADER_SIZE 33
#define UDT_MSS (UDT_MTU - UDT_DATA_HEADER_SIZE) /* 1,407 payload bytes */
#define UDT_ACK_HEADER_SIZE 37
#define UDT_SYN_SIZE 33
#define UDT_SHORT_PACKET_SIZE 13 /* reset and keepalive */
#define UDT_INITIAL_RECV_WINDOW 327680
#define UDT_TICK_MS 30
#define UDT_SYN_RETRY_MS 4000
#define UDT_SYN_MAX_RESENDS 10
#define UDT_KEEPALIVE_MS 15000
#define UDT_IDLE_LIMIT_MS 180000
#define UDT_MAX_RTO_MS 15000
#define UDT_MAX_BACKOFF 1024
#define UDT_SEQ_STEP 64000
/* The most bits an ACK this engine builds carries: what fits one MTU after its header. */
#define UDT_MAX_ACK_BITS ((UDT_MTU - UDT_ACK_HEADER_SIZE) * 8)
/* Send notices wait until the waiting and sent lists together hold at most this many packets. */
#define UDT_SEND_NOTICE_PACKETS 7

enum udt_packet_type {
  UDT_SYN = 6,
  UDT_RESET = 7,
  UDT_KEEPALIVE = 8,
  UDT_ACK = 17,
  UDT_DATA = 18
};

enum udt_state {
  UDT_STATE_NEW = 0,
  UDT_STATE_REQUEST_SENT = 1, /* active: SYN request out */
  UDT_STATE_ANSWER_SENT = 2,  /* passive: SYN answer out */
  UDT_STATE_CONNECTED = 3,
  UDT_STATE_CLOSED = 4
};

/* What a read delivers, by the receive callback it reports to. */
enum udt_recv_kind { UDT_RECV_CMD = 0, UDT_RECV_DATA = 1, UDT_RECV_DISCARD = 2 };

struct udt_device;

/* A SYN as read (fields in host order, the sender's address apart). */
struct udt_syn_packet {
  u32 _flag; /* 0 request, 1 answer */
  u16 _src_port;
  u16 _dst_port;
  u32 _peer_hash;
  u32 _seq;
  u32 _ack;
  u32 _window;
};

/* The transfer layer's side of UDT. owner is the device's owner as given at creation. */
struct udt_hooks {
  /* Sends a datagram built by UDT and frees it (ob_free) once sent or failed. */
  int (*sendto)(char* buffer, u32 len, u32 ip, u16 port);
  /* Sends a datagram that UDT keeps (a DATA packet); done(user, error) when the send is over. */
  int (*sendto_kept)(const char* buffer, u32 len, u32 ip, u16 port, void (*done)(void*, s32),
                     void* user);
  void (*free_udp_buffer)(char* buffer);
  void (*notify_connect)(void* owner, s32 errcode);
  void (*notify_send)(void* owner, s32 errcode, u32 bytes);
  void (*notify_recv)(void* owner, s32 errcode, u8 kind, u32 bytes);
  /* A SYN request that matches no device (the passive accept). */
  void (*accept_syn)(const struct udt_syn_packet* syn, u32 ip, u16 port);
};

/* ---- module ---- */

/* Installs the hooks, draws the port counter and the sequence base from the random source,
 * caches the own hash and creates the device table. */
int init_udt_modular(const struct udt_hooks* hooks);
/* Closes and frees every device. */
int uninit_udt_modular(void);
/* After the engine thread stopped: frees the DATA packets whose sends the worker still held. */
void udt_force_release(void);

/* ---- devices ---- */

/* A cleared device in state 0 with the initial receive window and its initial sequence number
 * from udt_get_seq_num; -1 in carrier-gateway mode; 1025 without memory. */
int udt_device_create(struct udt_device** out, u16 own_port, u16 peer_port, u32 peer_hash, void* owner);
/* -1 when a device of the same key is in the table (the new one is then not added). */
int udt_add_device(struct udt_device* device);
/* Both in one: a new device already in the table; -1 (and nothing made) when its key is taken. */
int udt_device_create_added(struct udt_device** out, u16 own_port, u16 peer_port, u32 peer_hash,
                            void* owner);
int udt_remove_device(struct udt_device* device);
/* Null when none. */
struct udt_device* udt_find_device(u16 own_port, u16 peer_port, u32 peer_hash);

/* Active connect to ip (network order) and port; the result comes to the owner's connect. */
int udt_device_connect(struct udt_device* device, u32 ip, u16 port);
/* Answers a connection request. */
int udt_passive_connect(struct udt_device* device, const struct udt_syn_packet* syn, u32 ip, u16 port);
/* Starts the active connect to where the punched packet came from, when still in state 0. */
int udt_device_notify_punch_hole_success(struct udt_device* device, u32 ip, u16 port);
/* buffer: UDT_DATA_HEADER_SIZE bytes of room, then the payload (len includes the room). -1 unless
 * connected (the buffer is then freed). The owner's send callback reports len later. */
int udt_device_send(struct udt_device* device, char* buffer, u32 len);
/* Delivers exactly len stream bytes into buffer; the owner's receive callback of that kind
 * reports them. -1 unless connected or while a read is pending. */
int udt_device_recv(struct udt_device* device, u8 kind, char* buffer, u32 len);
/* Sends a reset, frees everything of the device and the device itself; 0. */
int udt_device_close(struct udt_device* device);

u8 udt_device_state(const struct udt_device* device);
void* udt_device_owner(const struct udt_device* device);
void udt_device_set_owner(struct udt_device* device, void* owner);
u16 udt_device_own_port(const struct udt_device* device);
u16 udt_device_peer_port(const struct udt_device* device);
u32 udt_device_peer_hash(const struct udt_device* device);
u32 udt_device_initial_seq(const struct udt_device* device);
u32 udt_device_recv_window(const struct udt_device* device);

/* ---- numbers ---- */

/* The port counter, then one more. Never 0 (the passive side's own port). */
u16 udt_generate_source_port(void);
/* The sequence base plus 64,000, kept as the new base. */
u32 udt_get_seq_num(void);
u32 udt_local_peerid_hashcode(void);
/* The ELF hash of at most 16 characters, stopping at a NUL, each taken as a signed byte. */
u32 udt_hash_peerid(const char* peerid);
u32 udt_get_mtu_size(void);
void udt_set_udp_buffer_low(s32 low);
/* For tests: the port counter and the sequence base as they stand. */
void udt_test_counters(u16* port_counter, u32* seq_base);

/* ---- packets from the UDP dispatch ---- */

/* Each reads its packet from the datagram (ip: network order, port: host order) and hands it to
 * its device; a packet that fails to read or matches no device is dropped (-1). A handler that
 * keeps the UDP buffer clears *buffer. */
int udt_handle_syn_cmd(char** buffer, u32 len, u32 ip, u16 port);
int udt_handle_reset_cmd(char** buffer, u32 len, u32 ip, u16 port);
int udt_handle_nat_keepalive_cmd(char** buffer, u32 len, u32 ip, u16 port);
int udt_handle_advance_ack_cmd(char** buffer, u32 len, u32 ip, u16 port);
int udt_handle_advance_data_cmd(char** buffer, u32 len, u32 ip, u16 port);
/* The SYN alone (the transfer layer reads it first to end hole punching). */
int udt_extract_syn_cmd(const char* buffer, u32 len, struct udt_syn_packet* out);
/* A read SYN to its device, or to the accept hook when none matches and it is a request. */
int udt_dispatch_syn(const struct udt_syn_packet* syn, u32 ip, u16 port);
/* Sends a SYN request of the device to ip and port (hole punching's rounds). */
int udt_send_syn_request(struct udt_device* device, u32 ip, u16 port);

#endif
