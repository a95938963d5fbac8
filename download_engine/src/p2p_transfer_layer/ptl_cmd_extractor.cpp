// Readers of the transfer layer's UDP and control commands.
#include <cstring>

#include "common/bytebuffer_fields.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"

namespace {

// A reader over the datagram that has taken version and code.
template <typename Cmd>
bb_reader open_udp(char* buffer, u32 len, Cmd* cmd) {
  // Clearing first means that fields a short or older command does not reach read as 0, and that
  // the 17th byte of each id array is a terminator.
  std::memset(cmd, 0, sizeof(*cmd));
  // A null buffer becomes an empty one, so the first read fails with -1 whatever len says.
  bb_reader r(buffer, buffer != nullptr ? static_cast<s32>(len) : 0, -1);
  r.get(&cmd->_version);
  r.get(&cmd->_cmd_type);
  return r;
}

// u32 16 and the 16 characters; another length fails the command with -1.
void peerid(bb_reader& r, char* out) {
  u32 n = 0;
  // The arrays hold 16 characters, so the length on the wire is compared with that and never used
  // as a copy size.
  r.expect(&n, u32{PTL_PEERID_SIZE}, -1);
  r.bytes(out, PTL_PEERID_SIZE);
}

template <typename Cmd>
bb_reader open_control(char* buffer, u32 len, Cmd* cmd) {
  std::memset(cmd, 0, sizeof(*cmd));
  bb_reader r(buffer, buffer != nullptr ? static_cast<s32>(len) : 0, -1);
  r.get(&cmd->_version);
  // The command's own length field is stored as read; the reader's bounds come from len.
  r.get(&cmd->_cmd_len);
  r.get(&cmd->_cmd_type);
  return r;
}

}  // namespace

int ptl_extract_someonecallyou_cmd(char* buffer, u32 len, someonecallyou_cmd* cmd) {
  // The fields are read without a test after each one; a failure shows in r.result() at the end.
  // The fields here need 5 + 20 + 4 + 2 + 2 + 4 + 2 + 2 = 41 bytes.
  bb_reader r = open_udp(buffer, len, cmd);
  peerid(r, cmd->_peerid);
  r.ipv4(&cmd->_ip);
  r.get(&cmd->_port1);
  r.get(&cmd->_udt_port);
  r.get(&cmd->_unused);
  r.get(&cmd->_port2);
  r.get(&cmd->_port3);
  // An optional u16 and byte may follow; nothing reads them.
  return r.result();
}

int ptl_extract_punch_hole_cmd(char* buffer, u32 len, punch_hole_cmd* cmd) {
  bb_reader r = open_udp(buffer, len, cmd);
  peerid(r, cmd->_peerid);
  r.get(&cmd->_port1);
  r.get(&cmd->_port2);
  return r.result();
}

int ptl_extract_sn2nn_logout_cmd(char* buffer, u32 len, sn2nn_logout_cmd* cmd) {
  bb_reader r = open_udp(buffer, len, cmd);
  peerid(r, cmd->_peerid);
  return r.result();
}

int ptl_extract_broker2_cmd(char* buffer, u32 len, broker2_cmd* cmd) {
  bb_reader r = open_udp(buffer, len, cmd);
  r.get(&cmd->_seq);
  r.ipv4(&cmd->_ip);
  r.get(&cmd->_tcp_port);
  return r.result();
}

int ptl_extract_udp_broker_cmd(char* buffer, u32 len, udp_broker_cmd* cmd) {
  bb_reader r = open_udp(buffer, len, cmd);
  r.get(&cmd->_seq);
  r.ipv4(&cmd->_ip);
  r.get(&cmd->_udp_port);
  peerid(r, cmd->_peerid);
  return r.result();
}

int ptl_extract_icallsomeone_resp_cmd(char* buffer, u32 len, icallsomeone_resp_cmd* cmd) {
  bb_reader r = open_udp(buffer, len, cmd);
  peerid(r, cmd->_own_peerid);
  peerid(r, cmd->_callee_peerid);
  r.get(&cmd->_result);
  // A _result of 0 may be the SN's answer or the cleared record after a failed read. r.result()
  // tells them apart: a complete refusal of 46 bytes succeeds with the address fields 0, a shorter
  // one gives -1.
  if (!r.ok() || cmd->_result == 0) return r.result();
  r.ipv4(&cmd->_ip);
  r.get(&cmd->_port1);
  r.get(&cmd->_udt_port);
  r.get(&cmd->_unused);
  r.get(&cmd->_port2);
  // Answers before version 59 end after _port2, at 60 bytes; asking them for _port3 would make
  // them fail as short.
  if (cmd->_version >= 59) r.get(&cmd->_port3);
  return r.result();
}

int ptl_extract_ping_sn_resp_cmd(char* buffer, u32 len, ping_sn_resp_cmd* cmd) {
  bb_reader r = open_udp(buffer, len, cmd);
  peerid(r, cmd->_sn_peerid);
  return r.result();
}

int ptl_extract_get_mysn_resp_cmd(char* buffer, u32 len, get_mysn_resp_cmd* cmd) {
  bb_reader r = open_udp(buffer, len, cmd);
  r.get(&cmd->_result);
  r.get(&cmd->_unused);
  r.get(&cmd->_sn_count);
  // Without an SN the answer is complete after 5 + 1 + 2 + 4 = 12 bytes; with one, the id, address
  // and port bring it to 38.
  if (!r.ok() || cmd->_sn_count == 0) return r.result();
  peerid(r, cmd->_sn_peerid);
  r.ipv4(&cmd->_sn_ip);
  r.get(&cmd->_sn_port);
  return r.result();
}

int ptl_extract_get_peersn_resp_cmd(char* buffer, u32 len, get_peersn_resp_cmd* cmd) {
  bb_reader r = open_udp(buffer, len, cmd);
  r.get(&cmd->_result);
  r.get(&cmd->_unused);
  peerid(r, cmd->_sn_peerid);
  r.ipv4(&cmd->_sn_ip);
  r.get(&cmd->_sn_port);
  // Up to here the command takes 36 bytes, and a failure keeps the code -1. Version 50 ends here
  // with an empty _asked_peerid.
  if (!r.ok() || cmd->_version < 51) return r.result();
  // A newer server's answer that is cut short from here on is unreadable rather than short.
  r.set_short_code(PTL_ERR_BAD_CMD);
  u32 n = 0;
  // Two failures differ here: a version-51 answer of 40 bytes has the id length but not the
  // characters and gives 11276, while a complete id length other than 16 gives -1.
  r.expect(&n, u32{PTL_PEERID_SIZE}, -1);
  r.bytes(cmd->_asked_peerid, PTL_PEERID_SIZE);
  // Version 51 ends at 56 bytes, version 52 and later at 60.
  if (cmd->_version >= 52) r.get(&cmd->_unused2);
  return r.result();
}

int ptl_extract_transfer_layer_control_cmd(char* buffer, u32 len, transfer_layer_control_cmd* cmd) {
  bb_reader r = open_control(buffer, len, cmd);
  r.get(&cmd->_seq);
  r.get(&cmd->_check);
  return r.result();
}

int ptl_extract_transfer_layer_control_resp_cmd(char* buffer, u32 len,
                                                transfer_layer_control_resp_cmd* cmd) {
  bb_reader r = open_control(buffer, len, cmd);
  r.get(&cmd->_result);
  return r.result();
}
