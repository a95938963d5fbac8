/*
 * Turns query arguments into finished request blocks. The four hub builders check their pointers,
 * read this peer's own values and pass a field-writing lambda to build_packet, which numbers the
 * command, puts HTTP header and packet into one block and enciphers the packet in place; the CDN
 * manager's builder prints a plain GET instead. The body length is worked out before any field is
 * written, because the HTTP header in front depends on the packet's size, so a change to a field
 * list must change that length too. The sequence counters are shared state, and the reply handlers
 * later compare the number given here with the one in the reply.
 */
#include "res_query/res_query_cmd_builder.h"

#include <cstring>

#include "common/bytebuffer_fields.h"
#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"
#include "common/ob_peerid.h"
#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "common/ob_version.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_packet.h"
#include "res_query/res_query_setting.h"

namespace {

constexpr u32 kPartnerIdLen = 8;
constexpr u32 kIdLen = 20;
// Has static storage, so the pointer that id_or_zeros returns stays valid while the body is
// written.
constexpr u8 kZeroId[kIdLen] = {};

// The next sequence number of a command.
u32 next_seq(u16 command) {
  // The post-increment hands out 0 first, and the unsigned counters wrap to 0 after 2^32 - 1. A
  // command without a case here shares the CDN counter.
  static u32 shub = 0, phub = 0, tracker = 0, bt_info = 0, cdn = 0;
  switch (command) {
    case RQ_CMD_SHUB_QUERY: return shub++;
    case RQ_CMD_PHUB_QUERY: return phub++;
    case RQ_CMD_TRACKER_QUERY: return tracker++;
    case RQ_CMD_BT_INFO_QUERY: return bt_info++;
    default: return cdn++;
  }
}

// The values that every command carries about this peer.
struct local_values {
  char peer_id[PEER_ID_SIZE + 1] = {};
  char partner_id[kPartnerIdLen + 1] = {};
  u32 ip = 0;  // network order, written as stored
  u8 capability = 0;

  // Runs once per hub builder call, so a changed address or capability shows up in the next
  // command. The capability has no shared writer because its width differs: one byte in command
  // 2001, a u32 in commands 59 and 22.
  local_values() {
    get_peerid(peer_id, sizeof peer_id);
    get_partner_id(partner_id, sizeof partner_id);
    ip = ob_get_local_ip();
    capability = get_peer_capability();
  }
  void write_peer_id(bb_writer& w) const { w.block(peer_id, PEER_ID_SIZE); }
  void write_ip(bb_writer& w) const { w.ipv4(ip); }
  void write_partner(bb_writer& w) const {
    w.block(partner_id, kPartnerIdLen);
    w.u32v(static_cast<u32>(get_product_flag()));
  }
};

// A missing id still fills its 20 bytes, which keeps the bodies of commands 59 and 22 at a
// constant length.
const u8* id_or_zeros(const u8* id) { return id != nullptr ? id : kZeroId; }

// Header text for the hub kind, then the packet of version and sequence with a body of
// body_len bytes that write() lays out; the packet is enciphered in place.
template <typename Body>
int build_packet(u32 hub_kind, u32 version, u16 command, u32 body_len, Body write, char** out,
                 u32* out_len, u32* seq) {
  *out = nullptr;
  *out_len = 0;
  *seq = next_seq(command);
  // The enciphered size has to be predicted here, since the HTTP header is built before the packet
  // exists. It must agree with what aes_encrypt produces below.
  const u32 packet_len = hub_encrypted_packet_len(body_len);
  char header[512];
  u32 header_len = sizeof header;
  int ret = build_http_header(header, &header_len, packet_len, hub_kind);
  if (ret != SUCCESS) return ret;
  void* block = nullptr;
  // The 16 spare bytes leave room for the packet to grow when it is enciphered in place.
  ret = ob_malloc(header_len + HUB_PACKET_HEADER_LEN + body_len + 16, &block);
  if (ret != SUCCESS) return ret;
  char* buffer = static_cast<char*>(block);
  std::memcpy(buffer, header, header_len);
  char* packet = buffer + header_len;
  // The writer is limited to the plain packet, not to the spare room. Its result is tested once
  // after write() instead of after each field.
  bb_writer w(packet, HUB_PACKET_HEADER_LEN + body_len);
  w.u32v(version);
  w.u32v(*seq);
  w.u32v(body_len);
  write(w);
  if (w.result() != SUCCESS) {
    ob_free(block);
    return -1;
  }
  // Goes in as the plain length and comes back as the enciphered one, which is what *out_len must
  // count.
  u32 len = HUB_PACKET_HEADER_LEN + body_len;
  ret = aes_encrypt(packet, &len);
  if (ret != SUCCESS) {
    ob_free(block);
    return ret;
  }
  *out = buffer;
  *out_len = header_len + len;
  return SUCCESS;
}

}  // namespace

int rq_build_shub_query(const rq_shub_query* q, char** out, u32* out_len, u32* seq) {
  if (q == nullptr || out == nullptr || out_len == nullptr || seq == nullptr) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  const local_values local;
  // Without a cid the field is still written, as a block of length 0, so the fields after it keep
  // their order.
  const u32 cid_len = q->cid != nullptr ? kIdLen : 0;
  // The 60 counts the fixed fields and the u32 length in front of each of the six blocks: 9 bytes
  // up to the query type, 6 * 4 for the block lengths, and 27 for file size, count, bonus,
  // address, capability, query times, extra and product flag.
  const u32 body = 60 + q->first_len + q->second_len + q->ref_len + cid_len + PEER_ID_SIZE +
                   kPartnerIdLen;
  return build_packet(
      RQ_KIND_SHUB, HUB_VERSION_SHUB, RQ_CMD_SHUB_QUERY, body,
      [&](bb_writer& w) {
        w.u32v(0);
        w.u16v(0);
        w.u16v(RQ_CMD_SHUB_QUERY);
        w.u8v(q->query_type);
        w.block(q->first, q->first_len);
        w.block(q->cid, cid_len);
        w.u64v(q->file_size);
        w.block(q->second, q->second_len);
        w.u32v(q->count);
        w.u8v(q->bonus);
        local.write_peer_id(w);
        local.write_ip(w);
        w.u8v(local.capability);
        w.u32v(q->query_times);
        w.u8v(q->extra);
        w.block(q->ref, q->ref_len);
        local.write_partner(w);
      },
      out, out_len, seq);
}

int rq_build_phub_query(const u8* cid, const u8* gcid, u64 file_size, u8 count, u8 net_kind,
                        char** out, u32* out_len, u32* seq) {
  if (out == nullptr || out_len == nullptr || seq == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const local_values local;
  // The 126 bytes are 1 for the command, 20 for the peer id with its length, 2 * 24 for the ids,
  // 41 for the numeric fields and zeros, and 16 for the partner id and product flag.
  return build_packet(
      RQ_KIND_PHUB, HUB_VERSION_PHUB, RQ_CMD_PHUB_QUERY, 126,
      [&](bb_writer& w) {
        w.u8v(RQ_CMD_PHUB_QUERY);
        local.write_peer_id(w);
        w.block(id_or_zeros(cid), kIdLen);
        w.u64v(file_size);
        w.block(id_or_zeros(gcid), kIdLen);
        w.u32v(local.capability);
        local.write_ip(w);
        w.u32v(0);
        w.u8v(count);
        w.u8v(net_kind);
        w.u32v(0);
        w.u32v(0);
        w.u32v(get_p2p_capability());
        w.zeros(4);
        w.u16v(0);
        w.u8v(1);
        local.write_partner(w);
      },
      out, out_len, seq);
}

int rq_build_tracker_query(u32 cookie, const u8* gcid, u64 file_size, u8 count, u32 four_bytes,
                           u16 last, char** out, u32* out_len, u32* seq) {
  if (out == nullptr || out_len == nullptr || seq == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const local_values local;
  // The 115 bytes hold one id block of 24, the peer id's 20 and the partner's 16; the other 55 are
  // the command and the numeric fields. A new field must be added to this sum.
  return build_packet(
      RQ_KIND_TRACKER, HUB_VERSION_PHUB, RQ_CMD_TRACKER_QUERY, 115,
      [&](bb_writer& w) {
        w.u8v(RQ_CMD_TRACKER_QUERY);
        w.u32v(cookie);
        w.u8v(1);
        w.block(id_or_zeros(gcid), kIdLen);
        w.u64v(file_size);
        local.write_peer_id(w);
        local.write_ip(w);
        w.u16v(ptl_get_local_tcp_port());
        w.u8v(count);
        w.u32v(0);
        w.u8v(0);
        w.u64v(0);
        w.u32v(local.capability);
        w.u32v(0);
        // Copied in memory order and without a length in front, unlike a block.
        w.bytes(&four_bytes, 4);
        w.u16v(last);
        w.u32v(get_p2p_capability());
        w.u16v(ptl_get_local_udp_port());
        w.u8v(1);
        local.write_partner(w);
      },
      out, out_len, seq);
}

int rq_build_bt_info_query(const u8* info_hash, u32 file_index, u32 query_times, u32 flag,
                           char** out, u32* out_len, u32* seq) {
  if (info_hash == nullptr || out == nullptr || out_len == nullptr || seq == nullptr) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  const local_values local;
  // 8 bytes up to the command id, 20 for the peer id, 24 for the info hash, two u32 values and the
  // flag byte make 61. This body carries no partner id.
  return build_packet(
      RQ_KIND_BT_HUB, HUB_VERSION_SHUB, RQ_CMD_BT_INFO_QUERY, 61,
      [&](bb_writer& w) {
        w.u32v(0);
        w.u16v(0);
        w.u16v(RQ_CMD_BT_INFO_QUERY);
        local.write_peer_id(w);
        w.block(info_hash, kIdLen);
        w.u32v(file_index);
        w.u32v(query_times);
        w.u8v(flag != 0 ? 1 : 0);
      },
      out, out_len, seq);
}

int rq_build_cdn_manager_query(const u8* gcid, char** out, u32* out_len, u32* seq) {
  if (gcid == nullptr || out == nullptr || out_len == nullptr || seq == nullptr) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  *out_len = 0;
  *seq = next_seq(RQ_CMD_CDN_MANAGER_QUERY);
  const res_query_host* h = res_query_setting_host(RQ_KIND_CDN_MANAGER);
  // The zeroed extra byte terminates the 40 hex digits for the %s below.
  char hex[2 * kIdLen + 1] = {};
  str2hex(gcid, kIdLen, hex, 2 * kIdLen);
  char text[512];
  const int n = ob_snprintf(text, sizeof text,
                            "GET /getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\n"
                            "Host: %s:%u\r\n"
                            "User-Agent: Mozilla/4.0\r\n"
                            "Connection: Keep-Alive\r\n"
                            "Accept: */*\r\n\r\n",
                            hex, h->host, h->port);
  void* block = nullptr;
  int ret = ob_malloc(static_cast<u32>(n), &block);
  if (ret != SUCCESS) return ret;
  // The terminator is not copied; the request ends at *out_len.
  std::memcpy(block, text, static_cast<u32>(n));
  *out = static_cast<char*>(block);
  *out_len = static_cast<u32>(n);
  return SUCCESS;
}
