/* The senders of the transfer layer's UDP commands, the server settings they use, and what the
 * dispatch needs to know about senders: the SN server's resolved address and the SNs that this
 * client has sent ICALLSOMEONE to.
 *
 * Every sender builds its command and hands it to the UDP socket (ptl_udp_device.h); the
 * commands to the SN server ("p2p_setting.net_server_addr" and "p2p_setting.net_server_port")
 * go by host name. The server's address is also resolved on its own, once, before the first
 * command to it, so that its answers can be told from anyone else's.
 *
 * Addresses in network order, ports in host order. Engine thread only. */
#ifndef P2P_TRANSFER_LAYER_PTL_CMD_SENDER_H
#define P2P_TRANSFER_LAYER_PTL_CMD_SENDER_H

#include "common/ob_define.h"

#define PTL_DEFAULT_SN_SERVER_PORT 8000
#define PTL_DEFAULT_PING_SERVER_PORT 8000

/* Reads the server settings (also the ping server's, which are kept and not used). */
int ptl_init_cmd_sender(void);
/* Forgets the resolved server address and the SNs called. */
int ptl_uninit_cmd_sender(void);

/* This client's 16-character peer id (not terminated beyond the 16 characters' buffer). */
const char* ptl_own_peerid(void);

/* 1 when the datagram comes from the SN server's resolved address and port. */
s32 ptl_is_sn_server(u32 ip, u16 port);
/* 1 when this client has sent ICALLSOMEONE to that address and port (the last 64 kept). */
s32 ptl_is_called_sn(u32 ip, u16 port);

int ptl_send_get_peersn_cmd(const char* peerid);
/* previous: the id of the SN used before, or null. */
int ptl_send_get_mysn_cmd(const char* previous);
int ptl_send_ping_sn_cmd(u32 sn_ip, u16 sn_port);
int ptl_send_punch_hole_cmd(u32 ip, u16 port, u16 port1, u16 port2);
int ptl_send_broker2_req_cmd(u32 sn_ip, u16 sn_port, u32 seq, const char* callee_peerid);
int ptl_send_udp_broker_req_cmd(u32 sn_ip, u16 sn_port, u32 seq, const char* callee_peerid);
int ptl_send_icallsomeone_cmd(u32 sn_ip, u16 sn_port, const char* callee_peerid, u16 udt_port);

/* Control command 133 with the result over a TCP device (its send callback reports it). */
struct ptl_device;
int ptl_send_transfer_layer_control_resp_cmd(struct ptl_device* device, u32 result);

#endif
