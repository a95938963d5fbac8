/* The reporter's settings: the host and port of its five devices, the report interval and the
 * number of tries of a report, read once at module start.
 *
 * Keys: "reporter_setting.shub_addr" / "_port" (device 1, 3076), "stat_hub_" (2, 3076),
 * "bt_hub_" (3, 3076), "emule_hub_" (4, 3076), "emb_hub_report_host" / "emb_hub_report_port"
 * (5, 83), each host defaulting to the service's host name; "_online_peer_report_interval"
 * (600: the report timer ticks every interval x 100 ms) and "cmd_retry_times" (2: tries of a
 * report in all).
 *
 * Threads: the engine thread. */
#ifndef REPORTER_REPORTER_SETTING_H
#define REPORTER_REPORTER_SETTING_H

#include "common/ob_define.h"

#define REPORTER_DEVICE_COUNT 5
#define REPORTER_HOST_SIZE 64

enum reporter_device_no {
  REPORTER_DEVICE_SHUB = 1,
  REPORTER_DEVICE_STAT_HUB = 2,
  REPORTER_DEVICE_BT_HUB = 3,
  REPORTER_DEVICE_EMULE_HUB = 4,
  REPORTER_DEVICE_EMBED = 5
};

struct reporter_host {
  char host[REPORTER_HOST_SIZE];
  u32 port;
};

struct reporter_setting {
  struct reporter_host hosts[4];   /* devices 1 to 4 */
  u32 online_peer_report_interval;
  struct reporter_host embed;      /* device 5 */
  u32 cmd_retry_times;
};

/* The first error of the store. */
int init_reporter_setting(void);
const struct reporter_setting* get_reporter_setting(void);
/* The host of device 1 to 5; null for another number. */
const struct reporter_host* reporter_device_host(u32 device);
/* The embedded-report host. */
const struct reporter_host* get_embed_hub(void);

#endif
