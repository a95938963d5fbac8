// Streaming task ids over the service and a fake engine: the task information of an id that no
// record holds, and the running status read straight from the engine with its state mapped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/vod_task/vod_task.h"
#include "../fake_engine.h"
#include "../kom_test_support.h"

namespace {

// Checks the state table row by row, including an engine value that has no task state of its own.
TEST(VodTask, StateMapTable) {
  struct Case {
    u32 engine, want;
  } const cases[] = {{0, KOM_TASK_WAITING}, {1, KOM_TASK_RUNNING}, {2, KOM_TASK_RUNNING}, {3, KOM_TASK_SUCCESS},
                     {4, KOM_TASK_FAILED},  {5, KOM_TASK_PAUSED},  {6, 77}};
  for (const Case& c : cases) {
    // The preset 77 shows whether the output was written: engine state 6 must leave it alone,
    // which is why the last row wants 77.
    u32 state = 77;
    vod_map_state(c.engine, &state);
    EXPECT_EQ(state, c.want) << c.engine;
  }
}

TEST(VodTask, IdsFromTheStreamingRangeReachTheEngine) {
  komtest::FakeEngine fake;
  ob_test_clock_enable(100000000);
  nbtest::TempDir dir;
  ::mkdir(dir.file("tmp").c_str(), 0755);
  ASSERT_EQ(kom_init(dir.path().c_str(), static_cast<u32>(dir.path().size())), 0);
  t_kom_task_info info{};
  EXPECT_EQ(kom_get_task_info(VOD_FIRST_TASK_ID, &info), KOM_ERR_NO_SUCH_TASK);
  EXPECT_EQ(fake.calls_of("get_task_info").size(), 0u) << "the local task manager is not asked";

  t_ko_task_info e{};
  e._task_status = 5;
  e._file_size = 1000;
  e._downloaded_data_size = 400;
  e._speed = 70;
  e._upload_speed = 9;
  e._working_server_pipe_num = 1;
  e._working_peer_pipe_num = 2;
  e._connecting_server_pipe_num = 3;
  e._connecting_peer_pipe_num = 4;
  // The record is stored under the engine's own id 5, while the service is asked for
  // VOD_ENGINE_ID_BASE + 5, so the base has to come off on the way.
  fake.set_task_info(5, e);
  fake.initialised = true;  // as after the service's first engine call
  t_kom_running_status s{};
  // A stale value that the call must overwrite, since 0 is expected afterwards.
  s._type = 99;
  ASSERT_EQ(kom_get_task_running_status(VOD_ENGINE_ID_BASE + 5, &s), 0);
  EXPECT_EQ(s._state, static_cast<u32>(KOM_TASK_PAUSED)) << "the engine's stopped state";
  EXPECT_EQ(s._type, 0u);
  EXPECT_EQ(s._file_size, 1000u);
  EXPECT_EQ(s._downloaded_size, 400u);
  EXPECT_EQ(s._download_speed, 70u);
  EXPECT_EQ(s._upload_speed, 9u);
  // Server and peer pipes are added up: 1 + 2 working here, and 3 + 4 connecting below.
  EXPECT_EQ(s._working_connections, 3u);
  EXPECT_EQ(s._connecting_connections, 7u);
  // An engine failure must come back as the same number, 4101, not turned into a service error.
  fake.answer("get_task_info", 4101);
  EXPECT_EQ(kom_get_task_running_status(VOD_ENGINE_ID_BASE + 5, &s), 4101) << "the engine's error";
  kom_uninit();
  ob_test_clock_disable();
}

}  // namespace
