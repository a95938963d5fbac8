/*
 * Packs seven flags into one byte and reads them back, and keeps this peer's own byte in a single
 * atomic. The first get_peer_capability derives that byte from the local IP and later calls return
 * the kept value, while packing and reading work purely on the caller's byte.
 */
#include "common/ob_peer_capability.h"

#include <atomic>

#include "common/ob_local_ip.h"

namespace {
// Lies outside 0 to 255, so a real capability byte is never taken for it.
constexpr s32 kUnknown = -1;
std::atomic<s32> g_own_capability{kUnknown};
}  // namespace

u8 get_peer_capability(void) {
  s32 kept = g_own_capability.load(std::memory_order_acquire);
  // Threads racing on first use may each compute the byte; no lock is taken and the last store
  // stands.
  if (kept == kUnknown) {
    kept = OB_OWN_CAPABILITY_BASE | (ob_is_in_nat(ob_get_local_ip()) ? 0x01 : 0x00);
    g_own_capability.store(kept, std::memory_order_release);
  }
  return static_cast<u8>(kept);
}

int set_peer_capability(u8* capability, s32 is_nated, s32 bit1, s32 is_same_nat, s32 bit3,
                        s32 is_cdn, s32 bit5, s32 is_support_new_udt) {
  if (capability == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const s32 flags[] = {is_nated, bit1, is_same_nat, bit3, is_cdn, bit5, is_support_new_udt};
  u8 value = 0;
  // For example, only is_nated and is_cdn set gives 0x01 | 0x10 = 0x11.
  for (u32 bit = 0; bit < 7; ++bit)
    if (flags[bit] != 0) value = static_cast<u8>(value | (1u << bit));
  *capability = value;
  return SUCCESS;
}

s32 is_nated(u8 capability) { return (capability >> 0) & 1; }
s32 is_same_nat(u8 capability) { return (capability >> 2) & 1; }
s32 is_cdn(u8 capability) { return (capability >> 4) & 1; }
s32 is_support_new_udt(u8 capability) { return (capability >> 6) & 1; }

void peer_capability_test_reset(void) { g_own_capability.store(kUnknown); }
