/* NAT traversal: hole punching (connection type 7) and the TCP and UDP brokers (types 11 and 9)
 * on the active side, and their passive sides when this client's SN relays another client's
 * wish (SOMEONECALLYOU, broker2, UDP broker).
 *
 * Active hole punching looks the callee's SN up, sends ICALLSOMEONE every 10,000 ms (3 sends,
 * then -1), and on the SN's answer sends UDT SYN requests to the callee's distinct ports every
 * 4,000 ms (10 rounds, then -1) until a punch-hole command or a SYN answer from the callee starts
 * the UDT connect. An answer with result 0 fails every attempt past its look-up towards a callee
 * whose peer id matches in its first 12 characters (17908). The passive side answers
 * SOMEONECALLYOU with punch-hole commands to the caller's distinct ports every 5,000 ms, 10
 * rounds, until the caller's SYN arrives.
 *
 * Active brokers look the callee's SN up and send broker2 (TCP) or the UDP broker request every
 * 6,000 ms (3 sends, then -1) with a sequence number of their own counter (drawn at start from
 * the random source). The callee connects back: over TCP with control command 132 carrying the
 * number (answered with 133, result 1), over UDT with the number as its device's peer port. The
 * passive TCP broker connects to the caller, sends 132 and on a 133 with result 1 hands the
 * socket to the accept path (type 10); the passive UDP broker opens a UDT connection to the
 * caller from an accept record of type 8, and its records older than 600 s go whenever such a
 * record is erased.
 *
 * Results reach the pipe through ptl_connect_callback (all but 17608 as 11279). A pipe that
 * closes makes a broker request forget its device; a punching record notices that its UDT
 * device has left the table. Addresses network order, ports host order. Engine thread only. */
#ifndef P2P_TRANSFER_LAYER_PTL_NAT_TRAVERSAL_H
#define P2P_TRANSFER_LAYER_PTL_NAT_TRAVERSAL_H

#include "common/ob_define.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"

struct ptl_device;
struct ptl_accept_data;
struct udt_device;
struct udt_syn_packet;

#define PTL_ICALLSOMEONE_INTERVAL_MS 10000
#define PTL_ICALLSOMEONE_SENDS 3
#define PTL_PUNCH_SYN_INTERVAL_MS 4000
#define PTL_PUNCH_SYN_ROUNDS 10
#define PTL_PASSIVE_PUNCH_INTERVAL_MS 5000
#define PTL_PASSIVE_PUNCH_ROUNDS 10
#define PTL_BROKER_INTERVAL_MS 6000
#define PTL_BROKER_SENDS 3
#define PTL_PASSIVE_UDP_BROKER_MAX_AGE_S 600
#define PTL_CALLEE_MATCH_CHARS 12

/* Module start and stop of each procedure (the stop erases every record and its timer). */
int ptl_init_active_punch_hole(void);
int ptl_uninit_active_punch_hole(void);
int ptl_init_passive_punch_hole(void);
int ptl_uninit_passive_punch_hole(void);
int ptl_init_active_tcp_broker(void);
int ptl_uninit_active_tcp_broker(void);
int ptl_init_active_udp_broker(void);
int ptl_uninit_active_udp_broker(void);
int ptl_init_passive_tcp_broker(void);
int ptl_uninit_passive_tcp_broker(void);
int ptl_init_passive_udp_broker(void);
int ptl_uninit_passive_udp_broker(void);
/* After the engine thread stopped: closes the passive TCP broker's sockets whose operations
 * never came back. */
int ptl_force_close_passive_tcp_broker(void);

/* ---- active side (ptl_connect) ---- */

/* Type 7: the UDT device (in the table, state 0) and the callee's peer id. */
int ptl_active_punch_hole(struct udt_device* device, const char* callee_peerid);
/* Types 11 and 9: the device stays without a stream until the callee connects back. */
int ptl_active_tcp_broker(struct ptl_device* device, const char* callee_peerid);
int ptl_active_udp_broker(struct ptl_device* device, const char* callee_peerid);
/* The pipe closes: its request forgets the device and ends quietly at its next step. */
int ptl_cancel_active_tcp_broker_req(struct ptl_device* device);
int ptl_cancel_active_udp_broker_req(struct ptl_device* device);

/* ---- the accept paths ---- */

/* 1 when an active TCP broker request with that sequence number still has its device. */
s32 ptl_find_active_tcp_broker_data(u32 seq);
/* The 133 answer to the callee's 132 has been sent: the request's device takes the accepted
 * connection (the record's device is left without a stream) and its pipe hears of it; 0 when
 * taken, -1 when the request is gone or forgot its device. */
int ptl_active_tcp_broker_take_connection(u32 seq, struct ptl_device* accepted);
/* A SYN request with a destination port (the sequence number) that matches no UDT device, while
 * this client is public: the active UDP broker request's device gets a UDT device and the SYN
 * is answered; -1 (the SYN dropped) when no request with a device has that number. */
int ptl_active_udp_broker_syn(const struct udt_syn_packet* syn, u32 ip, u16 port);
/* An accept record of type 8 is erased: its broker entries (sequence number, the caller's
 * hash) and every entry older than 600 s go. */
void ptl_delete_passive_udp_broker_data(u32 seq, u32 peer_hash);

/* ---- SYNs while behind a NAT (ptl_handle_syn_cmd) ---- */

/* A SYN request (flag 0) from a caller ends the passive punching for it. */
void ptl_remove_passive_punch_hole_data(const struct udt_syn_packet* syn);
/* A SYN answer (flag 1) from a callee ends the active punching and starts the UDT connect to
 * where it came from. */
void ptl_remove_active_punch_hole_data(const struct udt_syn_packet* syn, u32 ip, u16 port);

/* ---- from the UDP dispatch (ip, port: the datagram's sender) ---- */

int ptl_recv_someonecallyou_cmd(const struct someonecallyou_cmd* cmd, u32 ip, u16 port);
int ptl_recv_punch_hole_cmd(const struct punch_hole_cmd* cmd, u32 ip, u16 port);
int ptl_recv_icallsomeone_resp_cmd(const struct icallsomeone_resp_cmd* cmd, u32 ip, u16 port);
int ptl_passive_tcp_broker(const struct broker2_cmd* cmd, u32 ip, u16 port);
int ptl_passive_udp_broker(const struct udp_broker_cmd* cmd, u32 ip, u16 port);

/* For tests: records of each kind. */
struct ptl_nat_traversal_counts {
  u32 _active_punch;
  u32 _passive_punch;
  u32 _active_tcp_broker;
  u32 _active_udp_broker;
  u32 _passive_tcp_broker;
  u32 _passive_udp_broker;
};
void ptl_test_nat_traversal_counts(struct ptl_nat_traversal_counts* out);

#endif
