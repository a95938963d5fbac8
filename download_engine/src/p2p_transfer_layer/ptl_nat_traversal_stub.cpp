// The NAT-traversal receivers of a build without hole punching or brokers.
#include "p2p_transfer_layer/ptl_nat_traversal.h"

int ptl_recv_someonecallyou_cmd(const someonecallyou_cmd*, u32, u16) { return SUCCESS; }

int ptl_recv_punch_hole_cmd(const punch_hole_cmd*, u32, u16) { return SUCCESS; }

int ptl_recv_icallsomeone_resp_cmd(const icallsomeone_resp_cmd*, u32, u16) { return SUCCESS; }

int ptl_passive_tcp_broker(const broker2_cmd*, u32, u16) { return SUCCESS; }

int ptl_passive_udp_broker(const udp_broker_cmd*, u32, u16) { return SUCCESS; }
