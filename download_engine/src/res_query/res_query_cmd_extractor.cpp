#include "res_query/res_query_cmd_extractor.h"

#include <cstring>

#include "common/byte_cursor.h"
#include "res_query/res_query_cmd_builder.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_packet.h"

namespace {

constexpr u32 kIdLen = 20;
constexpr u32 kPeerIdLen = 16;
constexpr u32 kMaxSuffixLen = 15;
constexpr u32 kServerEntryFixed = 23;  // the fields after the referrer
constexpr u32 kTrackerEntryLen = 34;

// Ends a reader at its first field that cannot be read.
#define RQ_READ(expr)                          \
  do {                                         \
    if ((expr) != SUCCESS) return kMalformed;  \
  } while (0)

constexpr int kMalformed = RQ_ERR_MALFORMED_REPLY;

// An id block whose length must be 0 or 20 (allow_empty) or exactly 20.
int read_id(byte_reader& r, bool allow_empty, const u8** id) {
  const char* at = nullptr;
  u32 n = 0;
  if (r.block(&at, &n) != SUCCESS) return kMalformed;
  if (n == 0 && allow_empty) {
    *id = nullptr;
    return SUCCESS;
  }
  if (n != kIdLen) return kMalformed;
  *id = reinterpret_cast<const u8*>(at);
  return SUCCESS;
}

int read_header(byte_reader& r, u32* seq) {
  u32 version = 0, length = 0;
  RQ_READ(r.u32_(&version));
  RQ_READ(r.u32_(seq));
  RQ_READ(r.u32_(&length));
  return SUCCESS;
}

// One server entry: its own length first; the fields must fit it, and reading goes on at its
// end whatever the fields used.
int read_server_entry(byte_reader& r, rq_server_entry* e) {
  u32 entry_len = 0;
  RQ_READ(r.u32_(&entry_len));
  const char* body = nullptr;
  RQ_READ(r.view(entry_len, &body));
  byte_reader in(body, entry_len);
  RQ_READ(in.block(&e->url, &e->url_len));
  if (e->url_len >= RQ_MAX_QUERY_URL_LEN) return kMalformed;
  RQ_READ(in.block(&e->ref, &e->ref_len));
  if (e->ref_len >= RQ_MAX_QUERY_URL_LEN) return kMalformed;
  RQ_READ(in.skip(kServerEntryFixed - 1));
  RQ_READ(in.u8_(&e->res_type));
  e->has_nul = e->url_len > 0 && std::memchr(e->url, 0, e->url_len) != nullptr;
  return SUCCESS;
}

// A peer entry of reply 60: its own length, the id, skipped bytes, address and TCP port, then
// either one capability byte or the long form.
int read_phub_entry(const char* body, u32 entry_len, rq_peer_entry* e) {
  byte_reader in(body, entry_len);
  const char* id = nullptr;
  u32 id_len = 0;
  RQ_READ(in.block(&id, &id_len));
  if (id_len != kPeerIdLen) return kMalformed;
  e->peer_id = id;
  u32 skipped = 0;
  RQ_READ(in.u32_(&skipped));
  RQ_READ(in.skip(skipped));
  RQ_READ(in.bytes(&e->ip, 4));
  RQ_READ(in.u16_(&e->tcp_port));
  if (in.left() == 1) {
    RQ_READ(in.u8_(&e->capability));
    e->udp_port = 0;
    e->level = 0;
    return SUCCESS;
  }
  u8 unused = 0;
  u32 capability = 0;
  RQ_READ(in.u16_(&e->udp_port));
  RQ_READ(in.u8_(&e->level));
  RQ_READ(in.u8_(&unused));
  RQ_READ(in.u32_(&capability));
  e->capability = static_cast<u8>(capability & 0xFF);
  return SUCCESS;
}

}  // namespace

int rq_extract_shub_reply(const char* packet, u32 length, rq_shub_reply* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  out->seq = 0;
  out->result = 0;
  out->entries.clear();
  std::memset(out->suffix, 0, sizeof out->suffix);
  out->cid = out->gcid = out->bcids = nullptr;
  out->file_size = 0;
  out->block_size = out->gcid_level = out->bcid_bytes = out->control_value = 0;
  out->extra = 0;
  if (packet == nullptr) return OB_ERR_INVALID_ARGUMENT;
  byte_reader r(packet, length);
  RQ_READ(read_header(r, &out->seq));
  RQ_READ(r.skip(8));  // u32, u16, and the command id
  RQ_READ(r.u8_(&out->result));
  if (out->result == 0) {
    u32 flag = 0, more = 0;
    RQ_READ(r.u32_(&flag));
    if (flag == 1) RQ_READ(r.u32_(&more));
    return r.left() == 0 ? SUCCESS : kMalformed;
  }
  RQ_READ(r.u64_(&out->file_size));
  RQ_READ(read_id(r, true, &out->cid));
  RQ_READ(r.skip(8));
  u32 count = 0;
  RQ_READ(r.u32_(&count));
  for (u32 i = 0; i < count; ++i) {
    rq_server_entry e{};
    RQ_READ(read_server_entry(r, &e));
    out->entries.push_back(e);
  }
  RQ_READ(r.skip(1));
  RQ_READ(read_id(r, true, &out->gcid));
  RQ_READ(r.u32_(&out->block_size));
  RQ_READ(r.u32_(&out->gcid_level));
  RQ_READ(r.skip(1));
  const char* bcids = nullptr;
  RQ_READ(r.block(&bcids, &out->bcid_bytes));
  out->bcids = reinterpret_cast<const u8*>(bcids);
  RQ_READ(r.skip(4));
  u32 words[5] = {};
  for (u32& w : words) RQ_READ(r.u32_(&w));
  out->control_value = words[1];
  RQ_READ(r.skip(1 + 4));
  u8 bytes[5] = {};
  for (u8& b : bytes) RQ_READ(r.u8_(&b));
  out->extra = bytes[1];
  const char* suffix = nullptr;
  u32 suffix_len = 0;
  RQ_READ(r.block(&suffix, &suffix_len));
  if (suffix_len > kMaxSuffixLen) return kMalformed;
  if (suffix_len > 0) std::memcpy(out->suffix, suffix, suffix_len);
  RQ_READ(r.skip(4 + 2));
  return SUCCESS;
}

int rq_extract_phub_reply(const char* packet, u32 length, rq_phub_reply* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  out->seq = 0;
  out->result = 0;
  out->entries.clear();
  out->cid = out->gcid = nullptr;
  out->file_size = 0;
  if (packet == nullptr) return OB_ERR_INVALID_ARGUMENT;
  byte_reader r(packet, length);
  RQ_READ(read_header(r, &out->seq));
  RQ_READ(r.skip(1));
  RQ_READ(r.u8_(&out->result));
  if (out->result != 0) return r.left() == 0 ? SUCCESS : kMalformed;
  RQ_READ(read_id(r, true, &out->cid));
  RQ_READ(r.u64_(&out->file_size));
  RQ_READ(read_id(r, false, &out->gcid));
  RQ_READ(r.skip(1));
  u32 count = 0;
  RQ_READ(r.u32_(&count));
  for (u32 i = 0; i < count; ++i) {
    u32 entry_len = 0;
    RQ_READ(r.u32_(&entry_len));
    // An entry longer than the rest of the packet ends the list, as the list's end would.
    if (static_cast<s64>(entry_len) > r.left()) return SUCCESS;
    const char* body = nullptr;
    RQ_READ(r.view(entry_len, &body));
    rq_peer_entry e{};
    RQ_READ(read_phub_entry(body, entry_len, &e));
    out->entries.push_back(e);
  }
  return SUCCESS;
}

int rq_extract_tracker_reply(const char* packet, u32 length, rq_tracker_reply* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  out->seq = 0;
  out->result = 0;
  out->entries.clear();
  out->cookie = 0;
  if (packet == nullptr) return OB_ERR_INVALID_ARGUMENT;
  byte_reader r(packet, length);
  RQ_READ(read_header(r, &out->seq));
  RQ_READ(r.skip(1));
  RQ_READ(r.u8_(&out->result));
  u32 count = 0;
  RQ_READ(r.u32_(&count));
  if (static_cast<u64>(count) * kTrackerEntryLen > static_cast<u64>(r.left())) return kMalformed;
  for (u32 i = 0; i < count; ++i) {
    rq_peer_entry e{};
    u32 id_len = 0;
    u8 unused = 0;
    u32 capability = 0;
    RQ_READ(r.u32_(&id_len));
    if (id_len != kPeerIdLen) return kMalformed;
    RQ_READ(r.view(kPeerIdLen, &e.peer_id));
    RQ_READ(r.bytes(&e.ip, 4));
    RQ_READ(r.u16_(&e.tcp_port));
    RQ_READ(r.u16_(&e.udp_port));
    RQ_READ(r.u8_(&e.level));
    RQ_READ(r.u8_(&unused));
    RQ_READ(r.u32_(&capability));
    e.capability = static_cast<u8>(capability & 0xFF);
    out->entries.push_back(e);
  }
  RQ_READ(r.skip(4));
  RQ_READ(r.u32_(&out->cookie));
  RQ_READ(r.skip(2));
  return SUCCESS;
}

int rq_extract_bt_info_reply(const char* packet, u32 length, rq_bt_info_reply* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof *out);
  if (packet == nullptr) return OB_ERR_INVALID_ARGUMENT;
  constexpr int kUnreadable = RQ_ERR_REPLY_TOO_LARGE;
  byte_reader r(packet, length);
  if (read_header(r, &out->seq) != SUCCESS || r.skip(8) != SUCCESS ||
      r.u8_(&out->result) != SUCCESS) {
    return kUnreadable;
  }
  if (out->result == 0) return SUCCESS;
  if (r.u32_(&out->has_info) != SUCCESS) return kUnreadable;
  if (out->has_info == 0) return SUCCESS;
  const char* bcids = nullptr;
  if (r.u64_(&out->file_size) != SUCCESS || read_id(r, false, &out->cid) != SUCCESS ||
      read_id(r, true, &out->gcid) != SUCCESS || r.u32_(&out->block_size) != SUCCESS ||
      r.u32_(&out->gcid_level) != SUCCESS || r.u32_(&out->value) != SUCCESS ||
      r.block(&bcids, &out->bcid_bytes) != SUCCESS) {
    return kUnreadable;
  }
  out->bcids = reinterpret_cast<const u8*>(bcids);
  return SUCCESS;
}

int rq_reply_command_id(const char* packet, u32 length, u32 hub_kind, u32* command) {
  if (packet == nullptr || command == nullptr) return -1;
  const bool word = hub_kind == RQ_KIND_SHUB || hub_kind == RQ_KIND_BT_HUB;
  byte_reader r(packet, length);
  if (word) {
    u16 id = 0;
    if (r.skip(18) != SUCCESS || r.u16_(&id) != SUCCESS) return -1;
    *command = id;
  } else {
    u8 id = 0;
    if (r.skip(HUB_PACKET_HEADER_LEN) != SUCCESS || r.u8_(&id) != SUCCESS) return -1;
    *command = id;
  }
  return SUCCESS;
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
    if (ip > end || port_mark > end || close > end) return;
    const size_t host_len = static_cast<size_t>(port_mark - host);
    const size_t port_len = static_cast<size_t>(close - port);
    if (host_len > 128 || port_len > 8) return;
    rq_cdn_entry e{};
    std::memcpy(e.host, host, host_len);
    u32 number = 0;
    for (size_t i = 0; i < port_len && port[i] >= '0' && port[i] <= '9'; ++i) {
      number = number * 10 + static_cast<u32>(port[i] - '0');
    }
    e.port = static_cast<u16>(number);
    out->push_back(e);
    at = close + 1;
  }
}
