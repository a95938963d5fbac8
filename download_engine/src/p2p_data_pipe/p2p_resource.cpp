// The P2P peer resource (kind 101).
#include "p2p_data_pipe/p2p_data_pipe.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/ob_peer_capability.h"
#include "p2p_data_pipe/peer_hash.h"

namespace {

// Builds, compares, updates and hashes peer resources. The functions that touch peer fields of an
// existing resource first go through as_peer, which gives null for a null pointer or another kind;
// each caller turns that null into its own neutral or error answer. The cast relies on _base being
// the first member of p2p_resource.
p2p_resource* as_peer(resource* res) {
  return res != nullptr && get_resource_type(res) == P2P_RESOURCE
             ? reinterpret_cast<p2p_resource*>(res)
             : nullptr;
}

// Compares at most 16 characters without regard to case and stops at a terminator both ids share,
// so "AB12" equals "ab12" but not "ab123". The casts to unsigned char are needed because tolower
// is undefined for negative values other than EOF.
bool same_peer_id(const char* a, const char* b) {
  for (u32 i = 0; i < P2P_PEER_ID_LEN; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
    if (a[i] == '\0') break;
  }
  return true;
}

}  // namespace

// On success the caller owns the resource and frees it with p2p_resource_destroy. On failure *out
// is null, provided out itself is not.
int p2p_resource_create(resource** out, const char* peer_id, const u8* gcid, u64 file_size,
                        u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (peer_id == nullptr) return -1;
  auto* peer = static_cast<p2p_resource*>(std::calloc(1, sizeof(p2p_resource)));
  if (peer == nullptr) return -1;
  init_resource_info(&peer->_base, P2P_RESOURCE);
  // Copies at most 16 of the 17 bytes; calloc has zeroed the last one, so the id stays terminated
  // even when peer_id is longer.
  std::strncpy(peer->_peer_id, peer_id, P2P_PEER_ID_LEN);
  if (gcid != nullptr) std::memcpy(peer->_gcid, gcid, P2P_GCID_LEN);
  peer->_file_size = file_size;
  peer->_peer_capability = capability;
  peer->_ip = ip;
  peer->_tcp_port = tcp_port;
  peer->_udp_port = udp_port;
  peer->_res_from = from;
  set_resource_level(&peer->_base, level);
  *out = &peer->_base;
  return SUCCESS;
}

int p2p_resource_destroy(resource** res) {
  if (res == nullptr || as_peer(*res) == nullptr) return -1;
  // The base must be wound down while its memory is still valid, hence before the free.
  uninit_resource_info(*res);
  std::free(as_peer(*res));
  *res = nullptr;
  return SUCCESS;
}

u8 p2p_get_capability(resource* res) {
  const p2p_resource* peer = as_peer(res);
  return peer != nullptr ? peer->_peer_capability : 0;
}

u32 p2p_get_from(resource* res) {
  const p2p_resource* peer = as_peer(res);
  return peer != nullptr ? peer->_res_from : static_cast<u32>(P2P_FROM_UNKNOWN);
}

s32 p2p_is_cdn_resource(resource* res) {
  const p2p_resource* peer = as_peer(res);
  return peer != nullptr && is_cdn(peer->_peer_capability) ? 1 : 0;
}

u32 p2p_get_res_level(resource* res) { return get_resource_level(res); }

s32 is_peer_res_equal(resource* a, resource* b) {
  const p2p_resource* first = as_peer(a);
  const p2p_resource* second = as_peer(b);
  if (first == nullptr || second == nullptr) return -1;
  return std::memcmp(first->_gcid, second->_gcid, P2P_GCID_LEN) == 0 &&
                 first->_file_size == second->_file_size &&
                 same_peer_id(first->_peer_id, second->_peer_id)
             ? 1
             : 0;
}

// GCID, file size, peer id and origin stay the target's own, so the copy cannot change which peer
// is_peer_res_equal takes it for.
s32 p2p_resource_copy_lack_info(resource* new_res, resource* old_res) {
  p2p_resource* target = as_peer(new_res);
  const p2p_resource* source = as_peer(old_res);
  if (target == nullptr || source == nullptr) return 0;
  target->_peer_capability = source->_peer_capability;
  set_resource_level(&target->_base, get_resource_level(&source->_base));
  target->_ip = source->_ip;
  target->_tcp_port = source->_tcp_port;
  target->_udp_port = source->_udp_port;
  return 1;
}

s32 get_peer_hash_value(const char* peer_id, u32 peer_id_len, u32 ip, u16 port, u32* out) {
  if (peer_id == nullptr || peer_id_len != P2P_PEER_ID_LEN) return -1;
  u32 h = peer_hash_mix_signed(0, reinterpret_cast<const u8*>(peer_id), P2P_PEER_ID_LEN);
  h = peer_hash_mix_signed(h, reinterpret_cast<const u8*>(&ip), sizeof(ip));
  // The port goes in low byte first whatever the host's byte order: 8080 (0x1F90) is mixed as
  // 0x90, then 0x1F. The order id, address, port is part of the key; changing it would give the
  // same peer another key.
  const u8 port_bytes[2] = {static_cast<u8>(port), static_cast<u8>(port >> 8)};
  h = peer_hash_key(peer_hash_mix_signed(h, port_bytes, sizeof(port_bytes)));
  if (out != nullptr) *out = h;
  return SUCCESS;
}

u32 get_p2p_capability(void) { return P2P_LOCAL_CAPABILITY; }
