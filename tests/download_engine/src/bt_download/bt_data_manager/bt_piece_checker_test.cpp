// The piece checker over real sub-files (the sub-file manager on the scripted file manager) and
// its tmp file, with a torrent whose piece hashes are those of random content: tmp pieces
// verified from the tmp file, a piece read partly from a sub-file's cache and partly from its
// disk, a corrupt byte, the wait for the disk (or for a buffer) and the timer, and a hash list
// one byte short.
#include "bt_download/bt_data_manager/bt_piece_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bt_download/bt_data_manager/bt_sub_file_manager.h"
#include "bt_torrent_fixture.h"
#include "nb_engine.h"

namespace {

using namespace bttest;
using fitest::Ranges;
using fitest::ranges_of;

class PieceCheckerTest : public BtTorrentFixture {
 protected:
  void SetUp() override {
    BtTorrentFixture::SetUp();
    bt_checker_set_dm_ops(&kOps);
    current_ = this;
    range_list_init(&received_);
  }
  void TearDown() override {
    if (checker_live_) bt_uninit_piece_checker(&checker_);
    if (files_live_) bfm_uninit_struct(&files_);
    fm_->run();
    range_list_clear(&received_);
    brs_uninit_struct(&brs_);
    bt_checker_set_dm_ops(nullptr);
    current_ = nullptr;
    BtTorrentFixture::TearDown();
  }

  // The torrent with true piece hashes, the selected files open; the checker's copy of the list
  // is hash_delta bytes longer or shorter (the parser refuses a short list, so it is made here).
  void start(const std::vector<u32>& selected, int hash_delta = 0) {
    parse_torrent();
    ASSERT_EQ(brs_init_struct(&brs_, tp_, selected.data(), static_cast<u32>(selected.size())), 0);
    const std::string data = dir_.path() + "/";
    ASSERT_EQ(bfm_init_struct(&files_, this, tp_, selected.data(), static_cast<u32>(selected.size()), data.c_str(),
                              static_cast<u32>(data.size())),
              0);
    files_live_ = true;
    bfm_dispatch_common_file(&files_);
    // A copy of the hash list of exactly its length, so a read past it is caught.
    exact_hashes_.assign(hashes_.begin(), hashes_.end());
    exact_hashes_.resize(exact_hashes_.size() + hash_delta);
    ASSERT_EQ(bt_init_piece_checker(&checker_, this, &brs_, exact_hashes_.data(),
                                    static_cast<u32>(exact_hashes_.size()), data.c_str(),
                                    "0123456789ABCDEF0123456789ABCDEF01234567.tmp"),
              0);
    checker_live_ = true;
    for (u32 f : selected) ASSERT_EQ(bt_checker_add_need_check_file(&checker_, f), 0);
  }

  // Units of a selected file into its sub-file; received in the padded space.
  void put_file_units(u32 file, u32 first, u32 num, int corrupt_at = -1) {
    std::string content = file_bytes(file);
    if (corrupt_at >= 0) content[corrupt_at] ^= 0x5A;
    for (u32 u = first; u < first + num; ++u) {
      u32 length = kUnit;
      char* buffer = nullptr;
      ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
      const size_t at = static_cast<size_t>(u) * kUnit;
      const size_t n = std::min<size_t>(kUnit, content.size() - at);
      std::memcpy(buffer, content.data() + at, n);
      const range r{u, 1};
      ASSERT_EQ(bfm_put_data(&files_, file, &r, &buffer, static_cast<u32>(n), length, nullptr), 0);
      range padded{};
      ASSERT_EQ(brs_file_range_to_padding_range(&brs_, file, &r, &padded), 0);
      range_list_add_range(&received_, &padded, nullptr, nullptr);
    }
  }
  // Padded units as the tmp file takes them: each unit's bytes padded to a whole unit.
  int put_tmp(u32 first, u32 num, int corrupt_at = -1) {
    std::string data;
    for (u32 u = first; u < first + num; ++u) {
      u32 file = 0;
      range r{u, 1}, file_range{};
      EXPECT_EQ(brs_padding_range_to_sub_file_range(&brs_, &r, &file, &file_range), 0);
      const u64 at = kOffsets[file] + static_cast<u64>(file_range._index) * kUnit;
      const u64 end = std::min<u64>(at + kUnit, kOffsets[file] + kSizes[file]);
      std::string unit = stream_.substr(at, end - at);
      unit.resize(kUnit, '\0');
      data += unit;
    }
    if (corrupt_at >= 0) data[corrupt_at] ^= 0x5A;
    const range r{first, num};
    return bt_checker_put_data(&checker_, &r, data.data(), static_cast<u32>(data.size()), static_cast<u32>(data.size()));
  }
  void recv(u32 first, u32 num) {
    const range r{first, num};
    bt_checker_recv_range(&checker_, &r);
  }
  Ranges tmp_need() {
    range_list l;
    range_list_init(&l);
    bt_checker_get_need_download_range(&checker_, &l);
    Ranges out = ranges_of(&l);
    range_list_clear(&l);
    return out;
  }

  static PieceCheckerTest* of(void* dm) { return static_cast<PieceCheckerTest*>(dm); }
  static s32 is_cached(void* dm, u32 f, const range* r) { return bfm_range_is_cached(&of(dm)->files_, f, r); }
  static int cache(void* dm, u32 f, const range* r, list* out) {
    return bfm_get_sub_file_cache_data(&of(dm)->files_, f, r, out);
  }
  static s32 on_disk(void* dm, u32 f, const range* r) { return bfm_range_is_write(&of(dm)->files_, f, r); }
  static int read(void* dm, u32 f, range_data_buffer* node, pipe_read_data_callback cb, void* user) {
    ++of(dm)->disk_reads_;
    return bfm_read_data_buffer(&of(dm)->files_, f, node, cb, user);
  }
  static s32 received(void* dm, const range* r) { return range_list_is_include(&of(dm)->received_, r); }
  static int written(void* dm, const range* r) {
    of(dm)->tmp_written_.emplace_back(r->_index, r->_num);
    return 0;
  }
  static int finished(void* dm, u32 piece, const range* /*covering*/, s32 ok) {
    of(dm)->verdicts_.push_back("piece " + std::to_string(piece) + (ok ? " ok" : " bad"));
    return 0;
  }
  static constexpr bt_checker_dm_ops kOps{is_cached, cache, on_disk, read, received, written, finished};

  static PieceCheckerTest* current_;
  std::vector<u8> exact_hashes_;
  bt_range_switch brs_{};
  bt_file_manager files_{};
  bool files_live_ = false;
  bt_piece_checker checker_{};
  bool checker_live_ = false;
  range_list received_{};
  Ranges tmp_written_;
  std::vector<std::string> verdicts_;
  u32 disk_reads_ = 0;
};

PieceCheckerTest* PieceCheckerTest::current_ = nullptr;

TEST_F(PieceCheckerTest, TmpPiecesAreVerifiedFromTheTmpFileWithTheNeighboursBytes) {
  start({1});  // the middle file only
  EXPECT_EQ(tmp_need(), (Ranges{{2, 3}, {8, 4}}));
  ASSERT_EQ(put_tmp(2, 3), 0);
  ASSERT_EQ(put_tmp(8, 4), 0);  // one call of four units
  EXPECT_TRUE(tmp_need().empty());
  const range outside{5, 1};
  EXPECT_EQ(bt_checker_put_data(&checker_, &outside, "x", 1, 1), BT_ERR_NOT_TMP_RANGE);
  fm_->run();
  // Piece 5 (of the unselected last file) lies in the tmp range of piece 4 and is complete too.
  EXPECT_EQ(verdicts_, (std::vector<std::string>{"piece 1 ok", "piece 4 ok", "piece 5 ok"}));
  EXPECT_EQ(tmp_written_, (Ranges{{2, 1}, {3, 1}, {4, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}}));
  EXPECT_EQ(disk_reads_, 0u);

  // A corrupt byte in a tmp piece: it fails and its units are needed again.
  verdicts_.clear();
  ASSERT_EQ(put_tmp(8, 4, 3 * kUnit + 7), 0);
  fm_->run();
  EXPECT_EQ(verdicts_, std::vector<std::string>{"piece 4 bad"});  // piece 5, queued behind it, goes
  EXPECT_EQ(tmp_need(), (Ranges{{8, 4}}));
}

TEST_F(PieceCheckerTest, APieceIsHashedInUnitOrderFromTheDiskAndTheCache) {
  start({1});
  // Piece 2 is units 1-3 of file b: two on disk, the third still in the cache.
  put_file_units(1, 1, 2);
  bfm_notify_flush_data(&files_);
  fm_->run();
  put_file_units(1, 3, 1);
  const range third{3, 1};
  ASSERT_EQ(bfm_range_is_cached(&files_, 1, &third), 1);
  recv(4, 3);
  fm_->run();
  EXPECT_EQ(verdicts_, std::vector<std::string>{"piece 2 ok"});
  EXPECT_EQ(disk_reads_, 1u);  // the two on disk in one read, the third from the cache
}

TEST_F(PieceCheckerTest, AUnitOnItsWayToTheDiskWaitsForTheTimerAndABadPieceDropsTheQueuedOnesItTouches) {
  start({1});
  put_file_units(1, 1, 3, 2 * kUnit + 100);  // piece 2 with a corrupt byte
  bfm_notify_flush_data(&files_);           // handed to the disk, not yet written
  recv(4, 3);
  EXPECT_EQ(bt_checker_is_waiting(&checker_), 1);
  // Piece 1 (sharing unit 4 with piece 2) completes in the tmp file meanwhile and is queued, and
  // piece 2 again through that unit.
  ASSERT_EQ(put_tmp(2, 3), 0);
  fm_->run();
  // Both are behind piece 2: queued, or gathered with their verdicts held back.
  EXPECT_EQ(bt_checker_queue_size(&checker_) + list_size(&checker_._hashing), 3u);
  EXPECT_TRUE(verdicts_.empty());
  bt_checker_on_timer(&checker_);
  fm_->run();
  EXPECT_EQ(verdicts_, std::vector<std::string>{"piece 2 bad"});
  EXPECT_EQ(bt_checker_queue_size(&checker_), 0u);  // pieces 1 and 2 went with it
  EXPECT_EQ(list_size(&checker_._hashing), 0u);
  EXPECT_EQ(bt_checker_is_waiting(&checker_), 0);
}

// On a running loop: once the write on its way lands, the parked check goes on by its short
// retry, well before the 3000 ms timer, with no further unit coming in to wake it.
TEST_F(PieceCheckerTest, ACheckParkedForTheDiskGoesOnShortlyAfterTheWriteLands) {
  nbtest::EngineHarness engine({nbtest::device_ops(nullptr), nbtest::loop()});
  ASSERT_EQ(engine.up(), 0);
  engine.run([&] {
    start({1});
    put_file_units(1, 1, 3);
    bfm_notify_flush_data(&files_);  // handed to the disk, not yet written
    recv(4, 3);
    EXPECT_EQ(bt_checker_is_waiting(&checker_), 1);
    EXPECT_NE(checker_._retry_timer, 0u);
  });
  // The scripted disk writes and reads as the loop turns; nothing calls the checker's timer.
  EXPECT_TRUE(engine.wait_until(
      [&] {
        fm_->run();
        return !verdicts_.empty();
      },
      1500));
  engine.run([&] {
    EXPECT_EQ(verdicts_, std::vector<std::string>{"piece 2 ok"});
    EXPECT_EQ(bt_checker_is_waiting(&checker_), 0);
    EXPECT_EQ(checker_._retry_timer, 0u);
    bt_uninit_piece_checker(&checker_);
    checker_live_ = false;
    bfm_uninit_struct(&files_);
    files_live_ = false;
    fm_->run();
  });
  engine.stop();
}

// The pipes hold the whole pool while the disk catches up: a piece read from disk lands in the
// piece's own memory and is verified all the same; a tmp piece, read a unit at a time through a
// pool buffer, waits for the timer instead of being dropped.
TEST_F(PieceCheckerTest, WithThePoolSpentADiskReadGoesOnAndATmpReadWaitsForTheTimer) {
  start({1});
  put_file_units(1, 1, 3);
  bfm_notify_flush_data(&files_);
  fm_->run();
  ASSERT_EQ(put_tmp(2, 3), 0);  // piece 1's copies, not yet written
  std::vector<std::pair<char*, u32>> taken;  // what the pipes hold
  for (;;) {
    u32 length = kUnit;
    char* buffer = nullptr;
    if (dm_get_buffer_from_data_buffer(&length, &buffer) != 0) break;
    taken.emplace_back(buffer, length);
  }
  for (int i = 0; i < 3; ++i) {  // and the three the tmp copies give back once written
    u32 length = kUnit;
    char* buffer = nullptr;
    ASSERT_EQ(dm_get_buffer_past_cap(&length, &buffer), 0);
    taken.emplace_back(buffer, length);
  }
  recv(4, 3);  // piece 2, all on disk
  fm_->run();  // its read, and the tmp writes that complete piece 1 (and queue piece 2 again)
  fm_->run();
  EXPECT_EQ(verdicts_, std::vector<std::string>{"piece 2 ok"});
  EXPECT_EQ(bt_checker_is_waiting(&checker_), 1);
  for (auto& [buffer, length] : taken) dm_free_buffer_to_data_buffer(length, &buffer);
  for (int i = 0; i < 6 && verdicts_.size() < 3; ++i) {
    bt_checker_on_timer(&checker_);
    fm_->run();
  }
  EXPECT_EQ(verdicts_, (std::vector<std::string>{"piece 2 ok", "piece 1 ok", "piece 2 ok"}));
  EXPECT_EQ(disk_reads_, 2u);  // piece 2's three units, all on disk, in one read each time
}

TEST_F(PieceCheckerTest, AHashListOneByteShortFailsTheLastPieceWithoutReadingPastIt) {
  start({2}, -1);  // the last file: pieces 4 and 5, both in the tmp range of piece 4
  ASSERT_EQ(put_tmp(8, 4), 0);
  fm_->run();
  EXPECT_EQ(verdicts_, (std::vector<std::string>{"piece 4 ok", "piece 5 bad"}));
}

// Hash jobs held by the test and run in the order it chooses (the file workers finish in any
// order).
struct HeldJobs {
  struct Job {
    fi_io_job job;
    void* arg;
    fi_io_job_done done;
    void* owner;
  };
  static inline std::vector<Job> jobs;
  static int hold(fi_io_job job, void* arg, fi_io_job_done done, void* owner) {
    jobs.push_back(Job{job, arg, done, owner});
    return 0;
  }
  explicit HeldJobs() {
    jobs.clear();
    file_info_io_ops ops = *file_info_io();
    ops.run_job = hold;
    file_info_set_io_ops(&ops);
  }
  void run(size_t i) {
    jobs[i].job(jobs[i].arg);
    jobs[i].done(jobs[i].owner, 0);
  }
};

// Pieces 2 (units 4-6) and 3 (units 6-8) share unit 6; both are gathered (from the cache and
// the disk); piece 2 is hashed alone and piece 3, with no partner, waits for that job.
struct OrderCase {
  const char* name;
  int corrupt_at;  // in file b; -1 none; 3 * kUnit + 100 lies in piece 2's part of unit 6
  bool tear_down;  // the checker goes while piece 2's job is out
  std::vector<std::string> verdicts;
  size_t jobs;  // piece 3's starts once piece 2 passed
};

class PieceCheckerOrderTest : public PieceCheckerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(PieceCheckerOrderTest, VerdictsGoOutInQueueOrderAndABadPieceSilencesTheLaterOneItTouches) {
  const OrderCase& c = GetParam();
  HeldJobs held;
  start({1});
  put_file_units(1, 1, 6, c.corrupt_at);
  recv(4, 5);
  fm_->run();
  bt_checker_on_timer(&checker_);  // a unit was on its way to the disk
  fm_->run();
  ASSERT_EQ(held.jobs.size(), 1u);
  if (c.tear_down) {
    bt_uninit_piece_checker(&checker_);
    checker_live_ = false;
  }
  for (size_t i = 0; i < held.jobs.size(); ++i) held.run(i);
  EXPECT_EQ(verdicts_, c.verdicts);
  EXPECT_EQ(held.jobs.size(), c.jobs);
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceCheckerOrderTest,
                         ::testing::Values(OrderCase{"BothGood", -1, false, {"piece 2 ok", "piece 3 ok"}, 2},
                                           OrderCase{"EarlierBad", 3 * static_cast<int>(kUnit) + 100, false,
                                                     {"piece 2 bad"}, 1},
                                           OrderCase{"CheckerGoneMeanwhile", -1, true, {}, 1}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Every file complete at once, all on disk (the pieces that straddle two files are tmp pieces
// here): piece 0 is hashed alone, pieces 2 and 3 in one job while that is out; the pair's job
// finishes first, the verdicts still go out in queue order, and a bad piece in a pair is judged
// alone (its partner passes). A checker gone while both jobs are out frees every piece.
struct PairCase {
  const char* name;
  int corrupt_at;  // in file b; 60000 lies in piece 3
  bool tear_down;
  std::vector<std::string> verdicts;
};

class PieceCheckerPairTest : public PieceCheckerTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PieceCheckerPairTest, PiecesHashedTwoToAJobKeepTheirOwnVerdictsInQueueOrder) {
  const PairCase& c = GetParam();
  start({0, 1, 2});
  put_file_units(0, 0, 3);
  put_file_units(1, 0, 7, c.corrupt_at);
  put_file_units(2, 0, 2);
  bfm_notify_flush_data(&files_);
  for (int i = 0; i < 3; ++i) fm_->run();  // written (and the files' own block hashes done)
  HeldJobs held;
  recv(0, 12);
  for (int i = 0; i < 3; ++i) fm_->run();  // the pieces' reads
  ASSERT_EQ(held.jobs.size(), 2u);
  if (c.tear_down) {
    bt_uninit_piece_checker(&checker_);
    checker_live_ = false;
  }
  held.run(1);
  EXPECT_TRUE(verdicts_.empty());  // piece 0's comes first
  held.run(0);
  EXPECT_EQ(verdicts_, c.verdicts);
  EXPECT_EQ(held.jobs.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceCheckerPairTest,
                         ::testing::Values(PairCase{"AllGood", -1, false, {"piece 0 ok", "piece 2 ok", "piece 3 ok"}},
                                           PairCase{"OneBadInAPair", 60000, false,
                                                    {"piece 0 ok", "piece 2 ok", "piece 3 bad"}},
                                           PairCase{"CheckerGoneMeanwhile", -1, true, {}}),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

TEST_F(PieceCheckerTest, TearDownWithAReadOutFreesTheCheck) {
  start({1});
  put_file_units(1, 1, 3);
  bfm_notify_flush_data(&files_);
  fm_->run();
  recv(4, 3);  // the first disk read is out
  ASSERT_EQ(disk_reads_, 1u);
  bt_uninit_piece_checker(&checker_);
  checker_live_ = false;
  fm_->run();
  EXPECT_TRUE(verdicts_.empty());
}

}  // namespace
