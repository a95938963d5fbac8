/*
 * Tracks the connection state in separate atomics and lists the machine's network interfaces.
 * ob_init_network moves the status from none to init, and ob_check_net_connection_result then
 * settles it as connected or back to none and reports to the callback, so a check without a
 * preceding init changes nothing. The interface listing is independent of that state: it merges
 * the system's per-address entries into one record per name, or copies a list fixed by a test,
 * which a mutex guards.
 */
#include "interface/ob_network.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace {

// The state word is written by the service's start-up and read from any thread.
std::atomic<s32> g_status{OB_NET_STATUS_NONE};
std::atomic<s32> g_connected{0};
std::atomic<u32> g_net_type{OB_NET_TYPE_UNKNOWN};
std::atomic<u32> g_access_point{0};
std::atomic<ob_net_callback> g_callback{nullptr};
// Test seams: the result the checks deliver, and a hold in "connecting".
std::atomic<s32> g_test_result{0};
std::atomic<bool> g_hold_connecting{false};

std::mutex g_iface_lock;
bool g_iface_override = false;
ob_net_interface g_iface_list[OB_MAX_INTERFACES];
u32 g_iface_count = 0;

// The exchange succeeds only while the type is still unknown, so a type set explicitly is kept.
void default_type_once_connected() {
  u32 unknown = OB_NET_TYPE_UNKNOWN;
  if (g_connected.load()) g_net_type.compare_exchange_strong(unknown, OB_NET_TYPE_WIFI);
}

// The record for name in out[0..*count), appended when new (nullptr when full).
ob_net_interface* slot_for(const char* name, ob_net_interface* out, u32 capacity, u32* count) {
  for (u32 i = 0; i < *count; ++i) {
    // Compares just as many characters as strncpy stores below, so a name cut to fit still finds
    // its own record.
    if (strncmp(out[i].name, name, sizeof(out[i].name) - 1) == 0) return &out[i];
  }
  if (*count >= capacity) return nullptr;
  ob_net_interface* rec = &out[(*count)++];
  // Zeroing keeps the name terminated after strncpy and lets ipv4 == 0 mean that no address has
  // been recorded yet.
  memset(rec, 0, sizeof(*rec));
  strncpy(rec->name, name, sizeof(rec->name) - 1);
  return rec;
}

}  // namespace

s32 ob_init_network(u32 access_point_id, ob_net_callback callback) {
  g_access_point.store(access_point_id);
  s32 none = OB_NET_STATUS_NONE;
  // A repeated call while the status is not none updates the access point but keeps the first
  // callback and the current type.
  if (g_status.compare_exchange_strong(none, OB_NET_STATUS_INIT)) {
    g_net_type.store(OB_NET_TYPE_UNKNOWN);
    g_callback.store(callback);
  }
  return SUCCESS;
}

s32 ob_uninit_network(void) {
  g_status.store(OB_NET_STATUS_NONE);
  g_connected.store(0);
  g_net_type.store(OB_NET_TYPE_UNKNOWN);
  return SUCCESS;
}

s32 ob_check_net_connection_result(void) {
  if (g_hold_connecting.load()) return g_status.load();
  const s32 result = g_test_result.load();
  s32 init = OB_NET_STATUS_INIT;
  // Of several threads checking at once, one wins this exchange and goes on to the callback; the
  // others answer the status. A result of 5, say, sets the status to none, so another
  // ob_init_network is needed before the next check, yet the callback still receives the 5.
  if (!g_status.compare_exchange_strong(init, result == 0 ? OB_NET_STATUS_CONNECTED : OB_NET_STATUS_NONE))
    return g_status.load();
  if (result == 0) {
    g_connected.store(1);
    default_type_once_connected();
  }
  ob_net_callback callback = g_callback.load();
  if (callback == nullptr) return SUCCESS;
  return callback(g_access_point.load(), result, g_net_type.load());
}

void ob_test_set_connection_result(s32 result) { g_test_result.store(result); }

void ob_test_hold_connecting(s32 hold) { g_hold_connecting.store(hold != 0); }

s32 ob_get_network_status(void) {
  default_type_once_connected();
  return g_status.load();
}

s32 ob_is_net_ok(void) {
  default_type_once_connected();
  return g_connected.load() ? 1 : 0;
}

u32 ob_get_net_type(void) { return g_net_type.load(); }

void ob_test_set_net_type(u32 type) { g_net_type.store(type); }

s32 ob_get_interfaces(ob_net_interface* out, u32 capacity, u32* out_count) {
  if (out == nullptr || out_count == nullptr) return OB_ERR_INVALID_ARGUMENT;
  {
    std::lock_guard<std::mutex> guard(g_iface_lock);
    if (g_iface_override) {
      u32 n = g_iface_count < capacity ? g_iface_count : capacity;
      memcpy(out, g_iface_list, n * sizeof(ob_net_interface));
      *out_count = n;
      return SUCCESS;
    }
  }
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  u32 count = 0;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    ob_net_interface* rec = slot_for(it->ifa_name, out, capacity, &count);
    // Goes on rather than stopping when the array is full, because later entries may still add an
    // address to a name already recorded.
    if (rec == nullptr) continue;
    rec->is_up = (it->ifa_flags & IFF_UP) ? 1 : 0;
    rec->is_loopback = (it->ifa_flags & IFF_LOOPBACK) ? 1 : 0;
    if (it->ifa_addr == nullptr) continue;
    // The first IPv4 address of an interface is kept, in network byte order; further ones are
    // ignored.
    if (it->ifa_addr->sa_family == AF_INET && rec->ipv4 == 0) {
      rec->ipv4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    } else if (it->ifa_addr->sa_family == AF_PACKET) {
      const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      if (ll->sll_halen == 6) {
        memcpy(rec->mac, ll->sll_addr, 6);
        rec->has_mac = 1;
      }
    }
  }
  freeifaddrs(list);
  *out_count = count;
  return SUCCESS;
}

// A null list or a count of 0 still turns the override on, so ob_get_interfaces then reports no
// interfaces until the reset.
void ob_test_set_interfaces(const ob_net_interface* list, u32 count) {
  std::lock_guard<std::mutex> guard(g_iface_lock);
  g_iface_count = count < OB_MAX_INTERFACES ? count : OB_MAX_INTERFACES;
  if (list != nullptr && g_iface_count > 0) memcpy(g_iface_list, list, g_iface_count * sizeof(ob_net_interface));
  else g_iface_count = 0;
  g_iface_override = true;
}

void ob_test_reset_interfaces(void) {
  std::lock_guard<std::mutex> guard(g_iface_lock);
  g_iface_override = false;
  g_iface_count = 0;
}
