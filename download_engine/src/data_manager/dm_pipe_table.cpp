// The common pipe function table's fillers (see dm_pipe_table.h).
#include "data_manager/dm_pipe_table.h"

#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_tables.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"

namespace {

// The cast is unchecked, so these handlers suit only a pipe whose sink is a P2SP data manager. All
// of them go through here except the change-range handler and the two dispatcher-range copies.
data_manager* p2sp_sink(data_pipe* pipe) { return static_cast<data_manager*>(pipe->_p_data_manager); }

download_task* task_of(void* sink) { return dm_get_task_ptr(static_cast<data_manager*>(sink)); }

// The entries are positional, and two are left null for this sink. Static lifetime matters,
// because registration hands over the address of this table.
constexpr cm_sink_ops kSink{task_of, nullptr, nullptr, dm_get_buffer_from_data_buffer,
                            dm_free_buffer_to_data_buffer};

template <typename... Slots>
void fill(pipe_function_table* table, Slots... slots) {
  // Aggregate initialisation would quietly leave missing trailing slots null, so a wrong number of
  // handlers stops the build here.
  static_assert(sizeof...(slots) == PIPE_FUNCTION_TABLE_SLOTS);
  *table = pipe_function_table{slots...};
}

}  // namespace

int build_common_pipe_function_table(void) {
  // The handlers must stand in the table's slot order. The get and set dispatcher-range handlers
  // share a signature, so the compiler would accept them swapped.
  fill(pft_get_common_pipe_function_table(), common_pipe_change_range_handle, common_pipe_get_dispatcher_range,
       common_pipe_set_dispatcher_range, common_pipe_get_file_size, common_pipe_set_file_size,
       common_pipe_get_data_buffer_handler, common_pipe_free_data_buffer_handler, common_pipe_put_data_handler,
       common_pipe_read_data_handler, common_pipe_notify_dispatch_data_finish_handler,
       common_pipe_get_file_type_handler, common_pipe_get_checked_range_list_handler);
  cm_sink_register(CM_SINK_P2SP, &kSink);
  return SUCCESS;
}

// The sink is unregistered before the slots are cleared. The result is that of the clearing alone.
int clear_common_pipe_function_table(void) {
  cm_sink_register(CM_SINK_P2SP, nullptr);
  return pft_clear_func_table(pft_get_common_pipe_function_table());
}

// ---- common: the P2SP data manager ----

// The P2SP pipes (P2P, HTTP, FTP) take new ranges through their kind's entry.
s32 common_pipe_change_range_handle(data_pipe* pipe, const range* r, s32 reset) {
  const u32 kind = pipe->_data_pipe_type;
  // Any other kind of pipe is left as it is and the answer is still SUCCESS.
  if (kind != P2P_PIPE && kind != HTTP_PIPE && kind != FTP_PIPE) return SUCCESS;
  const cm_kind_ops* ops = cm_kind_ops_of_pipe(pipe);
  // A kind without a change-range entry also answers SUCCESS, so that answer does not prove that
  // the pipe took the range.
  return ops != nullptr && ops->pipe_change_ranges != nullptr ? ops->pipe_change_ranges(pipe, r, reset)
                                                              : SUCCESS;
}

// The dispatcher's range and the pipe's range are the same here, so both directions are plain
// copies with no offset. Both pointers must point to a range.
s32 common_pipe_get_dispatcher_range(data_pipe* /*pipe*/, const void* in, void* out) {
  *static_cast<range*>(out) = *static_cast<const range*>(in);
  return SUCCESS;
}

s32 common_pipe_set_dispatcher_range(data_pipe* /*pipe*/, const void* in, void* out) {
  *static_cast<range*>(out) = *static_cast<const range*>(in);
  return SUCCESS;
}

u64 common_pipe_get_file_size(data_pipe* pipe) { return dm_get_file_size(p2sp_sink(pipe)); }

s32 common_pipe_set_file_size(data_pipe* pipe, u64 size) { return dm_set_file_size(p2sp_sink(pipe), size); }

s32 common_pipe_get_data_buffer_handler(data_pipe* pipe, char** buffer, u32* length) {
  // The slot takes the buffer before the length, while the data manager takes the length first.
  return dm_get_data_buffer(p2sp_sink(pipe), length, buffer);
}

s32 common_pipe_free_data_buffer_handler(data_pipe* pipe, char** buffer, u32 length) {
  return dm_free_data_buffer(p2sp_sink(pipe), buffer, length);
}

s32 common_pipe_put_data_handler(data_pipe* pipe, const range* r, char** buffer, u32 data_length, u32 buffer_length,
                                 resource* res) {
  return dm_put_data(p2sp_sink(pipe), r, buffer, data_length, buffer_length, res);
}

s32 common_pipe_read_data_handler(data_pipe* pipe, range_data_buffer* buffer, pipe_read_data_callback callback,
                                  void* user_data) {
  return dm_asyn_read_data_buffer(p2sp_sink(pipe), buffer, callback, user_data);
}

s32 common_pipe_notify_dispatch_data_finish_handler(data_pipe* pipe) {
  return dm_notify_dispatch_data_finish(p2sp_sink(pipe), pipe);
}

s32 common_pipe_get_file_type_handler(data_pipe* pipe) { return dm_get_file_type(p2sp_sink(pipe)); }

range_list* common_pipe_get_checked_range_list_handler(data_pipe* pipe) {
  return dm_get_checked_range_list(p2sp_sink(pipe));
}

