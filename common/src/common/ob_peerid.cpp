/*
 * Derives a 16-character device id from the first acceptable hardware address in the interface
 * listing. get_peerid writes it into one shared buffer under a lock and marks it built, after
 * which the listing is not read again until a reset. Until an address turns up, each call repeats
 * the search and hands out a placeholder together with an error code.
 */
#include "common/ob_peerid.h"

#include <mutex>

#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "interface/ob_network.h"

namespace {

std::mutex g_peerid_lock;
char g_peerid[PEER_ID_SIZE + 1];
bool g_peerid_built = false;

bool usable_mac(const ob_net_interface& entry) {
  static const u8 kVirtualHost[MAC_ADDRESS_SIZE] = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};
  if (!entry.has_mac || entry.is_loopback) return false;
  if (ob_strcmp(entry.name, "en1") == 0) return false;
  // Three zero bytes are enough to refuse an entry, which also covers an all-zero address.
  if (entry.mac[0] == 0 && entry.mac[1] == 0 && entry.mac[2] == 0) return false;
  if (ob_memcmp(entry.mac, kVirtualHost, MAC_ADDRESS_SIZE) == 0) return false;
  return true;
}

}  // namespace

int get_physical_address(u8* address, u32* length) {
  if (address == nullptr || length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (*length < MAC_ADDRESS_SIZE) return OB_ERR_BUFFER_TOO_SMALL;
  ob_net_interface interfaces[OB_MAX_INTERFACES];
  u32 count = 0;
  int ret = ob_get_interfaces(interfaces, OB_MAX_INTERFACES, &count);
  if (ret != SUCCESS) return ret;
  for (u32 i = 0; i < count; ++i) {
    if (!usable_mac(interfaces[i])) continue;
    ob_memcpy(address, interfaces[i].mac, MAC_ADDRESS_SIZE);
    *length = MAC_ADDRESS_SIZE;
    return SUCCESS;
  }
  return OB_ERR_NO_PHYSICAL_ADDRESS;
}

int get_peerid(char* buffer, u32 length) {
  if (buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_peerid_lock);
  if (!g_peerid_built) {
    u8 mac[MAC_ADDRESS_SIZE];
    u32 mac_length = sizeof mac;
    if (get_physical_address(mac, &mac_length) == SUCCESS) {
      str2hex(mac, MAC_ADDRESS_SIZE, g_peerid, 2 * MAC_ADDRESS_SIZE);
      g_peerid_built = true;
    } else {
      ob_memset(g_peerid, 'X', 2 * MAC_ADDRESS_SIZE);
    }
    // The size includes the NUL, so five bytes land at offsets 12 to 16 and fill the buffer
    // exactly, after real digits and placeholder alike.
    ob_memcpy(g_peerid + 2 * MAC_ADDRESS_SIZE, PEER_ID_SUFFIX, sizeof(PEER_ID_SUFFIX));
  }
  // Copied while the lock is held; a length of 16 or less leaves the caller without a terminator.
  ob_memcpy(buffer, g_peerid, length < sizeof g_peerid ? length : sizeof g_peerid);
  return g_peerid_built ? static_cast<int>(SUCCESS) : static_cast<int>(OB_ERR_PEERID_NOT_BUILT);
}

void peerid_test_reset(void) {
  std::lock_guard<std::mutex> hold(g_peerid_lock);
  // The old text may stay, because the next get_peerid overwrites all 17 bytes.
  g_peerid_built = false;
}
