/*
 * Takes deciphered hub replies and the CDN manager's text apart into records. A bb_reader walks
 * the packet and keeps its first failure, so fields are read in a row and the state is tested
 * where a value steers the reading or is stored in a list. Ids, URLs and block lists in the
 * records point into the packet, so its buffer must outlive them; the suffix and the CDN hosts are
 * copied. The packet readers reset the record before reading, so a failed read leaves defaults
 * plus whatever was read up to that point.
 */
#include "res_query/res_query_cmd_extractor.h"

#include <cstring>

#include "common/bytebuffer_fields.h"
#include "res_query/res_query_cmd_builder.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_packet.h"

namespace {

constexpr u32 kIdLen = 20;
constexpr u32 kPeerIdLen = 16;
constexpr u32 kMaxSuffixLen = 15;
constexpr u32 kServerEntryFixed = 23;  // the fields after the referrer
// Id length 4, id 16, address 4, two ports 2 each, level 1, an unused byte and a u32 capability:
// 34.
constexpr u32 kTrackerEntryLen = 34;
constexpr int kMalformed = RQ_ERR_MALFORMED_REPLY;

// The cast only satisfies bb_reader's constructor. The code becomes the reader's result on
// failure, which is how the BitTorrent reply gets its own error.
bb_reader reader_of(const char* at, u32 length, int code = kMalformed) {
  return bb_reader(const_cast<char*>(at), static_cast<s32>(length), code);
}

// An id block whose length must be 0 or 20 (allow_empty) or exactly 20.
void read_id(bb_reader& r, bool allow_empty, const u8** id) {
  const char* at = nullptr;
  u32 n = 0;
  r.block(&at, &n);
  // The length is meaningful only after a good read; testing it first could turn a failed read
  // into an empty id.
  if (!r.ok()) return;
  if (n == 0 && allow_empty) {
    *id = nullptr;
  } else if (n != kIdLen) {
    r.fail();
  } else {
    *id = reinterpret_cast<const u8*>(at);
  }
}

// The version and the length are read only to move past them, 12 bytes with the sequence number.
void read_header(bb_reader& r, u32* seq) {
  u32 version = 0, length = 0;
  r.get(&version);
  r.get(seq);
  r.get(&length);
}

// A text block shorter than the longest URL.
void read_url(bb_reader& r, const char** at, u32* n) {
  r.block(at, n);
  // A length of 1023 passes and 1024 fails.
  if (r.ok() && *n >= RQ_MAX_QUERY_URL_LEN) r.fail();
}

// One server entry: its own length first; the fields must fit it, and reading goes on at its
// end whatever the fields used.
void read_server_entry(bb_reader& r, rq_server_entry* e) {
  u32 entry_len = 0;
  const char* body = nullptr;
  r.get(&entry_len);
  // Moves the outer reader past the whole entry at once, so surplus bytes in an entry are ignored.
  // The inner reader cannot run into the next entry.
  r.view(entry_len, &body);
  if (!r.ok()) return;
  bb_reader in = reader_of(body, entry_len);
  read_url(in, &e->url, &e->url_len);
  read_url(in, &e->ref, &e->ref_len);
  // The resource type is the last of the 23 bytes, so 22 are skipped. The shortest entry that can
  // be read is 4 + 4 + 23 = 31 bytes, with both texts empty.
  in.skip(kServerEntryFixed - 1);
  in.get(&e->res_type);
  // The inner failure must be carried over, because the outer reader has already passed the entry
  // and still counts as good.
  if (!in.ok()) return r.fail();
  e->has_nul = e->url_len > 0 && std::memchr(e->url, 0, e->url_len) != nullptr;
}

// A peer entry of reply 60: the id, skipped bytes, address and TCP port, then either one
// capability byte or the long form.
bool read_phub_entry(const char* body, u32 entry_len, rq_peer_entry* e) {
  bb_reader in = reader_of(body, entry_len);
  u32 id_len = 0, skipped = 0;
  in.expect(&id_len, kPeerIdLen, kMalformed);
  in.view(kPeerIdLen, &e->peer_id);
  in.get(&skipped);
  in.skip(skipped);
  in.ipv4(&e->ip);
  in.get(&e->tcp_port);
  // With nothing skipped, the fields so far take 30 bytes, so a 31-byte entry is the short form.
  // The long form needs 8 more bytes, and an entry with none left goes that way and fails.
  if (in.ok() && in.left() == 1) {
    in.get(&e->capability);
    e->udp_port = 0;
    e->level = 0;
    return in.ok();
  }
  u8 unused = 0;
  u32 capability = 0;
  in.get(&e->udp_port);
  in.get(&e->level);
  in.get(&unused);
  in.get(&capability);
  e->capability = static_cast<u8>(capability & 0xFF);
  return in.ok();
}

}  // namespace

int rq_extract_shub_reply(const char* packet, u32 length, rq_shub_reply* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The record is reset even when the packet is null, so a caller can look at it after an error.
  out->seq = 0;
  out->result = 0;
  out->entries.clear();
  std::memset(out->suffix, 0, sizeof out->suffix);
  out->cid = out->gcid = out->bcids = nullptr;
  out->file_size = 0;
  out->block_size = out->gcid_level = out->bcid_bytes = out->control_value = 0;
  out->extra = 0;
  if (packet == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(packet, length);
  read_header(r, &out->seq);
  r.skip(8);  // u32, u16, and the command id
  r.get(&out->result);
  if (!r.ok()) return r.result();
  // A reply that found nothing is exactly 25 bytes long, or 29 when the flag is 1 and one more u32
  // follows. Other lengths are malformed.
  if (out->result == 0) {
    u32 flag = 0, more = 0;
    r.get(&flag);
    if (flag == 1) r.get(&more);
    if (r.ok() && r.left() != 0) r.fail();
    return r.result();
  }
  r.get(&out->file_size);
  read_id(r, true, &out->cid);
  r.skip(8);
  u32 count = 0;
  r.get(&count);
  // The count is not checked beforehand: an entry uses up at least its 4 length bytes, so a huge
  // count stops with a failure at the packet's end.
  for (u32 i = 0; i < count && r.ok(); ++i) {
    rq_server_entry e{};
    read_server_entry(r, &e);
    if (r.ok()) out->entries.push_back(e);
  }
  r.skip(1);
  read_id(r, true, &out->gcid);
  r.get(&out->block_size);
  r.get(&out->gcid_level);
  r.skip(1);
  const char* bcids = nullptr;
  r.block(&bcids, &out->bcid_bytes);
  out->bcids = reinterpret_cast<const u8*>(bcids);
  r.skip(4);
  u32 words[5] = {};
  for (u32& w : words) r.get(&w);
  out->control_value = words[1];
  r.skip(1 + 4);
  u8 bytes[5] = {};
  for (u8& b : bytes) r.get(&b);
  out->extra = bytes[1];
  const char* suffix = nullptr;
  u32 suffix_len = 0;
  r.block(&suffix, &suffix_len);
  // At most 15 bytes, so that the zeroed 16-byte array keeps its terminator.
  if (r.ok() && suffix_len > kMaxSuffixLen) r.fail();
  if (r.ok() && suffix_len > 0) std::memcpy(out->suffix, suffix, suffix_len);
  // The values are not needed, but a packet cut off within them must fail. Bytes after them are
  // accepted.
  r.skip(4 + 2);
  return r.result();
}

int rq_extract_phub_reply(const char* packet, u32 length, rq_phub_reply* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  out->seq = 0;
  out->result = 0;
  out->entries.clear();
  out->cid = out->gcid = nullptr;
  out->file_size = 0;
  if (packet == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(packet, length);
  read_header(r, &out->seq);
  r.skip(1);
  r.get(&out->result);
  if (!r.ok()) return r.result();
  // Here a non-zero result means no peers, the reverse of reply 2002, and the packet must end
  // right after it at 14 bytes.
  if (out->result != 0) {
    if (r.left() != 0) r.fail();
    return r.result();
  }
  read_id(r, true, &out->cid);
  r.get(&out->file_size);
  read_id(r, false, &out->gcid);
  r.skip(1);
  u32 count = 0;
  r.get(&count);
  for (u32 i = 0; i < count && r.ok(); ++i) {
    u32 entry_len = 0;
    r.get(&entry_len);
    // An entry longer than the rest of the packet ends the list, as the list's end would.
    if (!r.ok() || static_cast<s64>(entry_len) > r.left()) break;
    const char* body = nullptr;
    r.view(entry_len, &body);
    rq_peer_entry e{};
    if (!read_phub_entry(body, entry_len, &e)) r.fail();
    if (r.ok()) out->entries.push_back(e);
  }
  // An overlong entry leaves the reader good, so the shortened list counts as success. A length
  // field that is itself cut off is a failure.
  return r.result();
}

int rq_extract_tracker_reply(const char* packet, u32 length, rq_tracker_reply* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  out->seq = 0;
  out->result = 0;
  out->entries.clear();
  out->cookie = 0;
  if (packet == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(packet, length);
  read_header(r, &out->seq);
  r.skip(1);
  r.get(&out->result);
  u32 count = 0;
  r.get(&count);
  // The product is taken in 64 bits: a count of 126322568 times 34 would wrap to 16 in 32 bits and
  // pass.
  if (r.ok() && static_cast<u64>(count) * kTrackerEntryLen > static_cast<u64>(r.left())) r.fail();
  for (u32 i = 0; i < count && r.ok(); ++i) {
    rq_peer_entry e{};
    u32 id_len = 0, capability = 0;
    u8 unused = 0;
    r.expect(&id_len, kPeerIdLen, kMalformed);
    r.view(kPeerIdLen, &e.peer_id);
    r.ipv4(&e.ip);
    r.get(&e.tcp_port);
    r.get(&e.udp_port);
    r.get(&e.level);
    r.get(&unused);
    r.get(&capability);
    e.capability = static_cast<u8>(capability & 0xFF);
    if (r.ok()) out->entries.push_back(e);
  }
  r.skip(4);
  r.get(&out->cookie);
  r.skip(2);
  return r.result();
}

int rq_extract_bt_info_reply(const char* packet, u32 length, rq_bt_info_reply* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof *out);
  if (packet == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(packet, length, RQ_ERR_REPLY_TOO_LARGE);
  read_header(r, &out->seq);
  r.skip(8);
  r.get(&out->result);
  // Both early returns succeed with the remaining fields zero and the ids null, as the memset left
  // them.
  if (!r.ok() || out->result == 0) return r.result();
  r.get(&out->has_info);
  if (!r.ok() || out->has_info == 0) return r.result();
  r.get(&out->file_size);
  read_id(r, false, &out->cid);
  read_id(r, true, &out->gcid);
  r.get(&out->block_size);
  r.get(&out->gcid_level);
  r.get(&out->value);
  const char* bcids = nullptr;
  r.block(&bcids, &out->bcid_bytes);
  out->bcids = reinterpret_cast<const u8*>(bcids);
  return r.result();
}

int rq_reply_command_id(const char* packet, u32 length, u32 hub_kind, u32* command) {
  if (packet == nullptr || command == nullptr) return -1;
  bb_reader r = reader_of(packet, length, -1);
  if (hub_kind == RQ_KIND_SHUB || hub_kind == RQ_KIND_BT_HUB) {
    u16 id = 0;
    // The 12-byte packet header, then a u32 and a u16, precede the command id. *command stays
    // unchanged when the packet is too short.
    r.skip(18);
    r.get(&id);
    if (r.ok()) *command = id;
  } else {
    u8 id = 0;
    r.skip(HUB_PACKET_HEADER_LEN);
    r.get(&id);
    if (r.ok()) *command = id;
  }
  return r.result();
}

int rq_cdn_reply_complete(const char* text) {
  return text != nullptr && std::strstr(text, "<script>") != nullptr &&
                 std::strstr(text, "</script>") != nullptr
             ? 1
             : 0;
}

void rq_extract_cdn_reply(const char* text, std::vector<rq_cdn_entry>* out) {
  out->clear();
  const char* end = std::strstr(text, "</script>");
  if (end == nullptr) return;
  static constexpr char kIp[] = "{ip:\"";
  static constexpr char kPort[] = "\",port:";
  const char* at = text;
  for (;;) {
    const char* ip = std::strstr(at, kIp);
    if (ip == nullptr) return;
    const char* host = ip + sizeof kIp - 1;
    const char* port_mark = std::strstr(host, kPort);
    if (port_mark == nullptr) return;
    const char* port = port_mark + sizeof kPort - 1;
    const char* close = std::strchr(port, '}');
    if (close == nullptr) return;
    // The searches run to the end of the text, so a match can lie beyond the closing marker; such
    // an entry ends the list.
    if (ip > end || port_mark > end || close > end) return;
    const size_t host_len = static_cast<size_t>(port_mark - host);
    const size_t port_len = static_cast<size_t>(close - port);
    // 128 characters leave a terminator in the zeroed host, and eight digits cannot overflow the
    // u32. A longer field ends the list instead of being passed over.
    if (host_len > 128 || port_len > 8) return;
    rq_cdn_entry e{};
    std::memcpy(e.host, host, host_len);
    u32 number = 0;
    // Stops at the first character that is not a digit; an empty port text gives 0.
    for (size_t i = 0; i < port_len && port[i] >= '0' && port[i] <= '9'; ++i) {
      number = number * 10 + static_cast<u32>(port[i] - '0');
    }
    e.port = static_cast<u16>(number);
    out->push_back(e);
    at = close + 1;
  }
}
