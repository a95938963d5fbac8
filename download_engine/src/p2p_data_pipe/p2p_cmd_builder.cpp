// Builders of the peer protocol's commands.
#include <algorithm>

#include "common/bytebuffer_fields.h"
#include "p2p_data_pipe/p2p_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"

namespace {

// cmd_len counts the type byte and the body but not the version and length words. It must equal
// the sum of what write_header and the command's fill write after those two words, so a new field
// means a new constant in its builder.
void fill_header(p2p_cmd_header* h, u32 cmd_len, u8 type) {
  h->_version = P2P_PROTOCOL_VERSION;
  h->_cmd_len = cmd_len;
  h->_cmd_type = type;
}

void write_header(bb_writer& w, const p2p_cmd_header& h) {
  w.u32v(h._version);
  w.u32v(h._cmd_len);
  w.u8v(h._cmd_type);
}

// Allocates the buffer of the header's command for the device, runs fill over the body's
// room, and frees the buffer again when a field did not fit.
template <typename Fill>
int build(ptl_device* device, char** buffer, u32* len, const p2p_cmd_header& h, Fill fill) {
  *buffer = nullptr;
  *len = 0;
  // The 8 added bytes are the version and length words: a keepalive has length 1 and takes 9
  // bytes. The allocation then raises total by the spare bytes it puts in front, for example to 42
  // with offset 33, which leaves the writer exactly 9.
  u32 total = h._cmd_len + 8;
  u32 offset = 0;
  char* mem = nullptr;
  if (ptl_malloc_cmd_buffer(&mem, &total, &offset, device) != SUCCESS) return -1;
  bb_writer w(mem + offset, total - offset);
  write_header(w, h);
  fill(w);
  const int ret = w.result();
  if (ret != SUCCESS) {
    // *buffer is set only after this check, so a failed build never hands out the freed memory.
    ptl_free_cmd_buffer(&mem);
    return ret;
  }
  *buffer = mem;
  *len = total;
  return SUCCESS;
}

// The cap is the size of the _extra arrays; a larger count would read past the end of the caller's
// record.
u32 extra_of(u32 extra_len) { return std::min<u32>(extra_len, P2P_MAX_EXTRA); }

// The caller's record needs no preparation, since all three header fields are overwritten here.
// Length 1 is the type byte alone, and the empty fill adds no body.
int build_header_only(ptl_device* device, char** buffer, u32* len, p2p_header_only_cmd* cmd,
                      u8 type) {
  fill_header(&cmd->_header, 1, type);
  return build(device, buffer, len, cmd->_header, [](bb_writer&) {});
}

}  // namespace

int build_handshake_cmd(ptl_device* device, char** buffer, u32* len, handshake_cmd* cmd) {
  // The clipped address length serves three times: in the command length, as the length field and
  // as the byte count. A reader refuses a text longer than 23, so the field must not carry the
  // unclipped value.
  const u32 addr_len = std::min<u32>(cmd->_local_addr_len, P2P_MAX_ADDR_TEXT);
  const u32 extra = extra_of(cmd->_extra_len);
  // 117 is the type byte plus 116 bytes of fixed fields, the address and extra length words
  // included. A 12-byte address without extra bytes gives length 129 and 137 bytes on the wire.
  fill_header(&cmd->_header, 117 + addr_len + extra, P2P_CMD_HANDSHAKE);
  return build(device, buffer, len, cmd->_header, [&](bb_writer& w) {
    w.u32v(cmd->_conn_id);
    w.u8v(cmd->_flag1);
    w.u32v(cmd->_gcid_len);
    w.bytes(cmd->_gcid, P2P_GCID_SIZE);
    w.u64v(cmd->_file_size);
    w.u8v(cmd->_flag2);
    w.u32v(cmd->_peerid_len);
    w.bytes(cmd->_peerid, P2P_PEERID_SIZE);
    w.u32v(addr_len);
    w.bytes(cmd->_local_addr, addr_len);
    w.u32v(cmd->_tcp_port);
    w.u32v(cmd->_product_id);
    w.u64v(cmd->_reserved1);
    w.u64v(cmd->_reserved2);
    w.u8v(cmd->_public_flag);
    for (u32 v : cmd->_reserved3) w.u32v(v);
    w.u32v(cmd->_p2p_capability);
    w.u32v(cmd->_value4);
    w.u8v(cmd->_flag3);
    // Unlike the address length, this goes out unclipped: with _extra_len 300 the field says 300
    // and 255 bytes follow. The reader applies the same cap to the field, so both sides agree on
    // the count.
    w.u32v(cmd->_extra_len);
    w.bytes(cmd->_extra, extra);
  });
}

int build_handshake_resp_cmd(ptl_device* device, char** buffer, u32* len, handshake_resp_cmd* cmd) {
  const u32 extra = extra_of(cmd->_extra_len);
  // 72 is the type byte plus 71 bytes of fixed fields. They are written for every result, although
  // extract_handshake_resp_cmd stops after a result other than 0.
  fill_header(&cmd->_header, 72 + extra, P2P_CMD_HANDSHAKE_RESP);
  return build(device, buffer, len, cmd->_header, [&](bb_writer& w) {
    w.u8v(cmd->_result);
    w.u32v(cmd->_peerid_len);
    w.bytes(cmd->_peerid, P2P_PEERID_SIZE);
    w.u32v(cmd->_product_id);
    w.u64v(cmd->_reserved1);
    w.u64v(cmd->_reserved2);
    w.u8v(cmd->_public_flag);
    for (u32 v : cmd->_reserved3) w.u32v(v);
    w.u32v(cmd->_p2p_capability);
    w.u32v(cmd->_value4);
    w.u8v(cmd->_flag3);
    w.u32v(cmd->_extra_len);
    w.bytes(cmd->_extra, extra);
  });
}

int build_interested_cmd(ptl_device* device, char** buffer, u32* len, interested_cmd* cmd) {
  // The type byte, the flag and two words: 1 + 1 + 4 + 4 = 10.
  fill_header(&cmd->_header, 10, P2P_CMD_INTERESTED);
  return build(device, buffer, len, cmd->_header, [&](bb_writer& w) {
    w.u8v(cmd->_flag);
    w.u32v(cmd->_value1);
    w.u32v(cmd->_value2);
  });
}

int build_interested_resp_cmd(ptl_device* device, char** buffer, u32* len,
                              interested_resp_cmd* cmd) {
  // This engine offers nothing: the count is written and no entry follows it.
  fill_header(&cmd->_header, 6, P2P_CMD_INTERESTED_RESP);
  return build(device, buffer, len, cmd->_header, [&](bb_writer& w) {
    w.u8v(cmd->_flag);
    // The record's count has to be 0, because a reader that is told of entries looks for them
    // behind this word and takes their absence as a bad command.
    w.u32v(cmd->_range_count);
  });
}

int build_request_cmd(ptl_device* device, char** buffer, u32* len, request_cmd* cmd) {
  // Type 1, flag 1, position and length 16, value 4, second value 1, six reserved words 24 and
  // last flag 1 make 48. The field values come from the caller's record; nothing is defaulted
  // here.
  fill_header(&cmd->_header, 48, P2P_CMD_REQUEST);
  return build(device, buffer, len, cmd->_header, [&](bb_writer& w) {
    w.u8v(cmd->_flag);
    w.u64v(cmd->_pos);
    w.u64v(cmd->_len);
    w.u32v(cmd->_value);
    w.u8v(cmd->_value2);
    for (u32 v : cmd->_reserved) w.u32v(v);
    w.u8v(cmd->_flag2);
  });
}

int build_keepalive_cmd(ptl_device* device, char** buffer, u32* len, p2p_header_only_cmd* cmd) {
  return build_header_only(device, buffer, len, cmd, P2P_CMD_KEEPALIVE);
}

int build_cancel_cmd(ptl_device* device, char** buffer, u32* len, p2p_header_only_cmd* cmd) {
  return build_header_only(device, buffer, len, cmd, P2P_CMD_CANCEL);
}

// The counterpart, extract_cancel_resp_cmd, reads the header and nothing else, so a body added
// here would go unnoticed.
int build_cancel_resp_cmd(ptl_device* device, char** buffer, u32* len, p2p_header_only_cmd* cmd) {
  return build_header_only(device, buffer, len, cmd, P2P_CMD_CANCEL_RESP);
}

int build_fin_resp_cmd(ptl_device* device, char** buffer, u32* len, p2p_header_only_cmd* cmd) {
  return build_header_only(device, buffer, len, cmd, P2P_CMD_FIN_RESP);
}
