// The engine API before the engine is loaded: every checked call answers -1 at once, the stop
// also writes its urgent line, and the unsupported calls answer 2058.
#include <gtest/gtest.h>

#include <string>

#include "build/engine_api.h"
#include "common/ob_settings.h"
#include "engine_api_fixture.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "nb_test_support.h"

namespace {

class UnloadedEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ko_os_init(logs_.file("log.conf").c_str()), 0); }
  void TearDown() override { ko_os_uninit(); }
  nbtest::TempDir logs_;
};

TEST_F(UnloadedEngine, TheStopLogsItsUrgentLineAndAnswersMinusOne) {
  EXPECT_EQ(ko_stop_task(3), -1);
  const std::string log = nbtest::read_file(logs_.file("de_urgent_file.txt"));
  EXPECT_NE(log.find("]: ko_stop_task:critical error !!! \n"), std::string::npos) << log;
}

TEST_F(UnloadedEngine, CheckedCallsAnswerMinusOne) {
  u32 id = 0;
  u32 count = 4;
  u32 ids[4];
  t_ko_task_info info;
  EXPECT_EQ(ko_create_new_task_by_url("http://127.0.0.1/a", 18, nullptr, 0, nullptr, 0, "/tmp", 4,
                                      "", 0, &id),
            -1);
  EXPECT_EQ(ko_create_bt_task(nullptr, 0, nullptr, 0, nullptr, 0, 5, nullptr), -1);
  EXPECT_EQ(ko_start_task(0), -1);  // before the argument check
  EXPECT_EQ(ko_delete_task(1), -1);
  EXPECT_EQ(ko_get_all_task_id(&count, ids), -1);
  EXPECT_EQ(ko_get_task_info(1, &info), -1);
  EXPECT_EQ(ko_set_limit_speed(10, 10), -1);
  EXPECT_EQ(ko_set_max_tasks(17), -1);
  EXPECT_EQ(ko_clear_tasks(), -1);
  EXPECT_EQ(ko_uninit(), -1);
  EXPECT_EQ(ko_check_running(), 0);
  EXPECT_EQ(ko_check_critical_error(), 0);
}

// The engine takes the platform layer down only when its own start brought it up (then with the
// default log configuration, "/tmp/log.conf").
TEST(EngineApiWithoutEngine, ThePlatformLayerIsTakenDownByWhoeverBroughtItUp) {
  ASSERT_EQ(ko_os_is_initialized(), 0);
  apitest::use_loopback_interface();
  ASSERT_EQ(ko_init(nullptr), 0);
  EXPECT_EQ(ko_os_is_initialized(), 1);
  EXPECT_EQ(ko_check_running(), 1);
  EXPECT_EQ(ko_uninit(), 0);
  EXPECT_EQ(ko_os_is_initialized(), 0);

  nbtest::TempDir logs;
  ASSERT_EQ(ko_os_init(logs.file("log.conf").c_str()), 0);
  // Settings seeded before the start are what the engine reads.
  ASSERT_EQ(settings_set_int_item("task_manager.check_server_port", 0), 0);
  ASSERT_EQ(settings_set_int_item("emule.udp_socket_port", 0), 0);
  ASSERT_EQ(settings_set_str_item("emule.nat_server", "127.0.0.1"), 0);
  ASSERT_EQ(settings_set_int_item("system.max_tasks", 1), 0);
  ASSERT_EQ(ko_init(nullptr), 0);
  u32 first = 0;
  u32 second = 0;
  const std::string dir = logs.path();
  const char* url = "http://127.0.0.1:1/a.bin";
  EXPECT_EQ(ko_create_new_task_by_url(url, 24, nullptr, 0, nullptr, 0, dir.c_str(),
                                      static_cast<u32>(dir.size()), "", 0, &first),
            0);
  EXPECT_EQ(ko_create_new_task_by_url(url, 24, nullptr, 0, nullptr, 0, dir.c_str(),
                                      static_cast<u32>(dir.size()), "b.bin", 5, &second),
            TM_ERR_TOO_MANY_TASKS);
  EXPECT_EQ(ko_uninit(), 0);  // also deletes the task
  EXPECT_EQ(ko_os_is_initialized(), 1);
  EXPECT_EQ(ko_os_uninit(), 0);
  ob_test_reset_interfaces();
}

TEST(EngineApiWithoutEngine, UnsupportedCallsAndTheVersion) {
  EXPECT_EQ(ko_set_task_no_disk(), KO_ERR_NOT_SUPPORTED);
  EXPECT_EQ(ko_set_download_record_file_path(), KO_ERR_NOT_SUPPORTED);
  EXPECT_EQ(ko_vod_set_buffer_time(), KO_ERR_NOT_SUPPORTED);
  EXPECT_EQ(ko_vod_set_vod_buffer_size(), KO_ERR_NOT_SUPPORTED);
  EXPECT_STREQ(ko_get_version(), "1.8.0.0");
}

}  // namespace
