// The eMule task's pipe function table. See emule_pipe_table.h.
#include "emule/emule_pipe/emule_pipe_table.h"

#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"
#include "data_manager/data_buffer.h"
#include "data_manager/dm_task_hooks.h"
#include "emule/emule_data_manager/emule_data_manager.h"

// Connects an eMule task's pipes to the data manager stored in each pipe.
// emule_get_pipe_function_table fills one shared table on its first call, and a pipe's calls then
// arrive here through its entries. File size, received data, checked ranges and dispatch notices
// go through that data manager; buffers come from the common data buffer pool, and range changes
// go to the operations of the pipe's own kind.
pipe_function_table g_emule_pipe_function_table;

namespace {

// The cast is unchecked, so the pipe must hold an emule_data_manager. A null pointer stays null,
// which some callers test for.
emule_data_manager* sink(data_pipe* pipe) { return static_cast<emule_data_manager*>(pipe->_p_data_manager); }

}  // namespace

pipe_function_table* emule_get_pipe_function_table(void) {
  // The static's initializer runs once, on the first call; reading the global before that finds it
  // unfilled. The entries are positional, so their order must match the members of
  // pipe_function_table.
  static const bool filled = [] {
    g_emule_pipe_function_table = pipe_function_table{
        emule_pipe_change_range_interface, emule_pipe_get_dispatcher_range,   emule_pipe_set_dispatcher_range,
        emule_pipe_get_file_size,          emule_pipe_set_file_size,          emule_pipe_get_data_buffer,
        emule_pipe_free_data_buffer,       emule_pipe_put_data,               emule_pipe_read_data,
        emule_pipe_notify_dispatch_data_finish, emule_pipe_get_file_type, emule_pipe_get_checked_range_list};
    return true;
  }();
  (void)filled;
  return &g_emule_pipe_function_table;
}

s32 emule_pipe_change_range_interface(data_pipe* pipe, const range* r, s32 reset) {
  const u32 kind = pipe->_data_pipe_type;
  // Other pipe kinds are left alone and report SUCCESS, as does a kind without a
  // pipe_change_ranges operation.
  if (kind != P2P_PIPE && kind != HTTP_PIPE && kind != FTP_PIPE && kind != EMULE_PIPE) return SUCCESS;
  const cm_kind_ops* ops = cm_kind_ops_of_pipe(pipe);
  return ops != nullptr && ops->pipe_change_ranges != nullptr ? ops->pipe_change_ranges(pipe, r, reset) : SUCCESS;
}

// Pipe and dispatcher positions are the same here, so the range is copied unchanged in both
// directions.
s32 emule_pipe_get_dispatcher_range(data_pipe* /*pipe*/, const void* in, void* out) {
  *static_cast<range*>(out) = *static_cast<const range*>(in);
  return SUCCESS;
}

s32 emule_pipe_set_dispatcher_range(data_pipe* /*pipe*/, const void* in, void* out) {
  *static_cast<range*>(out) = *static_cast<const range*>(in);
  return SUCCESS;
}

u64 emule_pipe_get_file_size(data_pipe* pipe) { return emule_get_file_size(sink(pipe)); }

// The offered size is ignored; emule_pipe_get_file_size keeps answering from the data manager.
s32 emule_pipe_set_file_size(data_pipe* /*pipe*/, u64 /*size*/) { return SUCCESS; }

s32 emule_pipe_get_data_buffer(data_pipe* pipe, char** buffer, u32* length) {
  const int ret = dm_get_buffer_from_data_buffer(length, buffer);
  // On either shortage the file's cached buffers are flushed, but the allocation isn't repeated:
  // the caller still gets the error and no buffer from this call.
  if ((ret == OB_ERR_NO_MEMORY || ret == DATA_BUFFER_ALLOC_FULL) && sink(pipe) != nullptr)
    file_info_flush_cached_buffer(&sink(pipe)->_file_info);
  return ret;
}

s32 emule_pipe_free_data_buffer(data_pipe* /*pipe*/, char** buffer, u32 length) {
  return dm_free_buffer_to_data_buffer(length, buffer);
}

s32 emule_pipe_put_data(data_pipe* pipe, const range* r, char** buffer, u32 data_length, u32 buffer_length,
                        resource* res) {
  return emule_write_data(sink(pipe), r, buffer, data_length, buffer_length, res);
}

s32 emule_pipe_read_data(data_pipe* /*pipe*/, range_data_buffer* /*buffer*/, pipe_read_data_callback /*callback*/,
                         void* /*user_data*/) {
  return SUCCESS;
}

s32 emule_pipe_notify_dispatch_data_finish(data_pipe* pipe) {
  // Without a data manager or a task there is nothing to dispatch for, and the notice counts as
  // handled.
  download_task* task = sink(pipe) != nullptr ? emule_get_task_ptr(sink(pipe)) : nullptr;
  return task != nullptr ? dm_get_task_hooks()->dt_dispatch_at_pipe(task, pipe) : SUCCESS;
}

s32 emule_pipe_get_file_type(data_pipe* /*pipe*/) { return 1; }

range_list* emule_pipe_get_checked_range_list(data_pipe* pipe) {
  return sink(pipe) != nullptr ? file_info_get_checked_range_list(&sink(pipe)->_file_info) : nullptr;
}
