/* What the UDP dispatch hands to the NAT-traversal procedures: the commands an SN relays from
 * another client (SOMEONECALLYOU, broker2, UDP broker), the punch-hole command of a peer and the
 * answer to this client's ICALLSOMEONE.
 *
 * This build has no hole punching or brokers yet: every receiver takes the command and does
 * nothing. Engine thread only. */
#ifndef P2P_TRANSFER_LAYER_PTL_NAT_TRAVERSAL_H
#define P2P_TRANSFER_LAYER_PTL_NAT_TRAVERSAL_H

#include "common/ob_define.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"

/* ip, port: the datagram's sender (network order, host order). */
int ptl_recv_someonecallyou_cmd(const struct someonecallyou_cmd* cmd, u32 ip, u16 port);
int ptl_recv_punch_hole_cmd(const struct punch_hole_cmd* cmd, u32 ip, u16 port);
int ptl_recv_icallsomeone_resp_cmd(const struct icallsomeone_resp_cmd* cmd, u32 ip, u16 port);
int ptl_passive_tcp_broker(const struct broker2_cmd* cmd, u32 ip, u16 port);
int ptl_passive_udp_broker(const struct udp_broker_cmd* cmd, u32 ip, u16 port);

#endif
