#include "connect_manager/pipe_interface.h"

#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"

namespace {

// The table of the pipe's interface, or null.
const pipe_function_table* table_of(const data_pipe* pipe) {
  const pipe_interface* iface = pipe->_p_pipe_interface;
  return iface != nullptr ? iface->_func_table : nullptr;
}

// The slot of the pipe's table, or null when the pipe has no interface or the slot is empty.
template <typename Func>
Func slot_of(const data_pipe* pipe, Func pipe_function_table::*slot) {
  const pipe_function_table* table = table_of(pipe);
  return table != nullptr ? table->*slot : nullptr;
}

}  // namespace

int pi_init_pipe_interface(pipe_interface* iface, u32 type, s32 file_index,
                           bt_range_switch* range_switch, pipe_function_table* table) {
  if (iface == nullptr) return OB_ERR_INVALID_ARGUMENT;
  iface->_pipe_interface_type = type;
  iface->_file_index = file_index;
  iface->_range_switch = range_switch;
  iface->_func_table = table;
  return SUCCESS;
}

s32 pi_get_file_index(const pipe_interface* iface) {
  return iface != nullptr ? iface->_file_index : -1;
}

u32 pi_get_pipe_interface_type(const data_pipe* pipe) {
  const pipe_interface* iface = pipe->_p_pipe_interface;
  return iface != nullptr ? iface->_pipe_interface_type : static_cast<u32>(NO_PIPE_INTERFACE);
}

s32 pi_pipe_change_range(data_pipe* pipe, const range* r, s32 reset) {
  auto func = slot_of(pipe, &pipe_function_table::_change_range);
  return func != nullptr ? func(pipe, r, reset) : SUCCESS;
}

s32 pi_pipe_get_dispatcher_range(data_pipe* pipe, const void* in, void* out) {
  auto func = slot_of(pipe, &pipe_function_table::_get_dispatcher_range);
  return func != nullptr ? func(pipe, in, out) : SUCCESS;
}

s32 pi_pipe_set_dispatcher_range(data_pipe* pipe, const void* in, void* out) {
  auto func = slot_of(pipe, &pipe_function_table::_set_dispatcher_range);
  return func != nullptr ? func(pipe, in, out) : SUCCESS;
}

u64 pi_get_file_size(data_pipe* pipe) {
  auto func = slot_of(pipe, &pipe_function_table::_get_file_size);
  return func != nullptr ? func(pipe) : 0;
}

s32 pi_set_file_size(data_pipe* pipe, u64 size) {
  auto func = slot_of(pipe, &pipe_function_table::_set_file_size);
  return func != nullptr ? func(pipe, size) : SUCCESS;
}

// A buffer always comes from somewhere: a pipe whose owner gives no buffer function takes one
// from the pool, and gives it back there.
s32 pi_get_data_buffer(data_pipe* pipe, char** buffer, u32* length) {
  auto func = slot_of(pipe, &pipe_function_table::_get_data_buffer);
  if (func != nullptr) return func(pipe, buffer, length);
  const cm_sink_ops* pool = cm_sink_ops_at(CM_SINK_P2SP);
  return pool->pool_get_buffer != nullptr ? pool->pool_get_buffer(length, buffer) : -1;
}

s32 pi_free_data_buffer(data_pipe* pipe, char** buffer, u32 length) {
  auto func = slot_of(pipe, &pipe_function_table::_free_data_buffer);
  if (func != nullptr) return func(pipe, buffer, length);
  const cm_sink_ops* pool = cm_sink_ops_at(CM_SINK_P2SP);
  return pool->pool_free_buffer != nullptr ? pool->pool_free_buffer(length, buffer) : -1;
}

// Without a sink the data has nowhere to go; the buffer goes back to the pool so that the
// pipe, which lets go of it either way, does not leak it.
s32 pi_put_data(data_pipe* pipe, const range* r, char** buffer, u32 data_length,
                u32 buffer_length, resource* res) {
  auto func = slot_of(pipe, &pipe_function_table::_put_data);
  if (func != nullptr) return func(pipe, r, buffer, data_length, buffer_length, res);
  if (buffer != nullptr && *buffer != nullptr) {
    pi_free_data_buffer(pipe, buffer, buffer_length);
  }
  return SUCCESS;
}

s32 pi_notify_dispatch_data_finish(data_pipe* pipe) {
  auto func = slot_of(pipe, &pipe_function_table::_notify_dispatch_data_finish);
  return func != nullptr ? func(pipe) : SUCCESS;
}

s32 pi_get_file_type(data_pipe* pipe) {
  auto func = slot_of(pipe, &pipe_function_table::_get_file_type);
  return func != nullptr ? func(pipe) : SUCCESS;
}
