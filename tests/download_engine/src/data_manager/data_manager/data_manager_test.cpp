// The P2SP data manager with a fake task and a fake pipe: the whole way to a renamed file, sizes
// that change, blocks that fail their checks, priority ranges and the content-id checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/mempool.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/resume_file.h"
#include "dm_test_env.h"
#include "interface/ob_fs.h"

namespace dmtest {
namespace {

using enginetest::ptr;
using enginetest::R;

TEST_F(DataManagerTest, ADownloadEndsVerifiedAndRenamed) {
  start("movie.avi", 100000);
  put(0, 7, &origin_);
  io_.pump();
  EXPECT_EQ(task_log().created_ok, 1);
  EXPECT_EQ(dm_get_status_code(&dm_), DM_STATUS_SUCCESS);
  char* name = nullptr;
  ASSERT_TRUE(dm_get_filnal_file_name(&dm_, &name));
  EXPECT_STREQ(name, "movie.avi");
  EXPECT_EQ(nbtest::read_file(path("movie.avi")), source_bytes(0, 100000));
  EXPECT_FALSE(ob_file_exist(path("movie.avi.bv").c_str()));
  EXPECT_FALSE(ob_file_exist(path("movie.avi.bv.cfg").c_str()));
  u8 cid[20];
  EXPECT_EQ(dm_get_cid(&dm_, cid), 1);
  EXPECT_EQ(dm_get_calc_gcid(&dm_, cid), 1);
  u64 server = 0;
  dm_get_dl_bytes(&dm_, &server, nullptr, nullptr, nullptr);
  EXPECT_EQ(server, 100000u);
  // A stop after success tells the task once and leaves the finished file alone.
  stop();
  EXPECT_EQ(task_log().closed, 1);
  EXPECT_TRUE(ob_file_exist(path("movie.avi").c_str()));
}

// A take from a dry pool hands the cached buffers to the disk only when nothing of the file is on
// its way there: buffers on their way come back and wake the pipes, and a flush at every failed
// take would write the file a unit at a time.
TEST_F(DataManagerTest, ADryPoolFlushesOnlyWhenNothingIsOnItsWayToTheDisk) {
  const u32 u = get_data_unit_size();
  dm_data_buffer_unint();
  ASSERT_EQ(initialize_data_buffer_pool(u, 1, 5, 4 * u, 8 * u), 0);  // flushes at 4 units
  start("f.bin", 64ull * u);
  put(0, 1, &origin_);
  io_.pump();  // the file is created; one unit stays cached
  put(1, 3, &origin_);  // four cached: flushed, on their way (not yet written)
  put(4, 3, &origin_);  // three cached
  std::vector<char*> held;
  auto hold = [&](u32 units) {
    for (u32 i = 0; i < units; ++i) {
      u32 length = u;
      char* b = nullptr;
      ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &b), 0);
      held.push_back(b);
    }
  };
  auto dry_take = [&] {
    u32 length = u;
    char* b = nullptr;
    EXPECT_EQ(pi_get_data_buffer(&pipe_, &b, &length), DATA_BUFFER_ALLOC_FULL);
  };
  hold(1);
  dry_take();
  io_.pump();
  EXPECT_EQ(io_.writes, 1);  // the first four units only; the three stay cached
  hold(4);
  dry_take();  // nothing on its way now: the three go
  io_.pump();
  EXPECT_EQ(io_.writes, 2);
  for (char*& b : held) dm_free_buffer_to_data_buffer(u, &b);
}

TEST_F(DataManagerTest, SizesThatCannotBeTaken) {
  EXPECT_EQ(dm_set_file_size(&dm_, 0), DM_ERR_BAD_FILE_SIZE);
  EXPECT_EQ(dm_set_file_size(&dm_, 16383), DM_ERR_FIRST_SIZE_TOO_SMALL);
  EXPECT_EQ(dm_get_file_size(&dm_), 0u);
  ASSERT_EQ(dm_set_file_size(&dm_, 1048576), 0);
  EXPECT_EQ(dm_set_file_size(&dm_, 16383), DM_ERR_SHRINK_TOO_SMALL);
  EXPECT_EQ(dm_get_file_size(&dm_), 1048576u);
  // After the hub answered, a small first size is taken.
  data_manager small{};
  ASSERT_EQ(dm_init_data_manager(&small, nullptr), 0);
  dm_shub_no_result(&small);
  EXPECT_EQ(dm_set_file_size(&small, 1000), 0);
  EXPECT_EQ(dm_get_file_size(&small), 1000u);
  unit_file_info(&small._file_info);
  unit_correct_manager(&small._correct_manager);
  unit_range_manager(&small._range_manager);
  range_list_clear(&small._cid_range_list);
}

TEST_F(DataManagerTest, ASizeThatChangesAfterDataDropsEverythingAndTrustsOnlyTheOrigin) {
  start("big.bin", 2 * 1048576);
  put(0, 10, &origin_);
  put(20, 5, &other_);
  io_.pump();
  ASSERT_EQ(dm_get_download_data_size(&dm_), 15u * 16384);
  ASSERT_EQ(dm_set_file_size(&dm_, 3 * 1048576), 0);
  EXPECT_EQ(dm_get_file_size(&dm_), 3u * 1048576);
  EXPECT_EQ(dm_get_download_data_size(&dm_), 0u);
  EXPECT_EQ(range_list_size(dm_get_checked_range_list(&dm_)), 0u);
  EXPECT_TRUE(dm_only_use_origin(&dm_));
  EXPECT_EQ(task_log().origin_mode, 1);
  // The CID parts of the new size come first.
  range_list priority;
  range_list_init(&priority);
  EXPECT_EQ(dm_get_priority_range(&dm_, &priority), 0);
  EXPECT_NE(range_list_size(&priority), 0u);
  range_list_clear(&priority);
  // Another resource's data now counts as overlap and is not kept.
  size_ = 3 * 1048576;
  const u64 overlap_before = dm_get_report_para(&dm_)[FI_STAT_OVERLAP];
  put(40, 2, &other_);
  EXPECT_EQ(dm_get_download_data_size(&dm_), 0u);
  EXPECT_EQ(dm_get_report_para(&dm_)[FI_STAT_OVERLAP], overlap_before + 2 * 16384);
  put(40, 2, &origin_);
  EXPECT_EQ(dm_get_download_data_size(&dm_), 2u * 16384);
}

TEST_F(DataManagerTest, PriorityRangesAnswerOneExactlyOnce) {
  start("movie.avi", 1048576);
  range_list out;
  range_list_init(&out);
  EXPECT_EQ(dm_get_priority_range(&dm_, &out), 0);
  ASSERT_NE(range_list_size(&out), 0u);
  // Deliver every CID unit.
  range_list cid_units;
  range_list_init(&cid_units);
  compute_3part_range_list(1048576, &cid_units);
  for (range_list_node* n = cid_units._head_node; n != nullptr; n = n->_next_node) put(n->_range._index, n->_range._num, &origin_);
  EXPECT_EQ(dm_get_priority_range(&dm_, &out), 1);
  EXPECT_EQ(range_list_size(&dm_._correct_manager._prority_range_list), 0u);
  EXPECT_EQ(dm_get_priority_range(&dm_, &out), 0);
  range_list_clear(&cid_units);
  range_list_clear(&out);
  // The missing units are everything not received.
  range_list missing;
  range_list_init(&missing);
  ASSERT_EQ(dm_get_uncomplete_range(&dm_, &missing), 0);
  EXPECT_EQ(range_list_get_total_num(&missing) + dm_get_download_data_size(&dm_) / 16384, 64u);
  range_list_clear(&missing);
}

// Block failures: who delivered the block decides what happens.
class BlockFailureTest : public DataManagerTest {
 protected:
  // Three blocks of 16 units, the hub's hashes for all of them.
  void start_with_hub_hashes() {
    start("data.bin", 3 * 262144);
    const std::vector<u8> bcids = source_bcids(3 * 262144, 262144);
    ASSERT_EQ(dm_set_hub_return_info(&dm_, 0, bcids.data(), 3, 262144, 3 * 262144), 0);
  }
};

TEST_F(BlockFailureTest, TwoWritersAreNotBlamedAndTheBlockIsFetchedAgain) {
  start_with_hub_hashes();
  put(0, 8, &origin_, true);
  put(8, 8, &other_);
  io_.pump();  // the block's check runs on a file worker
  EXPECT_FALSE(file_info_range_is_recv(&dm_._file_info, ptr(R(0, 16))));
  EXPECT_EQ(other_._error_blocks, 0);
  EXPECT_EQ(origin_._error_blocks, 0);
  EXPECT_FALSE(dm_only_use_origin(&dm_));
  EXPECT_EQ(dm_get_status_code(&dm_), DM_STATUS_RUNNING);
  // Nobody is remembered for the failed units: any resource may bring them again.
  put(0, 16, &third_);
  io_.pump();
  EXPECT_TRUE(file_info_range_is_check(&dm_._file_info, ptr(R(0, 16))));
}

TEST_F(BlockFailureTest, OneOtherWriterIsBlamed) {
  start_with_hub_hashes();
  put(16, 16, &other_, true);
  io_.pump();
  EXPECT_EQ(other_._error_blocks, 1);
  EXPECT_FALSE(file_info_range_is_recv(&dm_._file_info, ptr(R(16, 16))));
  EXPECT_EQ(dm_get_report_para(&dm_)[FI_STAT_BAD_SERVER], 16u * 16384);
  EXPECT_FALSE(dm_only_use_origin(&dm_));
}

TEST_F(BlockFailureTest, BadDataFromTheOriginDropsEveryOtherResourcesData) {
  start_with_hub_hashes();
  put(0, 16, &other_);
  put(32, 16, &origin_);
  io_.pump();
  ASSERT_TRUE(file_info_range_is_check(&dm_._file_info, ptr(R(0, 16))));
  put(16, 16, &origin_, true);
  io_.pump();
  EXPECT_TRUE(dm_only_use_origin(&dm_));
  EXPECT_EQ(task_log().origin_mode, 1);
  EXPECT_FALSE(file_info_range_is_recv(&dm_._file_info, ptr(R(0, 16))));
  EXPECT_TRUE(file_info_range_is_recv(&dm_._file_info, ptr(R(32, 16))));
  EXPECT_FALSE(file_info_range_is_recv(&dm_._file_info, ptr(R(16, 16))));
  // What the other server delivered is no longer checked; the origin's block 2, whole in memory,
  // may be verified again.
  EXPECT_FALSE(file_info_range_is_check(&dm_._file_info, ptr(R(0, 16))));
  EXPECT_FALSE(file_info_range_is_check(&dm_._file_info, ptr(R(16, 16))));
}

// Flushes of four units that each hold two blocks' pieces: the blocks are hashed side by side in
// one job, and each is judged on its own bytes alone (block 1 has one flipped byte).
// The jobs run every 2, 3 or 4 turns: the longer the wait, the more flushes queue behind the
// running job and go to the worker with the next one.
class BlocksSideBySideTest : public BlockFailureTest, public ::testing::WithParamInterface<int> {};

TEST_P(BlocksSideBySideTest, BlocksHashedSideBySideAreJudgedEachOnItsOwnBytes) {
  const u32 u = get_data_unit_size();
  const int pump_every = GetParam();
  dm_data_buffer_unint();
  ASSERT_EQ(initialize_data_buffer_pool(u, 1, 5, 4 * u, 8 * u), 0);  // flushes at 4 units
  start_with_hub_hashes();
  // Two units of one block, then two of the next, round the three blocks in order.
  u32 next[3] = {0, 16, 32};
  for (int turn = 0; turn < 24; ++turn) {
    const int block = turn % 3;
    put(next[block], 2, &other_, block == 1 && next[block] == 22);
    next[block] += 2;
    if (turn % pump_every == pump_every - 1) io_.pump();
  }
  io_.pump();
  io_.pump();
  EXPECT_TRUE(file_info_range_is_check(&dm_._file_info, ptr(R(0, 16))));
  EXPECT_TRUE(file_info_range_is_check(&dm_._file_info, ptr(R(32, 16))));
  EXPECT_FALSE(file_info_range_is_recv(&dm_._file_info, ptr(R(16, 16))));
  EXPECT_EQ(other_._error_blocks, 1);
}

INSTANTIATE_TEST_SUITE_P(Pumps, BlocksSideBySideTest, ::testing::Values(2, 3, 4));

// A complete block's job takes the cached start of another block along (hashed beside it instead
// of alone later): those units leave the cache with the job and are written after it, and the
// other block's hash goes on from them when its rest comes. Its verdict is its own: damage in the
// start taken along fails it, and only it.
class CachedStartAlongTest : public BlockFailureTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CachedStartAlongTest, ACompleteBlockTakesAnotherBlocksCachedStartAlong) {
  const bool damaged = GetParam();
  start_with_hub_hashes();
  put(16, 8, &other_, damaged);  // block 1's start, cached
  ASSERT_TRUE(file_info_range_is_cached(&dm_._file_info, ptr(R(16, 8))));
  put(0, 16, &origin_);  // block 0 complete: its job starts
  EXPECT_FALSE(file_info_range_is_cached(&dm_._file_info, ptr(R(16, 8)))) << "the start stayed behind";
  io_.pump();
  io_.pump();
  EXPECT_TRUE(file_info_range_is_check(&dm_._file_info, ptr(R(0, 16))));
  EXPECT_TRUE(file_info_range_is_write(&dm_._file_info, ptr(R(16, 8))));
  put(24, 8, &other_);
  io_.pump();
  io_.pump();
  EXPECT_EQ(file_info_range_is_check(&dm_._file_info, ptr(R(16, 16))), damaged ? FALSE : TRUE);
  EXPECT_EQ(file_info_range_is_recv(&dm_._file_info, ptr(R(16, 16))), damaged ? FALSE : TRUE);
  EXPECT_EQ(other_._error_blocks, damaged ? 1 : 0);
  EXPECT_EQ(origin_._error_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Start, CachedStartAlongTest, ::testing::Values(false, true));

// Memory that runs out while a complete block's buffers go to its hash job loses none of them: a
// buffer the job cannot take stays cached, so every unit that counts as received reaches the disk.
// The parameter is the number of allocations that still succeed in the put that completes block 0.
class DryMemoryAtACompleteBlockTest : public DataManagerTest, public ::testing::WithParamInterface<int> {};

TEST_P(DryMemoryAtACompleteBlockTest, EveryReceivedUnitReachesTheDisk) {
  const u32 u = get_data_unit_size();
  start("data.bin", 3 * 262144);
  put(0, 1, &origin_);
  io_.pump();  // the file is created
  put(1, 14, &origin_);
  char* buffer = nullptr;
  u32 buffer_length = u;
  ASSERT_EQ(pi_get_data_buffer(&pipe_, &buffer, &buffer_length), 0);
  std::memcpy(buffer, source_bytes(15ull * u, u).data(), u);
  const range last{15, 1};
  pipe_._p_resource = &origin_;
  mpool_test_fail_allocations(GetParam());
  pi_put_data(&pipe_, &last, &buffer, u, buffer_length, &origin_);
  mpool_test_fail_allocations(-1);
  if (buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, &buffer);  // refused
  for (int i = 0; i < 4; ++i) io_.pump();
  ASSERT_EQ(file_info_flush_data_to_file(&dm_._file_info, TRUE), 0);
  for (int i = 0; i < 4; ++i) io_.pump();
  for (u32 unit = 0; unit < 16; ++unit) {
    if (!file_info_range_is_recv(&dm_._file_info, ptr(R(unit, 1)))) continue;
    EXPECT_TRUE(file_info_range_is_write(&dm_._file_info, ptr(R(unit, 1))))
        << "unit " << unit << " counts as received but never reached the disk";
  }
  const std::string on_disk = nbtest::read_file(path("data.bin.bv"));
  ASSERT_GE(on_disk.size(), 15ull * u);
  EXPECT_EQ(on_disk.substr(0, 15ull * u), source_bytes(0, 15ull * u));
}

INSTANTIATE_TEST_SUITE_P(Successes, DryMemoryAtACompleteBlockTest, ::testing::Range(0, 12));

// A file above the close-flush limit keeps cached data out of the resume file: after the origin
// fails, only units that are both the origin's and on disk may be listed.
TEST_F(BlockFailureTest, AfterTheOriginFailsTheResumeFileListsOnlyBytesOnDisk) {
  const u64 size = 12ull * 1048576;  // 48 blocks of 256 KiB
  start("large.bin", size);
  const std::vector<u8> bcids = source_bcids(size, 262144);
  ASSERT_EQ(dm_set_hub_return_info(&dm_, 0, bcids.data(), 48, 262144, size), 0);
  put(0, 128, &origin_);   // eight whole blocks: written
  io_.pump();
  ASSERT_TRUE(file_info_range_is_write(&dm_._file_info, ptr(R(0, 128))));
  put(128, 8, &origin_);   // half a block, cached
  put(144, 16, &other_);   // a block from another server, verified in memory, cached
  put(160, 16, &origin_, true);
  io_.pump();
  ASSERT_TRUE(dm_only_use_origin(&dm_));
  stop();
  const std::string cfg = nbtest::read_file(path("large.bin.bv.cfg"));
  resume_file_fields f;
  ASSERT_EQ(resume_file_parse(cfg.data(), static_cast<u32>(cfg.size()), &f, nullptr), 0);
  ASSERT_FALSE(f._ranges.empty());
  const std::string on_disk = nbtest::read_file(path("large.bin.bv"));
  for (const range& r : f._ranges) {
    const u64 pos = static_cast<u64>(r._index) * 16384;
    const u64 len = static_cast<u64>(r._num) * 16384;
    ASSERT_LE(pos + len, on_disk.size()) << r._index;
    EXPECT_EQ(on_disk.substr(pos, len), source_bytes(pos, len)) << r._index;
  }
}

class SuccessChecksTest : public DataManagerTest {};

TEST_F(SuccessChecksTest, AHubCidThatDiffersEndsIn105WithBothFilesKept) {
  start("movie.avi", 100000);
  u8 wrong[20];
  std::memset(wrong, 0x11, sizeof wrong);
  dm_set_cid(&dm_, wrong);
  put(0, 7, &origin_);
  io_.pump();
  EXPECT_EQ(dm_get_status_code(&dm_), DM_STATUS_CID_MISMATCH);
  EXPECT_EQ(dm_._is_finishing, 0u);
  EXPECT_TRUE(file_info_has_tmp_file(&dm_._file_info));
  EXPECT_TRUE(ob_file_exist(path("movie.avi.bv").c_str()));
  EXPECT_TRUE(ob_file_exist(path("movie.avi.bv.cfg").c_str()));
  EXPECT_FALSE(ob_file_exist(path("movie.avi").c_str()));
  stop();
  EXPECT_TRUE(ob_file_exist(path("movie.avi.bv").c_str()));
  EXPECT_TRUE(ob_file_exist(path("movie.avi.bv.cfg").c_str()));
}

TEST_F(SuccessChecksTest, Status114ReadsAsRunningAndTheRetryComputesTheCid) {
  start("movie.avi", 100000);
  // The completion arrives while no memory can be had for the CID: the success stops at 114.
  dm_._file_info._on_file_result = [](void* owner, file_info*, s32 result) -> s32 {
    if (result == 0) static_cast<data_manager*>(owner)->_status_code = DM_STATUS_NO_MEMORY_CID;
    return SUCCESS;
  };
  put(0, 7, &origin_);
  io_.pump();
  ASSERT_EQ(dm_._status_code, DM_STATUS_NO_MEMORY_CID);
  EXPECT_FALSE(file_info_cid_is_valid(&dm_._file_info));
  EXPECT_EQ(dm_get_status_code(&dm_), DM_STATUS_RUNNING);
  ASSERT_EQ(dm_handle_extra_things(&dm_), 0);
  io_.pump();
  EXPECT_TRUE(file_info_cid_is_valid(&dm_._file_info));
  EXPECT_EQ(dm_get_status_code(&dm_), DM_STATUS_SUCCESS);
  EXPECT_TRUE(ob_file_exist(path("movie.avi").c_str()));
}

TEST_F(DataManagerTest, DataAfterAStopIsOverlapAndTheDispatcherHearsOfFinishedPipes) {
  start("movie.avi", 100000);
  EXPECT_EQ(pi_notify_dispatch_data_finish(&pipe_), 0);
  EXPECT_EQ(task_log().dispatched, 1);
  EXPECT_EQ(pi_get_file_size(&pipe_), 100000u);
  EXPECT_EQ(pi_get_file_type(&pipe_), 0);  // no hub suffix
  stop();
  EXPECT_EQ(dm_get_status_code(&dm_), DM_STATUS_STOPPED);
  put(0, 1, &origin_);
  EXPECT_EQ(dm_get_report_para(&dm_)[FI_STAT_OVERLAP], 16384u);
}

}  // namespace
}  // namespace dmtest
