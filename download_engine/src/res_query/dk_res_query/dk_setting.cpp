/*
 * Fills g_dk_setting from the settings store by walking two tables, one for numbers and one for
 * texts. A row ties a key name to a member pointer and a default, so a new setting needs a field
 * and a row but no new code. dk_setting_init has to run before code that reads the limits, because
 * until then, and again after dk_setting_uninit, they are zero.
 */
#include "res_query/dk_res_query/dk_setting.h"

#include <cstring>

dk_setting g_dk_setting;

namespace {

// One numeric setting. The member pointer says where the value lands, so the order of the rows has
// no meaning.
struct int_key {
  const char* name;
  u32 dk_setting::*field;
  u32 fallback;
};

// _node_old_time has no row because dk_setting_init derives it from two of these values.
constexpr int_key kIntKeys[] = {
    {"dk_setting._time_out_interval", &dk_setting::_time_out_interval, 5000},
    {"dk_setting._ping_tick_cycle", &dk_setting::_ping_tick_cycle, 12},
    {"dk_setting._find_empty_bucket_cycle", &dk_setting::_find_empty_bucket_cycle, 5},
    {"dk_setting._empty_bucket_find_node_max_num", &dk_setting::_empty_bucket_find_node_max_num, 3},
    {"dk_setting._node_max_old_time", &dk_setting::_node_max_old_time, 3},
    {"dk_setting._once_ping_num", &dk_setting::_once_ping_num, 20},
    {"dk_setting._max_wait_ping_num", &dk_setting::_max_wait_ping_num, 150},
    {"dk_setting._can_split_max_distance", &dk_setting::_can_split_max_distance, 1},
    {"dk_setting._ping_inited_node_num", &dk_setting::_ping_inited_node_num, 2},
    {"dk_setting._res_query_interval", &dk_setting::_res_query_interval, 360},
    {"dk_setting._once_find_node_num", &dk_setting::_once_find_node_num, 30},
    {"dk_setting._find_node_from_rt_low_limit", &dk_setting::_find_node_from_rt_low_limit, 16},
    {"dk_setting._find_node_idle_count", &dk_setting::_find_node_idle_count, 12},
    {"dk_setting._find_node_retry_times", &dk_setting::_find_node_retry_times, 4},
    {"dk_setting._manager_idle_count", &dk_setting::_manager_idle_count, 60},
    {"dk_setting._root_node_interval", &dk_setting::_root_node_interval, 24},
    {"dk_setting._ping_root_node_max_times", &dk_setting::_ping_root_node_max_times, 6},
    {"dk_setting._avg_node_num", &dk_setting::_avg_node_num, 128},
    {"dk_setting._socket_packet_max_num", &dk_setting::_socket_packet_max_num, 50},
    {"dk_setting._find_node_max_num", &dk_setting::_find_node_max_num, 600},
    {"dk_setting._filter_cycle", &dk_setting::_filter_cycle, 40},
    {"dk_setting._dht_bucket_k", &dk_setting::_dht_bucket_k, 8},
    {"dk_setting._dht_bucket_max_level", &dk_setting::_dht_bucket_max_level, 160},
    {"dk_setting._dht_bucket_min_level", &dk_setting::_dht_bucket_min_level, 4},
    {"dk_setting._dht_peer_save_num", &dk_setting::_dht_peer_save_num, 512},
    {"dk_setting._dht_udp_port", &dk_setting::_dht_udp_port, 666},
    {"dk_setting._dht_get_nearest_node_max_num", &dk_setting::_dht_get_nearest_node_max_num, 8},
    {"dk_setting._dht_node_filter_low_limit", &dk_setting::_dht_node_filter_low_limit, 16},
    {"dk_setting._kad_bucket_k", &dk_setting::_kad_bucket_k, 20},
    {"dk_setting._kad_bucket_max_level", &dk_setting::_kad_bucket_max_level, 128},
    {"dk_setting._kad_bucket_min_level", &dk_setting::_kad_bucket_min_level, 4},
    {"dk_setting._kad_peer_save_num", &dk_setting::_kad_peer_save_num, 512},
    {"dk_setting._kad_udp_port", &dk_setting::_kad_udp_port, 888},
    {"dk_setting._kad_get_nearest_node_max_num", &dk_setting::_kad_get_nearest_node_max_num, 50},
    {"dk_setting._kad_node_filter_low_limit", &dk_setting::_kad_node_filter_low_limit, 40},
};

// One text setting. The member pointer's type fixes the array size, so a field of another length
// does not compile here.
struct text_key {
  const char* name;
  char (dk_setting::*field)[SETTINGS_ITEM_SIZE];
  const char* fallback;
};

constexpr text_key kTextKeys[] = {
    {"dk_setting._dht_cfg_path", &dk_setting::_dht_cfg_path, "./dht.cfg"},
    {"dk_setting._kad_cfg_path", &dk_setting::_kad_cfg_path, "./kad.cfg"},
    {"dk_setting._dht_boot_list", &dk_setting::_dht_boot_list, DK_DEFAULT_DHT_BOOT_LIST},
};

}  // namespace

// Reads the whole of both tables even when a key fails; the result is the first error met, and
// later errors do not replace it.
int dk_setting_init(void) {
  int first = SUCCESS;
  for (const int_key& k : kIntKeys) {
    // The default goes in as the starting value, so it stands unless the store writes another one.
    u32 value = k.fallback;
    const int ret = settings_get_int_item(k.name, &value);
    if (ret != SUCCESS && first == SUCCESS) first = ret;
    g_dk_setting.*k.field = value;
  }
  for (const text_key& k : kTextKeys) {
    char text[SETTINGS_ITEM_SIZE] = {};
    // Copying at most SETTINGS_ITEM_SIZE - 1 characters into a zeroed array keeps the last byte
    // zero, so a default that is too long is cut but still terminated.
    std::strncpy(text, k.fallback, SETTINGS_ITEM_SIZE - 1);
    const int ret = settings_get_str_item(k.name, text);
    if (ret != SUCCESS && first == SUCCESS) first = ret;
    std::memcpy(g_dk_setting.*k.field, text, SETTINGS_ITEM_SIZE);
  }
  // Must follow the number loop, as it uses two of its results. With the defaults this is 2 * 5000
  // * 12 / 1000 = 120 seconds. The 2ull makes the product 64 bits wide, so large settings do not
  // wrap before the division.
  g_dk_setting._node_old_time = static_cast<u32>(
      2ull * g_dk_setting._time_out_interval * g_dk_setting._ping_tick_cycle / 1000);
  return first;
}

int dk_setting_uninit(void) {
  g_dk_setting = dk_setting{};
  return SUCCESS;
}
