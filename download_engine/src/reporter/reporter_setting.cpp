/*
 * Loads the report hosts, ports, interval and retry count from the settings store into one static
 * record, which the getters then hand out by pointer. init_reporter_setting must run first, as the
 * record holds zeros until then. A store error doesn't stop the loading; the first one is returned
 * at the end.
 */
#include "reporter/reporter_setting.h"

#include <algorithm>
#include <cstring>

#include "common/ob_settings.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

struct host_key {
  const char* addr;
  const char* port;
  u32 default_port;
};

// Ordered by device number less one; the last entry is the embedded host.
constexpr host_key kKeys[REPORTER_DEVICE_COUNT] = {
    {"reporter_setting.shub_addr", "reporter_setting.shub_port", 3076},
    {"reporter_setting.stat_hub_addr", "reporter_setting.stat_hub_port", 3076},
    {"reporter_setting.bt_hub_addr", "reporter_setting.bt_hub_port", 3076},
    {"reporter_setting.emule_hub_addr", "reporter_setting.emule_hub_port", 3076},
    {"reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port", 83},
};

reporter_setting g_setting;

int read_host(const host_key& k, reporter_host* out) {
  char text[SETTINGS_ITEM_SIZE] = SERVICE_DEFAULT_HOST;
  int ret = settings_get_str_item(k.addr, text);
  std::memset(out->host, 0, REPORTER_HOST_SIZE);
  // Copies at most 63 bytes, so the zeroed buffer keeps its terminator and longer names are cut.
  std::memcpy(out->host, text, std::min<size_t>(std::strlen(text), REPORTER_HOST_SIZE - 1));
  u32 port = k.default_port;
  const int r = settings_get_int_item(k.port, &port);
  out->port = port;
  return ret != SUCCESS ? ret : r;
}

}  // namespace

int init_reporter_setting(void) {
  int first = SUCCESS;
  auto keep = [&first](int ret) {
    if (first == SUCCESS) first = ret;
  };
  for (u32 i = 0; i < 4; ++i) keep(read_host(kKeys[i], &g_setting.hosts[i]));
  keep(read_host(kKeys[4], &g_setting.embed));
  // Each variable holds its default before the store is asked.
  u32 interval = 600;
  keep(settings_get_int_item("reporter_setting._online_peer_report_interval", &interval));
  g_setting.online_peer_report_interval = interval;
  u32 retries = 2;
  keep(settings_get_int_item("reporter_setting.cmd_retry_times", &retries));
  g_setting.cmd_retry_times = retries;
  return first;
}

const reporter_setting* get_reporter_setting(void) { return &g_setting; }

const reporter_host* reporter_device_host(u32 device) {
  if (device >= REPORTER_DEVICE_SHUB && device <= REPORTER_DEVICE_EMULE_HUB) {
    // Devices count from 1, the array from 0.
    return &g_setting.hosts[device - 1];
  }
  return device == REPORTER_DEVICE_EMBED ? &g_setting.embed : nullptr;
}

const reporter_host* get_embed_hub(void) { return &g_setting.embed; }
