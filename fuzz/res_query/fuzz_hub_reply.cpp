// Fuzzes the hub reply readers: the first byte picks the reader (server hub, peer hub, tracker,
// BitTorrent hub, or the whole path: decipher, command id, then its reader), the rest is the
// packet. Every text and id a reader hands out lies inside the packet, and so does every entry.
#include <cstdint>
#include <cstring>
#include <vector>

#include "res_query/res_query_cmd_extractor.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_packet.h"

namespace {

const char* g_begin = nullptr;
const char* g_end = nullptr;

void inside(const void* p, uint64_t n) {
  if (p == nullptr) return;
  const char* c = static_cast<const char*>(p);
  if (c < g_begin || c + n > g_end) __builtin_trap();
}

void check_peers(const std::vector<rq_peer_entry>& peers) {
  for (const rq_peer_entry& e : peers) inside(e.peer_id, 16);
}

void read(u32 which, char* packet, u32 n) {
  switch (which) {
    case 0: {
      rq_shub_reply r;
      rq_extract_shub_reply(packet, n, &r);
      inside(r.cid, 20);
      inside(r.gcid, 20);
      inside(r.bcids, r.bcid_bytes);
      if (std::memchr(r.suffix, 0, sizeof r.suffix) == nullptr) __builtin_trap();
      for (const rq_server_entry& e : r.entries) {
        inside(e.url, e.url_len);
        inside(e.ref, e.ref_len);
        if (e.url_len >= 1024 || e.ref_len >= 1024) __builtin_trap();
      }
      break;
    }
    case 1: {
      rq_phub_reply r;
      rq_extract_phub_reply(packet, n, &r);
      inside(r.cid, 20);
      inside(r.gcid, 20);
      check_peers(r.entries);
      break;
    }
    case 2: {
      rq_tracker_reply r;
      rq_extract_tracker_reply(packet, n, &r);
      check_peers(r.entries);
      break;
    }
    default: {
      rq_bt_info_reply r;
      rq_extract_bt_info_reply(packet, n, &r);
      inside(r.cid, 20);
      inside(r.gcid, 20);
      inside(r.bcids, r.bcid_bytes);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  std::vector<char> packet(data + 1, data + size);
  u32 n = static_cast<u32>(packet.size());
  g_begin = packet.data();
  g_end = packet.data() + n;
  const u32 which = data[0] % 5;
  if (which < 4) {
    read(which, packet.data(), n);
    return 0;
  }
  if (aes_decrypt(packet.data(), &n) != 0) return 0;
  if (n > packet.size()) __builtin_trap();
  g_end = packet.data() + n;
  for (u32 kind : {RQ_KIND_SHUB, RQ_KIND_PHUB}) {
    u32 id = 0;
    if (rq_reply_command_id(packet.data(), n, kind, &id) != 0) continue;
    if (id == 2002) read(0, packet.data(), n);
    if (id == 60) read(1, packet.data(), n);
    if (id == 236) read(2, packet.data(), n);
    if (id == 4002) read(3, packet.data(), n);
  }
  return 0;
}
