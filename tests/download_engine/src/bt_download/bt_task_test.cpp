// The BitTorrent task over its real data manager, connect manager and dispatcher (the scripted
// file manager below them, recorded timers): the build with its choices and failures, the
// published file records, the state mapping of the tick, stop and delete with the close notice.
#include "bt_download/bt_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "../data_manager/file_info/fake_file_manager.h"
#include "../engine_test_env.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/sharebrd.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "dispatcher/dispatcher.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"
#include "reporter/reporter_interface.h"
#include "bt_download/bt_report.h"
#include "torrent_builder.h"

#include "bt_task_fixture.h"

namespace {

using bttest::BtTaskTest;
using bttest::timers;
using bttest::g_signals;

TEST_F(BtTaskTest, TheChoiceOfFilesGivesSortedRecordsOrRefusals) {
  module();
  const std::string seed = torrent();
  download_task* task = nullptr;
  ASSERT_EQ(build(seed, {2, 0}, &task), 0);
  EXPECT_EQ(task->_task_type, BT_TASK_TYPE);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_IDLE));
  EXPECT_EQ(task->_file_size, 70000u);
  bt_file_info_pool slot{};
  ASSERT_EQ(bt_get_file_info_pool(task, &slot), 0);
  ASSERT_EQ(slot._file_num, 2u);
  EXPECT_EQ(slot._file_info_for_user[0]._file_index, 0u);
  EXPECT_EQ(slot._file_info_for_user[1]._file_index, 2u);
  int ret = -1;
  user_record(task, 2, &ret);
  EXPECT_EQ(ret, 0);
  user_record(task, 1, &ret);
  EXPECT_EQ(ret, BT_ERR_FILE_INDEX);

  const struct {
    const char* name;
    std::vector<u32> indexes;
    std::string data;  // empty: the test's directory
    int ret;
  } cases[] = {
      {"repeated", {1, 1}, "", BT_ERR_FILE_INDEX},
      {"none", {}, "", BT_ERR_FILE_INDEX},
      {"the file count", {3}, "", BT_ERR_FILE_INDEX},
      {"four of three", {0, 1, 2, 0}, "", BT_ERR_FILE_INDEX},
      {"no data directory", {0}, dir_.file("missing/"), DT_ERR_INVALID_DIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download_task* t = nullptr;
    u32 closing = 9;
    EXPECT_EQ(build(torrent(), c.indexes, &t, &closing, c.data), c.ret);
    EXPECT_EQ(closing, 0u);
    EXPECT_EQ(t, nullptr);
  }
}

TEST_F(BtTaskTest, ASecondTaskOfTheTorrentOrASwitchedOffModuleIsRefused) {
  module();
  const std::string seed = torrent();
  download_task* task = nullptr;
  ASSERT_EQ(build(seed, {0}, &task), 0);
  u8* hash = nullptr;
  ASSERT_EQ(tp_get_file_info_hash(bt_of(task)->_torrent, &hash), 0);
  EXPECT_EQ(bt_is_task_exist_by_info_hash(task, hash), 1);
  hashes_.emplace_back(reinterpret_cast<const char*>(hash), 20);
  download_task* second = nullptr;
  EXPECT_EQ(build(seed, {1}, &second), DT_ERR_TASK_EXISTS);
  EXPECT_EQ(second, nullptr);

  remove(task);
  live_.clear();
  uninit_bt_download_module();
  module_up_ = false;
  module(0);
  EXPECT_EQ(build(seed, {0}, &second), BT_ERR_DISABLED);
  download_task* none = nullptr;
  ASSERT_EQ(bt_create_task(&none), 0);
  EXPECT_EQ(bt_start_task(none), BT_ERR_DISABLED);
  EXPECT_EQ(bt_stop_task(none), 0);
  EXPECT_EQ(none->_task_status, static_cast<u32>(TASK_S_STOPPED));
  EXPECT_EQ(bt_delete_task(none), 0);  // the record stays the caller's to drop
  u32 closing = 0;
  EXPECT_EQ(bt_init_task(nullptr, none, &closing), BT_ERR_DISABLED);  // frees it
}

TEST_F(BtTaskTest, AFailureAtAnyBuildStepFreesWhatWasMade) {
  module();
  const std::string seed = torrent();
  u32 kept = 0, freed = 0;
  for (s32 allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    mpool_test_fail_allocations(allowed);
    download_task* task = nullptr;
    u32 closing = 0;
    const int ret = build(seed, {0, 2}, &task, &closing);
    mpool_test_fail_allocations(-1);
    if (ret == 0) {
      EXPECT_GT(allowed, 10);  // the build takes that many allocations at least
      break;
    }
    if (closing == 1) {
      ASSERT_NE(task, nullptr);
      const u32 before = g_signals;
      fm_->run();  // the data manager closes what it opened; the notice frees the record
      EXPECT_EQ(g_signals, before + 1);
      ++kept;
    } else {
      EXPECT_EQ(task, nullptr);
      ++freed;
    }
    ASSERT_LT(allowed, 2000);
  }
  EXPECT_GT(freed + kept, 10u);  // every step up to the data manager's set-up was hit
}

// A build that fails once its data manager is made answers closing 1 and keeps the record
// until the data manager's close notice frees it.
TEST_F(BtTaskTest, AFailureAfterTheDataManagerLeavesTheRecordToItsCloseNotice) {
  module();
  download_task* task = nullptr;
  u32 closing = 0;
  bt_test_fail_dispatcher_step(DT_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(build(torrent(), {0, 2}, &task, &closing), DT_ERR_INVALID_ARGUMENT);
  bt_test_fail_dispatcher_step(0);
  EXPECT_EQ(closing, 1u);
  ASSERT_NE(task, nullptr);
  const u32 before = g_signals;
  fm_->run();
  EXPECT_EQ(g_signals, before + 1);
}

TEST_F(BtTaskTest, SmallFilesAreNeverAccelerated) {
  settings_set_int_item("bt.min_bt_accelerate_file_size", 1024);
  module();
  download_task* task = nullptr;
  ASSERT_EQ(build(torrent({1 << 20, (1 << 20) + 1, 100}), {0, 1, 2}, &task), 0);
  bt_task* bt = bt_of(task);
  const u32 expected[] = {BT_ACCELERATE_END, BT_ACCELERATE_NONE, BT_ACCELERATE_END};
  for (u32 i = 0; i < 3; ++i) {
    void* value = nullptr;
    map_find_node(&bt->_file_info_map, reinterpret_cast<void*>(static_cast<uintptr_t>(i)), &value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(static_cast<bt_file_info*>(value)->_accelerate_state, expected[i]) << i;
  }
}

TEST_F(BtTaskTest, TheTickMapsTheDataManagersStatus) {
  module();
  download_task* task = nullptr;
  ASSERT_EQ(build(torrent(), {0, 1}, &task), 0);
  EXPECT_EQ(bt_update_info(task), DT_ERR_NOT_RUNNING);  // not started
  ASSERT_EQ(bt_start_task(task), 0);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_RUNNING));
  // No tracker URL and no DHT module: the searches fail and the task runs on.
  EXPECT_EQ(bt_of(task)->_dht_state, static_cast<u32>(BT_QUERY_FAILED));

  const struct {
    u32 status_code;
    u32 state;
    u32 failed_code;
  } cases[] = {
      {150, TASK_S_VOD, 0},
      {101, TASK_S_RUNNING, 0},
      {100, TASK_S_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_code);
    task->_task_status = TASK_S_RUNNING;
    task->_failed_code = 77;
    bt_of(task)->_data_manager._status_code = c.status_code;
    EXPECT_EQ(bt_update_info(task), 0);
    EXPECT_EQ(task->_task_status, c.state);
    EXPECT_EQ(task->_failed_code, c.failed_code);
  }
  task->_task_status = TASK_S_RUNNING;
  bt_of(task)->_data_manager._status_code = BFM_ERR_SOME_FILES_FAILED;
  EXPECT_EQ(bt_update_info(task), 0);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_FAILED));
  EXPECT_EQ(task->_failed_code, static_cast<u32>(BFM_ERR_SOME_FILES_FAILED));
  bt_of(task)->_data_manager._status_code = 101;

  task->_task_status = TASK_S_RUNNING;
  EXPECT_EQ(bt_stop_task(task), 0);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_STOPPED));
  EXPECT_EQ(bt_update_info(task), DT_ERR_NOT_RUNNING);
}

TEST_F(BtTaskTest, EveryTrackerRefusedGivesTheFailedStateAndTheTaskRunsOn) {
  module();
  const std::string too_long = "http://127.0.0.1:9/" + std::string(1100, 'a');
  download_task* task = nullptr;
  ASSERT_EQ(build(torrent({40000}, {{"announce", torrenttest::bs(too_long)}}), {0}, &task), 0);
  bt_task* bt = bt_of(task);
  EXPECT_EQ(bt->_tracker_state, static_cast<u32>(BT_QUERY_NONE));
  ASSERT_EQ(bt_start_task(task), 0);
  EXPECT_EQ(bt->_tracker_state, static_cast<u32>(BT_QUERY_FAILED));
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_RUNNING));
  EXPECT_EQ(bt_stop_task(task), 0);
  EXPECT_EQ(bt->_tracker_state, static_cast<u32>(BT_QUERY_STOPPED));
}

TEST_F(BtTaskTest, DeleteAnswersLaterAndTheCloseNoticeFreesTheRecordAndFiles) {
  module();
  download_task* task = nullptr;
  ASSERT_EQ(build(torrent(), {0, 2}, &task), 0);
  live_.clear();
  ASSERT_EQ(bt_start_task(task), 0);
  EXPECT_EQ(bt_update_info(task), 0);
  fm_->run();
  EXPECT_EQ(bt_stop_task(task), 0);
  task->_is_delete_file = 1;
  const u32 before = g_signals;
  EXPECT_EQ(bt_delete_task(task), DM_ERR_DEFERRED);
  EXPECT_EQ(g_signals, before);  // not yet
  fm_->run();
  EXPECT_EQ(g_signals, before + 1);
  for (const char* name : {"t/a", "t/a.bv", "t/a.bv.cfg", "t/c", "t/c.bv", "t/c.bv.cfg"}) {
    EXPECT_EQ(ob_file_exist(dir_.file(name).c_str()), 0) << name;
  }
}

// The module hands the reporter the task's figures: the BitTorrent reports no longer answer the
// wrong-kind code, and a file's figures are those of its torrent entry and its data manager.
TEST_F(BtTaskTest, TheReportersSourceGivesTheTaskAndFileFigures) {
  download_task* task = nullptr;
  module();
  ASSERT_EQ(build(torrent(), {2, 0}, &task), 0);
  ASSERT_EQ(bt_start_task(task), 0);
  bdm_on_time(&bt_of(task)->_data_manager);  // opens the files
  fm_->run();
  EXPECT_EQ(emb_reporter_bt_stop_task(task), 0);  // ran no time: nothing to send
  rp_bt_values v{};
  ASSERT_EQ(bt_report_values(task, 2, &v), 0);
  u8* hash = nullptr;
  ASSERT_EQ(tp_get_file_info_hash(bt_of(task)->_torrent, &hash), 0);
  ASSERT_NE(v.info_hash, nullptr);
  EXPECT_EQ(std::memcmp(v.info_hash, hash, 20), 0);
  EXPECT_STREQ(v.title, "t");
  EXPECT_EQ(v.file_num, 3u);
  EXPECT_EQ(v.total_size, 170000u);
  EXPECT_EQ(v.piece_size, 32768u);
  EXPECT_EQ(v.file_index, 2u);
  EXPECT_EQ(v.sub_offset, 140000u);
  EXPECT_EQ(v.sub_size, 30000u);
  EXPECT_STREQ(v.sub_name, "c");
  EXPECT_EQ(v.cid, nullptr);  // the hub has not answered: the insert report refuses
  EXPECT_EQ(reporter_bt_insert_res(task, 2), REPORTER_ERR_NO_CID);
  ASSERT_EQ(bdm_set_cid(&bt_of(task)->_data_manager, 2, reinterpret_cast<const u8*>(
                            "0123456789abcdefghij")), 0);
  bt_of(task)->_task._res_query_report_para._stat[0]._max_time = 300;
  ASSERT_EQ(bt_report_values(task, 2, &v), 0);
  ASSERT_NE(v.cid, nullptr);
  EXPECT_EQ(std::memcmp(v.cid, "0123456789abcdefghij", 20), 0);
  ASSERT_NE(v.hub_counters, nullptr);
  EXPECT_EQ(v.hub_counters[0], 300u);
}

// The engine thread publishes while four other threads read: every record read is whole (all its
// fields from one write), and a read that meets the writer is refused with 1174.
TEST_F(BtTaskTest, ReadersOnOtherThreadsNeverSeeATornRecord) {
  module();
  download_task* task = nullptr;
  ASSERT_EQ(build(torrent(), {0, 1, 2}, &task), 0);
  // Not started: the sub-files wait (status 0), so the tick publishes the records as set here.
  bt_file_info_pool slot{};
  ASSERT_EQ(bt_get_file_info_pool(task, &slot), 0);
  std::atomic<bool> done{false};
  std::atomic<u32> torn{0}, refused{0}, read{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        bt_file_info_for_user out{};
        const int ret = bt_get_file_info(&slot, &out, static_cast<u32>(r % 3));
        if (ret == SHAREBRD_ERR_BUSY) {
          ++refused;
          continue;
        }
        if (ret != 0) {
          ++torn;
          continue;
        }
        ++read;
        const u64 n = out._downloaded_data_size;
        if (out._written_data_size != n || out._file_percent != n || out._error_code != n ||
            out._query_result != n) {
          ++torn;
        }
      }
    });
  }
  bt_task* bt = bt_of(task);
  // The writer goes on until the readers have read a good many records (or a bound is hit).
  for (u32 n = 1; n <= 2000000 && read.load() < 20000; ++n) {
    map* files = &bt->_file_info_map;
    for (set_node* node = map_begin(files); node != map_end(files); node = successor(files, node)) {
      auto* info = static_cast<bt_file_info*>(map_node_pair(node)->_value);
      info->_downloaded_data_size = info->_written_data_size = n;
      info->_file_percent = info->_error_code = info->_query_result = n;
      info->_publish = 1;
    }
    task->_task_status = TASK_S_RUNNING;
    bt_of(task)->_data_manager._status_code = 101;
    ASSERT_EQ(bt_update_info(task), 0);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(read.load(), 0u);
}

}  // namespace
