/* The hub query settings: the host and port of every hub and the number of retries of a
 * command, read once at module start from the engine's settings store.
 *
 * Keys: "res_query_setting.shub_addr" / "_port" (3076), "phub_" (3076), "partner_cdn_" (80),
 * "tracker_" (3076), "bt_hub_" (3076), "cdn_manager_" (80), "emule_hub_" (3076), each host
 * defaulting to the service's host name; "res_query_setting.cmd_retry_times" (3).
 *
 * Threads: the engine thread (init), then reads from any thread of the engine. */
#ifndef RES_QUERY_RES_QUERY_SETTING_H
#define RES_QUERY_RES_QUERY_SETTING_H

#include "common/ob_define.h"

#define RQ_HOST_SIZE 64

struct res_query_host {
  char host[RQ_HOST_SIZE];
  u32 port;
};

/* Entries in this order; res_query_setting_host picks one by hub kind. */
enum res_query_setting_slot {
  RQ_SLOT_SHUB = 0,
  RQ_SLOT_PHUB = 1,
  RQ_SLOT_PARTNER_CDN = 2,
  RQ_SLOT_TRACKER = 3,
  RQ_SLOT_BT_HUB = 4,
  RQ_SLOT_CDN_MANAGER = 5,
  RQ_SLOT_EMULE_HUB = 6,
  RQ_SLOT_COUNT = 7
};

struct res_query_setting {
  struct res_query_host hosts[RQ_SLOT_COUNT];
  u32 cmd_retry_times;
};

/* Reads every key (a missing key gets its default). The first error of the store. */
int init_res_query_setting(void);
const struct res_query_setting* get_res_query_setting(void);
/* The host entry of hub kind 0 to 5 or 9; null for any other kind. */
const struct res_query_host* res_query_setting_host(u32 hub_kind);

#endif
