// File information over the real file manager on a running engine loop: a download goes from
// pool buffers through the file workers to a verified file, and a damaged block is caught when
// it is read back from disk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "common/sha1.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/file_info.h"
#include "data_manager/file_manager.h"
#include "file_info_fixture.h"
#include "nb_test_support.h"
#include "tests/common/src/asyn_frame/workers/loop_harness.h"

namespace fitest {
namespace {


// The owner, seen from the test thread.
struct LoopOwner {
  // Guards the fields below: the callbacks fill them on the loop while the test thread waits for
  // them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<s32> results;
  std::vector<s32> failed_blocks;
  bool closed = false;

  static s32 on_result(void* o, file_info*, s32 r) {
    auto* self = static_cast<LoopOwner*>(o);
    std::lock_guard<std::mutex> lock(self->mu);
    self->results.push_back(r);
    self->cv.notify_all();
    return 0;
  }
  static s32 on_check(void* o, file_info* fi, const range* b, s32 ok) {
    auto* self = static_cast<LoopOwner*>(o);
    std::lock_guard<std::mutex> lock(self->mu);
    // Turns the unit index into a block number: with 16 units per block, a check starting at unit
    // 16 is block 1. Good blocks are not recorded.
    if (!ok) self->failed_blocks.push_back(static_cast<s32>(b->_index / fi->_unit_num_per_block));
    self->cv.notify_all();
    return 0;
  }
  static s32 on_close(void* o, file_info*, s32) {
    auto* self = static_cast<LoopOwner*>(o);
    std::lock_guard<std::mutex> lock(self->mu);
    self->closed = true;
    self->cv.notify_all();
    return 0;
  }
  template <class Pred>
  bool wait(Pred pred) {
    // The predicate runs with mu held, so it must not lock mu itself. The answer is false if it
    // still fails after 30 seconds.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  }
};

// Engine calls go through loop_->run so that they happen on the loop's thread. The test thread
// uses what the lambdas captured by reference right after, so it relies on run returning only once
// they are done.
class FileInfoOnLoopTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    loop_ = std::make_unique<nbloop::Loop>();
    loop_->run([] {
      // The buffer pool and the slab come up before the file manager, and teardown takes them down
      // in the opposite order.
      ASSERT_EQ(dm_data_buffer_init(), 0);
      ASSERT_EQ(init_range_data_buffer_slab(), 0);
      ASSERT_EQ(init_file_manager_module(), 0);
      file_info_adjust_max_read_length();
    });
  }
  void TearDown() override {
    loop_->run([this] {
      // Comes first, so that buffers the record still holds are back before the allocated and
      // cached byte counts are compared.
      unit_file_info(&fi_);
      EXPECT_EQ(dm_data_buffer_allocated_bytes(), dm_data_buffer_cached_bytes()) << "a buffer leaked";
      uninit_file_manager_module();
      destroy_range_data_buffer_slab();
      dm_data_buffer_unint();
    });
    loop_->expect_nothing_left();
    loop_.reset();
    EngineTest::TearDown();
  }

  void start(const std::string& name, const std::string& content) {
    content_ = content;
    loop_->run([&] {
      // The owner and its callbacks are in place before name and size are set, so no notice can be
      // missed.
      init_file_info(&fi_, &owner_);
      file_info_register_callbacks(&fi_, nullptr, LoopOwner::on_close, LoopOwner::on_check, LoopOwner::on_result,
                                   nullptr);
      ASSERT_EQ(file_info_set_user_name(&fi_, nullptr, dir_.path().c_str()), 0);
      ASSERT_EQ(file_info_set_final_file_name(&fi_, (name + ".bv").c_str()), 0);
      file_info_set_bv_flag(&fi_);
      ASSERT_EQ(file_info_set_filesize(&fi_, content_.size()), 0);
    });
  }

  // Puts units [from, to) in two-unit buffers on the loop, from `data`.
  void put_units(u32 from, u32 to, const std::string& data) {
    // i moves on only after an accepted put, so a full pool repeats the same units.
    for (u32 i = from; i < to;) {
      const u32 num = std::min<u32>(2, to - i);
      int ret = -1;
      loop_->run([&] {
        u32 length = num * kUnit;
        char* buffer = nullptr;
        ret = dm_get_buffer_from_data_buffer(&length, &buffer);
        if (ret != 0) return;  // the pool is busy with writes: try again
        const u64 at = static_cast<u64>(i) * kUnit;
        // The last buffer may be partly filled: with 3145828 bytes, unit 192 starts at 3145728 and
        // carries 100 bytes in a buffer of at least one unit.
        const u64 n = std::min<u64>(static_cast<u64>(num) * kUnit, data.size() - at);
        std::memcpy(buffer, data.data() + at, static_cast<size_t>(n));
        const range r{i, num};
        ret = file_info_put_data(&fi_, &r, &buffer, static_cast<u32>(n), length);
        // A pointer that is still set after the put was not taken over, so the buffer has to go
        // back to the pool here.
        if (buffer != nullptr) dm_free_buffer_to_data_buffer(length, &buffer);
      });
      // Retried from outside the lambda, which leaves the loop free to finish writes and release
      // their buffers.
      if (ret == DATA_BUFFER_ALLOC_FULL) continue;
      ASSERT_EQ(ret, 0) << "unit " << i;
      i += num;
    }
  }

  void close() {
    loop_->run([&] { ASSERT_EQ(file_info_close_tmp_file(&fi_), 0); });
    // A result of 0 above only means that the close was started; the file may be read from disk
    // once on_close has come.
    ASSERT_TRUE(owner_.wait([&] { return owner_.closed; }));
  }

  nbtest::TempDir dir_;
  std::unique_ptr<nbloop::Loop> loop_;
  file_info fi_{};
  LoopOwner owner_;
  std::string content_;
};

TEST_F(FileInfoOnLoopTest, ADownloadReachesDiskVerified) {
  // The odd 100 bytes give a short last unit (193 in all) and a short last block (13 of 262144
  // bytes).
  start("real.bin", random_bytes(3 * 1048576 + 100, 5));
  const u32 units = compute_unit_num(content_.size());
  put_units(0, units, content_);
  ASSERT_TRUE(owner_.wait([&] { return !owner_.results.empty(); }));
  EXPECT_EQ(owner_.results, (std::vector<s32>{0}));
  u8 cid[SHA1_DIGEST_SIZE];
  u8 gcid[SHA1_DIGEST_SIZE];
  s32 cid_ok = 0, gcid_ok = 0, error = -1;
  loop_->run([&] {
    cid_ok = get_file_3_part_cid(&fi_, cid, &error);
    gcid_ok = get_file_gcid(&fi_, gcid);
    EXPECT_EQ(file_info_get_file_percent(&fi_), 100u);
  });
  ASSERT_EQ(cid_ok, 1) << error;
  ASSERT_EQ(gcid_ok, 1);
  const size_t s = content_.size();
  // The expected value is the SHA-1 over three joined pieces of 20480 bytes: from the start, from
  // a third of the size (byte 1048609 here) and from the end.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cid), 20),
            sha1_of(content_.substr(0, 20480) + content_.substr(s / 3, 20480) + content_.substr(s - 20480)));
  std::string hashes;
  // substr stops at the end of the content, so the thirteenth hash covers just 100 bytes. The gcid
  // is then the SHA-1 of the joined raw block hashes.
  for (size_t at = 0; at < s; at += 262144) hashes += sha1_of(content_.substr(at, 262144));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(gcid), 20), sha1_of(hashes));
  close();
  EXPECT_EQ(nbtest::read_file(dir_.file("real.bin.bv")), content_);
}

TEST_F(FileInfoOnLoopTest, ADamagedBlockIsCaughtWhenReadBackFromDisk) {
  // Exactly four blocks of 262144 bytes, or 64 units with 16 to a block.
  start("damaged.bin", random_bytes(1048576, 6));
  std::string hashes;
  for (size_t at = 0; at < content_.size(); at += 262144) hashes += sha1_of(content_.substr(at, 262144));
  loop_->run([&] {
    // The hashes of the good content are given before any data arrives, so a block that differs
    // from them can be told apart.
    ASSERT_EQ(file_info_set_hub_return_info(&fi_, content_.size(), 0, reinterpret_cast<const u8*>(hashes.data()), 4,
                                            262144),
              0);
  });
  std::string delivered = content_;
  // One flipped bit at byte 262221, which lies in unit 16, the first of block 1.
  delivered[262144 + 77] ^= 0x20;  // block 1
  put_units(0, 24, delivered);     // half of block 1, then out of memory before it completes
  // Must come between the two puts: units 16 to 23 leave memory while block 1 is incomplete, so
  // its check has to read them from the file.
  loop_->run([&] { file_info_flush_data_to_file(&fi_, TRUE); });
  put_units(24, 64, delivered);
  ASSERT_TRUE(owner_.wait([&] { return !owner_.failed_blocks.empty(); }));
  // Just block 1 fails; the three intact blocks must not be reported.
  EXPECT_EQ(owner_.failed_blocks, (std::vector<s32>{1}));
  // The end is exclusive, so this delivers units 16 to 31, all of block 1 and nothing else. The
  // final result of 0 then shows that the other blocks were kept.
  put_units(16, 32, content_);  // fetched again, good this time
  ASSERT_TRUE(owner_.wait([&] { return !owner_.results.empty(); }));
  EXPECT_EQ(owner_.results, (std::vector<s32>{0}));
  close();
  EXPECT_EQ(nbtest::read_file(dir_.file("damaged.bin.bv")), content_);
}

}  // namespace
}  // namespace fitest
