// The settings record after the module starts, and the run-time pipe limits.
#include <gtest/gtest.h>

#include "cm_fixture.h"
#include "common/ob_settings.h"

namespace cmtest {
namespace {

using SettingTest = CmTest;

// One row checks one getter under two networks: wifi holds the value wanted after a start on
// OB_NET_TYPE_WIFI, none the value after a start on OB_NET_TYPE_UNKNOWN. The text in what only
// labels a failure.
struct expected_value {
  const char* what;
  u32 (*getter)(void);
  u32 wifi;
  u32 none;  // network type 0
};

// Rows whose two numbers differ are the settings that depend on the network, such as filt_speed
// with 40960 on Wi-Fi and 2048 without a known network.
const expected_value kValues[] = {
    {"max_pipe_num", cm_max_pipe_num, 6, 6},
    {"max_server_pipe_num", cm_max_server_pipe_num, 6, 6},
    {"max_peer_pipe_num", cm_max_peer_pipe_num, 6, 6},
    {"max_connecting_num", cm_max_connecting_num, 6, 6},
    {"max_connecting_server_pipe_num", cm_max_connecting_server_pipe_num, 6, 6},
    {"max_connecting_peer_pipe_num", cm_max_connecting_peer_pipe_num, 6, 6},
    {"max_pipe_num_each_server", cm_max_pipe_num_each_server, 5, 5},
    {"max_res_retry_times", cm_max_res_retry_times, 3, 3},
    {"max_orgin_res_retry_times", cm_max_orgin_res_retry_times, 10, 10},
    {"status_idle_ticks", cm_status_idle_ticks, 150, 150},
    {"retry_res_init_score", cm_retry_res_init_score, 2000, 2000},
    {"retry_res_score_ratio", cm_retry_res_score_ratio, 2048, 2048},
    {"enable_p2p_download", cm_is_enable_p2p_download, 1, 1},
    {"enable_p2p_tcp", cm_is_enable_p2p_tcp, 1, 1},
    {"enable_p2p_same_nat", cm_is_enable_same_nat, 1, 1},
    {"enable_p2p_tcp_broker", cm_is_enable_tcp_broker, 1, 0},
    {"enable_p2p_udp_broker", cm_is_enable_udp_broker, 1, 0},
    {"enable_p2p_udt", cm_is_enable_udt, 1, 0},
    {"enable_p2p_punch_hole", cm_is_enable_punch_hole, 1, 0},
    {"is_only_using_origin_server", cm_is_only_using_origin_server, 0, 0},
    {"filt_max_speed", cm_filt_max_speed, 10240, 10240},
    {"filt_speed", cm_filt_speed, 40960, 2048},
    {"pipe_speed_test_time", cm_pipe_speed_test_time, 20000, 200000},
    {"pipe_retry_interval", cm_pipe_retry_interval_time, 2, 2},
    {"pipes_num_low_limit", cm_pipes_num_low_limit, 2, 2},
    {"refuse_more_res_speed_limit", cm_refuse_more_res_speed_limit, 2097152, 15360},
    {"excellent_choke_res_speed", cm_excellent_choke_res_speed, 30720, 6144},
    {"choke_res_speed_span", cm_choke_res_speed_span, 10240, 10240},
    {"max_res_num", cm_max_res_num, 400, 400},
    {"min_res_num", cm_min_res_num, 20, 20},
};

TEST_F(SettingTest, MissingKeysGiveDefaultsWithTheDeviceOverrides) {
  for (const u32 net : {static_cast<u32>(OB_NET_TYPE_WIFI), static_cast<u32>(OB_NET_TYPE_UNKNOWN)}) {
    restart(net);
    // Any network other than Wi-Fi is compared with the none column, so a third network in the
    // outer loop would need a column of its own.
    for (const expected_value& v : kValues) {
      EXPECT_EQ(v.getter(), net == OB_NET_TYPE_WIFI ? v.wifi : v.none) << v.what << " on " << net;
    }
    EXPECT_EQ(cm_cdn_res_num(), 6u);
  }
}

TEST_F(SettingTest, StoredValuesAreReadAndOverridesNotWrittenBack) {
  // The keys are stored before the restart because the values are picked up when the module
  // starts. 7 and 1 differ from the defaults 3 and 2, so a match shows that the store was read.
  settings_set_int_item("connect_manager.max_res_retry_times", 7);
  settings_set_int_item("connect_manager.pipes_num_low_limit", 1);
  settings_set_int_item("connect_manager.max_pipe_num", 30);
  restart(OB_NET_TYPE_WIFI);
  EXPECT_EQ(cm_max_res_retry_times(), 7u);
  EXPECT_EQ(cm_pipes_num_low_limit(), 1u);
  // The stored 30 loses to the override of 6, yet the store still holds 30 below: the override
  // changes the running value only.
  EXPECT_EQ(cm_max_pipe_num(), 6u);
  u32 stored = 0;
  settings_get_int_item("connect_manager.max_pipe_num", &stored);
  EXPECT_EQ(stored, 30u);
}

TEST_F(SettingTest, P2pModeTurnsPeerDownloadOff) {
  struct {
    u32 mode;
    u32 net;
    u32 enabled;
  } const cases[] = {
      {1, OB_NET_TYPE_CELLULAR, 0}, {1, OB_NET_TYPE_WIFI, 1}, {2, OB_NET_TYPE_WIFI, 0},
      {0, OB_NET_TYPE_CELLULAR, 1},
  };
  // Each case writes its mode and then restarts. Mode 1 gives 0 on cellular and 1 on Wi-Fi, mode 2
  // gives 0 even on Wi-Fi, and mode 0 gives 1 even on cellular.
  for (const auto& c : cases) {
    settings_set_int_item("system.p2p_mode", static_cast<s32>(c.mode));
    restart(c.net);
    EXPECT_EQ(cm_is_enable_p2p_download(), c.enabled) << "mode " << c.mode << " net " << c.net;
  }
}

TEST_F(SettingTest, TaskMaxPipeIsCappedByTheNetwork) {
  // 30 is accepted with result 0 but cut to 20 for the total, server and peer limits, while the
  // connecting limit stays at 6.
  ASSERT_EQ(cm_set_task_max_pipe(30), 0);
  EXPECT_EQ(cm_max_pipe_num(), 20u);
  EXPECT_EQ(cm_max_server_pipe_num(), 20u);
  EXPECT_EQ(cm_max_peer_pipe_num(), 20u);
  EXPECT_EQ(cm_max_connecting_num(), 6u);
  EXPECT_EQ(cm_pipes_num_low_limit(), 2u);
  // Unlike the start-up override, a run-time limit is stored, and in its capped form: 20, not 30.
  u32 stored = 0;
  settings_get_int_item("connect_manager.max_pipe_num", &stored);
  EXPECT_EQ(stored, 20u);

  restart(OB_NET_TYPE_CELLULAR);
  // 3 lies below the cellular cap and is kept as given. The low limit drops from 2 to 1 along with
  // it.
  cm_set_task_max_pipe(3);
  EXPECT_EQ(cm_max_pipe_num(), 3u);
  EXPECT_EQ(cm_pipes_num_low_limit(), 1u);
  restart(OB_NET_TYPE_UNKNOWN);
  cm_set_task_max_pipe(30);
  EXPECT_EQ(cm_max_pipe_num(), 10u);

  cm_set_normal_dispatch_pipe(4);
  EXPECT_EQ(cm_max_connecting_peer_pipe_num(), 4u);
  EXPECT_EQ(cm_pipes_num_low_limit(), 1u);
}

}  // namespace
}  // namespace cmtest
