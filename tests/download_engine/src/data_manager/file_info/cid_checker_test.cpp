// Block sizes, block checks from memory and from disk, the no-need-check list, and the content
// ids against an independent hashlib oracle.
#include <cstdio>
#include <sstream>

#include "common/sha1.h"
#include "data_manager/file_info_internal.h"
#include "file_info_fixture.h"

namespace fitest {
namespace {

std::string hex(const u8* bytes, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}


TEST(BlockSize, FollowsTheFileSize) {
  const std::pair<u64, u32> cases[] = {
      {0, 262144},
      {1, 262144},
      {128ull << 20, 262144},
      {(128ull << 20) + 1, 524288},
      {256ull << 20, 524288},
      {(256ull << 20) + 1, 1048576},
      {(512ull << 20) + 1, 2097152},
      {10ull << 30, 2097152},
  };
  for (auto [size, block] : cases) EXPECT_EQ(compute_block_size(size), block) << size;
}

TEST(CidRanges, CoverTheThreeParts) {
  ASSERT_EQ(settings_initialize(), 0);
  ASSERT_EQ(init_range_module(), 0);
  const std::pair<u64, Ranges> cases[] = {
      {61440, {{0, 4}}},
      {61441, {{0, 4}}},  // 0-20479, 20480-40959 and 40961-61440 touch units 0 to 3
      {1000000, {{0, 2}, {20, 2}, {59, 3}}},
  };
  for (const auto& [size, expected] : cases) {
    range_list out;
    range_list_init(&out);
    ASSERT_EQ(compute_3part_range_list(size, &out), 0);
    EXPECT_EQ(ranges_of(&out), expected) << size;
    range_list_clear(&out);
  }
  uninit_range_module();
  settings_uninitialize();
}

class CidCheckerTest : public FileInfoFixture {
 protected:
  // The true block hashes of the content.
  std::string block_hashes() const {
    std::string out;
    const size_t block = compute_block_size(content_.size());
    for (size_t at = 0; at < content_.size(); at += block) out += sha1_of(content_.substr(at, block));
    return out;
  }
  void give_hub_hashes() {
    const std::string hashes = block_hashes();
    const u32 count = static_cast<u32>(hashes.size() / SHA1_DIGEST_SIZE);
    ASSERT_EQ(file_info_set_hub_return_info(&fi_, content_.size(), 7, reinterpret_cast<const u8*>(hashes.data()),
                                            count, compute_block_size(content_.size())),
              0);
  }
  // The second half of each of the first blocks (of 16 units) reaches the disk, then every first
  // half is put: each block can only be checked from the disk, once the next flush writes it.
  void second_halves_first(u32 blocks) {
    for (u32 block = 0; block < blocks; ++block) {
      for (u32 i = block * 16 + 8; i < block * 16 + 16; ++i) ASSERT_EQ(put(i, 1), 0);
    }
    ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
    fm_->run();
    for (u32 block = 0; block < blocks; ++block) {
      for (u32 i = block * 16; i < block * 16 + 8; ++i) ASSERT_EQ(put(i, 1), 0);
    }
  }
  bool all_received_lists_lack(const range& r) {
    return !range_list_is_relevant(file_info_get_recved_range_list(&fi_), &r) &&
           !range_list_is_relevant(&fi_._writed_range, &r);
  }
};

TEST_F(CidCheckerTest, SizesGiveBlocksAndHashTables) {
  const struct {
    u64 size;
    u32 block;
    u32 units;
    u32 count;
  } cases[] = {
      {128ull << 20, 262144, 16, 512},
      {(128ull << 20) + 1, 524288, 32, 257},
      {10ull << 30, 2097152, 128, 5120},
      {20000, 262144, 16, 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(file_info_set_filesize(&fi_, c.size), 0);
    EXPECT_EQ(file_info_get_blocksize(&fi_), c.block);
    EXPECT_EQ(fi_._unit_num_per_block, c.units);
    EXPECT_EQ(file_info_get_bcid_num(&fi_), c.count);
    EXPECT_FALSE(file_info_bcid_valid(&fi_));
  }
}

TEST_F(CidCheckerTest, HubInfoThatDoesNotDescribeTheFileIsRefused) {
  start("hub.bin", 1048576);
  const std::string hashes(4 * SHA1_DIGEST_SIZE, 'x');
  const auto* h = reinterpret_cast<const u8*>(hashes.data());
  EXPECT_EQ(file_info_set_hub_return_info(&fi_, 1048576, 0, h, 3, 262144), OB_ERR_INVALID_ARGUMENT)
      << "count";
  EXPECT_EQ(file_info_set_hub_return_info(&fi_, 1048576, 0, h, 4, 0), OB_ERR_INVALID_ARGUMENT)
      << "no block size";
  EXPECT_EQ(file_info_set_hub_return_info(&fi_, 1048576, 0, h, 4, 262145), OB_ERR_INVALID_ARGUMENT)
      << "not whole units";
  EXPECT_FALSE(file_info_bcid_valid(&fi_));
  EXPECT_EQ(file_info_set_hub_return_info(&fi_, 1048576, 0, h, 4, 262144), 0);
  EXPECT_TRUE(file_info_bcid_valid(&fi_));
}

TEST_F(CidCheckerTest, ContentIdsAgreeWithTheOracle) {
  const u64 sizes[] = {1, 20000, 61440, 61441, 262145, 3 * 262144 + 5, (5ull << 20) + 123};
  const std::string oracle = nbtest::source_dir() + "/tests/download_engine/src/data_manager/file_info/cid_oracle.py";
  u32 seed = 11;
  for (u64 size : sizes) {
    SCOPED_TRACE(size);
    fresh_record();
    start(("ids" + std::to_string(size)).c_str(), size, seed++);
    put_all();
    fm_->run();
    ASSERT_EQ(owner_.file_results, (std::vector<s32>{0}));
    ASSERT_EQ(nbtest::read_file(disk_path()), content_);
    u8 cid[SHA1_DIGEST_SIZE];
    u8 gcid[SHA1_DIGEST_SIZE];
    s32 error = -1;
    ASSERT_EQ(get_file_3_part_cid(&fi_, cid, &error), 1);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(get_file_gcid(&fi_, gcid), 1);
    int status = -1;
    const std::string answer = nbtest::run_command("/usr/bin/python3 " + oracle + " " + disk_path(), &status);
    ASSERT_EQ(status, 0) << answer;
    std::istringstream words(answer);
    std::string want_cid, want_gcid;
    u32 want_block = 0;
    words >> want_cid >> want_gcid >> want_block;
    EXPECT_EQ(hex(cid, sizeof(cid)), want_cid);
    EXPECT_EQ(hex(gcid, sizeof(gcid)), want_gcid);
    EXPECT_EQ(file_info_get_blocksize(&fi_), want_block);
    file_info_set_cid(&fi_, cid);
    file_info_set_gcid(&fi_, gcid);
    EXPECT_EQ(file_info_check_cid(&fi_, &error), 1);
    EXPECT_EQ(file_info_check_gcid(&fi_), 1);
    fm_->run();
  }
}

TEST_F(CidCheckerTest, CidPartsAndTheGcidOfOneBlock) {
  start("parts.bin", 61441);
  put_all();
  u8 cid[SHA1_DIGEST_SIZE];
  s32 error = 0;
  ASSERT_EQ(get_file_3_part_cid(&fi_, cid, &error), 1);
  const std::string parts = content_.substr(0, 20480) + content_.substr(20480, 20480) + content_.substr(40961);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cid), 20), sha1_of(parts));
  u8 gcid[SHA1_DIGEST_SIZE];
  ASSERT_EQ(get_file_gcid(&fi_, gcid), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(gcid), 20), sha1_of(sha1_of(content_)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file_info_get_bcid_buffer(&fi_)), 20), sha1_of(content_))
      << "the computed block hash is kept";
}

TEST_F(CidCheckerTest, WithoutHubHashesEveryBlockPassesAndKeepsItsHash) {
  start("nohub.bin", 1048576 + 5000);  // five blocks, the last one short
  put_all();
  fm_->run();
  EXPECT_EQ(owner_.failed_blocks(16), std::vector<s32>{});
  EXPECT_EQ(owner_.checks.size(), 5u);
  const std::string hashes = block_hashes();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file_info_get_bcid_buffer(&fi_)), hashes.size()), hashes);
  EXPECT_TRUE(file_info_is_all_checked(&fi_));
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0}));
  file_info_has_block_need_check(&fi_);
  fm_->run();
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0})) << "file result 0 comes once";
}

TEST_F(CidCheckerTest, ABadBlockInMemoryIsReportedFailedAndForgotten) {
  start("membad.bin", 1048576);
  give_hub_hashes();
  const std::string good = content_;
  content_[2 * 262144 + 100] ^= 0x55;  // block 2 arrives damaged
  put_all();
  fm_->run();
  EXPECT_EQ(owner_.failed_blocks(16), std::vector<s32>{2});
  EXPECT_EQ(fm_->async_reads, 0u) << "checked from memory";
  const range block2{32, 16};
  EXPECT_TRUE(all_received_lists_lack(block2));
  EXPECT_TRUE(owner_.file_results.empty());
  {
    // check_block itself says why.
    list empty;
    list_init(&empty);
    EXPECT_EQ(check_block(&fi_, 4, &empty, FALSE), FILE_INFO_BLOCK_OUT_OF_RANGE);
    EXPECT_EQ(check_block(&fi_, 2, &empty, FALSE), FILE_INFO_BLOCK_NOT_CACHED);
  }
  content_ = good;
  for (u32 i = 32; i < 48; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0}));
  EXPECT_EQ(nbtest::read_file(disk_path()), good);
}

// A block that left memory half-way, in order, is hashed on from memory: nothing is read back,
// whichever way its pieces reach the file.
TEST_F(CidCheckerTest, ABlockThatLeftMemoryHalfWayIsHashedOnFromMemory) {
  start("halfway.bin", 1048576);
  for (u32 i = 0; i < 24; ++i) ASSERT_EQ(put(i, 1), 0);  // block 0 whole, half of block 1
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
  fm_->run();
  for (u32 i = 24; i < 28; ++i) ASSERT_EQ(put(i, 1), 0);
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);  // a second piece, still in order
  fm_->run();
  for (u32 i = 28; i < 64; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  EXPECT_EQ(fm_->async_reads, 0u) << "a block was read back";
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0}));
  const std::string hashes = block_hashes();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file_info_get_bcid_buffer(&fi_)), hashes.size()), hashes);
}

// Buffers that reach across block boundaries (five units against blocks of sixteen): each
// block is hashed once its units are cached, the next one started from the shared buffer.
TEST_F(CidCheckerTest, BuffersReachingAcrossBlocksAreHashedInOrder) {
  start("across.bin", 1048576);
  for (u32 i = 0; i < 64; i += 5) ASSERT_EQ(put(i, i + 5 <= 64 ? 5 : 64 - i), 0);
  fm_->run();
  EXPECT_EQ(fm_->async_reads, 0u) << "a block was read back";
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0}));
  const std::string hashes = block_hashes();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file_info_get_bcid_buffer(&fi_)), hashes.size()), hashes);
  EXPECT_EQ(nbtest::read_file(disk_path()), content_);
}

// A block whose second half reached the disk before its first (another connection's data) can
// only be hashed from the disk.
TEST_F(CidCheckerTest, ABadBlockReadBackFromDiskIsReportedFailedAndForgotten) {
  start("diskbad.bin", 1048576);
  give_hub_hashes();
  content_[262144 + 5] ^= 0x01;  // block 1 arrives damaged
  for (u32 i = 24; i < 32; ++i) ASSERT_EQ(put(i, 1), 0);  // the second half of block 1
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);  // leaves memory before it is complete
  fm_->run();
  for (u32 i = 0; i < 24; ++i) ASSERT_EQ(put(i, 1), 0);
  for (u32 i = 32; i < 64; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  EXPECT_GT(fm_->async_reads, 0u) << "read back";
  EXPECT_EQ(owner_.failed_blocks(16), std::vector<s32>{1});
  EXPECT_TRUE(all_received_lists_lack(range{16, 16}));
  EXPECT_TRUE(owner_.file_results.empty());
  EXPECT_FALSE(file_info_is_all_checked(&fi_));
}

TEST_F(CidCheckerTest, AReadErrorDuringACheckBecomesTheFileResult) {
  start("readerr.bin", 1048576);
  for (u32 i = 8; i < 16; ++i) ASSERT_EQ(put(i, 1), 0);  // block 0's second half first
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
  fm_->run();
  fm_->read_result = 5;
  for (u32 i = 0; i < 8; ++i) ASSERT_EQ(put(i, 1), 0);
  for (u32 i = 16; i < 64; ++i) ASSERT_EQ(put(i, 1), 0);
  fm_->run();
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{5}));
  EXPECT_FALSE(fi_check_under_way(&fi_));
}

// A check whose read back was cancelled leaves its block unchecked and out of the queue: the
// next write elsewhere must still bring it back, though it asks only its own blocks.
TEST_F(CidCheckerTest, ABlockWhoseCheckReadWasCancelledIsCheckedAfterALaterWrite) {
  start("cancelled.bin", 1048576);
  give_hub_hashes();
  for (u32 i = 8; i < 16; ++i) ASSERT_EQ(put(i, 1), 0);  // block 0's second half first
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
  fm_->run();
  fm_->read_result = FM_ERR_READ_CANCELLED;
  for (u32 i = 0; i < 8; ++i) ASSERT_EQ(put(i, 1), 0);
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
  fm_->run();
  ASSERT_GT(fm_->async_reads, 0u) << "block 0 was read back";
  EXPECT_FALSE(file_info_block_is_checked(&fi_, 0));
  fm_->read_result = 0;
  for (u32 i = 16; i < 64; ++i) ASSERT_EQ(put(i, 1), 0);
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
  fm_->run();
  EXPECT_TRUE(file_info_is_all_checked(&fi_));
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0}));
}

// Every block's second half reaches the disk first, so every block is read back: one read a
// block (its units up to 1 MiB), the short last unit's bytes only, each hash the block's own.
TEST_F(CidCheckerTest, BlocksReadBackFromDiskTakeOneReadEachAndKeepTheirTrueHashes) {
  start("readback.bin", 1048576 - 5000);  // four blocks of 16 units, the last unit short
  ASSERT_NO_FATAL_FAILURE(second_halves_first(4));
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
  fm_->run();
  EXPECT_EQ(fm_->async_reads, 4u);
  EXPECT_TRUE(file_info_is_all_checked(&fi_));
  const std::string hashes = block_hashes();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file_info_get_bcid_buffer(&fi_)), hashes.size()), hashes);
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0}));
}

// Blocks that can only be read back (their second halves reached the disk first) are checked
// two at a time, each with its own read and hash job, and each keeps its own verdict.
TEST_F(CidCheckerTest, BlocksReadBackAreCheckedTwoAtATimeWithTheirOwnVerdicts) {
  start("twoatonce.bin", 1048576);  // four blocks of 16 units
  give_hub_hashes();
  content_[2 * 262144 + 7] ^= 0x01;  // block 2 arrives damaged
  ASSERT_NO_FATAL_FAILURE(second_halves_first(4));
  fm_->hold_jobs = true;
  ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
  fm_->run();
  EXPECT_EQ(fm_->held_jobs(), 2u) << "two blocks' hashes out at once";
  EXPECT_EQ(fm_->async_reads, 2u);
  while (fm_->held_jobs() != 0) {
    fm_->release_jobs();
    fm_->hold_jobs = true;
    fm_->run();
  }
  fm_->hold_jobs = false;
  fm_->run();
  EXPECT_EQ(fm_->async_reads, 4u);
  EXPECT_EQ(owner_.failed_blocks(16), std::vector<s32>{2});
  EXPECT_EQ(owner_.checks.size(), 4u);
  EXPECT_TRUE(all_received_lists_lack(range{32, 16}));
  for (u32 b : {0u, 1u, 3u}) EXPECT_TRUE(file_info_block_is_checked(&fi_, b)) << b;
  EXPECT_FALSE(fi_check_under_way(&fi_));
}

// The hash of a block read back runs on a file worker and may come back after its file closed,
// after the record went, or after the checks were abandoned: it then judges nothing, and what it
// held is freed once (the sanitizer's leak and use-after-free checks watch the rest).
TEST_F(CidCheckerTest, AReadBackHashComingBackLateJudgesNothingAndFreesItsBuffer) {
  enum What { kFileClosed, kRecordGone, kChecksReset };
  for (What what : {kFileClosed, kRecordGone, kChecksReset}) {
    SCOPED_TRACE(what);
    start("late.bin", 1048576);
    give_hub_hashes();
    for (u32 i = 8; i < 16; ++i) ASSERT_EQ(put(i, 1), 0);  // block 0's second half first
    ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
    fm_->run();
    for (u32 i = 0; i < 8; ++i) ASSERT_EQ(put(i, 1), 0);
    const u32 reads = fm_->async_reads;
    ASSERT_EQ(file_info_flush_data_to_file(&fi_, TRUE), 0);
    while (fm_->async_reads == reads) ASSERT_TRUE(fm_->run_one());
    fm_->hold_jobs = true;  // the read back is on its way: its hash is held
    fm_->run();
    ASSERT_EQ(fm_->held_jobs(), 1u);
    ASSERT_TRUE(owner_.checks.empty());
    switch (what) {
      case kFileClosed:
        ASSERT_EQ(file_info_close_tmp_file(&fi_), 0);
        fm_->run();
        EXPECT_EQ(owner_.closes, (std::vector<s32>{0}));
        unit_file_info(&fi_);
        break;
      case kRecordGone:
        unit_file_info(&fi_);
        break;
      case kChecksReset:
        ASSERT_EQ(file_info_reset_bcid_info(&fi_), 0);
        break;
    }
    fm_->release_jobs();
    fm_->run();
    if (what == kChecksReset) {
      // The block is read and hashed again, and judged once.
      ASSERT_EQ(owner_.checks.size(), 1u);
      EXPECT_EQ(owner_.checks[0].second, 1);
      EXPECT_EQ(fm_->async_reads, reads + 2);
      fresh_record();
    } else {
      EXPECT_TRUE(owner_.checks.empty());
      fresh_record(false);
    }
  }
}

TEST_F(CidCheckerTest, OnlyMediaFilesTakeNoNeedCheckRanges) {
  start("movie.mp4", 4194304);  // 16 blocks of 16 units
  for (u32 i = 0; i < 3; ++i) {
    const range r{i * 16, 16};
    EXPECT_TRUE(file_info_add_no_need_check_range(&fi_, &r)) << i;
  }
  const range fourth{48, 16};
  EXPECT_FALSE(file_info_add_no_need_check_range(&fi_, &fourth)) << "more than three blocks";
  fresh_record();
  start("notes.txt", 4194304);
  const range r{0, 16};
  EXPECT_FALSE(file_info_add_no_need_check_range(&fi_, &r));
  EXPECT_EQ(fi_._no_need_check_range._node_size, 0u);
}

TEST_F(CidCheckerTest, ANoNeedCheckBlockStandsDespiteTheHubHash) {
  start("clip.avi", 1048576);
  give_hub_hashes();
  const range block1{16, 16};
  ASSERT_TRUE(file_info_add_no_need_check_range(&fi_, &block1));
  content_[262144 + 9] ^= 0x10;
  put_all();
  fm_->run();
  EXPECT_EQ(owner_.failed_blocks(16), std::vector<s32>{});
  EXPECT_EQ(owner_.file_results, (std::vector<s32>{0}));
}

}  // namespace
}  // namespace fitest
