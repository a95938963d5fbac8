/* The settings of the DHT and KAD engine, read once at the module's start.
 *
 * Every value comes from the engine's settings store under "dk_setting." and its name; a key
 * that is missing is stored with its default. The boot list names the DHT bootstrap routers
 * as "host:port;" entries (the store keeps at most 255 characters of it); tests set it empty.
 * Threads: engine thread only. */
#ifndef DK_RES_QUERY_DK_SETTING_H
#define DK_RES_QUERY_DK_SETTING_H

#include "common/ob_define.h"
#include "common/ob_settings.h"

struct dk_setting {
  u32 _time_out_interval;
  u32 _ping_tick_cycle;
  u32 _find_empty_bucket_cycle;
  u32 _empty_bucket_find_node_max_num;
  u32 _node_max_old_time;
  u32 _node_old_time; /* seconds, derived: 2 x tick x ping tick cycle / 1000 */
  u32 _once_ping_num;
  u32 _max_wait_ping_num;
  u32 _can_split_max_distance;
  u32 _ping_inited_node_num;
  u32 _res_query_interval;
  u32 _once_find_node_num;
  u32 _find_node_from_rt_low_limit;
  u32 _find_node_idle_count;
  u32 _find_node_retry_times;
  u32 _manager_idle_count;
  u32 _root_node_interval;
  u32 _ping_root_node_max_times;
  u32 _avg_node_num;
  u32 _socket_packet_max_num;
  u32 _find_node_max_num;
  u32 _filter_cycle;
  u32 _dht_bucket_k;
  u32 _dht_bucket_max_level;
  u32 _dht_bucket_min_level;
  char _dht_cfg_path[SETTINGS_ITEM_SIZE];
  u32 _dht_peer_save_num;
  u32 _dht_udp_port;
  u32 _dht_get_nearest_node_max_num;
  u32 _dht_node_filter_low_limit;
  u32 _kad_bucket_k;
  u32 _kad_bucket_max_level;
  u32 _kad_bucket_min_level;
  char _kad_cfg_path[SETTINGS_ITEM_SIZE];
  u32 _kad_peer_save_num;
  u32 _kad_udp_port;
  u32 _kad_get_nearest_node_max_num;
  u32 _kad_node_filter_low_limit;
  char _dht_boot_list[SETTINGS_ITEM_SIZE];
};

/* The default boot list: the well-known public DHT routers. */
#define DK_DEFAULT_DHT_BOOT_LIST \
  "router.bittorrent.com:6881;router.utorrent.com:6881;dht.transmissionbt.com:6881;"

extern dk_setting g_dk_setting;

/* Reads every value (storing the defaults of missing keys); the first store error, the values
 * read so far kept. */
int dk_setting_init(void);
/* Clears the values. */
int dk_setting_uninit(void);

#endif
