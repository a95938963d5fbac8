/* eMule UDT: a reliable ordered byte stream over the module's UDP socket to a peer behind NAT,
 * and the NAT traversal that finds the peer's public address through the NAT server.
 *
 * Packets (first byte 0xF1): u8 0xF1, u32 length of what follows (opcode and payload), u8
 * opcode, payload; little-endian except where noted. A packet whose length field passes the
 * datagram is dropped.
 *   0xE1/0xE2 ping: own user hash, u32 connection id (a keepalive is 0xE2 with no payload)
 *   0xE4 NAT register: to the server the own user hash; from it an optional u16 port
 *   0xE5 NAT failed (server): u8, the peer's user hash
 *   0xE8 reping: to a peer own user hash and connection id; from the server the peer's hash
 *   0xE9 sync: to the server own hash, connection id, peer hash; from it the peer's IPv4
 *        (network order), u16 port (network order), the peer's hash and its connection id
 *   0xEA data: u32 connection id, u32 sequence number, up to 1,286 bytes
 *   0xEB ack: u32 connection id, u32 sequence number, u32 receive window
 * Each side puts its own connection id in what it sends; the other side knows it from the
 * server's sync, matches data and acks by it (with the sender's address and port), and lets a
 * ping move a device only when it carries it.
 *
 * NAT registration (emule_nat_server_init): a register to the NAT server (host setting
 * "emule.nat_server", default "127.0.0.1"; port "emule.nat_server_port", default 2004, until a
 * register reply names another) at once and every 4,000 ms while not registered or 90 s after
 * the last. Packets that only the server sends are taken only from the
 * address the host resolved to and the port in use.
 *
 * A device connects by the peer's user hash: syncs to the server every 4 s (at most 8), then,
 * the peer's address known, pings every 5 s (at most 16); the peer's ping connects it (slot 0),
 * giving up or the server's NAT failed gives -1. Connected: segments of at most 1,286 bytes
 * numbered from 1, a window of min(peer window, congestion window), acks of one segment each
 * advertising 24,576 minus the bytes held, resend on the third duplicate ack and by the 30 ms
 * check after time-out * 2^back-off (each time-out raises the back-off, a round-trip sample
 * clears it), a keepalive after 20 s. Closing reports every request not
 * yet sent whole with -2 and frees what was received.
 *
 * Threads: engine thread only. Module-wide: the device pool, the registration. */
#ifndef EMULE_EMULE_TRANSFER_LAYER_EMULE_UDT_H
#define EMULE_EMULE_TRANSFER_LAYER_EMULE_UDT_H

#include "common/ob_define.h"

#define EMULE_NAT_PROTOCOL 0xF1
#define EMULE_NAT_OP_PING 0xE1
#define EMULE_NAT_OP_KEEPALIVE 0xE2
#define EMULE_NAT_OP_REGISTER 0xE4
#define EMULE_NAT_OP_FAILED 0xE5
#define EMULE_NAT_OP_REPING 0xE8
#define EMULE_NAT_OP_SYNC 0xE9
#define EMULE_NAT_OP_DATA 0xEA
#define EMULE_NAT_OP_ACK 0xEB

#define EMULE_NAT_SERVER_PORT 2004
#define EMULE_UDT_HEADER 14
#define EMULE_UDT_MAX_DATA 1286
#define EMULE_UDT_RECV_WINDOW 24576

enum emule_udt_state {
  EMULE_UDT_TRAVERSING = 1,
  EMULE_UDT_CONNECTED = 2
};

/* What a device tells its owner (the socket device). */
struct emule_udt_owner {
  void (*connect)(void* user_data, s32 result);
  void (*send)(void* user_data, char* buffer, u32 length, s32 result);
  void (*recv)(void* user_data, char* buffer, u32 length, s32 result, s32 data_flag);
};

struct emule_udt_device;

/* The module: the own user hash, an empty pool, the 0xF1 handler of the UDP socket; the NAT
 * registration is started apart. */
int emule_udt_init(const u8 own_hash[16]);
/* Closes every device (their owners hear -2 for what was unsent) and stops the registration. */
int emule_udt_uninit(void);
int emule_nat_server_init(void);
/* 1 once a register reply came. */
s32 emule_nat_is_registered(void);
/* The port in use for the NAT server. */
u16 emule_nat_server_port(void);

/* The 0xF1 handler of the UDP socket (registered by the init): 1 when a data segment keeps the
 * datagram (freed with ob_free once read or at the close), else 0. */
s32 emule_udt_handle_packet(char* buffer, u32 length, u32 ip, u16 port);

int emule_udt_device_create(struct emule_udt_device** out, const struct emule_udt_owner* owner, void* user_data);
/* Traversal to the peer of the user hash; -1 when a device of that peer exists already. */
int emule_udt_device_connect(struct emule_udt_device* device, const u8 peer_hash[16]);
int emule_udt_device_send(struct emule_udt_device* device, char* buffer, u32 length);
int emule_udt_device_recv(struct emule_udt_device* device, char* buffer, u32 length, s32 data_flag);
/* Leaves the pool, stops its timers and its traversal, reports what was not sent with -2 and
 * frees what was received; no slot is called after it. Then the device may be destroyed. */
int emule_udt_device_close(struct emule_udt_device* device);
void emule_udt_device_destroy(struct emule_udt_device* device);

/* ---- test seams ---- */
/* Every packet the module sends goes to out (which frees the buffer with ob_free); null: the
 * UDP socket. */
typedef int (*emule_udt_output)(char* buffer, u32 length, u32 ip, u16 port);
void emule_udt_test_set_output(emule_udt_output out);
/* Drops that many per thousand of the data packets sent (their bookkeeping as if sent), drawn
 * from a generator seeded with seed; 0: none. */
void emule_udt_test_set_drop(u32 per_mille, u32 seed);
/* The NAT server as the sender check sees it (skips the look-up). */
void emule_nat_test_set_server(u32 ip);
/* A device made connected at once to the peer (hash, address, its connection id). */
int emule_udt_test_connect(struct emule_udt_device* device, const u8 peer_hash[16], u32 ip, u16 port, u32 peer_conn_id);
/* Runs the connected device's 30 ms work now (keepalive and retransmission check). */
void emule_udt_test_tick(struct emule_udt_device* device);

struct emule_udt_stats {
  u32 state;
  u32 conn_id;
  u32 peer_ip;
  u16 peer_port;
  u32 last_seq;
  u32 peer_window;
  u32 cwnd;
  u32 ssthresh;
  u32 in_flight;
  u32 segments_in_flight;
  u32 rto;
  u32 backoff;
  u32 srtt;
  u32 next_expected;
  u32 segments_queued;
  u32 bytes_held;
  u32 syncs;
  u32 pings;
};
int emule_udt_get_stats(const struct emule_udt_device* device, struct emule_udt_stats* out);
/* The retransmission wait for a time-out and back-off count (saturated). */
u32 emule_udt_backoff_wait(u32 timeout_ms, u32 backoff);

#endif
