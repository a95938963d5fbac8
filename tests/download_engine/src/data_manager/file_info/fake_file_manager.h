// A scripted file manager for the file-information tests: it keeps every completion in a queue
// that the test runs when it chooses, writes and reads a real file, and cancels like the real
// one (a close cancels pending reads, and pending writes of files of 10 MiB or more).
#ifndef TESTS_FILE_INFO_FAKE_FILE_MANAGER_H
#define TESTS_FILE_INFO_FAKE_FILE_MANAGER_H

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "data_manager/data_receiver.h"
#include "data_manager/file_info_io.h"
#include "data_manager/file_manager.h"

namespace fakefm {

// The fake's own file record, handed out as an opaque tmp_file pointer.
struct FakeFile {
  std::string path;
  u64 size = 0;
  u32 block_size = 0;
  // Stays -1 until the queued create step opens the file, and goes back to -1 when the queued
  // close step has run.
  int fd = -1;
  // Set only by a successful open, and kept after the close.
  bool created = false;
  // Set at the call to close(), ahead of its queued step, so operations queued earlier can see it
  // when they run and cancel themselves.
  bool closing = false;
};

inline FakeFile* F(tmp_file* f) { return reinterpret_cast<FakeFile*>(f); }
inline tmp_file* T(FakeFile* f) { return reinterpret_cast<tmp_file*>(f); }

// The operations are plain static functions with no instance argument, so they find the fake
// through current_; one instance may live at a time. An operation checks its refusals at the call
// and leaves its completion in queue_. Scripted results are captured at the call too, so changing
// one later affects only operations not yet issued.
class FakeFileManager {
 public:
  FakeFileManager() {
    current_ = this;
    file_info_io_ops ops{create, init_info, resize, write, read, syn_read, close, is_created, post, sync, close_synced,
                         run_job};
    file_info_set_io_ops(&ops);
  }
  ~FakeFileManager() {
    // Drained while current_ and the file records are still valid, since completions use both and
    // may issue new operations. Jobs still in held_ are not run.
    run();
    for (FakeFile* f : files_) {
      if (f->fd >= 0) ::close(f->fd);
      delete f;
    }
    file_info_set_io_ops(nullptr);
    current_ = nullptr;
  }

  // Runs completions (and what they queue) until none is left.
  void run() {
    while (!queue_.empty()) run_one();
  }
  bool run_one() {
    if (queue_.empty()) return false;
    // Moved out and popped before the call, because the step may push more work or run the queue
    // itself, and must not be found there again.
    auto step = std::move(queue_.front());
    queue_.pop_front();
    step();
    return true;
  }
  size_t pending() const { return queue_.size(); }
  // While set, jobs run only when released (in the order they came): a job can then come back
  // after the file's close, as on the real workers.
  bool hold_jobs = false;
  size_t held_jobs() const { return held_.size(); }
  void release_jobs() {
    // Cleared first, so jobs arriving from now on go straight to the queue. The held ones join
    // behind whatever is already queued, which may include a close.
    hold_jobs = false;
    for (auto& job : held_) queue_.push_back(std::move(job));
    held_.clear();
  }

  // Results the next operations give (0 by default).
  s32 create_result = 0;
  s32 write_result = 0;
  s32 read_result = 0;
  s32 sync_result = 0;
  bool refuse_create = false;

  // Ranges handed to writes, in order; bytes hashed by reads.
  std::vector<range> written;
  u32 async_reads = 0;
  u32 syn_reads = 0;
  // Accepted closes, the synced ones included.
  u32 closes = 0;
  u32 syncs = 0;          // fm_sync calls and synced closes
  u32 synced_closes = 0;
  u32 jobs = 0;           // hash jobs run off the engine thread

 private:
  static FakeFileManager* current_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> held_;
  std::vector<FakeFile*> files_;

  static u64 unit() { return get_data_unit_size(); }

  static int create(const char* name, const char* directory, u64 size, void* owner, fi_io_create_callback cb,
                    tmp_file** out, u32 /*variant*/) {
    FakeFileManager* fm = current_;
    // A refusal makes no record, leaves *out alone and queues no callback.
    if (fm->refuse_create) return -1;
    auto* f = new FakeFile;
    // Joined without a separator, so the directory has to end with its own slash.
    f->path = std::string(directory) + name;
    f->size = size;
    fm->files_.push_back(f);
    *out = T(f);
    const s32 result = fm->create_result;
    fm->queue_.push_back([f, owner, cb, result] {
      // The file is opened only when this step runs; until then is_created answers 0. A scripted
      // failure skips the open.
      if (result == 0) {
        f->fd = ::open(f->path.c_str(), O_RDWR | O_CREAT, 0644);
        f->created = f->fd >= 0;
      }
      cb(T(f), owner, f->closing ? FM_ERR_OPEN_AFTER_CLOSE : result);
    });
    return 0;
  }
  static int init_info(tmp_file* t, u64 size, u32 block_size) {
    FakeFile* f = F(t);
    f->size = size;
    f->block_size = block_size;
    return 0;
  }
  static int resize(tmp_file* t, u64 size, void*, fi_io_resize_callback) {
    FakeFile* f = F(t);
    // Takes effect at once. The new size also decides whether a later close cancels pending
    // writes.
    f->size = size;
    return 0;
  }
  static int write(tmp_file* t, list* buffers, fi_io_write_callback cb, void* owner) {
    FakeFile* f = F(t);
    FakeFileManager* fm = current_;
    // Refused before the list is touched, so the buffers stay with the caller.
    if (f->closing) return FM_ERR_CLOSING;
    std::vector<range_data_buffer*> items;
    for (list_node* it = list_begin(buffers); it != list_end(buffers); it = it->_next) {
      items.push_back(static_cast<range_data_buffer*>(it->_data));
    }
    // From here the queued step holds the buffers; the caller gets its list back empty.
    list_clear(buffers);
    const s32 result = fm->write_result;
    fm->queue_.push_back([fm, f, items, cb, owner, result] {
      list done;
      list_init(&done);
      s32 r = result;
      // Judged when the step runs, not at the call: with a close pending, a file of 10485760 bytes
      // loses the write, while one of 10485759 still gets it.
      if (f->closing && f->size >= 10485760ull) r = FM_ERR_WRITE_CANCELLED;
      for (range_data_buffer* b : items) {
        // After a failure the remaining buffers are not written, but they still go into the done
        // list, so the callback receives the whole batch back.
        if (r == 0) {
          // The range index counts units: with units of 16384 bytes, index 3 starts at byte 49152.
          ssize_t n = ::pwrite(f->fd, b->_data_ptr, b->_data_length, static_cast<off_t>(b->_range._index * unit()));
          if (n != static_cast<ssize_t>(b->_data_length)) r = FM_ERR_SHORT_TRANSFER;
          fm->written.push_back(b->_range);
        }
        drop_buffer_from_range_buffer(b);
        list_push(&done, b);
      }
      cb(T(f), owner, &done, r);
      list_clear(&done);
    });
    return 0;
  }
  static int read(tmp_file* t, range_data_buffer* b, fi_io_read_callback cb, void* owner) {
    FakeFile* f = F(t);
    FakeFileManager* fm = current_;
    if (f->closing) return FM_ERR_CLOSING;
    ++fm->async_reads;
    const s32 result = fm->read_result;
    fm->queue_.push_back([f, b, cb, owner, result] {
      // Checked before the scripted result, so a pending close wins over read_result. The buffer
      // goes back through the callback on all paths.
      if (f->closing) {
        cb(T(f), owner, b, FM_ERR_READ_CANCELLED, 0);
        return;
      }
      if (result != 0) {
        cb(T(f), owner, b, result, 0);
        return;
      }
      ssize_t n = ::pread(f->fd, b->_data_ptr, b->_data_length, static_cast<off_t>(b->_range._index * unit()));
      // A short read reports both the error and what arrived: 100 bytes where 16384 were asked for
      // gives FM_ERR_SHORT_TRANSFER with 100. A failed pread counts as 0 bytes.
      cb(T(f), owner, b, n == static_cast<ssize_t>(b->_data_length) ? 0 : FM_ERR_SHORT_TRANSFER,
         n < 0 ? 0 : static_cast<u32>(n));
    });
    return 0;
  }
  // Reads before returning, past the queue and regardless of read_result, so data of writes still
  // queued is not seen yet.
  static int syn_read(tmp_file* t, range_data_buffer* b) {
    FakeFile* f = F(t);
    ++current_->syn_reads;
    ssize_t n = ::pread(f->fd, b->_data_ptr, b->_data_length, static_cast<off_t>(b->_range._index * unit()));
    return n == static_cast<ssize_t>(b->_data_length) ? 0 : FM_ERR_SHORT_TRANSFER;
  }
  static int close(tmp_file* t, fi_io_close_callback cb, void* owner) {
    FakeFile* f = F(t);
    FakeFileManager* fm = current_;
    if (f->closing) return FM_ERR_CLOSING;
    // The descriptor stays open until the queued step, so writes queued before the close can still
    // reach the file.
    f->closing = true;
    ++fm->closes;
    fm->queue_.push_back([f, cb, owner] {
      if (f->fd >= 0) ::close(f->fd);
      f->fd = -1;
      cb(T(f), owner, 0);
    });
    return 0;
  }
  static int sync(tmp_file* t, fi_io_sync_callback cb, void* owner) {
    FakeFile* f = F(t);
    FakeFileManager* fm = current_;
    if (f->closing) return FM_ERR_CLOSING;
    ++fm->syncs;
    const s32 result = fm->sync_result;
    // Nothing is flushed here; the step only delivers the scripted result, even if a close came in
    // between.
    fm->queue_.push_back([f, cb, owner, result] { cb(T(f), owner, result); });
    return 0;
  }
  static int close_synced(tmp_file* t, fi_io_close_callback cb, void* owner) {
    FakeFileManager* fm = current_;
    if (F(t)->closing) return FM_ERR_CLOSING;
    ++fm->syncs;
    ++fm->synced_closes;
    const s32 result = fm->sync_result;
    // close() does the marking and counting and pushes its step last. No step runs in between, so
    // the entry popped below is exactly that one. With a sync result of 0 it can stay, as it
    // already reports 0.
    int ret = close(t, cb, owner);
    if (ret == 0 && result != 0) {
      // The close's completion carries the failed sync.
      fm->queue_.pop_back();
      FakeFile* f = F(t);
      fm->queue_.push_back([f, cb, owner, result] {
        if (f->fd >= 0) ::close(f->fd);
        f->fd = -1;
        cb(T(f), owner, result);
      });
    }
    return ret;
  }
  static int run_job(fi_io_job job, void* arg, fi_io_job_done done, void* owner) {
    FakeFileManager* fm = current_;
    ++fm->jobs;
    (fm->hold_jobs ? fm->held_ : fm->queue_).push_back([job, arg, done, owner] {
      job(arg);
      done(owner, 0);
    });
    return 0;
  }
  static s32 is_created(tmp_file* t) { return F(t)->created ? 1 : 0; }
  static int post(fi_io_notice fn, void* arg) {
    // Deferred like a completion: fn runs after what is already queued, never inside the caller.
    current_->queue_.push_back([fn, arg] { fn(arg); });
    return 0;
  }
};

// Inline, so that several test sources can include this header and share one pointer.
inline FakeFileManager* FakeFileManager::current_ = nullptr;

}  // namespace fakefm

#endif
