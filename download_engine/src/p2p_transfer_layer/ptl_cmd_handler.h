/* The dispatch of every datagram that the transfer layer's UDP socket receives.
 *
 * A datagram whose version is below 50 is refused with 17708, one whose code no handler takes
 * with 17808. Each code is taken only from the sender that may send it: the SN server's answers
 * (254, 255) only from the server's resolved address and port; the registered SN's commands
 * (253, 4, 11, 131, 135) only from that SN; an ICALLSOMEONE response (252) only from an SN that
 * this client has called; the others (punch hole and UDT packets) from anyone, their own
 * handlers matching them to a connection. A datagram from any other sender is dropped without a
 * word (answer -1). A handler reads its command and passes it to its receiver when it reads
 * cleanly; nothing is ever answered to a datagram that fails. The result is not reported
 * anywhere beyond this call.
 *
 * Engine thread only. */
#ifndef P2P_TRANSFER_LAYER_PTL_CMD_HANDLER_H
#define P2P_TRANSFER_LAYER_PTL_CMD_HANDLER_H

#include "common/ob_define.h"

/* Dispatches one datagram of len bytes from ip (network order) and port (host order). A handler
 * that keeps the buffer (UDT) clears *buffer. */
int ptl_handle_recv_cmd(char** buffer, u32 len, u32 ip, u16 port);

typedef int (*ptl_udp_cmd_handler)(char** buffer, u32 len, u32 ip, u16 port);

int ptl_handle_someonecallyou_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_punch_hold_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_syn_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_sn2nn_logout_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_broker2_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_udp_broker_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_icallsomeone_resp(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_ping_sn_resp_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_get_mysn_resp_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_get_peersn_resp(char** buffer, u32 len, u32 ip, u16 port);

/* The UDT packets: reset, keepalive, ACK and DATA. */
int ptl_handle_udt_reset_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_udt_keepalive_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_udt_ack_cmd(char** buffer, u32 len, u32 ip, u16 port);
int ptl_handle_udt_data_cmd(char** buffer, u32 len, u32 ip, u16 port);

#endif
