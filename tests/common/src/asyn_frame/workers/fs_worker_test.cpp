// The file workers through the engine loop: pre-allocating opens (growth, a file much larger
// than expected, too little free space), a withdrawn open, and writes and reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "asyn_frame/fs_fault_seam.h"
#include "asyn_frame/fs_reactor.h"
#include "interface/ob_fs.h"
#include "loop_harness.h"
#include "file_fixture.h"
#include "nb_test_support.h"

namespace {

// A name made of a letter and a number (built by appending: GCC 12 warns falsely on
// "x" + std::to_string(n) in optimised builds).
std::string numbered(char prefix, long long n) {
  std::string s(1, prefix);
  s += std::to_string(n);
  return s;
}

using nbloop::Loop;
using nbloop::Op;

using nbfile::MiB;

class FsWorker : public nbfile::FileFixture {
 protected:
  // Posts an open and waits for its answer.
  static nbloop::Call open_file(Loop& loop, std::string& path, u64 expected, u32 flags = 1) {
    para_fsopen p{path.data(), static_cast<u32>(path.size()), flags, expected, 0};
    Op op;
    EXPECT_EQ(loop.post(op, 0, DEVICE_FS, OP_OPEN, &p), 0);
    EXPECT_TRUE(loop.wait(op));
    return op.calls.empty() ? nbloop::Call{} : op.calls[0];
  }

};

TEST_F(FsWorker, PreallocatingOpens) {
  Loop loop;
  struct Case {
    const char* name;
    off_t existing;
    s64 free_kib;
    int err;
    off_t size_after;
  };
  const Case cases[] = {
      {"grown from 3 MiB to 10 MiB", static_cast<off_t>(3 * MiB), -1, 0, static_cast<off_t>(10 * MiB)},
      {"already the expected size", static_cast<off_t>(10 * MiB), -1, 0, static_cast<off_t>(10 * MiB)},
      {"within 2 MiB above", static_cast<off_t>(12 * MiB), -1, 0, static_cast<off_t>(12 * MiB)},
      {"much larger than expected", static_cast<off_t>(20 * MiB), -1, DEVICE_ERR_FILE_TOO_LARGE,
       static_cast<off_t>(20 * MiB)},
      {"5 MiB free on the volume", 0, 5 * 1024, DEVICE_ERR_NO_DISK_SPACE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ob_test_set_free_disk_kib(c.free_kib);
    std::string path = sized_file(numbered('f', &c - cases), c.existing);
    nbloop::Call done = open_file(loop, path, 10 * MiB);
    EXPECT_EQ(done.err, c.err);
    EXPECT_EQ(size_of(path), c.size_after);
    if (c.err == 0) {
      EXPECT_EQ(done.value, static_cast<u64>(c.size_after));
      ASSERT_GT(static_cast<s32>(done.device_id), 0);
      Op close_op;
      ASSERT_EQ(loop.post(close_op, done.device_id, DEVICE_FS, OP_CLOSE, nullptr), 0);
      ASSERT_TRUE(loop.wait(close_op));
      EXPECT_EQ(close_op.calls[0].err, 0);
    } else {
      EXPECT_EQ(done.device_id, static_cast<u32>(-1));
    }
  }
  loop.expect_nothing_left();
}

// A pre-allocating open still queued behind others (every pre-allocation worker busy) is
// withdrawn at once; one in the middle of its growth stops at the next step.
TEST_F(FsWorker, CancelledPreallocatingOpens) {
  Loop loop;
  ob_test_set_free_disk_kib(1LL << 40);
  std::string slow[FS_PREALLOC_WORKER_COUNT];
  para_fsopen slow_para[FS_PREALLOC_WORKER_COUNT];
  Op slow_op[FS_PREALLOC_WORKER_COUNT];
  for (int i = 0; i < FS_PREALLOC_WORKER_COUNT; ++i) {
    slow[i] = sized_file(numbered('s', i), 0);
    slow_para[i] = {slow[i].data(), static_cast<u32>(slow[i].size()), 1, 1ULL << 40, 0};
    ASSERT_EQ(loop.post(slow_op[i], 0, DEVICE_FS, OP_OPEN, &slow_para[i]), 0);
  }
  for (const std::string& path : slow) {
    for (int i = 0; i < 5000 && size_of(path) == 0; ++i) usleep(1000);
    ASSERT_GT(size_of(path), 0);  // a worker has taken it and is growing it
  }
  std::string queued = sized_file("queued.bin", 0);
  para_fsopen queued_para{queued.data(), static_cast<u32>(queued.size()), 1, 10 * MiB, 0};
  Op queued_op;
  ASSERT_EQ(loop.post(queued_op, 0, DEVICE_FS, OP_OPEN, &queued_para), 0);
  loop.run([&] { cancel_message_by_msgid(queued_op.msgid); });
  ASSERT_TRUE(loop.wait(queued_op));
  EXPECT_EQ(queued_op.calls[0].err, -2);
  for (Op& op : slow_op) EXPECT_EQ(loop.calls(op), 0u);  // still growing
  EXPECT_EQ(size_of(queued), 0);                          // never opened, never grown

  for (int i = 0; i < FS_PREALLOC_WORKER_COUNT; ++i) {
    SCOPED_TRACE(i);
    loop.run([&] { cancel_message_by_msgid(slow_op[i].msgid); });
    ASSERT_TRUE(loop.wait(slow_op[i]));
    EXPECT_EQ(slow_op[i].calls[0].err, -2);
    EXPECT_EQ(slow_op[i].calls[0].device_id, static_cast<u32>(-1));  // its descriptor was closed
    EXPECT_LT(size_of(slow[i]), static_cast<off_t>(1ULL << 40));
  }
  loop.expect_nothing_left();
}

// Pre-allocating opens run side by side: one held inside its open does not keep the next waiting.
TEST_F(FsWorker, APreallocatingOpenHeldLeavesTheNextToAnotherWorker) {
  static_assert(FS_PREALLOC_WORKER_COUNT > 1);
  fs_fault_reset();
  {
    Loop loop;
    fs_fault_add(OP_OPEN, 0, 1, FS_FAULT_HOLD, 0);
    std::string first = sized_file("first.bin", 0);
    para_fsopen first_para{first.data(), static_cast<u32>(first.size()), 1, 2 * MiB, 0};
    Op first_op;
    ASSERT_EQ(loop.post(first_op, 0, DEVICE_FS, OP_OPEN, &first_para), 0);
    for (int i = 0; i < 20000 && fs_fault_waiting() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fs_fault_waiting(), 1u);
    std::string second = sized_file("second.bin", 0);
    nbloop::Call done = open_file(loop, second, 2 * MiB);
    EXPECT_EQ(done.err, 0) << "the second open waited for the held one";
    EXPECT_EQ(size_of(second), static_cast<off_t>(2 * MiB));
    EXPECT_EQ(loop.calls(first_op), 0u);
    fs_fault_release();
    ASSERT_TRUE(loop.wait(first_op));
    EXPECT_EQ(first_op.calls[0].err, 0);
    EXPECT_EQ(size_of(first), static_cast<off_t>(2 * MiB));
    for (u32 fd : {done.device_id, first_op.calls[0].device_id}) {
      Op close_op;
      ASSERT_EQ(loop.post(close_op, fd, DEVICE_FS, OP_CLOSE, nullptr), 0);
      ASSERT_TRUE(loop.wait(close_op));
    }
    loop.expect_nothing_left();
  }
  fs_fault_reset();
}

TEST_F(FsWorker, WritesAndReadsThroughTheWorkers) {
  Loop loop;
  std::string path = dir_.file("data.bin");
  nbloop::Call opened = open_file(loop, path, 0);
  ASSERT_EQ(opened.err, 0);
  u32 fd = opened.device_id;

  // Several writes at once: three workers take them in any order.
  std::string blocks[8];
  para_fsrw writes[8];
  Op write_ops[8];
  for (int i = 0; i < 8; ++i) {
    blocks[i] = std::string(65536, static_cast<char>('a' + i));
    writes[i] = para_fsrw{blocks[i].data(), 65536, static_cast<u64>(i) * 65536, 0};
    ASSERT_EQ(loop.post(write_ops[i], fd, DEVICE_FS, OP_WRITE, &writes[i]), 0);
  }
  for (Op& op : write_ops) {
    ASSERT_TRUE(loop.wait(op));
    EXPECT_EQ(op.calls[0].err, 0);
    EXPECT_EQ(op.calls[0].value, 65536u);
  }

  std::string back(1000, '\0');
  para_fsrw rd{back.data(), 1000, 3 * 65536 - 500, 0};
  Op read_op;
  ASSERT_EQ(loop.post(read_op, fd, DEVICE_FS, OP_READ, &rd), 0);
  ASSERT_TRUE(loop.wait(read_op));
  EXPECT_EQ(read_op.calls[0].err, 0);
  EXPECT_EQ(back, std::string(500, 'c') + std::string(500, 'd'));

  para_fsrw past{back.data(), 1000, 8 * 65536 - 400, 0};
  Op past_op;
  ASSERT_EQ(loop.post(past_op, fd, DEVICE_FS, OP_READ, &past), 0);
  ASSERT_TRUE(loop.wait(past_op));
  EXPECT_EQ(past_op.calls[0].err, DEVICE_ERR_END_OF_FILE);
  EXPECT_EQ(past_op.calls[0].value, 400u);

  Op close_op;
  ASSERT_EQ(loop.post(close_op, fd, DEVICE_FS, OP_CLOSE, nullptr), 0);
  ASSERT_TRUE(loop.wait(close_op));
  EXPECT_EQ(close_op.calls[0].err, 0);
  EXPECT_EQ(size_of(path), 8 * 65536);
  loop.expect_nothing_left();
}

// The workers share one register notice and a registration wakes one sleeping worker: with two
// workers held inside operations, the third must still be woken for the next one, in every round
// (whether the workers sleep or still watch the queue in between), and the loop's stop must end
// all three.
TEST_F(FsWorker, TwoHeldOperationsLeaveTheThirdWorkerToServe) {
  static_assert(FS_WORKER_COUNT == 3);
  fs_fault_reset();
  {
    Loop loop;
    std::string path = dir_.file("held.bin");
    nbloop::Call opened = open_file(loop, path, 0);
    ASSERT_EQ(opened.err, 0);
    u32 fd = opened.device_id;
    std::string block(4096, 'h');
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      fs_fault_add(OP_WRITE, 0, 2, FS_FAULT_HOLD, 0);
      para_fsrw writes[2] = {{block.data(), 4096, 0, 0}, {block.data(), 4096, 4096, 0}};
      Op held[2];
      for (int i = 0; i < 2; ++i) ASSERT_EQ(loop.post(held[i], fd, DEVICE_FS, OP_WRITE, &writes[i]), 0);
      // The held workers give no callback: watch the seam itself.
      for (int i = 0; i < 20000 && fs_fault_waiting() != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(fs_fault_waiting(), 2u);
      std::string back(10, '\0');
      para_fsrw rd{back.data(), 10, 0, 0};
      Op read_op;
      ASSERT_EQ(loop.post(read_op, fd, DEVICE_FS, OP_READ, &rd), 0);
      ASSERT_TRUE(loop.wait(read_op)) << "no worker was woken for the read";
      EXPECT_EQ(held[0].calls.size() + held[1].calls.size(), 0u);
      fs_fault_release();
      for (Op& op : held) {
        ASSERT_TRUE(loop.wait(op));
        EXPECT_EQ(op.calls[0].err, 0);
      }
    }
    Op close_op;
    ASSERT_EQ(loop.post(close_op, fd, DEVICE_FS, OP_CLOSE, nullptr), 0);
    ASSERT_TRUE(loop.wait(close_op));
    loop.expect_nothing_left();
  }
  fs_fault_reset();
}

}  // namespace
