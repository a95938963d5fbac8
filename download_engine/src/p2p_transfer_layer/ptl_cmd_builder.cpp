// Builders of the transfer layer's UDP and control commands.
#include "common/bytebuffer_fields.h"
#include "common/mempool.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"

namespace {

// Allocates exactly len bytes, writes version and code (or the control header) and the fields
// that fill writes, and frees the buffer again when they do not fill it exactly.
template <typename Fill>
int build(char** buffer, u32* len, u32 length, Fill fill) {
  *buffer = nullptr;
  *len = 0;
  void* mem = nullptr;
  // The output pointer and length are already cleared here, so a failed allocation leaves the
  // caller with null and 0.
  if (ob_malloc(length, &mem) != SUCCESS) return -1;
  bb_writer w(static_cast<char*>(mem), length);
  fill(w);
  const int ret = w.result();
  // The length constant and the writes of fill must agree: a field added to a builder without
  // raising its PTL_LEN value ends here, and the caller gets the writer's error and no buffer.
  if (ret != SUCCESS) {
    ob_free(mem);
    return ret;
  }
  *buffer = static_cast<char*>(mem);
  *len = length;
  return SUCCESS;
}

void udp_header(bb_writer& w, u8 code) {
  w.u32v(PTL_UDP_VERSION);
  w.u8v(code);
}

// Writes 20 bytes, the length and 16 characters without a terminator, so id must have 16 readable
// bytes.
void peerid(bb_writer& w, const char* id) {
  w.u32v(PTL_PEERID_SIZE);
  w.bytes(id, PTL_PEERID_SIZE);
}

void control_header(bb_writer& w, u32 length, u8 code) {
  w.u32v(PTL_CONTROL_VERSION);
  // The length field leaves out the version and itself, 4 bytes each: the 21-byte control command
  // carries 13, the 13-byte response 5.
  w.u32v(length - 8);
  w.u8v(code);
}

}  // namespace

int ptl_build_get_peersn_cmd(char** buffer, u32* len, const char* id) {
  return build(buffer, len, PTL_LEN_GET_PEERSN, [&](bb_writer& w) {
    udp_header(w, PTL_CMD_GET_PEERSN);
    peerid(w, id);
  });
}

int ptl_build_get_mysn_cmd(char** buffer, u32* len, const char* own, const char* previous) {
  // 5 header bytes, 20 for the own id and the 4-byte flag make 29; a previous id adds 20 and gives
  // 49. The flag says whether that id follows.
  const u32 length = previous != nullptr ? PTL_LEN_GET_MYSN_WITH_PREVIOUS : PTL_LEN_GET_MYSN;
  return build(buffer, len, length, [&](bb_writer& w) {
    udp_header(w, PTL_CMD_GET_MYSN);
    peerid(w, own);
    w.u32v(previous != nullptr ? 1 : 0);
    if (previous != nullptr) peerid(w, previous);
  });
}

int ptl_build_ping_sn_cmd(char** buffer, u32* len, const char* own) {
  return build(buffer, len, PTL_LEN_PING_SN, [&](bb_writer& w) {
    udp_header(w, PTL_CMD_PING_SN);
    peerid(w, own);
    w.u32v(0);
    w.u16v(0);
    w.u32v(0);
    w.u32v(0);
  });
}

int ptl_build_icallsomeone_cmd(char** buffer, u32* len, const char* own, const char* callee,
                               u16 udt_port) {
  return build(buffer, len, PTL_LEN_ICALLSOMEONE, [&](bb_writer& w) {
    udp_header(w, PTL_CMD_ICALLSOMEONE);
    peerid(w, own);
    peerid(w, callee);
    w.u16v(udt_port);
    w.u32v(0);
    w.u16v(0);
    w.u32v(0);
    w.u32v(0);
  });
}

int ptl_build_punch_hole_cmd(char** buffer, u32* len, const char* own, u16 port1, u16 port2) {
  return build(buffer, len, PTL_LEN_PUNCH_HOLE, [&](bb_writer& w) {
    udp_header(w, PTL_CMD_PUNCH_HOLE);
    peerid(w, own);
    w.u16v(port1);
    w.u16v(port2);
  });
}

int ptl_build_broker2_req_cmd(char** buffer, u32* len, u32 seq, u32 ip, u16 tcp_port,
                              const char* callee) {
  return build(buffer, len, PTL_LEN_BROKER2_REQ, [&](bb_writer& w) {
    udp_header(w, PTL_CMD_BROKER2_REQ);
    w.u32v(seq);
    w.ipv4(ip);
    w.u16v(tcp_port);
    peerid(w, callee);
  });
}

int ptl_build_udp_broker_req_cmd(char** buffer, u32* len, u32 seq, u32 ip, u16 udp_port,
                                 const char* callee, const char* own) {
  // The callee's id goes before the own id, the reverse of ICALLSOMEONE. Both take 20 bytes, so a
  // swap would still pass the length check in build.
  return build(buffer, len, PTL_LEN_UDP_BROKER_REQ, [&](bb_writer& w) {
    udp_header(w, PTL_CMD_UDP_BROKER_REQ);
    w.u32v(seq);
    w.ipv4(ip);
    w.u16v(udp_port);
    peerid(w, callee);
    peerid(w, own);
  });
}

u64 ptl_control_check_value(const char* first13) {
  // FNV-1a over the header and the sequence number; the receiver reads it and does not check.
  u64 h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 13; ++i) {
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
    // would change the upper bits of h too.
    h ^= static_cast<u8>(first13[i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

int ptl_build_transfer_layer_control_cmd(char** buffer, u32* len, u32 seq) {
  return build(buffer, len, PTL_LEN_CONTROL, [&](bb_writer& w) {
    // Taken before the header is written, because the writer moves on. Once seq is in, start
    // points to 4 + 4 + 1 + 4 = 13 finished bytes, which the check value covers; its own 8 bytes
    // complete the 21.
    char* start = w.cursor();
    control_header(w, PTL_LEN_CONTROL, PTL_CMD_CONTROL);
    w.u32v(seq);
    w.u64v(ptl_control_check_value(start));
  });
}

int ptl_build_transfer_layer_control_resp_cmd(char** buffer, u32* len, u32 result) {
  return build(buffer, len, PTL_LEN_CONTROL_RESP, [&](bb_writer& w) {
    control_header(w, PTL_LEN_CONTROL_RESP, PTL_CMD_CONTROL_RESP);
    w.u32v(result);
  });
}
