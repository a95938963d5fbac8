// The task base on a P2SP record: the common refresh, failure, the hub and service resource
// intake (real connect manager and data manager, no loop).
#include <cstring>
#include <string>

#include "connect_manager/cm_kind_table.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "download_task/download_task.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_resource.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "interface/ob_os.h"
#include "p2sp_download/p2sp_hooks.h"
#include "p2sp_download/p2sp_task.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_test.h"
#include "../engine_test_env.h"

namespace {

// Runs the task base's entry points on a fresh P2SP record per test and reads the outcome straight
// from that record: status, failure code, resource lists and origin pointers. The hub handlers
// reach the task through ud_, the service intake takes the task itself, and both end in the
// connect manager embedded in the record. Modules, hooks and kind tables must be in place before
// the two managers are set up. Peers depend on shared state as well: they are left out until
// know_gcid has stored a GCID.
class TaskBaseTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The refresh test depends on this value: it expects a _last_running_time of 50,000, a
    // thousandth of it.
    ob_test_clock_enable(50'000'000);
    ASSERT_EQ(init_http_resource_module(), 0);
    ASSERT_EQ(init_connect_manager_module(), 0);
    ASSERT_EQ(init_data_manager_module(), 0);
    ASSERT_EQ(init_download_task_module(), 0);
    pt_install_hooks();  // the task base's P2SP calls, as the P2SP module's start installs them
    // The HTTP and P2P kinds, as their modules' starts register them.
    cm_kind_table_set(CM_KIND_HTTP, &http_kind_ops);
    cm_kind_table_set(CM_KIND_P2P, &p2p_kind_ops);
    pt_ = new p2sp_task();
    // Must come before init_task and the manager setup, since it would wipe whatever they had
    // written.
    std::memset(pt_, 0, sizeof(*pt_));
    init_task(&pt_->_task, P2SP_TASK_TYPE);
    // Takes the data manager's address before the data manager is initialised, so keep the two
    // calls together.
    ASSERT_EQ(cm_init_connect_manager(&pt_->_task._connect_manager, &pt_->_data_manager,
                                      dm_abandon_resource),
              0);
    ASSERT_EQ(dm_init_data_manager(&pt_->_data_manager, &pt_->_task), 0);
    ud_ = {&pt_->_task, -1};
  }
  void TearDown() override {
    // The connect manager lives inside the record, so it is taken down before delete frees that
    // memory; its module follows later.
    cm_uninit_connect_manager(&pt_->_task._connect_manager);
    delete pt_;
    pt_remove_hooks();
    cm_kind_table_reset();
    uninit_data_manager_module();
    uninit_connect_manager_module();
    uninit_http_resource_module();
    res_query_test_reset();
    ob_test_clock_disable();
    EngineTest::TearDown();
  }
  connect_manager* cm() { return &pt_->_task._connect_manager; }
  // Sets both places that tell of a GCID, the data manager and the record's flag. A failing ASSERT
  // leaves only this helper, with the flag still unset.
  void know_gcid(const u8* gcid) {
    ASSERT_EQ(dm_set_gcid(&pt_->_data_manager, gcid), 0);
    pt_->_is_gcid_ok = 1;
  }
  // The result borrows its URL from url_, so another call to cloud() changes the text under an
  // earlier result.
  t_ko_task_resource cloud(const std::string& url) {
    t_ko_task_resource r{};
    r._kind = 0;
    r._file_index = 3;
    url_ = url;
    r._url = url_.c_str();
    r._url_len = static_cast<u32>(url_.size());
    r._ref_url = "";
    r._cookie = "Cookie: a=b";
    // The length of "Cookie: a=b" without its terminator: 8 for the name, colon and space, 3 for
    // the pair.
    r._cookie_len = 11;
    return r;
  }
  static t_ko_task_resource cdn_peer() {
    t_ko_task_resource r{};
    r._kind = 1;
    std::memcpy(r._peer_id, "ABCDEFGHIJKLMNOP", 16);
    r._ip = 0x0100007F;
    r._tcp_port = 8000;
    return r;
  }

  p2sp_task* pt_ = nullptr;
  res_query_user_data ud_{};
  std::string url_;
};

// The test registers nothing itself: both handlers are in place once SetUp returns.
TEST_F(TaskBaseTest, RegistersTheHubHandlers) {
  EXPECT_EQ(res_query_test_server_handler(), &dt_add_server_resource);
  EXPECT_EQ(res_query_test_peer_handler(), &dt_add_peer_resource);
}

TEST_F(TaskBaseTest, RefreshResetsReportValuesOnlyWhenDone) {
  download_task* t = &pt_->_task;
  const u32 first[3] = {7, 7, 7};
  struct Case {
    u32 state;
    bool reset;
  } cases[] = {{TASK_S_RUNNING, false}, {TASK_S_VOD, false}, {TASK_S_SUCCESS, true},
               {TASK_S_FAILED, true},   {TASK_S_STOPPED, false}};
  for (const Case& c : cases) {
    // The seeds 7 and 9 differ from the values a reset leaves, so untouched and reset arrays
    // cannot be confused.
    std::memcpy(t->_report_para_1, first, sizeof(first));
    for (u32& v : t->_report_para_2) v = 9;
    t->_task_status = c.state;
    t->_last_running_time = 0;
    ASSERT_EQ(dt_update_task_info(t), 0);
    if (c.reset) {
      // A reset is not plain zeroing: the first array becomes 1, 1, 0.
      EXPECT_EQ(t->_report_para_1[0], 1u) << c.state;
      EXPECT_EQ(t->_report_para_1[1], 1u);
      EXPECT_EQ(t->_report_para_1[2], 0u);
      EXPECT_EQ(t->_report_para_2[4], 0u);
    } else {
      EXPECT_EQ(t->_report_para_1[0], 7u) << c.state;
      EXPECT_EQ(t->_report_para_2[0], 9u);
    }
    // Only the running state stamps the time, 50,000,000 / 1000 = 50,000; the others keep the 0
    // set above.
    EXPECT_EQ(t->_last_running_time, c.state == TASK_S_RUNNING ? 50'000u : 0u);
    EXPECT_EQ(t->_speed, 0u);
  }
}

TEST_F(TaskBaseTest, FailureExitKeepsTheCode) {
  dt_failure_exit(&pt_->_task, DM_ERR_FIRST_SIZE_TOO_SMALL);
  EXPECT_EQ(pt_->_task._task_status, static_cast<u32>(TASK_S_FAILED));
  EXPECT_EQ(pt_->_task._failed_code, DM_ERR_FIRST_SIZE_TOO_SMALL);
}

TEST_F(TaskBaseTest, ServerResourcesFromTheHub) {
  const std::string url = "http://127.0.0.1:8080/a.bin";
  EXPECT_EQ(dt_add_server_resource(&ud_, url.c_str(), url.size(), "", 0, 0, 0), 0);
  // Known already: still 0.
  EXPECT_EQ(dt_add_server_resource(&ud_, url.c_str(), url.size(), "", 0, 0, 0), 0);
  // The return value does not tell a duplicate from a new resource, so the count does.
  EXPECT_EQ(list_size(&cm()->_idle_server_res_list), 1u);
}

TEST_F(TaskBaseTest, RedirectedOriginBecomesTheOrigin) {
  const std::string url = "http://127.0.0.2/pub/a.bin";
  // The 1 near the end marks the origin, where the test above passes 0; 17 is the length of the
  // referrer.
  ASSERT_EQ(dt_add_server_resource(&ud_, url.c_str(), url.size(), "http://127.0.0.1/", 17, 1, 0),
            0);
  char* origin = nullptr;
  ASSERT_TRUE(dm_get_origin_url(&pt_->_data_manager, &origin));
  EXPECT_STREQ(origin, url.c_str());
  EXPECT_NE(cm()->_origin_res, nullptr);
  // Both managers point to the same resource object.
  EXPECT_EQ(pt_->_data_manager._origin_res, cm()->_origin_res);
  // Not a P2SP task: refused.
  pt_->_task._task_type = BT_TASK_TYPE;
  EXPECT_EQ(dt_add_server_resource(&ud_, url.c_str(), url.size(), "", 0, 1, 0),
            DT_ERR_INVALID_ARGUMENT);
}

TEST_F(TaskBaseTest, PeersNeedAGcid) {
  // No GCID in the answer and none known: -1, nothing added.
  EXPECT_EQ(dt_add_peer_resource(&ud_, "ABCDEFGHIJKLMNOP", nullptr, 0, 0, 0x0200007F, 80, 0, 1,
                                 1),
            -1);
  const u8 gcid[20] = {9, 8, 7};
  know_gcid(gcid);
  // The answer still carries no GCID (null, length 0); the one stored in the task is enough.
  EXPECT_EQ(dt_add_peer_resource(&ud_, "ABCDEFGHIJKLMNOP", nullptr, 0, 0, 0x0200007F, 80, 0, 1,
                                 1),
            0);
}

TEST_F(TaskBaseTest, ServiceResources) {
  t_ko_task_resource r = cloud("http://127.0.0.1:8080/nubisk/a.bin");
  EXPECT_EQ(dt_add_task_res(&pt_->_task, &r), 0);
  // The same URL again counts as success.
  EXPECT_EQ(dt_add_task_res(&pt_->_task, &r), 0);
  // Cloud servers are held with the CDN resources.
  const u32 held = list_size(&cm()->_cdn_res_list);
  // One entry after two calls: the repeated URL was not added again.
  EXPECT_EQ(held, 1u);

  // A CDN peer without hub GCID is dropped without error.
  const t_ko_task_resource peer = cdn_peer();
  EXPECT_EQ(dt_add_task_res(&pt_->_task, &peer), 0);
  // The call returned 0, so only the unchanged count shows the drop.
  EXPECT_EQ(list_size(&cm()->_cdn_res_list), held);
  const u8 gcid[20] = {1, 2, 3};
  know_gcid(gcid);
  EXPECT_EQ(dt_add_task_res(&pt_->_task, &peer), 0);
}

}  // namespace
