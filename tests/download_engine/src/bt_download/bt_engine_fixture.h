// A BitTorrent task on the running engine: the task manager's engine with the test clock on, a
// task made from a .torrent of the test's directory, and the clock moved a second at a time.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../task_manager/tm_fixture.h"
#include "bt_download/bt_task.h"

namespace bttest {

// Creates a task of the files at indexes of the torrent at seed, into data_dir (ending in "/"),
// through the task manager's handler; its id, 0 when the create failed.
inline u32 create_bt(const std::string& seed, const std::string& data_dir, std::vector<u32> indexes) {
  u32 id = 0;
  bt_task_create_para para{};
  std::strcpy(para._seed_file_full_path, seed.c_str());
  para._seed_file_full_path_len = static_cast<u32>(seed.size());
  std::strcpy(para._data_path, data_dir.c_str());
  para._data_path_len = static_cast<u32>(data_dir.size());
  para._download_file_index_array = indexes.data();
  para._file_num = static_cast<u32>(indexes.size());
  para._task_id = &id;
  EXPECT_EQ(tm_post_function(tm_create_bt_task, &para._head), 0);
  return id;
}

class BtEngineTest : public tmtest::TmEngine {
 protected:
  void SetUp() override {
    TmEngine::SetUp();
    u32 now = 0;
    ob_time_ms(&now);
    ob_test_clock_enable(now);
  }
  void TearDown() override {
    TmEngine::TearDown();
    ob_test_clock_disable();
  }
  // Advances the test clock a second at a time until cond holds on the loop thread.
  // (Real time passes too, for the sockets.)
  bool advance_until(std::function<bool()> cond, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (engine->wait_until(cond, 500)) return true;
      ob_test_clock_advance(1000);
    }
    return engine->wait_until(cond, 500);
  }
  // The engine's first task (on the loop thread).
  bt_task* task() {
    list* tasks = &tm_record()->_task_list;
    return list_size(tasks) > 0 ? static_cast<bt_task*>(list_begin(tasks)->_data) : nullptr;
  }
  // Creates and starts a task of file 0 of the torrent at seed, into the test's directory.
  u32 start_bt(const std::string& seed) {
    const u32 id = create_bt(seed, dir.path() + "/", {0});
    EXPECT_EQ(task_call(tm_start_task, id), 0);
    return id;
  }
};

}  // namespace bttest
