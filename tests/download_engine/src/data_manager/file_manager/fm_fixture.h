// The file manager on a running engine loop with temporary files: buffers whose bytes depend on
// their file position, the callbacks recorded for the test thread, and the file workers' fault
// seam (which also logs the writes that the workers ran).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "asyn_frame/device.h"
#include "asyn_frame/fs_fault_seam.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_manager.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "nb_test_support.h"
#include "tests/common/src/asyn_frame/workers/loop_harness.h"

namespace fmtest {

// Pieces count in units of this many bytes, so unit i starts at file position i * U: unit 8 is
// byte 131072.
constexpr u32 U = 16384;
constexpr u64 MiB = 1048576;

// The byte that belongs at a file position.
inline char pattern(u64 pos) { return static_cast<char>((pos / U) * 31 + pos % 251); }

// A buffer piece: first unit, unit count, and data length (0: the whole units).
struct Piece {
  u32 index;
  u32 num;
  // May be less than num * U: {8, 1, 100} covers unit 8 but carries only its first 100 bytes.
  u32 length = 0;
};

// One record for each list handed over, not for each buffer; buffers counts the nodes the callback
// got back.
struct WriteDone {
  s32 result;
  u32 buffers;
};

// data_ok covers only the bytes the callback reported, and is false whenever result is not 0.
struct ReadDone {
  s32 result;
  u32 bytes;
  bool data_ok;
};

// Two threads meet here. Calls into the file manager go through run() to the engine thread; the
// static callbacks get the fixture as their owner and append to the record vectors under mu_. The
// test thread then uses wait() until the record it expects has arrived.
class FileManagerTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    fs_fault_reset();
    // The clock is switched before the loop exists, and back only after the loop is gone, so no
    // loop lives through a change of clock.
    if (test_clock_) ob_test_clock_enable(1000000);
    loop_ = std::make_unique<nbloop::Loop>();
    // The modules come up in this order and go down in the reverse one. A failed ASSERT leaves
    // only the lambda, not SetUp.
    run([] {
      ASSERT_EQ(dm_data_buffer_init(), 0);
      ASSERT_EQ(init_range_data_buffer_slab(), 0);
      ASSERT_EQ(init_file_manager_module(), 0);
    });
    dir_ = tmp_.path() + "/";
  }

  void TearDown() override {
    fs_fault_reset();
    loop_->settle();
    run([] {
      // Buffers given back stay cached in the pool, so the two figures are equal only when no
      // buffer is still held. This has to be asked before the pool is shut down.
      EXPECT_EQ(dm_data_buffer_allocated_bytes(), dm_data_buffer_cached_bytes()) << "a buffer leaked";
      uninit_file_manager_module();
      destroy_range_data_buffer_slab();
      dm_data_buffer_unint();
    });
    loop_->expect_nothing_left();
    loop_.reset();
    if (test_clock_) ob_test_clock_disable();
    // A test may have set its own free-space figure; the next test must not inherit it.
    ob_test_set_free_disk_kib(-1);
    EngineTest::TearDown();
  }

  // Callers capture locals by reference and read them straight afterwards, so they rely on f
  // having finished when this returns.
  void run(std::function<void()> f) { loop_->run(std::move(f)); }

  // Waits (at most 20 s) until pred holds; pred reads the records under the lock. It is also
  // checked every few milliseconds, for conditions that no callback announces.
  bool wait(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // pred runs with mu_ held, and the mutex is not recursive: pred must read the vectors directly
    // and never call creates_count(), writes_done() or the other locking getters.
    std::unique_lock<std::mutex> lock(mu_);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string path(const std::string& name) const { return dir_ + name; }

  tmp_file* create(const std::string& name, u64 size, u32 variant = 0, bool wait_open = true) {
    tmp_file* file = nullptr;
    // Counted before the call, since the callback may arrive before run() returns.
    size_t before = creates_count();
    int ret = -1;
    run([&] { ret = fm_create_file_struct(name.c_str(), dir_.c_str(), size, this, on_create, &file, variant); });
    EXPECT_EQ(ret, 0);
    // With the open held by a fault, waiting here would block until the time-out; such tests pass
    // false and use the file while its open is pending.
    if (wait_open) {
      EXPECT_TRUE(wait([&] { return creates.size() > before; }));
    }
    return file;
  }

  // A range data buffer holding the pattern of its file position (engine thread).
  static range_data_buffer* make_buffer(const Piece& p) {
    range_data_buffer* b = nullptr;
    EXPECT_EQ(alloc_range_data_buffer_node(&b), 0);
    u32 length = p.length ? p.length : p.num * U;
    // Passed by address, so it may come back changed; the node therefore stores the data length
    // and this size separately.
    u32 size = length;
    char* data = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&size, &data), 0);
    u64 pos = static_cast<u64>(p.index) * U;
    // The unit number is part of the value, so data in the wrong unit shows: unit 0 starts with 0,
    // unit 1 with 31 + 16384 % 251 = 100.
    for (u32 i = 0; i < length; ++i) data[i] = pattern(pos + i);
    *b = range_data_buffer{range{p.index, p.num}, length, size, data};
    return b;
  }

  // Hands one list to the file manager (engine thread).
  int write_here(tmp_file* file, const std::vector<Piece>& pieces) {
    list l;
    list_init(&l);
    for (const Piece& p : pieces) list_push(&l, make_buffer(p));
    int ret = fm_file_write_buffer_list(file, &l, on_write, this);
    // A refused list still belongs to the caller and no callback will free it, so its buffers and
    // nodes are released here.
    if (ret != 0) {
      void* data = nullptr;
      while (list_pop(&l, &data) == 0 && data) {
        auto* b = static_cast<range_data_buffer*>(data);
        drop_buffer_from_range_buffer(b);
        free_range_data_buffer_node(b);
      }
    }
    // Holds on both paths: an accepted list has been emptied by the file manager, a refused one by
    // the loop above.
    EXPECT_EQ(list_size(&l), 0u);
    return ret;
  }

  int write(tmp_file* file, const std::vector<Piece>& pieces) {
    int ret = -1;
    run([&] { ret = write_here(file, pieces); });
    return ret;
  }

  // An asynchronous read of the piece; the callback checks the data against the pattern.
  int read_here(tmp_file* file, const Piece& p) {
    range_data_buffer* b = make_buffer(p);
    // make_buffer() has filled in the expected bytes; without clearing them, a read that delivered
    // nothing would still match.
    memset(b->_data_ptr, 0, b->_data_length);
    int ret = fm_file_asyn_read_buffer(file, b, on_read, this);
    // Only an accepted read reaches on_read, which releases the buffer itself.
    if (ret != 0) release(b);
    return ret;
  }

  int read(tmp_file* file, const Piece& p) {
    int ret = -1;
    run([&] { ret = read_here(file, p); });
    return ret;
  }

  // A synchronous read; answers the result, and whether the data matched.
  s32 syn_read(tmp_file* file, const Piece& p, bool* data_ok) {
    s32 ret = -1;
    run([&] {
      range_data_buffer* b = make_buffer(p);
      memset(b->_data_ptr, 0, b->_data_length);
      ret = fm_file_syn_read_buffer(file, b);
      *data_ok = matches(b, b->_data_length);
      release(b);
    });
    return ret;
  }

  void close(tmp_file* file, bool wait_done = true) {
    size_t before = closes_count();
    int ret = -1;
    run([&] { ret = fm_close(file, on_close, this); });
    EXPECT_EQ(ret, 0);
    if (wait_done) {
      EXPECT_TRUE(wait([&] { return closes.size() > before; }));
    }
  }

  // Returns only whether the request was accepted; the outcome arrives later in resizes.
  int resize(tmp_file* file, u64 size) {
    int ret = -1;
    run([&] { ret = fm_change_file_size(file, size, this, on_resize); });
    return ret;
  }

  // Writes the workers ran: (first unit, units) of each, in order.
  static std::vector<std::pair<u64, u64>> write_log() {
    std::vector<fs_fault_write> log(FS_FAULT_LOG_SIZE);
    u32 n = fs_fault_writes(log.data(), FS_FAULT_LOG_SIZE);
    std::vector<std::pair<u64, u64>> out;
    // Lengths round up to whole units: 16384 + 1000 bytes from position 0 are logged as {0, 2}.
    for (u32 i = 0; i < n; ++i) out.emplace_back(log[i].offset / U, (log[i].length + U - 1) / U);
    return out;
  }

  // The file on disk holds the pattern at every unit of the pieces.
  bool on_disk(const std::string& name, const std::vector<Piece>& pieces) {
    std::string data = nbtest::read_file(path(name));
    for (const Piece& p : pieces) {
      u64 pos = static_cast<u64>(p.index) * U;
      u32 length = p.length ? p.length : p.num * U;
      // Checked before indexing, so a file that ends too early answers false.
      if (data.size() < pos + length) return false;
      for (u32 i = 0; i < length; ++i)
        if (data[pos + i] != pattern(pos + i)) return false;
    }
    return true;
  }

  size_t creates_count() { std::lock_guard<std::mutex> l(mu_); return creates.size(); }
  size_t closes_count() { std::lock_guard<std::mutex> l(mu_); return closes.size(); }
  // Returns a copy, which the test can examine without the lock while callbacks go on appending.
  std::vector<WriteDone> writes_done() { std::lock_guard<std::mutex> l(mu_); return writes; }
  std::vector<ReadDone> reads_done() { std::lock_guard<std::mutex> l(mu_); return reads; }

  static bool matches(const range_data_buffer* b, u32 bytes) {
    u64 pos = static_cast<u64>(b->_range._index) * U;
    for (u32 i = 0; i < bytes; ++i)
      if (b->_data_ptr[i] != pattern(pos + i)) return false;
    return true;
  }

  static void release(range_data_buffer* b) {
    // The data goes first, because the node holds the pointer to it.
    drop_buffer_from_range_buffer(b);
    free_range_data_buffer_node(b);
  }

  template <typename F>
  void record(F f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      f();
    }
    // Notified after the lock is dropped, so a woken waiter can take it at once.
    cv_.notify_all();
  }

  static void on_create(tmp_file*, void* owner, s32 result) {
    auto* self = static_cast<FileManagerTest*>(owner);
    self->record([&] { self->creates.push_back(result); });
  }
  static void on_close(tmp_file*, void* owner, s32 result) {
    auto* self = static_cast<FileManagerTest*>(owner);
    self->record([&] { self->closes.push_back(result); });
  }
  static void on_sync(tmp_file*, void* owner, s32 result) {
    auto* self = static_cast<FileManagerTest*>(owner);
    self->record([&] { self->syncs.push_back(result); });
  }
  static void on_resize(tmp_file*, void* owner, s32 result) {
    auto* self = static_cast<FileManagerTest*>(owner);
    self->record([&] { self->resizes.push_back(result); });
  }
  static void on_write(tmp_file*, void* owner, list* buffers, s32 result) {
    auto* self = static_cast<FileManagerTest*>(owner);
    u32 count = 0;
    // Freeing the buffer node leaves the list node n intact, so stepping to _next afterwards is
    // fine.
    for (list_node* n = list_begin(buffers); n != list_end(buffers); n = n->_next) {
      auto* b = static_cast<range_data_buffer*>(n->_data);
      EXPECT_EQ(b->_data_ptr, nullptr) << "the buffer should be back in the pool";
      free_range_data_buffer_node(b);
      ++count;
    }
    self->record([&] { self->writes.push_back(WriteDone{result, count}); });
  }
  static void on_read(tmp_file*, void* owner, range_data_buffer* b, s32 result, u32 bytes) {
    auto* self = static_cast<FileManagerTest*>(owner);
    // Compared before the release, which gives the data away.
    bool ok = result == 0 && matches(b, bytes);
    release(b);
    self->record([&] { self->reads.push_back(ReadDone{result, bytes, ok}); });
  }

  // Has to be set before SetUp() runs, as the derived clock fixture does.
  bool test_clock_ = false;
  nbtest::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<nbloop::Loop> loop_;
  // Guards the record vectors below, which keep the order in which the callbacks arrived.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<s32> creates, closes, resizes, syncs;
  std::vector<WriteDone> writes;
  std::vector<ReadDone> reads;
};

}  // namespace fmtest
