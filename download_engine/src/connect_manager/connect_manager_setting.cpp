/*
 * Fills one global record from the settings store and serves it through generated getters. At
 * start each stored value is read in list order, two of them are adjusted as they arrive, and the
 * device overrides go on last, so they win over the store. The run-time setters later rewrite the
 * pipe limits in that same record, and the getters return zeros before the start and after the
 * uninit.
 */
#include "connect_manager/connect_manager_setting.h"

#include <algorithm>
#include <string>

#include "common/ob_settings.h"
#include "interface/ob_network.h"

namespace {

connect_manager_setting g_cm_setting{};

constexpr const char* kPrefix = "connect_manager.";

// The default seeds the variable that the store call may overwrite; a bool item comes out as
// exactly 0 or 1.
u32 read_item(const char* key_suffix, u32 def, bool is_bool) {
  const std::string key = std::string(kPrefix) + key_suffix;
  if (is_bool) {
    s32 flag = static_cast<s32>(def);
    settings_get_bool_item(key.c_str(), &flag);
    return flag != 0 ? 1u : 0u;
  }
  u32 value = def;
  settings_get_int_item(key.c_str(), &value);
  return value;
}

// Can only switch P2P off: mode 2 on any network, mode 1 unless the Wi-Fi bit is set.
void apply_p2p_mode(connect_manager_setting& s) {
  u32 mode = 0;
  settings_get_int_item("system.p2p_mode", &mode);
  if (mode == 2 || (mode == 1 && (ob_get_net_type() & OB_NET_TYPE_WIFI) == 0)) {
    s._is_enable_p2p_download = 0;
  }
}

// Only ever lowers the limit: with limits of 15 and 15 a value of 5 stays, with 6 and 15 it
// becomes 2.
void lower_low_limit(connect_manager_setting& s) {
  s._pipes_num_low_limit =
      std::min({s._pipes_num_low_limit, s._max_pipe_num / 3, s._max_connecting_num / 3});
}

void apply_device_overrides(connect_manager_setting& s) {
  const u32 net_type = ob_get_net_type();
  s._max_pipe_num = s._max_server_pipe_num = s._max_peer_pipe_num = 6;
  s._max_connecting_num = s._max_connecting_server_pipe_num = 6;
  s._max_connecting_peer_pipe_num = 6;
  s._status_idle_ticks = 150;
  if (net_type < OB_NET_TYPE_CELLULAR) {
    s._is_enable_tcp_broker = s._is_enable_udp_broker = 0;
    s._is_enable_udt = s._is_enable_punch_hole = 0;
    s._pipe_speed_test_time = 200000;
    s._filt_max_speed = 10240;
    s._filt_speed = 2048;
    s._refuse_more_res_speed_limit = 15360;
    s._excellent_choke_res_speed = 6144;
  }
  // 2 is a third of the six pipes set above; a smaller value, cut earlier by the stored limits,
  // survives.
  s._pipes_num_low_limit = std::min(s._pipes_num_low_limit, 2u);
}

}  // namespace

int cm_init_connect_manager_setting(void) {
  connect_manager_setting& s = g_cm_setting;
  // Each key in the record's order; the p2p mode follows its switch and the low limit is cut
  // by the limits read before it.
#define CM_SETTING_READ(name, key, def, is_bool)             \
  s._##name = read_item(key, def, is_bool != 0);             \
  if (&s._##name == &s._is_enable_p2p_download) apply_p2p_mode(s); \
  if (&s._##name == &s._pipes_num_low_limit) lower_low_limit(s);
  // The list must keep both maximums ahead of pipes_num_low_limit: on a zeroed record the cut
  // would otherwise give 0.
  CM_SETTING_ITEMS(CM_SETTING_READ)
#undef CM_SETTING_READ
  apply_device_overrides(s);
  return SUCCESS;
}

int cm_uninit_connect_manager_setting(void) {
  g_cm_setting = connect_manager_setting{};
  return SUCCESS;
}

#define CM_SETTING_GETTER_DEF(name, key, def, is_bool) \
  u32 cm_##name(void) { return g_cm_setting._##name; }
CM_SETTING_ITEMS(CM_SETTING_GETTER_DEF)
#undef CM_SETTING_GETTER_DEF

u32 cm_cdn_res_num(void) {
  return read_item("cdn_res_num", CM_DEFAULT_CDN_RES_NUM, false);
}

int cm_set_settings_max_pipe(u32 count) {
  connect_manager_setting& s = g_cm_setting;
  s._max_pipe_num = s._max_server_pipe_num = s._max_peer_pipe_num = count;
  settings_set_int_item("connect_manager.max_pipe_num", static_cast<s32>(count));
  settings_set_int_item("connect_manager.max_server_pipe_num", static_cast<s32>(count));
  settings_set_int_item("connect_manager.max_peer_pipe_num", static_cast<s32>(count));
  // Raising count later does not restore a low limit cut here; a count below 3 makes it 0.
  lower_low_limit(s);
  return SUCCESS;
}

int cm_set_normal_dispatch_pipe(u32 count) {
  connect_manager_setting& s = g_cm_setting;
  s._max_pipe_num = s._max_server_pipe_num = s._max_peer_pipe_num = count;
  s._max_connecting_num = s._max_connecting_server_pipe_num = count;
  s._max_connecting_peer_pipe_num = count;
  s._pipes_num_low_limit = std::min(s._pipes_num_low_limit, count / 3);
  return SUCCESS;
}
