// The range variant of the file manager on the engine loop: merging of adjacent writes, retries
// and short writes, closing with pending work, resizing, a close during the open, free space,
// time-outs on the test clock, and merged writes of many files at once.
#include <sys/stat.h>

#include <algorithm>

#include "fm_fixture.h"

namespace {

// A name made of a letter and a number (built by appending: GCC 12 warns falsely on
// "x" + std::to_string(n) in optimised builds).
std::string numbered(char prefix, long long n) {
  std::string s(1, prefix);
  s += std::to_string(n);
  return s;
}

using fmtest::FileManagerTest;
using fmtest::MiB;
using fmtest::Piece;
using fmtest::U;
using Writes = std::vector<std::pair<u64, u64>>;

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(FileManagerTest, CreatePreSizesTheFileForReal) {
  tmp_file* f = create("a.bv", 3 * MiB + 5);
  EXPECT_EQ(creates[0], 0);
  run([&] { EXPECT_EQ(fm_file_is_created(f), 1); });
  struct stat st {};
  ASSERT_EQ(::stat(path("a.bv").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(3 * MiB + 5));
  EXPECT_GE(static_cast<u64>(st.st_blocks) * 512, 3 * MiB) << "the file is sparse";
  close(f);
  EXPECT_EQ(closes[0], 0);
}

TEST_F(FileManagerTest, MergesAdjacentWritesOfOneList) {
  struct Case {
    const char* name;
    std::vector<std::vector<Piece>> lists;
    Writes expected;  // (first unit, units) of each write the workers ran
  };
  const Case cases[] = {
      {"three 2-unit writes become one", {{{0, 2}, {2, 2}, {4, 2}}}, {{0, 6}}},
      {"five stop the first merge at 8 units", {{{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}}}, {{0, 8}, {8, 2}}},
      {"the last of a list ends the merge", {{{0, 2}, {2, 2}}, {{4, 2}, {6, 2}}}, {{0, 4}, {4, 4}}},
      {"a duplicate inside the span is dropped", {{{0, 4}, {1, 2}, {4, 2}}}, {{0, 6}}},
      {"a gap starts a new write", {{{0, 2}, {3, 1}, {4, 1}}}, {{0, 2}, {3, 2}}},
      {"a partial last unit adds its bytes", {{{0, 1}, {1, 1, 1000}}}, {{0, 2}}},
      {"an overlapping buffer's bytes follow the earlier ones'", {{{0, 4}, {2, 4}, {6, 1}}}, {{0, 7}}},
      {"a short buffer ends the span (no hole is written)", {{{0, 1, 1000}, {1, 1}}}, {{0, 1}, {1, 1}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_fault_reset();
    // Hold the open so that every list is queued before the first write is served.
    fs_fault_add(OP_OPEN, 0, 1, FS_FAULT_HOLD, 0);
    std::string name = numbered('m', n++);
    size_t writes_before = writes_done().size();
    tmp_file* f = create(name, 16 * U, 0, false);
    for (const auto& l : c.lists) ASSERT_EQ(write(f, l), 0);
    ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
    fs_fault_release();
    ASSERT_TRUE(wait([&] { return writes.size() == writes_before + c.lists.size(); }));
    for (size_t i = writes_before; i < writes_done().size(); ++i) EXPECT_EQ(writes_done()[i].result, 0);
    EXPECT_EQ(write_log(), c.expected);
    std::vector<Piece> all;
    for (const auto& l : c.lists) all.insert(all.end(), l.begin(), l.end());
    EXPECT_TRUE(on_disk(name, all));
    close(f);
  }
}

TEST_F(FileManagerTest, FailedWritesAreRetriedTwice) {
  struct Case {
    const char* name;
    int kind;
    int err;
    u32 failures;
    s32 result;        // of the first list
    u32 write_count;   // writes the workers ran for both lists
  };
  const Case cases[] = {
      {"two failures, then success", FS_FAULT_ERROR, 5, 2, 0, 3 + 1},
      {"three failures drop the rest of the list", FS_FAULT_ERROR, 5, 3, 5, 3 + 1},
      {"short writes count as failures", FS_FAULT_SHORT, 0, 3, FM_ERR_SHORT_TRANSFER, 3 + 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_fault_reset();
    std::string name = numbered('r', n++);
    tmp_file* f = create(name, 32 * U);
    fs_fault_add(OP_WRITE, 0, c.failures, c.kind, c.err);
    size_t before = writes_done().size();
    // Units far apart: three writes in the first list, one in the second.
    run([&] {
      ASSERT_EQ(write_here(f, {{0, 1}, {10, 1}, {20, 1}}), 0);
      ASSERT_EQ(write_here(f, {{30, 1}}), 0);
    });
    ASSERT_TRUE(wait([&] { return writes.size() == before + 2; }));
    auto done = writes_done();
    EXPECT_EQ(done[before].result, c.result);
    EXPECT_EQ(done[before].buffers, 3u);
    EXPECT_EQ(done[before + 1].result, 0);
    u32 expected_writes = c.result == 0 ? c.failures + 4 : c.write_count;
    EXPECT_EQ(fs_fault_op_count(OP_WRITE), expected_writes);
    EXPECT_TRUE(on_disk(name, {{30, 1}}));
    if (c.result == 0) {
      EXPECT_TRUE(on_disk(name, {{0, 1}, {10, 1}, {20, 1}}));
    }
    close(f);
  }
}

// One worker message carries the writes queued behind the head (several lists here): a write
// that fails is tried again on its own count, the writes before it stand, and the ones behind it
// run after it, in order.
TEST_F(FileManagerTest, AFailedWriteAmongOthersOfItsMessageIsRetriedInItsPlace) {
  struct Case {
    const char* name;
    int kind;
    u32 skip, failures;
    std::vector<s32> results;  // of the four lists
    Writes log;                // (first unit, units) of each write run
  };
  const Case cases[] = {
      {"the third fails once", FS_FAULT_ERROR, 2, 1, {0, 0, 0, 0}, {{0, 1}, {10, 1}, {20, 1}, {20, 1}, {30, 1}}},
      {"the third fails for good", FS_FAULT_ERROR, 2, 3, {0, 0, 5, 0},
       {{0, 1}, {10, 1}, {20, 1}, {20, 1}, {20, 1}, {30, 1}}},
      {"the second falls short once", FS_FAULT_SHORT, 1, 1, {0, 0, 0, 0}, {{0, 1}, {10, 1}, {10, 1}, {20, 1}, {30, 1}}},
      {"the last fails twice", FS_FAULT_ERROR, 3, 2, {0, 0, 0, 0},
       {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {30, 1}, {30, 1}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_fault_reset();
    fs_fault_add(OP_OPEN, 0, 1, FS_FAULT_HOLD, 0);  // every list waits behind the open
    fs_fault_add(OP_WRITE, c.skip, c.failures, c.kind, 5);
    std::string name = numbered('b', n++);
    size_t before = writes_done().size();
    tmp_file* f = create(name, 32 * U, 0, false);
    for (u32 unit : {0u, 10u, 20u, 30u}) ASSERT_EQ(write(f, {{unit, 1}}), 0);
    ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
    fs_fault_release();
    ASSERT_TRUE(wait([&] { return writes.size() == before + 4; }));
    auto done = writes_done();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(done[before + i].result, c.results[i]) << "list " << i;
    EXPECT_EQ(write_log(), c.log);
    std::vector<Piece> written;
    for (size_t i = 0; i < 4; ++i)
      if (c.results[i] == 0) written.push_back({static_cast<u32>(i * 10), 1});
    EXPECT_TRUE(on_disk(name, written));
    close(f);
  }
}

TEST_F(FileManagerTest, CloseCancelsPendingWorkOfLargeFilesOnly) {
  struct Case {
    const char* name;
    u64 size;
    s32 write_result;
  };
  const Case cases[] = {
      {"20 MiB: pending writes are cancelled", 20 * MiB, FM_ERR_WRITE_CANCELLED},
      {"5 MiB: pending writes finish", 5 * MiB, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_fault_reset();
    std::string name = numbered('c', n++);
    size_t writes_before = writes_done().size(), reads_before = reads_done().size();
    tmp_file* f = create(name, c.size);
    ASSERT_EQ(write(f, {{0, 2}}), 0);  // something to read back
    ASSERT_TRUE(wait([&] { return writes.size() == writes_before + 1; }));
    fs_fault_add(OP_WRITE, 0, 1, FS_FAULT_HOLD, 0);
    ASSERT_EQ(write(f, {{4, 2}}), 0);
    ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
    ASSERT_EQ(write(f, {{8, 2}}), 0);
    fs_fault_add(OP_READ, 0, 1, FS_FAULT_HOLD, 0);
    ASSERT_EQ(read(f, {0, 2}), 0);
    ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 2; }));
    close(f, false);
    run([&] {
      EXPECT_EQ(write_here(f, {{12, 1}}), FM_ERR_CLOSING);
      EXPECT_EQ(read_here(f, {0, 1}), FM_ERR_CLOSING);
      EXPECT_EQ(fm_close(f, on_close, this), FM_ERR_CLOSING);
    });
    fs_fault_release();
    ASSERT_TRUE(wait([&] { return closes.size() == static_cast<size_t>(n); }));
    EXPECT_EQ(closes.back(), 0);
    auto done = writes_done();
    ASSERT_EQ(done.size(), writes_before + 3);
    EXPECT_EQ(done[writes_before + 1].result, c.write_result);
    EXPECT_EQ(done[writes_before + 2].result, c.write_result);
    auto r = reads_done();
    ASSERT_EQ(r.size(), reads_before + 1);
    EXPECT_EQ(r.back().result, FM_ERR_READ_CANCELLED);
    if (c.write_result == 0) {
      EXPECT_TRUE(on_disk(name, {{4, 2}, {8, 2}}));
    } else {
      EXPECT_EQ(fs_fault_op_count(OP_WRITE), 2u) << "the cancelled list was written";
    }
  }
}

TEST_F(FileManagerTest, ResizeReopensTheFile) {
  tmp_file* f = create("s.bv", 4 * MiB);
  ASSERT_EQ(write(f, {{0, 2}}), 0);
  ASSERT_TRUE(wait([&] { return writes.size() == 1; }));
  ino_t first = inode_of(path("s.bv"));

  // Larger: the same file grows; the data stays. A read waits while the reopen is pending.
  fs_fault_add(OP_OPEN, 0, 1, FS_FAULT_HOLD, 0);
  ASSERT_EQ(resize(f, 6 * MiB), 0);
  ASSERT_EQ(read(f, {0, 2}), 0);
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
  loop_->settle();
  EXPECT_EQ(fs_fault_op_count(OP_READ), 0u) << "a read ran during the reopen";
  fs_fault_release();
  ASSERT_TRUE(wait([&] { return resizes.size() == 1 && reads.size() == 1; }));
  EXPECT_EQ(resizes[0], 0);
  EXPECT_EQ(reads[0].result, 0);
  EXPECT_TRUE(reads[0].data_ok);
  EXPECT_EQ(size_of(path("s.bv")), static_cast<off_t>(6 * MiB));
  EXPECT_EQ(inode_of(path("s.bv")), first);
  EXPECT_TRUE(on_disk("s.bv", {{0, 2}}));

  // Smaller: the file is deleted and made anew; pending writes are cancelled.
  fs_fault_add(OP_WRITE, 0, 1, FS_FAULT_HOLD, 0);
  ASSERT_EQ(write(f, {{10, 1}}), 0);
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
  ASSERT_EQ(write(f, {{20, 1}}), 0);
  ASSERT_EQ(resize(f, 1 * MiB), 0);
  fs_fault_release();
  ASSERT_TRUE(wait([&] { return resizes.size() == 2 && writes.size() == 3; }));
  EXPECT_EQ(resizes[1], 0);
  EXPECT_EQ(writes[1].result, FM_ERR_WRITE_CANCELLED);
  EXPECT_EQ(writes[2].result, FM_ERR_WRITE_CANCELLED);
  EXPECT_EQ(size_of(path("s.bv")), static_cast<off_t>(1 * MiB));
  std::string data = nbtest::read_file(path("s.bv"));
  EXPECT_EQ(std::count(data.begin(), data.end(), '\0'), static_cast<long>(MiB)) << "old data kept";

  // After the reopen, writes go on.
  ASSERT_EQ(write(f, {{1, 1}}), 0);
  ASSERT_TRUE(wait([&] { return writes.size() == 4; }));
  EXPECT_EQ(writes[3].result, 0);
  EXPECT_TRUE(on_disk("s.bv", {{1, 1}}));
  close(f);
}

// Writes are not synced one by one: a sync runs when asked, one at a time, and a synced close
// runs it after the last pending write; its failure is the close's result.
TEST_F(FileManagerTest, SyncsRunWhenAskedAndBeforeASyncedClose) {
  tmp_file* f = create("sy.bv", 2 * MiB);
  ASSERT_EQ(write(f, {{0, 2}}), 0);
  ASSERT_TRUE(wait([&] { return writes.size() == 1; }));
  EXPECT_EQ(fs_fault_op_count(OP_SYNC), 0u) << "a write synced on its own";
  fs_fault_add(OP_SYNC, 0, 1, FS_FAULT_HOLD, 0);
  run([&] {
    EXPECT_EQ(fm_sync(f, on_sync, this), 0);
    EXPECT_EQ(fm_sync(f, on_sync, this), FM_ERR_SYNC_BUSY);
  });
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
  fs_fault_release();
  ASSERT_TRUE(wait([&] { return syncs.size() == 1; }));
  EXPECT_EQ(syncs[0], 0);

  // A held write: the close's sync waits for it, and the close for the sync.
  fs_fault_add(OP_WRITE, 0, 1, FS_FAULT_HOLD, 0);
  ASSERT_EQ(write(f, {{4, 1}}), 0);
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
  int ret = -1;
  run([&] { ret = fm_close_synced(f, on_close, this); });
  EXPECT_EQ(ret, 0);
  loop_->settle();
  EXPECT_EQ(fs_fault_op_count(OP_SYNC), 1u) << "the close synced before the last write";
  fs_fault_release();
  ASSERT_TRUE(wait([&] { return closes.size() == 1; }));
  EXPECT_EQ(closes[0], 0);
  EXPECT_EQ(fs_fault_op_count(OP_SYNC), 2u);
  EXPECT_EQ(fs_fault_op_count(OP_CLOSE), 1u);
  EXPECT_TRUE(on_disk("sy.bv", {{0, 2}, {4, 1}}));

  tmp_file* g = create("sz.bv", 2 * MiB);
  ASSERT_EQ(write(g, {{0, 1}}), 0);
  ASSERT_TRUE(wait([&] { return writes.size() == 3; }));
  fs_fault_add(OP_SYNC, 0, 1, FS_FAULT_ERROR, 5);
  run([&] { ret = fm_close_synced(g, on_close, this); });
  ASSERT_TRUE(wait([&] { return closes.size() == 2; }));
  EXPECT_EQ(closes[1], 5) << "a failed sync is the close's result";
  EXPECT_EQ(fs_fault_op_count(OP_CLOSE), 2u) << "the descriptor is closed all the same";
}

TEST_F(FileManagerTest, CloseDuringTheOpenCancelsIt) {
  fs_fault_add(OP_OPEN, 0, 1, FS_FAULT_HANG, 110);
  tmp_file* f = create("o.bv", 2 * MiB, 0, false);
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
  close(f);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0], FM_ERR_OPEN_AFTER_CLOSE);
  EXPECT_EQ(closes[0], 0);
  EXPECT_EQ(fs_fault_op_count(OP_CLOSE), 0u) << "a close ran without a descriptor";
}

TEST_F(FileManagerTest, TooLittleFreeSpaceFailsTheCreate) {
  ob_test_set_free_disk_kib(1024);
  tmp_file* f = create("full.bv", 20 * MiB);
  EXPECT_EQ(creates[0], OB_ERR_NO_DISK_SPACE);
  run([&] { EXPECT_EQ(fm_file_is_created(f), 0); });
  close(f);
  EXPECT_EQ(closes[0], 0);
}

TEST_F(FileManagerTest, ReadsAreRetriedAndCheckTheirLength) {
  tmp_file* f = create("rd.bv", 8 * U + 100);
  ASSERT_EQ(write(f, {{0, 2}, {8, 1, 100}}), 0);
  ASSERT_TRUE(wait([&] { return writes.size() == 1; }));
  fs_fault_add(OP_READ, 0, 2, FS_FAULT_ERROR, 5);
  ASSERT_EQ(read(f, {0, 2}), 0);
  ASSERT_EQ(read(f, {8, 1, 100}), 0);
  ASSERT_TRUE(wait([&] { return reads.size() == 2; }));
  fs_fault_add(OP_READ, 0, 3, FS_FAULT_SHORT, 0);
  ASSERT_EQ(read(f, {0, 1}), 0);
  ASSERT_TRUE(wait([&] { return reads.size() == 3; }));
  EXPECT_EQ(reads[0].result, 0);
  EXPECT_EQ(reads[0].bytes, 2 * U);
  EXPECT_TRUE(reads[0].data_ok);
  EXPECT_EQ(reads[1].result, 0);
  EXPECT_EQ(reads[1].bytes, 100u);
  EXPECT_EQ(reads[2].result, FM_ERR_SHORT_TRANSFER);
  bool ok = false;
  EXPECT_EQ(syn_read(f, {8, 1, 100}, &ok), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(syn_read(f, {9, 1}, &ok), FM_ERR_SHORT_TRANSFER) << "past the end of the file";
  close(f);
}

class FileManagerClockTest : public FileManagerTest {
 protected:
  void SetUp() override {
    test_clock_ = true;
    FileManagerTest::SetUp();
  }
};

TEST_F(FileManagerClockTest, TimeOutsOnTheTestClock) {
  tmp_file* f = create("t.bv", 1 * MiB);
  // A write that never answers times out after 15 s and counts as a failed attempt.
  fs_fault_add(OP_WRITE, 0, 1, FS_FAULT_HANG, 110);
  ASSERT_EQ(write(f, {{0, 2}}), 0);
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
  ob_test_clock_advance(14000);
  loop_->settle();
  EXPECT_EQ(fs_fault_waiting(), 1u) << "timed out too early";
  ob_test_clock_advance(1000);
  ASSERT_TRUE(wait([&] { return writes.size() == 1; }));
  EXPECT_EQ(writes[0].result, 0);
  EXPECT_EQ(fs_fault_op_count(OP_WRITE), 2u);
  EXPECT_TRUE(on_disk("t.bv", {{0, 2}}));

  // A close that never answers calls back with the time-out after 5 s.
  fs_fault_add(OP_CLOSE, 0, 1, FS_FAULT_HANG, 110);
  close(f, false);
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
  ob_test_clock_advance(5000);
  ASSERT_TRUE(wait([&] { return closes.size() == 1; }));
  EXPECT_EQ(closes[0], MSG_ERR_TIMEOUT);
}

TEST_F(FileManagerClockTest, AWriteThatHangsBehindAnotherOfItsMessageAloneIsTriedAgain) {
  fs_fault_add(OP_OPEN, 0, 1, FS_FAULT_HOLD, 0);
  tmp_file* f = create("h.bv", 1 * MiB, 0, false);
  ASSERT_EQ(write(f, {{0, 2}}), 0);
  ASSERT_EQ(write(f, {{8, 2}}), 0);
  fs_fault_add(OP_WRITE, 1, 1, FS_FAULT_HANG, 110);
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1; }));
  fs_fault_release();
  ASSERT_TRUE(wait([&] { return fs_fault_waiting() == 1 && fs_fault_op_count(OP_WRITE) == 2; }));
  ob_test_clock_advance(15000);
  ASSERT_TRUE(wait([&] { return writes.size() == 2; }));
  EXPECT_EQ(writes[0].result, 0);
  EXPECT_EQ(writes[1].result, 0);
  EXPECT_EQ(write_log(), (Writes{{0, 2}, {8, 2}, {8, 2}}));
  EXPECT_TRUE(on_disk("h.bv", {{0, 2}, {8, 2}}));
  close(f);
}

TEST_F(FileManagerTest, MergedWritesGatherThePoolBuffersOfManyFilesAtOnce) {
  constexpr int kFiles = 12;
  std::vector<tmp_file*> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(create(numbered('g', i), 64 * U));
  fs_fault_reset();
  // Every file merges 8 units (128 KiB) at once, more than 1 MiB in all: no merge waits for
  // memory or falls back to one write per buffer.
  run([&] {
    for (tmp_file* f : files) ASSERT_EQ(write_here(f, {{0, 2}, {2, 2}, {4, 2}, {6, 2}}), 0);
  });
  ASSERT_TRUE(wait([&] { return writes.size() == kFiles; }));
  for (const auto& w : writes) EXPECT_EQ(w.result, 0);
  EXPECT_EQ(write_log(), Writes(kFiles, {0, 8}));
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(on_disk(numbered('g', i), {{0, 8}}));
  for (tmp_file* f : files) close(f);
}

}  // namespace
