/*
 * Caches one IPv4 address in network byte order, filled by an interface walk on demand or by an
 * explicit set, and tests addresses for the private ranges.
 */
#include "common/ob_local_ip.h"

#include <atomic>

#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "interface/ob_network.h"

namespace {

std::atomic<u32> g_local_ip{0};

u32 find_local_ip() {
  ob_net_interface interfaces[OB_MAX_INTERFACES];
  u32 count = 0;
  if (ob_get_interfaces(interfaces, OB_MAX_INTERFACES, &count) != SUCCESS) return 0;
  const u32 net_type = ob_get_net_type();
  const char* stop_at = net_type == OB_NET_TYPE_WIFI       ? "en0"
                        : net_type == OB_NET_TYPE_CELLULAR ? "pdp_ip0"
                                                           : nullptr;
  u32 found = 0;
  for (u32 i = 0; i < count; ++i) {
    const ob_net_interface& entry = interfaces[i];
    if (entry.is_loopback || entry.ipv4 == 0) continue;
    found = entry.ipv4;
    if (stop_at != nullptr && ob_strcmp(entry.name, stop_at) == 0) break;
  }
  return found;
}

}  // namespace

u32 ob_get_local_ip(void) {
  u32 address = g_local_ip.load(std::memory_order_acquire);
  if (address == 0) {
    address = find_local_ip();
    // A walk that finds nothing is not cached, so the next call walks again.
    if (address != 0) g_local_ip.store(address, std::memory_order_release);
  }
  return address;
}

int ob_set_local_ip(u32 address) {
  g_local_ip.store(address, std::memory_order_release);
  return SUCCESS;
}

s32 ob_is_in_nat(u32 address) {
  const u32 host = ob_ntohl(address);
  if ((host & 0xFF000000u) == 0x0A000000u) return 1;
  if ((host & 0xFFF00000u) == 0xAC100000u) return 1;
  if ((host & 0xFFFF0000u) == 0xC0A80000u) return 1;
  return 0;
}
