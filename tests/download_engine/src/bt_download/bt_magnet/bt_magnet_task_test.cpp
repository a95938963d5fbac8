// A BitTorrent task that holds a magnet task: the refresh reads the fetch's state and turns the
// task into a BitTorrent task over the fetched .torrent (the files it chooses), fails it, or
// waits; the delete frees such a task at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../bt_task_fixture.h"
#include "bt_download/bt_magnet/bt_magnet_data_manager.h"
#include "bt_download/bt_magnet/bt_magnet_task.h"
#include "common/mempool.h"
#include "interface/ob_fs.h"

namespace {

using torrenttest::FileSpec;
using torrenttest::multi_torrent;

class MagnetTaskTest : public bttest::BtTaskTest {
 protected:
  void SetUp() override {
    BtTaskTest::SetUp();
    module();
  }
  // A magnet task over the directory (given without its "/") whose fetch is in `status`, with
  // the .torrent of those files already in place when files are given.
  bt_magnet_task* magnet(u32 status, const std::vector<FileSpec>& files = {}) {
    auto* m = new bt_magnet_task();
    m->_kind = BT_MAGNET_REQUESTER_KIND;
    m->_seed_name = "fetched.torrent";
    m->_status = status;
    EXPECT_EQ(bt_magnet_data_manager_init(&m->_data_manager, m, dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
    if (!files.empty()) {
      EXPECT_TRUE(nbtest::write_file(dir_.file("fetched.torrent"), multi_torrent("t", files)));
    }
    return m;
  }
  download_task* holder(bt_magnet_task* m) {
    download_task* task = nullptr;
    EXPECT_EQ(bt_create_task(&task), 0);
    EXPECT_EQ(bt_init_magnet_task(task, m, 0), 0);
    EXPECT_EQ(bt_start_task(task), 0);
    EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_RUNNING));
    return task;
  }
  // The chosen files, by the task's user records.
  std::vector<u32> chosen(download_task* task, u32 file_count) {
    std::vector<u32> out;
    for (u32 i = 0; i < file_count; ++i) {
      int ret = 0;
      user_record(task, i, &ret);
      if (ret == 0) out.push_back(i);
    }
    return out;
  }
};

struct ChoiceCase {
  const char* name;
  std::vector<FileSpec> files;
  std::vector<u32> chosen;
};

std::vector<FileSpec> many_files(u32 n) {
  std::vector<FileSpec> files;
  for (u32 i = 0; i < n; ++i) files.push_back({{"f" + std::to_string(i)}, 600});
  return files;
}
std::vector<u32> first(u32 n) {
  std::vector<u32> out;
  for (u32 i = 0; i < n; ++i) out.push_back(i);
  return out;
}

class Conversion : public MagnetTaskTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Once the .torrent is in, the refresh makes a running BitTorrent task of it in the magnet
// task's directory (with the "/" it lacked), without padding files, files below 512 bytes and
// files past the 300th.
TEST_P(Conversion, TorrentBecomesTheTaskWithTheChosenFiles) {
  download_task* task = holder(magnet(BM_TORRENT_OK, GetParam().files));
  ASSERT_EQ(bt_update_info(task), 0);
  live_.push_back(task);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_RUNNING));
  EXPECT_EQ(bt_of(task)->_magnet_task, nullptr);
  EXPECT_EQ(std::string(bt_of(task)->_data_path), dir_.path() + "/");
  EXPECT_EQ(chosen(task, static_cast<u32>(GetParam().files.size())), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conversion,
    ::testing::Values(ChoiceCase{"PaddingAndSmallFilesAreLeftOut",
                                 {{{"a"}, 1024}, {{"_____padding_file_0"}, 5000}, {{"c"}, 100}},
                                 {0}},
                      ChoiceCase{"FileOf512BytesIsChosen", {{{"a"}, 511}, {{"b"}, 512}}, {1}},
                      ChoiceCase{"AtMostThreeHundredFiles", many_files(500), first(300)}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// A .torrent that cannot become a task (no file worth choosing) fails the task with 15415; a
// failed fetch fails it with 15414; either is freed at once by the delete.
TEST_F(MagnetTaskTest, FailuresAndTheirDelete) {
  download_task* unusable = holder(magnet(BM_TORRENT_OK, {{{"a"}, 100}, {{"b"}, 200}}));
  EXPECT_NE(bt_update_info(unusable), 0);
  EXPECT_EQ(unusable->_task_status, static_cast<u32>(TASK_S_FAILED));
  EXPECT_EQ(unusable->_failed_code, static_cast<u32>(BT_ERR_MAGNET_TO_TASK));
  EXPECT_EQ(bt_update_info(unusable), 0);  // failed: nothing more happens
  EXPECT_EQ(unusable->_failed_code, static_cast<u32>(BT_ERR_MAGNET_TO_TASK));
  EXPECT_EQ(bt_delete_task(unusable), 0);

  download_task* failed = holder(magnet(BM_FAILED));
  EXPECT_EQ(bt_update_info(failed), 0);
  EXPECT_EQ(failed->_task_status, static_cast<u32>(TASK_S_FAILED));
  EXPECT_EQ(failed->_failed_code, static_cast<u32>(BT_ERR_MAGNET_FETCH_FAILED));
  EXPECT_EQ(bt_of(failed)->_magnet_task, nullptr);
  EXPECT_EQ(bt_delete_task(failed), 0);
}

// A conversion that runs out of memory at any allocation of the task's build fails the task with
// 15415 and leaves the record to the task manager: the refresh after it changes nothing and the
// delete frees it once, whatever the build had opened by then.
TEST_F(MagnetTaskTest, ConversionOutOfMemoryAtEachAllocationFailsTheTaskOnce) {
  int failures = 0;
  for (s32 allowed = 0; allowed < 10000; ++allowed) {
    download_task* task = holder(magnet(BM_TORRENT_OK, {{{"a"}, 40000}, {{"b"}, 70000}}));
    mpool_test_fail_allocations(allowed);
    const int ret = bt_update_info(task);
    mpool_test_fail_allocations(-1);
    if (ret == 0) {
      live_.push_back(task);
      EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_RUNNING));
      break;
    }
    ++failures;
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_FAILED));
    EXPECT_EQ(task->_failed_code, static_cast<u32>(BT_ERR_MAGNET_TO_TASK));
    fm_->run();  // whatever the failed build left closing ends now
    EXPECT_EQ(bt_update_info(task), 0);
    EXPECT_EQ(task->_failed_code, static_cast<u32>(BT_ERR_MAGNET_TO_TASK));
    EXPECT_EQ(bt_stop_task(task), 0);  // the task manager stops a failed task before its delete
    EXPECT_EQ(bt_delete_task(task), 0);
    fm_->run();
  }
  EXPECT_GT(failures, 5);
}

// A conversion whose build fails after its data manager was made (the dispatcher step) leaves
// the data manager closing; the record stays the task manager's, failed with 15415, whether the
// close notice comes before its stop and delete (freed at once) or after (the delete answers
// later and the notice frees it, with the signal). ASan sees a second free or a late use.
class LastStepFailure : public MagnetTaskTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LastStepFailure, TaskFailsAndItsRecordIsFreedOnce) {
  const bool notice_first = GetParam();
  download_task* task = holder(magnet(BM_TORRENT_OK, {{{"a"}, 40000}, {{"b"}, 70000}}));
  bt_test_fail_dispatcher_step(DT_ERR_INVALID_ARGUMENT);
  const int ret = bt_update_info(task);
  bt_test_fail_dispatcher_step(0);
  EXPECT_EQ(ret, DT_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_FAILED));
  EXPECT_EQ(task->_failed_code, static_cast<u32>(BT_ERR_MAGNET_TO_TASK));
  u8 none[20] = {};
  EXPECT_EQ(bt_get_task_connect_manager(task, none, nullptr), nullptr);
  EXPECT_EQ(bt_add_bt_peer_resource(task, 0x7F000001, 6881), 0);  // dropped
  const u32 signals = bttest::g_signals;
  if (notice_first) fm_->run();
  EXPECT_EQ(bt_update_info(task), 0);  // failed: nothing more happens
  EXPECT_EQ(task->_failed_code, static_cast<u32>(BT_ERR_MAGNET_TO_TASK));
  EXPECT_EQ(bt_stop_task(task), 0);
  EXPECT_EQ(bt_delete_task(task), notice_first ? 0 : DM_ERR_DEFERRED);
  fm_->run();
  EXPECT_EQ(bttest::g_signals, signals + (notice_first ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Orders, LastStepFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "CloseNoticeBeforeDelete" : "DeleteBeforeCloseNotice");
                         });

// While the metadata comes, the refresh changes nothing and stop keeps the fetch; the delete
// frees the task at once with the collector's piece file.
TEST_F(MagnetTaskTest, FetchingTaskIsDeletedAtOnce) {
  bt_magnet_task* m = magnet(BM_FETCHING);
  int pipe = 0;
  ASSERT_EQ(bt_magnet_data_manager_set_metadata_size(&m->_data_manager, &pipe, 20000, 2), 0);
  const std::string piece(16384, 'x');
  ASSERT_EQ(bt_magnet_data_manager_write_data(&m->_data_manager, &pipe, 0, piece.data(), 16384), 0);
  download_task* task = holder(m);
  EXPECT_EQ(bt_update_info(task), 0);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_RUNNING));
  EXPECT_EQ(bt_stop_task(task), 0);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_STOPPED));
  EXPECT_EQ(bt_of(task)->_magnet_task, m);
  u8 none[20] = {};
  EXPECT_EQ(bt_is_task_exist_by_gcid(task, none), 0);
  const std::string piece_file = dir_.file(std::string(40, '0') + ".meta.0");
  EXPECT_EQ(ob_file_exist(piece_file.c_str()), 1);
  EXPECT_EQ(bt_delete_task(task), 0);
  EXPECT_EQ(ob_file_exist(piece_file.c_str()), 0);
}

// The restart flag of the magnet task makes the converting refresh answer -1.
TEST_F(MagnetTaskTest, RestartFlagAnswersMinusOne) {
  bt_magnet_task* m = magnet(BM_TORRENT_OK, {{{"a"}, 4096}});
  m->_restart = 1;
  download_task* task = holder(m);
  EXPECT_EQ(bt_update_info(task), -1);
  live_.push_back(task);
  EXPECT_EQ(task->_task_status, static_cast<u32>(TASK_S_RUNNING));
}

}  // namespace
