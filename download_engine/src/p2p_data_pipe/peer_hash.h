/* The 31-bit key under which the connect manager files a peer: an ELF-style hash mixed one
 * byte at a time. Each peer kind feeds its own bytes (id, address, port) in its own order and
 * signedness. Pure; any thread. */
#ifndef P2P_DATA_PIPE_PEER_HASH_H
#define P2P_DATA_PIPE_PEER_HASH_H

#include "common/ob_define.h"

/* One mixing step; byte is the value as the kind takes it (signed or unsigned). */
constexpr u32 peer_hash_mix(u32 h, s32 byte) {
  h = (h << 4) + static_cast<u32>(byte);
  const u32 g = h & 0xF0000000u;
  if (g != 0) h = (h ^ (g >> 24)) & ~g;
  return h;
}

/* Mixes the bytes as they lie in memory, each taken as a signed 8-bit value. */
constexpr u32 peer_hash_mix_signed(u32 h, const u8* bytes, u32 count) {
  for (u32 i = 0; i < count; ++i) h = peer_hash_mix(h, static_cast<s8>(bytes[i]));
  return h;
}

/* The key: bit 31 cleared. */
constexpr u32 peer_hash_key(u32 h) { return h & 0x7FFFFFFFu; }

#endif
