// The calls of file information into the file manager and the loop (see file_info_io.h).
#include "data_manager/file_info_io.h"

#include <new>

#include "asyn_frame/msg.h"

namespace {

// A notice travels as a next-cycle timer whose user data is the record below.
struct notice_record {
  fi_io_notice fn;
  void* arg;
};

void notice_handler(msg_info* info, s32 /*errcode*/, s16 /*remain*/, u32 /*elapsed*/, u32 /*id*/) {
  auto* record = reinterpret_cast<notice_record*>(info->user_data);
  fi_io_notice fn = record->fn;
  void* arg = record->arg;
  delete record;
  fn(arg);
}

int loop_post_notice(fi_io_notice fn, void* arg) {
  auto* record = new (std::nothrow) notice_record{fn, arg};
  if (record == nullptr) return OB_ERR_NO_MEMORY;
  int ret = start_timer(notice_handler, 1, 0, 0, reinterpret_cast<uintptr_t>(record), nullptr);
  if (ret != 0) delete record;
  return ret;
}

// Until the file manager module is linked in, creating a file is refused.
int no_create(const char*, const char*, u64, void*, fi_io_create_callback, tmp_file** out, u32) {
  if (out != nullptr) *out = nullptr;
  return -1;
}
int no_init(tmp_file*, u64, u32) { return -1; }
int no_resize(tmp_file*, u64, void*, fi_io_resize_callback) { return -1; }
int no_write(tmp_file*, list*, fi_io_write_callback, void*) { return -1; }
int no_read(tmp_file*, range_data_buffer*, fi_io_read_callback, void*) { return -1; }
int no_syn_read(tmp_file*, range_data_buffer*) { return -1; }
int no_close(tmp_file*, fi_io_close_callback, void*) { return -1; }
s32 no_created(tmp_file*) { return FALSE; }

constexpr file_info_io_ops kDefaultOps = {no_create, no_init,  no_resize,  no_write,        no_read,
                                          no_syn_read, no_close, no_created, loop_post_notice};

file_info_io_ops g_ops = kDefaultOps;

}  // namespace

void file_info_set_io_ops(const file_info_io_ops* ops) { g_ops = ops != nullptr ? *ops : kDefaultOps; }

const file_info_io_ops* file_info_io(void) { return &g_ops; }
