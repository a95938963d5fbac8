// The P2SP task's status refresh and its detailed failure code.
#include <cstring>
#include <string>

#include "../connect_manager/connect_manager/cm_fakes.h"
#include "common/ob_settings.h"
#include "connect_manager/connect_manager_imp.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_manager.h"
#include "download_task/download_task.h"
#include "http_data_pipe/http_data_pipe.h"
#include "interface/ob_fs.h"
#include "interface/ob_network.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2sp_fixture.h"

namespace pttest {
namespace {

class RefreshTest : public P2spTest {
 protected:
  download_task* task() {
    download_task* t = nullptr;
    EXPECT_EQ(create_url(PT_NEW_BY_URL, "http://127.0.0.1/r.bin", "r.bin", &t), 0);
    if (t != nullptr) t->_task_status = TASK_S_RUNNING;
    return t;
  }
};

TEST_F(RefreshTest, DataStatusGivesTheState) {
  struct Case {
    s32 status;
    u32 state;
    u32 code;
  } cases[] = {{100, TASK_S_SUCCESS, 0}, {150, TASK_S_VOD, 0}, {101, TASK_S_RUNNING, 0},
               {108, TASK_S_FAILED, 108}};
  for (const Case& c : cases) {
    download_task* t = task();
    ASSERT_NE(t, nullptr);
    pt(t)->_data_manager._status_code = c.status;
    ASSERT_EQ(pt_update_task_info(t), 0);
    EXPECT_EQ(t->_task_status, c.state) << c.status;
    EXPECT_EQ(t->_failed_code, c.code) << c.status;
    pt(t)->_data_manager._status_code = DM_STATUS_RUNNING;
    destroy(t);
  }
}

TEST_F(RefreshTest, NotRunning) {
  download_task* t = task();
  ASSERT_NE(t, nullptr);
  t->_task_status = TASK_S_IDLE;
  EXPECT_EQ(pt_update_task_info(t), PT_ERR_NOT_RUNNING);
  destroy(t);
}

TEST_F(RefreshTest, DetailCodeByNetworkType) {
  struct Case {
    u32 net;
    u32 bits;
  } cases[] = {{65537, 0x50000}, {65538, 0x60000}, {131073, 0x90000}, {131074, 0xA0000},
               {0x40001, 0xD0000}, {0x40002, 0xE0000}, {0x40004, 0xF0000}, {0x40000, 0xC0000},
               {0x80000, 0}};
  for (const Case& c : cases) {
    download_task* t = task();
    ASSERT_NE(t, nullptr);
    ob_test_set_net_type(c.net);
    t->_connect_manager._origin_res->_err_code = 0x12345;
    const u32 code = pt_get_detail_err_code(t);
    EXPECT_EQ(code & 0xF0000u, c.bits) << c.net;
    EXPECT_EQ(code & 0xFFFFu, 0x2345u) << c.net;
    EXPECT_TRUE(code & PT_RF_COMPUTED);
    destroy(t);
  }
  ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
}

TEST_F(RefreshTest, IdleTaskFailsWithTheDetailedCode) {
  download_task* t = task();
  ASSERT_NE(t, nullptr);
  ob_test_set_net_type(131073);
  t->_connect_manager._is_idle = 1;
  t->_connect_manager._origin_res->_err_code = HTTP_PIPE_ERR_RANGE_IGNORED;
  ASSERT_EQ(pt_update_task_info(t), 0);
  EXPECT_EQ(t->_task_status, static_cast<u32>(TASK_S_FAILED));
  EXPECT_EQ(t->_failed_code, PT_RF_COMPUTED | 0x90000u | HTTP_PIPE_ERR_RANGE_IGNORED);
  ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
  destroy(t);
}

// Once the origin has failed for good and no hub query can still bring a source, the task fails
// at once with the origin's error; while a query runs it waits.
TEST_F(RefreshTest, NothingLeftToTryFailsAtOnceWithTheOriginsError) {
  struct Case {
    u32 shub, phub;
    bool fails;
  } const cases[] = {{RES_QUERY_FAILED, RES_QUERY_FAILED, true},
                     {RES_QUERY_SUCCESS, RES_QUERY_END, true},
                     {RES_QUERY_REQING, RES_QUERY_FAILED, false},
                     {RES_QUERY_FAILED, RES_QUERY_REQING, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shub) + " " + std::to_string(c.phub));
    download_task* t = task();
    ASSERT_NE(t, nullptr);
    connect_manager* cm = &t->_connect_manager;
    resource* origin = cm->_origin_res;
    ASSERT_EQ(cm_move_res(&cm->_idle_server_res_list, &cm->_discard_server_res_list, origin), 1);
    origin->_err_code = HTTP_PIPE_ERR_RANGE_NOT_SATISFIABLE;
    ASSERT_EQ(pt_update_task_info(t), 0);
    EXPECT_EQ(t->_task_status, static_cast<u32>(TASK_S_RUNNING));  // nothing failed yet
    cm->_failed_res_num = 1;
    pt(t)->_res_query_shub_state = c.shub;
    pt(t)->_res_query_phub_state = c.phub;
    ASSERT_EQ(pt_update_task_info(t), 0);
    EXPECT_EQ(t->_task_status, static_cast<u32>(c.fails ? TASK_S_FAILED : TASK_S_RUNNING));
    EXPECT_EQ(t->_failed_code, c.fails ? static_cast<u32>(HTTP_PIPE_ERR_RANGE_NOT_SATISFIABLE) : 0u);
    destroy(t);
  }
}

TEST_F(RefreshTest, CdnModeBySpeed) {
  struct Case {
    u32 speed;
    u32 cdn_speed;
    s32 mode;
  } cases[] = {{10 * 1024 - 1, 0, 1},         {10 * 1024, 0, -1},
               {20 * 1024, 0, -1},            {20 * 1024 + 1, 0, 0},
               {30 * 1024, 15 * 1024, -1},    {50 * 1024, 20 * 1024, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(pt_wanted_cdn_mode(c.speed, c.cdn_speed), c.mode) << c.speed << " " << c.cdn_speed;
  }
  ASSERT_EQ(settings_set_bool_item("system.enable_cdn_mode", 0), 0);
  EXPECT_EQ(pt_wanted_cdn_mode(0, 0), 0);
  // A running task below the threshold has CDN mode on.
  ASSERT_EQ(settings_set_bool_item("system.enable_cdn_mode", 1), 0);
  download_task* t = task();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(pt_update_task_info(t), 0);
  EXPECT_EQ(t->_connect_manager._cdn_mode, 1u);
  destroy(t);
}

// Puts units [first, first + num) of a file of `size` bytes into the task's data manager as its
// origin server would, through the connect manager's pipe interface.
void put_units(download_task* t, u64 size, u32 first, u32 num) {
  data_pipe pipe{};
  init_pipe_info(&pipe, HTTP_PIPE, t->_connect_manager._origin_res, &pt_of(t)->_data_manager);
  dp_set_pipe_interface(&pipe, &t->_connect_manager._pipe_interface);
  const u64 unit = get_data_unit_size();
  for (u32 i = first; i < first + num; ++i) {
    const u64 pos = i * unit;
    const u32 len = static_cast<u32>(size - pos < unit ? size - pos : unit);
    char* buffer = nullptr;
    u32 cap = len;
    ASSERT_EQ(pi_get_data_buffer(&pipe, &buffer, &cap), 0);
    std::memset(buffer, static_cast<int>('a' + i), len);
    const range r{i, 1};
    EXPECT_EQ(pi_put_data(&pipe, &r, &buffer, len, cap, pipe._p_resource), 0);
  }
  uninit_pipe_info(&pipe);
}

TEST_F(RefreshTest, FullyReceivedButNotWrittenShowsOneByteShort) {
  constexpr u64 kSize = 40960;  // three units, the last one partial
  download_task* t = task();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dm_set_file_size(&pt(t)->_data_manager, kSize), 0);
  put_units(t, kSize, 0, 1);
  io_.pump();  // the temporary file and its resume file are made, the first unit written
  ASSERT_TRUE(ob_file_exist((dir() + "/r.bin.bv.cfg").c_str()));
  ASSERT_EQ(pt_update_task_info(t), 0);
  EXPECT_EQ(t->_downloaded_data_size, get_data_unit_size());  // partly received: as it is
  put_units(t, kSize, 1, 2);
  ASSERT_EQ(pt_update_task_info(t), 0);
  ASSERT_LT(t->_written_data_size, kSize);  // the last writes wait for the pump
  EXPECT_EQ(t->_task_status, static_cast<u32>(TASK_S_RUNNING));
  EXPECT_EQ(t->_downloaded_data_size, kSize - 1);
  // Written, checked and renamed: the whole size shows.
  for (int i = 0; i < 10 && t->_task_status == TASK_S_RUNNING; ++i) {
    io_.pump();
    ASSERT_EQ(pt_update_task_info(t), 0);
  }
  EXPECT_EQ(t->_task_status, static_cast<u32>(TASK_S_SUCCESS)) << t->_failed_code;
  EXPECT_EQ(t->_downloaded_data_size, kSize);
  EXPECT_EQ(t->_written_data_size, kSize);
  destroy(t);
}

class CdnRefreshTest : public RefreshTest {
 protected:
  static constexpr u8 kCid[20] = {0xC1, 2, 3};
  static constexpr u8 kGcid[20] = {0x6C, 2, 3};
  static constexpr u64 kSize = 1 << 20;

  void SetUp() override {
    RefreshTest::SetUp();
    ob_test_set_net_type(OB_NET_TYPE_WIFI);  // on a mobile network CDN pipes would be the only ones
    cmtest::install_fakes();
  }
  void TearDown() override {
    ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
    RefreshTest::TearDown();
  }
  // A content-id task (its GCID known, no origin) with one CDN peer from the service.
  download_task* cdn_task() {
    download_task* t = nullptr;
    EXPECT_EQ(create_tcid(PT_BY_TCID_SIZE_GCID, kCid, kGcid, kSize, "c.bin", &t), 0);
    if (t == nullptr) return nullptr;
    t->_task_status = TASK_S_RUNNING;
    t_ko_task_resource peer{};
    peer._kind = 1;
    std::memcpy(peer._peer_id, "ABCDEFGHIJKLMNOP", 16);
    peer._ip = 0x0100007F;
    peer._tcp_port = 8000;
    EXPECT_EQ(dt_add_task_res(t, &peer), 0);
    return t;
  }
};

TEST_F(CdnRefreshTest, AcceptedCdnPeerIsHeldAndGetsItsPipe) {
  download_task* t = cdn_task();
  ASSERT_NE(t, nullptr);
  connect_manager* cm = &t->_connect_manager;
  ASSERT_EQ(list_size(&cm->_cdn_res_list), 1u);
  auto* res = static_cast<resource*>(list_begin(&cm->_cdn_res_list)->_data);
  ASSERT_EQ(res->_resource_type, static_cast<u32>(P2P_RESOURCE));
  const auto* peer = reinterpret_cast<const p2p_resource*>(res);
  // The task's own GCID and size; the service's peer comes as kind 7.
  EXPECT_EQ(std::memcmp(peer->_gcid, kGcid, 20), 0);
  EXPECT_EQ(peer->_file_size, kSize);
  EXPECT_EQ(peer->_res_from, static_cast<u8>(P2P_FROM_TASK));
  EXPECT_EQ(peer->_ip, 0x0100007Fu);
  EXPECT_EQ(peer->_tcp_port, 8000);
  EXPECT_EQ(res->_pipe_num, 1u);
  ASSERT_EQ(list_size(&cm->_cdn_pipe_list), 1u);
  EXPECT_EQ(static_cast<data_pipe*>(list_begin(&cm->_cdn_pipe_list)->_data)->_p_resource, res);
  // Held apart from the peers the hubs report, and counted with the server pipes.
  EXPECT_EQ(list_size(&cm->_idle_peer_res_list), 0u);
  EXPECT_EQ(list_size(&cm->_connecting_peer_pipe_list), 0u);
  EXPECT_EQ(cm->_pipe_num, 0u);
  ASSERT_EQ(pt_update_task_info(t), 0);
  EXPECT_EQ(t->_working_server_pipe_num, 1u);
  // The same peer again: known, still 0, nothing added.
  t_ko_task_resource again{};
  again._kind = 1;
  again._ip = 0x0100007F;
  again._tcp_port = 8000;
  EXPECT_EQ(dt_add_task_res(t, &again), CM_ERR_PEER_KNOWN);
  EXPECT_EQ(list_size(&cm->_cdn_res_list), 1u);
  destroy(t);
}

TEST_F(CdnRefreshTest, CdnModeFollowsTheSpeedWithoutTheCdnPipes) {
  const std::string server = "http://127.0.0.1:8080/c.bin";
  struct Case {
    u32 server_kib;
    u32 cdn_kib;
    u32 mode_before;
    u32 mode_after;
  } cases[] = {
      {0, 5, 0, 1},    // below 10 KiB/s in all: on
      {0, 50, 1, 1},   // fast, but only through the CDN: stays on
      {15, 30, 1, 1},  // 15 KiB/s without the CDN pipes: stays on
      {25, 30, 1, 0},  // 25 KiB/s without them: off
      {15, 0, 0, 0},   // between the thresholds: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_kib);
    SCOPED_TRACE(c.cdn_kib);
    download_task* t = cdn_task();
    ASSERT_NE(t, nullptr);
    connect_manager* cm = &t->_connect_manager;
    res_query_user_data ud{t, -1};
    ASSERT_EQ(dt_add_server_resource(&ud, server.c_str(), static_cast<u32>(server.size()), "", 0,
                                     0, 0),
              0);
    cm_create_pipes(cm);
    // Both pipes transfer, at the speeds of the case.
    for (data_pipe* pipe : cmtest::fakes().pipes) {
      pipe->_pipe_state = PIPE_DOWNLOADING;
      pipe->_speed = (pipe->_data_pipe_type == P2P_PIPE ? c.cdn_kib : c.server_kib) * 1024;
    }
    cm_update_connect_status(cm);
    ASSERT_EQ(list_size(&cm->_working_server_pipe_list), 1u);
    ASSERT_EQ(list_size(&cm->_cdn_pipe_list), 1u);
    cm->_cdn_mode = c.mode_before;
    ASSERT_EQ(pt_update_task_info(t), 0);
    EXPECT_EQ(t->_speed, (c.server_kib + c.cdn_kib) * 1024);
    EXPECT_EQ(cm->_cdn_mode, c.mode_after);
    destroy(t);
  }
}

}  // namespace
}  // namespace pttest
