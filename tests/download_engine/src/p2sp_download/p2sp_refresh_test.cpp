// The P2SP task's status refresh and its detailed failure code.
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_manager.h"
#include "interface/ob_network.h"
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

}  // namespace
}  // namespace pttest
