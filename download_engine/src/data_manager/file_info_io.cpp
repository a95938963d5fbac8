// The calls of file information into the file manager and the loop (see file_info_io.h).
#include "data_manager/file_info_io.h"

#include <new>

#include "asyn_frame/msg.h"
#include "data_manager/file_manager.h"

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

constexpr file_info_io_ops kDefaultOps = {fm_create_file_struct, fm_init_file_info,   fm_change_file_size,
                                          fm_file_write_buffer_list, fm_file_asyn_read_buffer,
                                          fm_file_syn_read_buffer,   fm_close,
                                          fm_file_is_created,        loop_post_notice,
                                          fm_sync,                   fm_close_synced};

file_info_io_ops g_ops = kDefaultOps;

}  // namespace

void file_info_set_io_ops(const file_info_io_ops* ops) { g_ops = ops != nullptr ? *ops : kDefaultOps; }

const file_info_io_ops* file_info_io(void) { return &g_ops; }
