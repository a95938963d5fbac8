/*
 * Loads the hub addresses and the retry count from the settings store into one static record and
 * hands out pointers into it. Loading walks the slots through a key table, while a lookup
 * translates a hub kind into a slot, because the two numberings differ. Initialisation has to come
 * first: until then the hosts are empty and the ports 0.
 */
#include "res_query/res_query_setting.h"

#include <algorithm>
#include <cstring>

#include "common/ob_settings.h"
#include "res_query/res_query_interface.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

struct host_key {
  const char* addr_key;
  const char* port_key;
  u32 default_port;
};

// Rows stand in slot order, since one index serves both this table and g_setting.hosts; a row out
// of place would give a hub another one's address.
constexpr host_key kKeys[RQ_SLOT_COUNT] = {
    {"res_query_setting.shub_addr", "res_query_setting.shub_port", 3076},
    {"res_query_setting.phub_addr", "res_query_setting.phub_port", 3076},
    {"res_query_setting.partner_cdn_addr", "res_query_setting.partner_cdn_port", 80},
    {"res_query_setting.tracker_addr", "res_query_setting.tracker_port", 3076},
    {"res_query_setting.bt_hub_addr", "res_query_setting.bt_hub_port", 3076},
    {"res_query_setting.cdn_manager_addr", "res_query_setting.cdn_manager_port", 80},
    {"res_query_setting.emule_hub_addr", "res_query_setting.emule_hub_port", 3076},
};

res_query_setting g_setting;

}  // namespace

int init_res_query_setting(void) {
  int first = SUCCESS;
  // Remembers only the first failure while loading goes on, so one bad key does not stop the later
  // hubs from being filled.
  auto keep = [&first](int ret) {
    if (first == SUCCESS) first = ret;
  };
  for (u32 i = 0; i < RQ_SLOT_COUNT; ++i) {
    char text[SETTINGS_ITEM_SIZE] = SERVICE_DEFAULT_HOST;
    keep(settings_get_str_item(kKeys[i].addr_key, text));
    // Clearing all 64 bytes and copying at most 63 leaves a terminator in place; a longer host
    // name is cut to 63 characters.
    std::memset(g_setting.hosts[i].host, 0, RQ_HOST_SIZE);
    std::memcpy(g_setting.hosts[i].host, text, std::min<size_t>(std::strlen(text), RQ_HOST_SIZE - 1));
    u32 port = kKeys[i].default_port;
    keep(settings_get_int_item(kKeys[i].port_key, &port));
    g_setting.hosts[i].port = port;
  }
  u32 retries = 3;
  keep(settings_get_int_item("res_query_setting.cmd_retry_times", &retries));
  g_setting.cmd_retry_times = retries;
  return first;
}

const res_query_setting* get_res_query_setting(void) { return &g_setting; }

const res_query_host* res_query_setting_host(u32 hub_kind) {
  switch (hub_kind) {
    case RQ_KIND_SHUB: return &g_setting.hosts[RQ_SLOT_SHUB];
    case RQ_KIND_PHUB: return &g_setting.hosts[RQ_SLOT_PHUB];
    case RQ_KIND_PARTNER_CDN: return &g_setting.hosts[RQ_SLOT_PARTNER_CDN];
    case RQ_KIND_TRACKER: return &g_setting.hosts[RQ_SLOT_TRACKER];
    case RQ_KIND_BT_HUB: return &g_setting.hosts[RQ_SLOT_BT_HUB];
    case RQ_KIND_EMULE_HUB: return &g_setting.hosts[RQ_SLOT_EMULE_HUB];
    case RQ_KIND_CDN_MANAGER: return &g_setting.hosts[RQ_SLOT_CDN_MANAGER];
    default: return nullptr;
  }
}
