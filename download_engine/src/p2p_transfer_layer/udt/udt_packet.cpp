// UDT packets on the wire.
#include <cstring>

#include "common/bytebuffer_fields.h"
#include "common/mempool.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

template <typename Fill>
int build(u32 length, char** out, u32* len, Fill fill) {
  *out = nullptr;
  *len = 0;
  void* mem = nullptr;
  if (ob_malloc(length, &mem) != SUCCESS) return -1;
  bb_writer w(static_cast<char*>(mem), length);
  fill(w);
  if (w.result() != SUCCESS) {
    ob_free(mem);
    return -1;
  }
  *out = static_cast<char*>(mem);
  *len = length;
  return SUCCESS;
}

bb_reader open(const char* buffer, u32 len, u8 type) {
  bb_reader r(const_cast<char*>(buffer), buffer != nullptr ? static_cast<s32>(len) : 0, -1);
  u32 version = 0;
  u8 code = 0;
  r.get(&version);
  r.get(&code);
  if (r.ok() && code != type) r.fail();
  return r;
}

int read_short(const char* buffer, u32 len, u8 type, udt_short_packet* out) {
  std::memset(out, 0, sizeof(*out));
  bb_reader r = open(buffer, len, type);
  out->_type = type;
  r.get(&out->_src_port);
  r.get(&out->_dst_port);
  r.get(&out->_peer_hash);
  return r.result();
}

}  // namespace

int udt_extract_syn_cmd(const char* buffer, u32 len, udt_syn_packet* out) {
  std::memset(out, 0, sizeof(*out));
  bb_reader r = open(buffer, len, UDT_SYN);
  r.get(&out->_flag);
  r.get(&out->_src_port);
  r.get(&out->_dst_port);
  r.get(&out->_peer_hash);
  r.get(&out->_seq);
  r.get(&out->_ack);
  r.get(&out->_window);
  // Two bytes of the last word may follow; nothing uses them.
  return r.result();
}

int udt_extract_reset_cmd(const char* buffer, u32 len, udt_short_packet* out) {
  return read_short(buffer, len, UDT_RESET, out);
}

int udt_extract_keepalive_cmd(const char* buffer, u32 len, udt_short_packet* out) {
  return read_short(buffer, len, UDT_KEEPALIVE, out);
}

int udt_extract_advanced_data_cmd(char* buffer, u32 len, udt_data_packet* out) {
  std::memset(out, 0, sizeof(*out));
  bb_reader r = open(buffer, len, UDT_DATA);
  r.get(&out->_src_port);
  r.get(&out->_dst_port);
  r.get(&out->_peer_hash);
  r.get(&out->_seq);
  r.get(&out->_ack);
  r.get(&out->_window);
  r.get(&out->_payload_len);
  r.get(&out->_packet_no);
  if (!r.ok()) return r.result();
  if (static_cast<u32>(r.left()) != out->_payload_len) return -1;
  out->_payload = r.cursor();
  return SUCCESS;
}

int udt_extract_advanced_ack_cmd(const char* buffer, u32 len, udt_ack_packet* out) {
  std::memset(out, 0, sizeof(*out));
  bb_reader r = open(buffer, len, UDT_ACK);
  r.get(&out->_src_port);
  r.get(&out->_dst_port);
  r.get(&out->_peer_hash);
  r.get(&out->_window);
  r.get(&out->_next_seq);
  r.get(&out->_ack);
  r.get(&out->_highest_seq);
  r.get(&out->_first_packet_no);
  r.get(&out->_bits);
  if (!r.ok()) return r.result();
  // The map's bytes must be exactly what the bit count says.
  if (static_cast<u64>(r.left()) != (static_cast<u64>(out->_bits) + 7) / 8) return -1;
  out->_map = reinterpret_cast<const u8*>(r.cursor());
  return SUCCESS;
}

void udt_fill_data_header(const udt_device* d, udt_send_packet* p) {
  bb_writer w(p->_datagram, UDT_DATA_HEADER_SIZE);
  w.u32v(UDT_VERSION);
  w.u8v(UDT_DATA);
  w.u16v(d->_own_port);
  w.u16v(d->_peer_port);
  w.u32v(udt_local_peerid_hashcode());
  w.u32v(p->_seq);
  w.u32v(d->_next_expected);
  w.u32v(d->_recv_window);
  w.u32v(p->_payload_len);
  w.u32v(p->_packet_no);
}

int udt_build_syn(const udt_device* d, u32 flag, u32 ack, char** out, u32* len) {
  return build(UDT_SYN_SIZE, out, len, [&](bb_writer& w) {
    w.u32v(UDT_VERSION);
    w.u8v(UDT_SYN);
    w.u32v(flag);
    w.u16v(d->_own_port);
    w.u16v(d->_peer_port);
    w.u32v(udt_local_peerid_hashcode());
    w.u32v(d->_isn);
    w.u32v(ack);
    w.u32v(d->_recv_window);
    w.u32v(0);
  });
}

int udt_build_short(const udt_device* d, u8 type, char** out, u32* len) {
  return build(UDT_SHORT_PACKET_SIZE, out, len, [&](bb_writer& w) {
    w.u32v(UDT_VERSION);
    w.u8v(type);
    w.u16v(d->_own_port);
    w.u16v(d->_peer_port);
    w.u32v(udt_local_peerid_hashcode());
  });
}

int udt_build_ack(const udt_device* d, u32 first_packet_no, u32 bits, const u8* map, char** out,
                  u32* len) {
  const u32 map_bytes = (bits + 7) / 8;
  return build(UDT_ACK_HEADER_SIZE + map_bytes, out, len, [&](bb_writer& w) {
    w.u32v(UDT_VERSION);
    w.u8v(UDT_ACK);
    w.u16v(d->_own_port);
    w.u16v(d->_peer_port);
    w.u32v(udt_local_peerid_hashcode());
    w.u32v(d->_recv_window);
    w.u32v(d->_next_seq);
    w.u32v(d->_next_expected);
    w.u32v(d->_highest_seq_seen);
    w.u32v(first_packet_no);
    w.u32v(bits);
    w.bytes(map, map_bytes);
  });
}
