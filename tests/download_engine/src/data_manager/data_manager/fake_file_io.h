// A file manager for the data-side tests: real files through the platform layer (written without
// a sync each: nothing here outlives a power cut), completions
// queued and delivered when the test pumps the queue (its loop), so that every test decides
// when the "worker" answers. Installed into file information by FakeFileIo's constructor.
#ifndef TESTS_FAKE_FILE_IO_H
#define TESTS_FAKE_FILE_IO_H

#include <deque>
#include <functional>
#include <string>

#include "common/list.h"
#include "common/range.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info_io.h"
#include "data_manager/file_manager.h"
#include "interface/ob_fs.h"

namespace dmtest {

// Stands in for the file worker: nearly every operation does its bookkeeping at once, queues the
// rest as a job and returns SUCCESS, so disk work and callbacks happen only when the test pumps.
// syn_read_buffer is the exception and reads on the spot. The tmp_file handle that callers hold is
// a fake_file under a cast, allocated by create and deleted by the job that close queues. The
// operations are static and find the queue through instance(), so one FakeFileIo may live at a
// time.
struct fake_file {
  ob_file fd = OB_INVALID_FILE;
  bool created = false;
  u64 size = 0;
  std::string path;
};

class FakeFileIo {
 public:
  FakeFileIo() {
    instance() = this;
    // Filled by position, so the functions must stand in the field order of file_info_io_ops.
    const file_info_io_ops ops = {create, init_file_info, change_file_size, write_buffer_list, asyn_read_buffer,
                                  syn_read_buffer, close, is_created, post_notice, sync, close_synced, run_job};
    file_info_set_io_ops(&ops);
  }
  // Jobs still queued are dropped unrun, so pump first: a pending close would neither call back
  // nor delete its fake_file.
  ~FakeFileIo() {
    file_info_set_io_ops(nullptr);
    instance() = nullptr;
  }
  // Runs queued completions (and what they queue) until none is left.
  void pump() {
    while (!queue_.empty()) {
      // Taken off the queue before it runs, as the job may queue more or pump again.
      auto job = std::move(queue_.front());
      queue_.pop_front();
      job();
    }
  }
  size_t pending() const { return queue_.size(); }
  int creates = 0;
  int writes = 0;
  int syncs = 0;

 private:
  static FakeFileIo*& instance() {
    static FakeFileIo* self = nullptr;
    return self;
  }
  static void later(std::function<void()> job) { instance()->queue_.push_back(std::move(job)); }
  static fake_file* of(tmp_file* f) { return reinterpret_cast<fake_file*>(f); }

  // The handle is out before the file is opened: until the pump fd is invalid and is_created says
  // FALSE. A failed open shows only in the callback's result.
  static int create(const char* name, const char* directory, u64 size, void* owner, fi_io_create_callback cb,
                    tmp_file** out, u32 /*variant*/) {
    auto* f = new fake_file;
    f->path = std::string(directory) + name;
    f->size = size;
    *out = reinterpret_cast<tmp_file*>(f);
    ++instance()->creates;
    later([f, owner, cb] {
      const s32 ret = ob_open_ex(f->path.c_str(), OB_OPEN_RDWR_CREATE, &f->fd);
      f->created = ret == SUCCESS;
      cb(reinterpret_cast<tmp_file*>(f), owner, ret);
    });
    return SUCCESS;
  }
  static int init_file_info(tmp_file* f, u64 size, u32 /*block_size*/) {
    of(f)->size = size;
    return SUCCESS;
  }
  static int change_file_size(tmp_file* f, u64 size, void* owner, fi_io_resize_callback cb) {
    of(f)->size = size;
    later([f, owner, cb] { cb(f, owner, SUCCESS); });
    return SUCCESS;
  }
  // Takes the nodes over from the caller's list at once. The job writes each buffer at its first
  // unit's offset and frees its bytes whether or not the write worked, so the callback gets the
  // ranges without data. A failure doesn't stop the rest; the last one is reported.
  static int write_buffer_list(tmp_file* f, list* buffers, fi_io_write_callback cb, void* owner) {
    auto* taken = new list;
    list_init(taken);
    list_cat_and_clear(taken, buffers);
    ++instance()->writes;
    later([f, taken, cb, owner] {
      s32 result = SUCCESS;
      for (list_node* it = list_begin(taken); it != list_end(taken); it = it->_next) {
        auto* b = static_cast<range_data_buffer*>(it->_data);
        u32 n = 0;
        const s32 ret = ob_pwrite_nosync(of(f)->fd, b->_data_ptr, b->_data_length, get_data_pos_from_index(b->_range._index), &n);
        if (ret != SUCCESS) result = ret;
        dm_free_buffer_to_data_buffer(b->_buffer_length, &b->_data_ptr);
      }
      cb(f, owner, taken, result);
      list_clear(taken);
      delete taken;
    });
    return SUCCESS;
  }
  // The caller's buffer must live until the pump. Fewer bytes than asked is an error too: 10000 of
  // 16384 gives FM_ERR_SHORT_TRANSFER, with 10000 passed as the count.
  static int asyn_read_buffer(tmp_file* f, range_data_buffer* b, fi_io_read_callback cb, void* owner) {
    later([f, b, cb, owner] {
      u32 n = 0;
      const s32 ret = ob_pread(of(f)->fd, b->_data_ptr, b->_data_length, get_data_pos_from_index(b->_range._index), &n);
      cb(f, owner, b,
         ret == SUCCESS && n == b->_data_length ? 0 : static_cast<s32>(FM_ERR_SHORT_TRANSFER), n);
    });
    return SUCCESS;
  }
  static int syn_read_buffer(tmp_file* f, range_data_buffer* b) {
    u32 n = 0;
    const s32 ret = ob_pread(of(f)->fd, b->_data_ptr, b->_data_length, get_data_pos_from_index(b->_range._index), &n);
    return ret == SUCCESS && n == b->_data_length ? 0 : static_cast<s32>(FM_ERR_SHORT_TRANSFER);
  }
  // Jobs run in order, so those queued earlier for this file still find it. The callback comes
  // before the delete and may use the handle; nothing may afterwards.
  static int close(tmp_file* f, fi_io_close_callback cb, void* owner) {
    later([f, cb, owner] {
      if (of(f)->fd != OB_INVALID_FILE) ob_close_ex(of(f)->fd);
      cb(f, owner, SUCCESS);
      delete of(f);
    });
    return SUCCESS;
  }
  static int sync(tmp_file* f, fi_io_sync_callback cb, void* owner) {
    ++instance()->syncs;
    later([f, cb, owner] { cb(f, owner, SUCCESS); });
    return SUCCESS;
  }
  // Only counts the sync, then closes as usual.
  static int close_synced(tmp_file* f, fi_io_close_callback cb, void* owner) {
    ++instance()->syncs;
    return close(f, cb, owner);
  }
  // The job and its done callback run back to back on the pumping thread.
  static int run_job(fi_io_job job, void* arg, fi_io_job_done done, void* owner) {
    later([job, arg, done, owner] {
      job(arg);
      done(owner, SUCCESS);
    });
    return SUCCESS;
  }
  static s32 is_created(tmp_file* f) { return of(f)->created ? TRUE : FALSE; }
  static int post_notice(fi_io_notice fn, void* arg) {
    later([fn, arg] { fn(arg); });
    return SUCCESS;
  }

  std::deque<std::function<void()>> queue_;
};

}  // namespace dmtest

#endif
