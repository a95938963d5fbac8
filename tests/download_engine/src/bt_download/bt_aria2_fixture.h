// The aria2 swarm (bt_swarm.h) beside the task manager's engine (tmtest::TmEngine).
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bt_engine_fixture.h"
#include "bt_swarm.h"
#include "bt_download/bt_define.h"
#include "bt_download/bt_task.h"

namespace bttest {

// The swarm and the task manager's engine; tasks download into data_dir_.
class Aria2Swarm : public tmtest::TmEngine {
 protected:
  // For SetUp: the swarm (stream: see Swarm::make), then the engine.
  void SetUpSwarm(const SwarmFiles& files, int piece_log2, bool stream = false) {
    data_dir_ = dir.path() + "/data";
    ASSERT_EQ(mkdir(data_dir_.c_str(), 0755), 0);
    BTTEST_REQUIRE(swarm_.make(dir.path(), files, piece_log2, stream));
    TmEngine::SetUp();
  }
  void TearDown() override {
    TmEngine::TearDown();
    swarm_.stop(HasFailure());
  }

  // A task of every file of the torrent.
  u32 create_task() {
    std::vector<u32> indexes;
    for (u32 i = 0; i < swarm_.files_.size(); ++i) indexes.push_back(i);
    return create_bt(swarm_.torrent_, data_dir_ + "/", indexes);
  }

  u32 status(u32 id) {
    t_ko_task_info info{};
    return tm_get_task_info(id, &info) == 0 ? info._task_status : 99;
  }

  // Waits for the task's end, sampling the board's percent of every file: it never falls.
  // at_success runs on the loop thread as the task is seen finished, before anything stops it.
  bool wait_success(u32 id, std::vector<u32>* last_percent, std::function<void(bt_task*)> at_success = {}) {
    for (int i = 0; i < 1200; ++i) {
      const u32 s = status(id);
      for (u32 f = 0; f < swarm_.files_.size(); ++f) {
        bt_file_info_for_user info{};
        if (tm_get_bt_file_info(id, static_cast<s32>(f), &info) != 0) continue;
        EXPECT_GE(info._file_percent, (*last_percent)[f]) << "file " << f;
        (*last_percent)[f] = std::max((*last_percent)[f], info._file_percent);
      }
      if (s == TASK_S_SUCCESS) {
        if (at_success) engine->run([&] { at_success(task_of(id)); });
        return true;
      }
      if (s == TASK_S_FAILED) return false;
      engine->wait_until([] { return false; }, 100);
    }
    return false;
  }

  // Starts the task, waits for its success (each file's percent in *percent, never falling)
  // and stops and deletes it. For ASSERT_NO_FATAL_FAILURE.
  void download_then_delete(u32 id, std::vector<u32>* percent) {
    percent->assign(swarm_.files_.size(), 0);
    ASSERT_EQ(task_call(tm_start_task, id), 0);
    ASSERT_TRUE(wait_success(id, percent)) << "status " << status(id);
    ASSERT_EQ(task_call(tm_stop_task, id), 0);
    ASSERT_EQ(task_call(tm_delete_task, id), 0);
  }

  // A deleted task's temporary file goes once its close has run on the loop: waits up to 10 s
  // for the data directory to hold the content alone.
  void wait_only_content() {
    for (int i = 0; i < 100 && !swarm_.only_content_in(data_dir_); ++i) engine->wait_until([] { return false; }, 100);
  }

  // The task of an id (on the loop thread).
  static bt_task* task_of(u32 id) {
    list* tasks = &tm_record()->_task_list;
    for (list_node* n = list_begin(tasks); n != list_end(tasks); n = n->_next) {
      auto* t = static_cast<download_task*>(n->_data);
      if (t->_task_id == id) return reinterpret_cast<bt_task*>(t);
    }
    return nullptr;
  }

  Swarm swarm_;
  std::string data_dir_;
};

}  // namespace bttest
