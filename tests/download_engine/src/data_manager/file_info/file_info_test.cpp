// File information: accepting data, flushing and closing, the written list, the percentage,
// reading back and the statistics counters.
#include <cerrno>
#include <cstring>

#include "common/ob_local_ip.h"
#include "connect_manager/resource.h"
#include "data_manager/resume_file.h"
#include "interface/ob_os.h"
#include "file_info_fixture.h"
#include "interface/ob_fs.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace fitest {
namespace {

// The tests feed fi_ through put() and decide with fm_->run() or run_one() when the queued
// creates, writes, hashes and syncs complete, so the states in between can be checked too. Results
// come back through owner_. A unit may be cached, on its way, in _writed_range or listed in the
// resume file, and these are separate states; claimed() reads the last of them from disk.
class FileInfoTest : public FileInfoFixture {
 protected:
  // The written ranges that the resume file on disk claims (units); empty without a file.
  Ranges claimed() {
    // A missing, empty or unparsable resume file gives the same empty list, so a test that expects
    // no claim does not tell these apart. Each pair is a first unit and a count, not an end: {0,
    // 128} stands for units 0-127.
    resume_file_fields f;
    const std::string data = nbtest::read_file(disk_path() + ".cfg");
    if (data.empty() || resume_file_parse(data.data(), static_cast<u32>(data.size()), &f, nullptr) != 0) return {};
    Ranges out;
    for (const range& r : f._ranges) out.emplace_back(r._index, r._num);
    return out;
  }
};

// A unit is 16384 bytes. A length is cut down to whole units, except that the unit which ends the
// file may be short, and a put that leaves no unit at all is refused and changes nothing.
TEST_F(FileInfoTest, PutCutsLengthsToWholeUnitsAndRefusesBadRanges) {
  struct Case {
    const char* what;
    u64 size;
    // num is the room in the buffer, counted in units, while length is the number of bytes
    // delivered into it. The two are checked against each other, so one unit of room refuses 16385
    // bytes.
    u32 index, num;
    s64 length;
    int result;
    Ranges received;
  };
  // 40000 bytes hold two units and 7232 bytes over, so unit 12 is not counted as received. In the
  // 20000-byte file unit 1 holds only 20000 - 16384 = 3616 bytes, which is complete because the
  // file ends there. With size 0 the end is unknown, so the 3616 bytes over are dropped.
  const Case cases[] = {
      {"40000 bytes for units 10-12 before the end", 1048576, 10, 3, 40000, 0, {{10, 2}}},
      {"10000 bytes are less than one unit", 1048576, 10, 3, 10000, FILE_INFO_BAD_RANGE, {}},
      {"the last unit of a 20000-byte file", 20000, 1, 1, 3616, 0, {{1, 1}}},
      {"data reaching past the end is cut there", 20000, 0, 2, 32768, 0, {{0, 2}}},
      {"a start past the end", 20000, 2, 1, 16384, FILE_INFO_BAD_RANGE, {}},
      {"the unit index 0xFFFFFFFF", 1048576, 0xFFFFFFFFu, 1, 16384, FILE_INFO_BAD_RANGE, {}},
      {"a length of 0", 1048576, 3, 1, 0, FILE_INFO_BAD_RANGE, {}},
      {"more data than the buffer", 1048576, 3, 1, 16384 + 1, FILE_INFO_BAD_RANGE, {}},
      {"an unknown size drops a partial unit", 0, 4, 2, 20000, 0, {{4, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with a new record, so the received list holds only what its own put added.
    fresh_record();
    start("put.bin", c.size);
    EXPECT_EQ(put(c.index, c.num, c.length), c.result);
    EXPECT_EQ(ranges_of(file_info_get_recved_range_list(&fi_)), c.received);
    // Work that the put queued is completed before the next case replaces the record.
    fm_->run();
  }
}

// Only a range whose units are all held already is refused. Units 1-2 are taken although unit 1 is
// a duplicate, because unit 2 is new.
TEST_F(FileInfoTest, ARangeAlreadyReceivedIsRefused) {
  start("twice.bin", 1048576);
  ASSERT_EQ(put(0, 2), 0);
  EXPECT_EQ(put(1, 1), FILE_INFO_ALREADY_RECEIVED);
  EXPECT_EQ(put(0, 2), FILE_INFO_ALREADY_RECEIVED);
  EXPECT_EQ(put(1, 2), 0) << "a range partly new is taken";
}

// The flush is triggered by the number of cached units, not by a block becoming whole: seven whole
// blocks stay in memory until the 128th unit arrives.
TEST_F(FileInfoTest, FlushWaitsFor128CachedUnitsThenWritesWholeBlocks) {
  start("flush.bin", 64ull << 20);  // 256 KiB blocks of 16 units
  file_info_set_is_calc_bcid(&fi_, FALSE);  // blocks hashed in memory are written at once
  // 127 units: blocks 0-6 whole (112 units) and 15 units of block 7.
  for (u32 i = 0; i < 127; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  EXPECT_TRUE(fm_->written.empty()) << "nothing is written below 128 cached units";
  // Unit 200 lies in block 200 / 16 = 12, far from the others, so it raises the count without
  // completing block 7.
  ASSERT_EQ(put(200, 1), 0);  // the 128th cached unit, in block 12
  fm_->run();
  // 112 of the 128 cached units belong to whole blocks. That is at least half, so the flush takes
  // those and leaves the partial blocks cached to be completed later.
  EXPECT_EQ(ranges_of(&fi_._writed_range), (Ranges{{0, 112}})) << "only whole blocks";
  EXPECT_EQ(ranges_of(&fi_._receiver._cur_cache_range), (Ranges{{112, 15}, {200, 1}}));
}

// With the default pool (2 MiB) a 1 GiB file's 2 MiB block can never be cached whole: the
// flush comes at half the pool, before the pipes run out of buffers.
TEST_F(FileInfoTest, FlushComesAtHalfThePoolWhenThePoolIsSmall) {
  // The pool is taken down first so that it can be set up again with this test's own limits.
  // 2097152 bytes are 128 units, which puts half the pool at 64 units, well below the usual
  // trigger of 128.
  ASSERT_EQ(dm_data_buffer_unint(), 0);
  ASSERT_EQ(initialize_data_buffer_pool(kUnit, 1, 5, 524288, 2097152), 0);
  start("pool.bin", 1ull << 30);  // 2 MiB blocks of 128 units
  ASSERT_EQ(file_info_try_create_file(&fi_), 0);
  fm_->run();
  for (u32 i = 0; i < 63; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  EXPECT_TRUE(fm_->written.empty()) << "written below half the pool";
  // This is the 64th unit: 64 * 16384 = 1048576 bytes, exactly half the pool.
  ASSERT_EQ(put(63, 1), 0);
  fm_->run();
  // The block needs 128 units and has 64, so it is written in part; holding out for a whole block
  // would leave the pool to fill up.
  EXPECT_EQ(ranges_of(&fi_._writed_range), (Ranges{{0, 64}}));
  // The block is still incomplete, and the flush causes no read back from the disk.
  EXPECT_EQ(fm_->async_reads, 0u);
}

// This is the other side of the rule for whole blocks: writing only block 120 would free 16 of 128
// units, so the flush takes everything.
TEST_F(FileInfoTest, FlushWritesEverythingWhenWholeBlocksWouldMoveLessThanHalf) {
  start("scatter.bin", 64ull << 20);
  file_info_set_is_calc_bcid(&fi_, FALSE);
  fm_->run();
  // 128 units, one in each of blocks 0-111 and a whole block 120 (16 units): 16 of 128.
  for (u32 b = 0; b < 112; ++b) ASSERT_EQ(put(b * 16, 1), 0);
  for (u32 i = 0; i < 16; ++i) ASSERT_EQ(put(120 * 16 + i, 1), 0);
  fm_->run();
  // The total is compared instead of the list because the units form 113 separate ranges.
  EXPECT_EQ(range_list_get_total_num(&fi_._writed_range), 128u);
  EXPECT_EQ(fi_._receiver._cur_cache_range._node_size, 0u);
}

// Hashing stays on in this test, so whole blocks pass through a hash job before their write, and
// both must also wait for the file to be created.
TEST_F(FileInfoTest, BuffersWaitForTheFileAndAreWrittenOnceItExists) {
  start("wait.bin", 1048576);
  // 1048576 bytes are 64 units in four blocks of 16. Completing the file triggers the write
  // although 64 is below the usual 128 cached units.
  for (u32 i = 0; i < 64; ++i) ASSERT_EQ(put(i, 1), 0);  // the whole file: written at once
  EXPECT_EQ(fm_->written.size(), 0u);
  EXPECT_EQ(fm_->jobs, 1u) << "the first whole block is hashed while the file is created";
  fm_->run();
  EXPECT_EQ(fm_->jobs, 2u) << "the other three blocks, queued behind it, go as one job";
  // The file is created once, although many puts arrived before it existed.
  EXPECT_EQ(owner_.creates, (std::vector<s32>{0}));
  EXPECT_EQ(ranges_of(&fi_._writed_range), (Ranges{{0, 64}}));
  EXPECT_EQ(nbtest::read_file(disk_path()), content_);
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0}));
  // Reaching 100 needs the blocks verified as well as written, so this also shows that both hash
  // jobs reported back.
  EXPECT_EQ(file_info_get_file_percent(&fi_), 100u);
}

// The first part covers errors that the file manager reports later, through the owner's callback.
// The second part covers those that file_info_try_create_file() returns directly.
TEST_F(FileInfoTest, CreateFailuresReachTheOwner) {
  // Lack of space keeps a code of its own, while another system error such as EACCES becomes the
  // general create failure.
  const std::pair<s32, s32> cases[] = {{OB_ERR_NO_DISK_SPACE, FILE_INFO_NO_DISK_SPACE},
                                       {EACCES, FILE_INFO_CREATE_FAILED}};
  for (auto [fm_result, owner_result] : cases) {
    fresh_record();
    fm_->create_result = fm_result;
    start("fail.bin", 1048576);
    ASSERT_EQ(file_info_try_create_file(&fi_), 0);
    fm_->run();
    EXPECT_EQ(owner_.creates, (std::vector<s32>{owner_result}));
  }
  fm_->create_result = 0;
  // The refusal is switched on before the next two checks on purpose: their own codes still come
  // back, so the directory and the name are checked before the file manager is asked.
  fm_->refuse_create = true;
  fresh_record();
  file_info_set_user_name(&fi_, nullptr, "");
  // The path is emptied by hand, so the missing directory does not depend on how the setter treats
  // an empty text.
  fi_._file_path[0] = 0;
  EXPECT_EQ(file_info_try_create_file(&fi_), FILE_INFO_NO_DIRECTORY);
  // Now only the name is missing, which shows that the directory is checked first.
  file_info_set_user_name(&fi_, nullptr, dir_.path().c_str());
  EXPECT_EQ(file_info_try_create_file(&fi_), FILE_INFO_NO_FILE_NAME);
  start("refused.bin", 1048576);
  EXPECT_EQ(file_info_try_create_file(&fi_), FILE_INFO_CREATE_REFUSED);
}

// The file manager's own error number does not reach the owner as a file result; a failed write is
// reported there as 108.
TEST_F(FileInfoTest, AFailedWriteRaisesFileResult108) {
  start("badwrite.bin", 1048576);
  file_info_set_is_calc_bcid(&fi_, FALSE);  // one write of the whole file
  fm_->run();
  fm_->write_result = 5;
  for (u32 i = 0; i < 64; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  // With hashing off the whole file goes as one write, so exactly one report is expected.
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{108}));
  // The written list grows on a successful completion, not when a write is handed over, so the
  // failed range is absent.
  EXPECT_EQ(fi_._writed_range._node_size, 0u);
}

// At 5 MiB the close saves the cache to disk first. The 50 MiB test further down shows the
// opposite choice for a large file.
TEST_F(FileInfoTest, ClosingASmallFileWritesEveryCachedBufferFirst) {
  start("small.bin", 5ull << 20);
  fm_->run();
  // Taking every second unit keeps each block incomplete and stays below 128 units, so nothing but
  // the close can cause the writes.
  for (u32 i = 0; i < 100; i += 2) ASSERT_EQ(put(i, 1), 0);  // 50 cached units, no whole block
  fm_->run();  // the file exists; nothing written yet
  ASSERT_EQ(fi_._writed_range._node_size, 0u);
  // The return value 0 only says that the close was accepted; writing, syncing and closing happen
  // in the run() that follows.
  ASSERT_EQ(file_info_close_tmp_file(&fi_), 0);
  fm_->run();
  EXPECT_EQ(range_list_get_total_num(&fi_._writed_range), 50u);
  EXPECT_EQ(fm_->synced_closes, 1u) << "the last writes are made durable before the close";
  // size() counts ranges. It equals the number of units here because units 0, 2, 4 and so on never
  // join.
  EXPECT_EQ(claimed().size(), 50u) << "the resume file is rewritten after the synced close";
  EXPECT_EQ(owner_.closes, (std::vector<s32>{0}));
  EXPECT_FALSE(file_info_has_tmp_file(&fi_));
}

// Saves on the test clock: they come at most once a second.
class FileInfoSaveTest : public FileInfoTest {
 protected:
  void SetUp() override {
    // The test clock is switched on before the base class sets up the record, so that times taken
    // during setup and during the test come from the same clock. TearDown() goes in the reverse
    // order.
    ob_test_clock_enable(5000000);
    FileInfoTest::SetUp();
  }
  void TearDown() override {
    FileInfoTest::TearDown();
    ob_test_clock_disable();
  }
};

// The resume file lists a written unit only once a sync that began after its write completed
// has completed too; writes that complete while a sync runs wait for the next one.
TEST_F(FileInfoSaveTest, TheResumeFileClaimsWrittenUnitsOnlyAfterTheirSync) {
  start("durable.bin", 8ull << 20);
  file_info_set_is_calc_bcid(&fi_, FALSE);  // the flushes are written at once
  ASSERT_EQ(file_info_try_create_file(&fi_), 0);
  fm_->run();
  for (u32 i = 0; i < 128; ++i) ASSERT_EQ(put(i, 1), 0);  // eight whole blocks: a write
  for (u32 i = 128; i < 256; ++i) ASSERT_EQ(put(i, 1), 0);  // a second write behind it
  // Both writes are queued before either completes, so run_one() below can place the second
  // completion inside the first write's sync.
  ASSERT_EQ(fm_->pending(), 2u);
  fm_->run_one();  // the first write completes: its sync begins, nothing is claimed yet
  EXPECT_EQ(range_list_get_total_num(&fi_._writed_range), 128u);
  EXPECT_EQ(fm_->syncs, 1u);
  EXPECT_EQ(claimed(), Ranges{});
  fm_->run_one();  // the second write completes while the sync runs
  EXPECT_EQ(range_list_get_total_num(&fi_._writed_range), 256u);
  // No second sync starts while one is running, and the running one does not vouch for units
  // 128-255, whose write completed after it began.
  EXPECT_EQ(fm_->syncs, 1u);
  fm_->run_one();  // the sync: the first write is claimed; the next save waits its second
  // The claim is the written list as it stood when the sync began, not the 256 units in memory
  // now. Claiming those could leave the resume file listing data that a crash then loses.
  EXPECT_EQ(claimed(), (Ranges{{0, 128}}));
  EXPECT_EQ(fm_->syncs, 1u);
  // The clock counts milliseconds, so this is the full second since the first save began. Without
  // the tick the second write would stay unclaimed, as no further completion comes to start a
  // save.
  ob_test_clock_advance(1000);
  file_info_save_cfg_when_due(&fi_);  // the owner's tick
  EXPECT_EQ(fm_->syncs, 2u);
  fm_->run();
  EXPECT_EQ(claimed(), (Ranges{{0, 256}}));
  EXPECT_TRUE(owner_.file_results.empty());
}

TEST_F(FileInfoSaveTest, SavesAfterWritesComeAtMostOnceASecond) {
  start("paced.bin", 8ull << 20);
  file_info_set_is_calc_bcid(&fi_, FALSE);
  ASSERT_EQ(file_info_try_create_file(&fi_), 0);
  fm_->run();
  // The counter is not tied to this record, so only its growth from here on is compared.
  const u64 saves = file_info_cfg_save_count();
  for (u32 i = 0; i < 128; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  EXPECT_EQ(claimed(), (Ranges{{0, 128}})) << "the first write is saved at once";
  // The second write completes at 400 ms, inside the pause. The steps then reach 400 + 599 = 999
  // ms, still too early, and one more makes 1000, when the save is due.
  ob_test_clock_advance(400);
  for (u32 i = 128; i < 256; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  file_info_save_cfg_when_due(&fi_);
  EXPECT_EQ(claimed(), (Ranges{{0, 128}})) << "saved again within the second";
  ob_test_clock_advance(599);
  file_info_save_cfg_when_due(&fi_);
  // An empty queue shows that not even a sync was begun at 999 ms.
  EXPECT_EQ(fm_->pending(), 0u);
  ob_test_clock_advance(1);
  file_info_save_cfg_when_due(&fi_);
  fm_->run();
  EXPECT_EQ(claimed(), (Ranges{{0, 256}}));
  ob_test_clock_advance(5000);
  file_info_save_cfg_when_due(&fi_);  // nothing new was written
  fm_->run();
  // Two saves for two writes: the tick after another five seconds finds nothing new in the written
  // list and does no work.
  EXPECT_EQ(file_info_cfg_save_count() - saves, 2u);
  EXPECT_EQ(fm_->syncs, 2u);
}

TEST_F(FileInfoTest, AFailedSyncClaimsNothingNewAndRaisesFileResult108) {
  start("nosync.bin", 8ull << 20);
  ASSERT_EQ(file_info_try_create_file(&fi_), 0);
  fm_->run();
  for (u32 i = 0; i < 128; ++i) ASSERT_EQ(put(i, 1), 0);
  // Only the sync fails; the write before it succeeds. The units are therefore written but not
  // known to be durable, which must keep them out of the resume file.
  fm_->sync_result = 5;
  fm_->run();
  EXPECT_EQ(claimed(), Ranges{});
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{108}));
  // The close's sync fails as well: the resume file stays as it was.
  ASSERT_EQ(file_info_close_tmp_file(&fi_), 0);
  fm_->run();
  EXPECT_EQ(claimed(), Ranges{});
  // The close passes on the sync's own error 5, while the file result above turned the same error
  // into 108.
  EXPECT_EQ(owner_.closes, (std::vector<s32>{5}));
}

// For 50 MiB the close does not wait to save what is cached or on its way. Those units have to be
// fetched again after a restart, and the resume file must not count on them.
TEST_F(FileInfoTest, ClosingALargeFileKeepsOnlyCompletedWrites) {
  start("large.bin", 50ull << 20);
  file_info_set_is_calc_bcid(&fi_, FALSE);  // whole blocks go straight to the file
  fm_->run();
  for (u32 i = 0; i < 128; ++i) ASSERT_EQ(put(i, 1), 0);  // eight whole blocks: written
  fm_->run();
  ASSERT_EQ(ranges_of(&fi_._writed_range), (Ranges{{0, 128}}));
  // There is no run() after these puts, so their write is still pending when the close begins.
  for (u32 i = 128; i < 256; ++i) ASSERT_EQ(put(i, 1), 0);  // a second write, still on the way
  for (u32 i = 300; i < 310; ++i) ASSERT_EQ(put(i, 1), 0);  // cached
  ASSERT_EQ(file_info_close_tmp_file(&fi_), 0);
  fm_->run();
  EXPECT_EQ(ranges_of(&fi_._writed_range), (Ranges{{0, 128}})) << "the cancelled write is not on disk";
  EXPECT_EQ(ranges_of(&fi_._receiver._cur_cache_range), (Ranges{{300, 10}})) << "the cache is not flushed";
  EXPECT_EQ(owner_.closes, (std::vector<s32>{0}));
}

TEST_F(FileInfoTest, ClosingWithoutAFileAnswersOnALaterTurn) {
  start("none.bin", 1048576);
  // 0 means that the answer will follow, even though there is no file to close. A caller may thus
  // rely on the callback coming after the call has returned, with or without a file.
  ASSERT_EQ(file_info_close_tmp_file(&fi_), 0);
  EXPECT_TRUE(owner_.closes.empty()) << "not inside the call";
  fm_->run();
  EXPECT_EQ(owner_.closes, (std::vector<s32>{0}));
}

TEST_F(FileInfoTest, TheWrittenListNeverHoldsUnitsThatOnlyTheCacheHeld) {
  start("sync.bin", 64ull << 20);
  fm_->run();
  for (u32 i = 0; i < 128; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();  // units 0-127 on disk
  for (u32 i = 128; i < 140; ++i) ASSERT_EQ(put(i, 1), 0);  // cached only
  // The received list is cut to units 64-135 (what an origin delivered, say).
  range_list* received = file_info_get_recved_range_list(&fi_);
  range_list_clear(received);
  // The pair is a start and a count: 64 + 72 = 136, so unit 135 is the last one kept.
  const range kept{64, 72};
  range_list_add_range(received, &kept, nullptr, nullptr);
  // The received list is the input here, and the written list and the cache are cut down to it.
  // Units 128-135 are received but only cached, so adding them to the written list would claim
  // data that is not on disk.
  ASSERT_EQ(file_info_asyn_all_recv_data(&fi_), 0);
  EXPECT_EQ(ranges_of(&fi_._writed_range), (Ranges{{64, 64}})) << "written and received";
  // Nothing counts as verified after the cut, not even blocks 4-7 (units 64-127), which remain
  // whole and written.
  EXPECT_EQ(fi_._done_check_range._node_size, 0u);
  EXPECT_EQ(ranges_of(&fi_._receiver._cur_cache_range), (Ranges{{128, 8}}));
  ASSERT_EQ(file_info_clear_all_recv_data(&fi_), 0);
  EXPECT_EQ(fi_._writed_range._node_size, 0u);
  EXPECT_EQ(fi_._receiver._cur_cache_range._node_size, 0u);
}

TEST_F(FileInfoTest, AWriteCompletingAfterItsRangeWasForgottenAddsNothing) {
  start("late.bin", 64ull << 20);
  file_info_set_is_calc_bcid(&fi_, FALSE);
  fm_->run();
  for (u32 i = 0; i < 128; ++i) ASSERT_EQ(put(i, 1), 0);  // the write is on the way
  const range gone{0, 64};
  // The range is deleted while its write is still pending. The completion reports units 0-127, but
  // only those still wanted may enter the written list, which leaves 64-127.
  ASSERT_EQ(file_info_delete_range(&fi_, &gone), 0);
  fm_->run();
  EXPECT_EQ(ranges_of(&fi_._writed_range), (Ranges{{64, 64}}));
}

// 1000000 bytes need 62 units, since 61 hold 999424. The lists count whole units, so 62 * 16384 =
// 1015808 bytes come to 101 percent, and the result has to be held at 99 until every unit is
// verified.
TEST_F(FileInfoTest, PercentageReads100OnlyWhenEverythingIsVerified) {
  start("percent.bin", 1000000);  // 62 units: the written bytes pass the size
  EXPECT_EQ(file_info_get_file_percent(&fi_), 0u);
  const range whole{0, 62};
  // The lists are filled by hand, without data or a file, because the percentage is computed from
  // them alone.
  range_list_add_range(&fi_._writed_range, &whole, nullptr, nullptr);
  range_list_add_range(&fi_._receiver._total_receive_range, &whole, nullptr, nullptr);
  EXPECT_EQ(file_info_get_file_percent(&fi_), 99u) << "computed 101, not verified";
  const range half{0, 31};
  file_info_add_check_done_range(&fi_, &half);
  EXPECT_EQ(file_info_get_file_percent(&fi_), 99u);
  const range rest{31, 31};
  file_info_add_check_done_range(&fi_, &rest);
  EXPECT_EQ(file_info_get_file_percent(&fi_), 100u);
  range_list_clear(&fi_._writed_range);
  range_list_clear(&fi_._receiver._total_receive_range);
  const range some{0, 10};
  range_list_add_range(&fi_._writed_range, &some, nullptr, nullptr);
  // 10 units are 163840 bytes, or 16.38 percent, rounded down. The verified ranges were not
  // cleared, so verification alone does not lift the percentage.
  EXPECT_EQ(file_info_get_file_percent(&fi_), 16u);
  EXPECT_EQ(file_info_get_writed_data_size(&fi_), 163840u);
  EXPECT_EQ(file_info_get_download_data_size(&fi_), 0u);
  file_info fresh;
  init_file_info(&fresh, nullptr);
  EXPECT_EQ(file_info_get_file_percent(&fresh), 0u) << "size unknown";
  unit_file_info(&fresh);
}

TEST_F(FileInfoTest, ReadDataServesTheCacheThenTheDisk) {
  start("read.bin", 1048576);
  fm_->run();
  // This caches units 3-4, and the request below asks for unit 4, so the copy has to start one
  // unit into the cached range.
  ASSERT_EQ(put(3, 2), 0);
  fm_->run();
  char out[kUnit];
  range_data_buffer request{{4, 1}, kUnit, kUnit, out};
  struct Got {
    // The start value -7 is none of the expected results, so a callback that never ran cannot pass
    // for a success.
    s32 result = -7;
    u32 length = 0;
  } got;
  auto callback = [](void* user, range_data_buffer*, s32 result, u32 length) {
    static_cast<Got*>(user)->result = result;
    static_cast<Got*>(user)->length = length;
  };
  ASSERT_EQ(file_info_read_data(&fi_, &request, callback, &got), 0) << "from the cache";
  EXPECT_EQ(std::memcmp(out, content_.data() + 4 * kUnit, kUnit), 0);
  range_data_buffer missing{{9, 1}, kUnit, kUnit, out};
  EXPECT_EQ(file_info_read_data(&fi_, &missing, callback, &got), -1) << "not received";
  // Two units would not trigger a flush by themselves; TRUE forces it.
  file_info_flush_data_to_file(&fi_, TRUE);
  // The buffer still holds the right bytes from the cached read. It is cleared so that the last
  // comparison can only pass with data from the disk.
  std::memset(out, 0, sizeof(out));
  request._data_length = kUnit;
  // Between the flush and the write's completion neither the cache nor the disk can serve the
  // unit. The caller gets an error of its own for this and may ask again later.
  EXPECT_EQ(file_info_read_data(&fi_, &request, callback, &got), FILE_INFO_READ_NOT_WRITTEN)
      << "the write is on the way";
  fm_->run();
  // A pending read fills out only when its callback runs, so the request, the buffer and got must
  // all live until then.
  EXPECT_EQ(file_info_read_data(&fi_, &request, callback, &got), FILE_INFO_READ_PENDING);
  fm_->run();
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.length, kUnit);
  EXPECT_EQ(std::memcmp(out, content_.data() + 4 * kUnit, kUnit), 0);
}

TEST_F(FileInfoTest, StatisticsCountBytesBySourceAndNat) {
  struct Case {
    const char* what;
    u32 kind;
    u8 from;
    u8 capability;
    bool private_local;
    bool good;
    // Each listed index is a counter that must receive the full 1000 bytes. One report may feed
    // two of them: a peer behind the same NAT counts in its NAT counter and again in the one for
    // the same NAT, as in {5, 7}.
    std::vector<int> counters;
  };
  const Case cases[] = {
      {"peer-hub peer, private here, public peer", 101, 1, 0x00, true, true, {2}},
      {"origin 0 peer, private here, public peer", 101, 0, 0x00, true, true, {3}},
      {"peer-hub peer behind a NAT", 101, 1, 0x01, true, true, {4}},
      {"origin 0 peer behind the same NAT", 101, 0, 0x05, true, true, {5, 7}},
      {"peer-hub peer behind the same NAT", 101, 1, 0x05, true, true, {4, 6}},
      {"public here, public peer", 101, 1, 0x00, false, true, {8}},
      {"public here, origin 0 public peer", 101, 0, 0x00, false, true, {9}},
      {"public here, NATed peer", 101, 1, 0x01, false, true, {10}},
      {"public here, origin 0 NATed peer", 101, 0, 0x01, false, true, {11}},
      {"partner CDN peer", 101, 3, 0x00, false, true, {12}},
      {"CDN-manager peer", 101, 2, 0x00, false, true, {}},
      {"a server's good bytes are not counted here", 102, 0, 0, false, true, {}},
      {"bad bytes of a CDN-manager peer", 101, 2, 0, false, false, {13}},
      {"bad bytes of a partner CDN peer", 101, 3, 0, false, false, {14}},
      {"bad bytes of another peer", 101, 4, 0, false, false, {15}},
      {"bad bytes of an HTTP server", 102, 0, 0, false, false, {16}},
      {"bad bytes of an FTP server", 103, 0, 0, false, false, {16}},
      {"bad bytes of a BitTorrent peer", 104, 0, 0, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Server kinds use the same structure, since the report functions take only its base and tell
    // the kinds apart by the value set in init_resource_info().
    p2p_resource peer{};
    init_resource_info(&peer._base, c.kind);
    peer._res_from = c.from;
    peer._peer_capability = c.capability;
    // The address is kept in network byte order: on a little-endian machine 0x0101A8C0 lies in
    // memory as C0 A8 01 01.
    ob_set_local_ip(c.private_local ? 0x0101A8C0u : 0x04030201u);  // 192.168.1.1 / 1.2.3.4
    std::memset(fi_._stat, 0, sizeof(fi_._stat));
    if (c.good) {
      file_info_handle_valid_data_report(&fi_, &peer._base, 1000);
    } else {
      file_info_handle_err_data_report(&fi_, &peer._base, 1000);
    }
    u64 expected[FILE_INFO_STAT_COUNT] = {};
    for (int i : c.counters) expected[i] = 1000;
    // The whole array is compared, so bytes landing in a counter that the case does not list fail
    // the test as well.
    EXPECT_EQ(std::memcmp(file_info_get_report_para(&fi_), expected, sizeof(expected)), 0);
  }
  // The local address is not part of the record, so it is put back for the tests that follow.
  ob_set_local_ip(0);
  file_info_add_overloap_date(&fi_, 77);
  EXPECT_EQ(file_info_get_report_para(&fi_)[FI_STAT_OVERLAP], 77u);
}

}  // namespace
}  // namespace fitest
