// The UDT packets of a build without UDT: dropped.
#include "p2p_transfer_layer/ptl_cmd_handler.h"
#include "p2p_transfer_layer/ptl_udp_device.h"

// Leaving the caller's buffer pointer set keeps ownership with the UDP receive path, which then
// frees the buffer; the handlers below rely on this too.
int ptl_handle_syn_cmd(char**, u32, u32, u16) { return SUCCESS; }

int ptl_handle_udt_reset_cmd(char**, u32, u32, u16) { return SUCCESS; }

int ptl_handle_udt_keepalive_cmd(char**, u32, u32, u16) { return SUCCESS; }

int ptl_handle_udt_ack_cmd(char**, u32, u32, u16) { return SUCCESS; }

int ptl_handle_udt_data_cmd(char**, u32, u32, u16) { return SUCCESS; }

// The UDP device calls this on each change of its low flag, which ptl_udp_buffers_low still
// reports.
void ptl_notify_udp_buffer_low(s32) {}
