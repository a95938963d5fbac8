// The upload readers over real sub-files (the sub-file manager on the scripted file manager):
// a cached block completing at once, a block over two files from disk and cache, the wait for a
// unit on its way to the disk, an unselected file, closing during a read, read errors and their
// retries, and a tick of a foreign timer.
#include "bt_download/bt_data_manager/bt_pipe_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "bt_download/bt_data_manager/bt_sub_file_manager.h"
#include "bt_torrent_fixture.h"
#include "common/mempool.h"

namespace {

using namespace bttest;

struct Done {
  int calls = 0;
  s32 result = 99;
  u32 length = 0;
  std::string bytes;
};

class PipeReaderTest : public BtTorrentFixture {
 protected:
  u32 seed() const override { return 13; }
  void SetUp() override {
    BtTorrentFixture::SetUp();
    bpr_set_reader_ops(&kOps);
    parse_torrent();
    const u32 selected[] = {0, 1};
    ASSERT_EQ(brs_init_struct(&brs_, tp_, selected, 2), 0);
    const std::string data = data_path();
    ASSERT_EQ(bfm_init_struct(&files_, this, tp_, selected, 2, data.c_str(), static_cast<u32>(data.size())), 0);
    bfm_dispatch_common_file(&files_);
    ASSERT_EQ(bprm_init_list(&readers_, this, &brs_), 0);
  }
  void TearDown() override {
    bprm_uninit_list(&readers_);
    bfm_uninit_struct(&files_);
    fm_->run();
    brs_uninit_struct(&brs_);
    bpr_set_reader_ops(nullptr);
    BtTorrentFixture::TearDown();
  }
  // Units of a file into its sub-file (cached until flushed).
  void put(u32 file, u32 first, u32 num) {
    const std::string content = file_bytes(file);
    for (u32 u = first; u < first + num; ++u) {
      u32 length = kUnit;
      char* buffer = nullptr;
      ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
      const size_t at = static_cast<size_t>(u) * kUnit;
      const size_t n = std::min<size_t>(kUnit, content.size() - at);
      std::memcpy(buffer, content.data() + at, n);
      const range r{u, 1};
      ASSERT_EQ(bfm_put_data(&files_, file, &r, &buffer, static_cast<u32>(n), length, nullptr), 0);
    }
  }
  void to_disk() {
    bfm_notify_flush_data(&files_);
    fm_->run();
  }
  // Asks for the block (pos, length) of the stream; the buffer and range are handed over.
  int ask(u64 pos, u32 length) {
    void* buffer = nullptr;
    void* r = nullptr;
    EXPECT_EQ(ob_malloc(length, &buffer), 0);
    EXPECT_EQ(ob_malloc(sizeof(bt_range), &r), 0);
    *static_cast<bt_range*>(r) = bt_range{pos, length};
    const int ret = bpr_read_block(&readers_, static_cast<bt_range*>(r), static_cast<char*>(buffer), length, on_done, &done_);
    if (ret != 0) {
      ob_free(buffer);
      ob_free(r);
    }
    return ret;
  }
  static void on_done(void* pipe, bt_range* r, char* buffer, s32 result, u32 length) {
    auto* d = static_cast<Done*>(pipe);
    ++d->calls;
    d->result = result;
    d->length = length;
    d->bytes.assign(buffer, result == 0 ? length : 0);
    ob_free(buffer);
    ob_free(r);
  }

  static PipeReaderTest* of(void* dm) { return static_cast<PipeReaderTest*>(dm); }
  static s32 can_read(void* dm, u32 f) { return bfm_range_is_can_read(&of(dm)->files_, f); }
  static s32 cached(void* dm, u32 f, const range* r) { return bfm_range_is_cached(&of(dm)->files_, f, r); }
  static int cache(void* dm, u32 f, const range* r, list* out) {
    return bfm_get_sub_file_cache_data(&of(dm)->files_, f, r, out);
  }
  static s32 on_disk(void* dm, u32 f, const range* r) { return bfm_range_is_write(&of(dm)->files_, f, r); }
  static int read(void* dm, u32 f, range_data_buffer* node, pipe_read_data_callback cb, void* user) {
    ++of(dm)->reads_;
    return bfm_read_data_buffer(&of(dm)->files_, f, node, cb, user);
  }
  static constexpr bt_reader_ops kOps{can_read, cached, cache, on_disk, read};

  bt_range_switch brs_{};
  bt_file_manager files_{};
  bt_pipe_reader_list readers_{};
  Done done_;
  u32 reads_ = 0;
};

TEST_F(PipeReaderTest, ACachedBlockCompletesAtOnce) {
  put(1, 0, 2);
  fm_->run();  // the engine file is created; the units stay cached
  ASSERT_EQ(ask(40000 + 16384, 16384), 0);  // unit 1 of b
  EXPECT_EQ(done_.calls, 1);
  EXPECT_EQ(done_.result, 0);
  EXPECT_EQ(done_.bytes, stream_.substr(40000 + 16384, 16384));
  EXPECT_EQ(reads_, 0u);
  EXPECT_EQ(bprm_reader_count(&readers_), 0u);
}

TEST_F(PipeReaderTest, ABlockOverTwoFilesReadsFromDiskAndCopiesFromTheCache) {
  put(0, 2, 1);
  to_disk();    // a's last unit on disk
  put(1, 0, 1);  // b's first unit in memory
  fm_->run();
  ASSERT_EQ(ask(32768, 16384), 0);
  EXPECT_EQ(done_.calls, 0);
  fm_->run();
  EXPECT_EQ(done_.calls, 1);
  EXPECT_EQ(done_.result, 0);
  EXPECT_EQ(done_.bytes, stream_.substr(32768, 16384));
  EXPECT_EQ(reads_, 1u);
}

TEST_F(PipeReaderTest, AUnitOnItsWayToTheDiskIsAwaitedOnTheRetryTick) {
  put(1, 0, 1);
  fm_->run();
  put(1, 1, 1);
  bfm_notify_flush_data(&files_);  // handed to the disk, not written yet
  ASSERT_EQ(ask(40000 + 10000, 20000), 0);
  bprm_retry_tick(&readers_, 0);  // still not on disk: waits on
  EXPECT_EQ(done_.calls, 0);
  fm_->run();  // the writes land
  bprm_retry_tick(&readers_, 0);
  fm_->run();
  EXPECT_EQ(done_.calls, 1);
  EXPECT_EQ(done_.result, 0);
  EXPECT_EQ(done_.bytes, stream_.substr(50000, 20000));
}

TEST_F(PipeReaderTest, APartInAnUnselectedFileFails) {
  put(1, 6, 1);
  fm_->run();
  EXPECT_EQ(ask(139000, 2000), -1);  // the end of b and the start of c
  EXPECT_EQ(done_.calls, 0);
}

TEST_F(PipeReaderTest, ClosingThePipeDuringAReadFreesTheBlockWithoutACallback) {
  put(1, 0, 2);
  to_disk();
  ASSERT_EQ(ask(40000, 32768), 0);
  EXPECT_EQ(bprm_reader_count(&readers_), 1u);
  bpr_clear_pipe(&readers_, &done_);
  fm_->run();
  EXPECT_EQ(done_.calls, 0);
  EXPECT_EQ(bprm_reader_count(&readers_), 0u);
  // Waiting on the timer: cancelled at once.
  put(1, 2, 1);
  bfm_notify_flush_data(&files_);
  ASSERT_EQ(ask(40000 + 2 * 16384, 100), 0);
  bpr_clear_pipe(&readers_, &done_);
  EXPECT_EQ(bprm_reader_count(&readers_), 0u);
  EXPECT_EQ(done_.calls, 0);
}

TEST_F(PipeReaderTest, ReadErrorsAreRetriedThreeTimes) {
  put(1, 0, 1);
  to_disk();
  struct Case {
    u32 failures;
    s32 result;
  } cases[] = {{4, BT_ERR_READ_FAILED}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    done_ = Done{};
    fm_->read_result = FM_ERR_SHORT_TRANSFER;
    ASSERT_EQ(ask(40000, 1000), 0);
    // A read's result is fixed when it is issued: the last failing one is issued by the
    // completion before it.
    for (u32 i = 0; i + 1 < c.failures; ++i) ASSERT_TRUE(fm_->run_one());
    fm_->read_result = 0;
    fm_->run();
    EXPECT_EQ(done_.calls, 1);
    EXPECT_EQ(done_.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(done_.bytes, stream_.substr(40000, 1000));
    }
  }
}

TEST_F(PipeReaderTest, AForeignTimerTickEndsAWaitingBlockWithMinusOne) {
  put(1, 0, 1);
  fm_->run();
  put(1, 1, 1);
  bfm_notify_flush_data(&files_);  // unit 1 on its way to the disk
  ASSERT_EQ(ask(40000 + 16384 + 100, 1000), 0);
  bprm_retry_tick(&readers_, 77);  // not the reader's timer
  EXPECT_EQ(done_.calls, 1);
  EXPECT_EQ(done_.result, -1);
  EXPECT_EQ(bprm_reader_count(&readers_), 0u);
}

}  // namespace
