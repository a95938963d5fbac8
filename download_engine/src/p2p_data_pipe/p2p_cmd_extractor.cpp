// Readers of the peer protocol's commands.
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/bytebuffer_fields.h"
#include "common/range.h"
#include "connect_manager/data_pipe.h"
#include "p2p_data_pipe/p2p_cmd_define.h"

namespace {

// Reads the header into h and sets the reader over the rest of the command: the bytes given,
// but never past the command's own length.
int open_cmd(char* buffer, u32 len, p2p_cmd_header* h, bb_reader* out) {
  // The header check comes first because the length it admits, at most 65,528, bounds the reader
  // set up below.
  const int ret = p2p_read_cmd_header(buffer, len, h);
  if (ret != SUCCESS) return ret;
  // Bytes of a following command in the same buffer stay out of reach: with 100 bytes received and
  // a length of 20, the command is 28 bytes and the reader gets the 19 behind the header.
  const u64 whole = std::min<u64>(len, static_cast<u64>(h->_cmd_len) + 8);
  *out = bb_reader(buffer + P2P_CMD_HEADER_SIZE, static_cast<s32>(whole) - P2P_CMD_HEADER_SIZE,
                   P2P_ERR_BAD_CMD);
  return SUCCESS;
}

// The fields that handshake and handshake response share after the product id, each from the
// peer version that brings it; extra_from is the version that brings flag and extra bytes.
template <typename Cmd>
void read_tail(bb_reader& r, u32 version, Cmd* cmd, u32 extra_from) {
  // The version tests rise in wire order, since a peer's command ends after the last field its
  // version knows. A peer of version 56 sends the reserved fields and the four words and nothing
  // more; the later fields keep the 0 from the caller's memset.
  if (version >= P2P_VER_RESERVED) {
    r.get(&cmd->_reserved1);
    r.get(&cmd->_reserved2);
    r.get(&cmd->_public_flag);
  }
  if (version >= P2P_VER_RESERVED4) {
    for (u32& v : cmd->_reserved3) r.get(&v);
  }
  if (version >= P2P_VER_CAPABILITY) r.get(&cmd->_p2p_capability);
  if (version >= P2P_VER_VALUE4) r.get(&cmd->_value4);
  // The two commands differ here: a version 60 peer sends flag and extra bytes in its handshake
  // response but not in its handshake.
  if (version >= extra_from) {
    r.get(&cmd->_flag3);
    r.get(&cmd->_extra_len);
    // The count is used only if it was really read. _extra_len keeps the peer's number, which can
    // exceed 255, so code that walks _extra has to apply the cap again.
    if (r.ok()) r.bytes(cmd->_extra, std::min<u32>(cmd->_extra_len, P2P_MAX_EXTRA));
  }
}

// The furthest byte a range can name: a range's units are counted in 32 bits.
u64 furthest_byte() { return static_cast<u64>(std::numeric_limits<u32>::max()) * get_data_unit_size(); }

// n little-endian bytes; bytes beyond the eighth must be 0.
bool read_varint(bb_reader& r, u32 n, u64* out) {
  // The bytes 0x34 0x12 with n = 2 give 0x1234, and n = 0 gives 0 without reading. On failure *out
  // holds a partial value that must not be used.
  u64 v = 0;
  for (u32 i = 0; i < n && r.ok(); ++i) {
    u8 b = 0;
    r.get(&b);
    if (!r.ok()) break;
    // A size nibble allows up to 15 bytes, but a shift by 64 or more bits is undefined, so the
    // bytes from the ninth on are only tested for 0.
    if (i < 8) {
      v |= static_cast<u64>(b) << (8 * i);
    } else if (b != 0) {
      r.fail();
    }
  }
  *out = v;
  return r.ok();
}

}  // namespace

int p2p_read_cmd_header(const char* buffer, u32 len, p2p_cmd_header* out) {
  std::memset(out, 0, sizeof(*out));
  if (buffer == nullptr || len < P2P_CMD_HEADER_SIZE) return P2P_ERR_BAD_CMD;
  char* cur = const_cast<char*>(buffer);
  s32 left = P2P_CMD_HEADER_SIZE;
  ob_get_int32_from_lt(&cur, &left, &out->_version);
  ob_get_int32_from_lt(&cur, &left, &out->_cmd_len);
  ob_get_int8(&cur, &left, &out->_cmd_type);
  if (out->_version <= P2P_OLDEST_REFUSED_VERSION) return -1;
  // The sum is made in 64 bits because a length of 0xFFFFFFFF plus 8 would wrap to 7 in 32 bits
  // and pass.
  if (static_cast<u64>(out->_cmd_len) + 8 > P2P_MAX_CMD_SIZE) return -1;
  return SUCCESS;
}

int extract_handshake_cmd(char* buffer, u32 len, handshake_cmd* cmd) {
  std::memset(cmd, 0, sizeof(*cmd));
  bb_reader r(nullptr, 0, P2P_ERR_BAD_CMD);
  int ret = open_cmd(buffer, len, &cmd->_header, &r);
  if (ret != SUCCESS) return ret;
  r.get(&cmd->_conn_id);
  r.get(&cmd->_flag1);
  // The two length words are held to the fixed sizes, as the copies after them take 20 and 16
  // bytes whatever the words say.
  r.expect(&cmd->_gcid_len, u32{P2P_GCID_SIZE}, P2P_ERR_BAD_CMD);
  r.bytes(cmd->_gcid, P2P_GCID_SIZE);
  r.get(&cmd->_file_size);
  r.get(&cmd->_flag2);
  r.expect(&cmd->_peerid_len, u32{P2P_PEERID_SIZE}, P2P_ERR_BAD_CMD);
  r.bytes(cmd->_peerid, P2P_PEERID_SIZE);
  r.get(&cmd->_local_addr_len);
  // This must stand before the copy, whose count comes from the peer. With at most 23 bytes copied
  // into 24 cleared ones, the text stays zero-terminated.
  if (r.ok() && cmd->_local_addr_len > P2P_MAX_ADDR_TEXT) r.fail();
  r.bytes(cmd->_local_addr, cmd->_local_addr_len);
  r.get(&cmd->_tcp_port);
  r.get(&cmd->_product_id);
  read_tail(r, cmd->_header._version, cmd, P2P_VER_EXTRA);
  return r.result();
}

int extract_handshake_resp_cmd(char* buffer, u32 len, handshake_resp_cmd* cmd) {
  std::memset(cmd, 0, sizeof(*cmd));
  bb_reader r(nullptr, 0, P2P_ERR_BAD_CMD);
  int ret = open_cmd(buffer, len, &cmd->_header, &r);
  if (ret != SUCCESS) return ret;
  r.get(&cmd->_result);
  // A refusal that was read properly also answers SUCCESS, with the later fields 0, so the caller
  // has to look at _result itself.
  if (!r.ok() || cmd->_result != P2P_HANDSHAKE_ACCEPTED) return r.result();
  r.expect(&cmd->_peerid_len, u32{P2P_PEERID_SIZE}, P2P_ERR_BAD_CMD);
  r.bytes(cmd->_peerid, P2P_PEERID_SIZE);
  r.get(&cmd->_product_id);
  read_tail(r, cmd->_header._version, cmd, P2P_VER_RESP_EXTRA);
  return r.result();
}

int extract_interested_resp_cmd(char* buffer, u32 len, interested_resp_cmd* cmd) {
  std::memset(cmd, 0, sizeof(*cmd));
  bb_reader r(nullptr, 0, P2P_ERR_BAD_CMD);
  int ret = open_cmd(buffer, len, &cmd->_header, &r);
  if (ret != SUCCESS) return ret;
  r.get(&cmd->_flag);
  r.get(&cmd->_range_count);
  if (r.ok() && cmd->_range_count != 0) {
    // The entries are not copied: _ranges points into the caller's buffer, which must stay in
    // place until p2p_add_interested_resp_ranges has read them.
    cmd->_ranges = r.cursor();
    cmd->_ranges_remaining = r.left();
  }
  return r.result();
}

int extract_request_resp_cmd(char* buffer, u32 len, request_resp_cmd* cmd) {
  std::memset(cmd, 0, sizeof(*cmd));
  bb_reader r(nullptr, 0, P2P_ERR_BAD_CMD);
  int ret = open_cmd(buffer, len, &cmd->_header, &r);
  if (ret != SUCCESS) return ret;
  r.get(&cmd->_result);
  if (!r.ok() || cmd->_result != 0) return r.result();
  if (cmd->_header._version >= P2P_VER_DATA_POSITION) {
    r.get(&cmd->_pos);
    r.get(&cmd->_data_len);
  } else if (cmd->_header._cmd_len >= 2) {
    // The 2 bytes taken off are the type and the result: a length of 1002 means 1000 data bytes.
    // Such a peer sends no position, so _pos stays 0.
    cmd->_data_len = cmd->_header._cmd_len - 2;
  } else {
    r.fail();
  }
  cmd->_data = r.cursor();
  return r.result();
}

int extract_cancel_resp_cmd(char* buffer, u32 len, p2p_header_only_cmd* cmd) {
  std::memset(cmd, 0, sizeof(*cmd));
  return p2p_read_cmd_header(buffer, len, &cmd->_header);
}

int p2p_add_interested_resp_ranges(data_pipe* pipe, const interested_resp_cmd* cmd, u64 file_size) {
  // Each response replaces the earlier list. A count of 0 therefore leaves it empty, and the
  // uncomplete list is still adjusted to it at the end.
  dp_clear_can_download_ranges_list(pipe);
  bb_reader r(cmd->_ranges, cmd->_ranges_remaining, P2P_ERR_BAD_CMD);
  if (cmd->_range_count != 0 && cmd->_ranges == nullptr) r.fail();
  const u64 limit = file_size != 0 ? file_size : furthest_byte();
  for (u32 i = 0; i < cmd->_range_count && r.ok(); ++i) {
    u8 sizes = 0;
    r.get(&sizes);
    u64 pos = 0, length = 0;
    // A size byte of 0x42 means 2 position bytes and 4 length bytes, so that entry takes 7 bytes
    // in all.
    if (!read_varint(r, sizes & 0x0F, &pos) || !read_varint(r, sizes >> 4, &length)) break;
    // Both numbers have been read by now, so skipping the entry leaves the reader at the next one.
    // It also keeps limit - pos below from wrapping.
    if (pos >= limit) continue;
    // In a file of 1000 bytes, position 900 with length 500 becomes 100. Comparing with limit -
    // pos avoids the sum pos + length, which could overflow with a peer's 64-bit values.
    length = std::min(length, limit - pos);
    range unit_range{};
    // While the file size is unknown, the range's own end stands in for it.
    pos_length_to_range2(&unit_range, pos, length, file_size != 0 ? file_size : pos + length);
    if (unit_range._num == 0) continue;
    const int ret = dp_add_can_download_ranges(pipe, &unit_range);
    if (ret != SUCCESS) return OB_PASS_UP(ret);
  }
  // A broken entry returns before the adjustment, so the uncomplete list is not cut to a list that
  // was only partly read.
  if (!r.ok()) return r.result();
  return dp_adjust_uncomplete_2_can_download_ranges(pipe);
}
