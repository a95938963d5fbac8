// The BitTorrent task's pipe function tables' fillers (see bt_pipe_tables.h).
#include "bt_download/bt_pipe_tables.h"

#include "bt_download/bt_data_manager/bt_data_manager.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_tables.h"
#include "connect_manager/pipe_interface.h"
#include "data_manager/dm_pipe_table.h"

namespace {

// Written as the result where a conversion fails, so the receiver finds an all-zero range instead
// of whatever stood there before.
constexpr range kEmptyRange{0, 0};

// A plain cast with no check: it holds only for pipes whose data manager is the BitTorrent one. A
// null pointer stays null, and only range_switch tests for that.
bt_data_manager* bt_sink(data_pipe* pipe) { return static_cast<bt_data_manager*>(pipe->_p_data_manager); }

bt_data_manager* as_bdm(void* sink) { return static_cast<bt_data_manager*>(sink); }
download_task* task_of(void* sink) { return bdm_get_task_ptr(as_bdm(sink)); }
bt_range_switch* switch_of(void* sink) { return bdm_get_range_switch(as_bdm(sink)); }
s32 is_needed(void* sink, const range* r) { return bdm_range_is_in_need_range(as_bdm(sink), r); }

// Static lifetime matters here, because build_bt_pipe_function_table hands out this object's
// address and then returns.
constexpr cm_sink_ops kSink{task_of, switch_of, is_needed, nullptr, nullptr};

// The file index of the pipe's interface (the whole task, -1, without one).
u32 file_index(data_pipe* pipe) { return static_cast<u32>(pi_get_file_index(pipe->_p_pipe_interface)); }

// The interface's range switch. The task sets up its connect manager before its data manager,
// so the interfaces it hands out may carry none: the data manager's own then serves.
bt_range_switch* range_switch(data_pipe* pipe) {
  // Null makes the converting handlers return SUCCESS at once. Their out argument is then left as
  // the caller set it, so SUCCESS alone does not prove that a range was written.
  if (pipe->_p_pipe_interface == nullptr) return nullptr;
  bt_range_switch* rs = pipe->_p_pipe_interface->_range_switch;
  // The fallback is looked up anew on each call and not stored in the interface, so a switch set
  // there later takes over by itself.
  if (rs == nullptr && pipe->_p_data_manager != nullptr) rs = bdm_get_range_switch(bt_sink(pipe));
  return rs;
}

// The arguments are positional: the n-th function lands in the n-th slot of the table.
template <typename... Slots>
void fill(pipe_function_table* table, Slots... slots) {
  // Aggregate initialisation would accept a shorter list and leave the remaining slots null. The
  // check turns a forgotten handler into a compile error.
  static_assert(sizeof...(slots) == PIPE_FUNCTION_TABLE_SLOTS);
  *table = pipe_function_table{slots...};
}

}  // namespace

int build_speedup_pipe_function_table(void) {
  // The order must be the slot order. The getter and setter of the dispatcher range have the same
  // signature, so the compiler would accept them swapped.
  fill(pft_get_speedup_pipe_function_table(), speedup_pipe_change_range_handle, speedup_pipe_get_dispatcher_range,
       speedup_pipe_set_dispatcher_range, speedup_pipe_get_file_size, speedup_pipe_set_file_size,
       speedup_pipe_get_data_buffer_handler, speedup_pipe_free_data_buffer_handler, speedup_pipe_put_data_handler,
       speedup_pipe_read_data_handler, speedup_pipe_notify_dispatch_data_finish_handler,
       speedup_pipe_get_file_type_handler, speedup_pipe_get_checked_range_list_handler);
  return SUCCESS;
}

int build_bt_pipe_function_table(void) {
  fill(pft_get_bt_pipe_function_table(), bt_pipe_change_range_handle, bt_pipe_get_dispatcher_range, bt_pipe_set_dispatcher_range,
       bt_pipe_get_file_size, bt_pipe_set_file_size, bt_pipe_get_data_buffer_handler,
       bt_pipe_free_data_buffer_handler, bt_pipe_put_data_handler, bt_pipe_read_data_handler,
       bt_pipe_notify_dispatch_data_finish_handler, bt_pipe_notify_get_file_type_handler,
       bt_pipe_get_checked_range_list_handler);
  // Registered after the table is filled, so the sink is not announced while its slots are still
  // empty.
  cm_sink_register(CM_SINK_BT, &kSink);
  return SUCCESS;
}

// Undoes the build in reverse: the sink goes first, then the tables it served. The value returned
// is that of clearing the peer-wire table.
int clear_bt_pipe_function_tables(void) {
  cm_sink_register(CM_SINK_BT, nullptr);
  pft_clear_func_table(pft_get_speedup_pipe_function_table());
  return pft_clear_func_table(pft_get_bt_pipe_function_table());
}

// ---- speedup: one file of a BitTorrent task ----

s32 speedup_pipe_change_range_handle(data_pipe* pipe, const range* r, s32 reset) {
  bt_range_switch* rs = range_switch(pipe);
  if (rs == nullptr) return SUCCESS;
  range in_file = kEmptyRange;
  // A failed conversion does not end the call: the common handler still runs, with the empty range
  // and the caller's reset flag.
  if (brs_padding_range_to_file_range(rs, file_index(pipe), r, &in_file) != SUCCESS) in_file = kEmptyRange;
  return common_pipe_change_range_handle(pipe, &in_file, reset);
}

// Converts from the task's padded space to the file's own space. A failed conversion is not
// reported: the caller gets SUCCESS and an empty range.
s32 speedup_pipe_get_dispatcher_range(data_pipe* pipe, const void* in, void* out) {
  auto* to = static_cast<range*>(out);
  bt_range_switch* rs = range_switch(pipe);
  if (rs == nullptr) return SUCCESS;
  if (brs_padding_range_to_file_range(rs, file_index(pipe), static_cast<const range*>(in), to) != SUCCESS) {
    *to = kEmptyRange;
  }
  return SUCCESS;
}

// The way back, from file space to padded space. Here a failed conversion's code is returned and
// out is not reset, so the caller has to look at the result.
s32 speedup_pipe_set_dispatcher_range(data_pipe* pipe, const void* in, void* out) {
  bt_range_switch* rs = range_switch(pipe);
  if (rs == nullptr) return SUCCESS;
  return brs_file_range_to_padding_range(rs, file_index(pipe), static_cast<const range*>(in), static_cast<range*>(out));
}

// The file index travels as unsigned: where pi_get_file_index gives -1, the data manager is asked
// for file 4294967295.
u64 speedup_pipe_get_file_size(data_pipe* pipe) { return bdm_get_sub_file_size(bt_sink(pipe), file_index(pipe)); }

s32 speedup_pipe_set_file_size(data_pipe* pipe, u64 size) {
  return bdm_set_sub_file_size(bt_sink(pipe), file_index(pipe), size);
}

s32 speedup_pipe_get_data_buffer_handler(data_pipe* pipe, char** buffer, u32* length) {
  return bdm_get_data_buffer(bt_sink(pipe), buffer, length);
}

// Gives the buffer back to the same data manager that speedup_pipe_get_data_buffer_handler took it
// from.
s32 speedup_pipe_free_data_buffer_handler(data_pipe* pipe, char** buffer, u32 length) {
  return bdm_free_data_buffer(bt_sink(pipe), buffer, length);
}

// The range is passed on unconverted with the file index beside it, so the two together name the
// place of the data.
s32 speedup_pipe_put_data_handler(data_pipe* pipe, const range* r, char** buffer, u32 data_length, u32 buffer_length,
                                  resource* res) {
  return bdm_speedup_pipe_put_data(bt_sink(pipe), file_index(pipe), r, buffer, data_length, buffer_length, res);
}

s32 speedup_pipe_read_data_handler(data_pipe* pipe, range_data_buffer* buffer, pipe_read_data_callback callback,
                                   void* user_data) {
  return bdm_asyn_read_data_buffer(bt_sink(pipe), buffer, callback, user_data, file_index(pipe));
}

s32 speedup_pipe_notify_dispatch_data_finish_handler(data_pipe* pipe) {
  return bdm_notify_dispatch_data_finish(bt_sink(pipe), pipe);
}

s32 speedup_pipe_get_file_type_handler(data_pipe* pipe) { return bdm_get_sub_file_type(bt_sink(pipe), file_index(pipe)); }

range_list* speedup_pipe_get_checked_range_list_handler(data_pipe* pipe) {
  return bdm_get_check_range_list(bt_sink(pipe), file_index(pipe));
}

// ---- BitTorrent peer wire ----

s32 bt_pipe_change_range_handle(data_pipe* pipe, const range* r, s32 reset) {
  // The switch is only tested for here; bt_pipe_change_ranges gets the range unconverted.
  if (range_switch(pipe) == nullptr) return SUCCESS;
  return bt_pipe_change_ranges(pipe, r, reset);
}

// Here out must point to a bt_range, not a range as in the speedup table. The void pointers hide a
// mix-up from the compiler.
s32 bt_pipe_get_dispatcher_range(data_pipe* pipe, const void* in, void* out) {
  bt_range_switch* rs = range_switch(pipe);
  if (rs == nullptr) return SUCCESS;
  return brs_padding_range_to_bt_range(rs, static_cast<const range*>(in), static_cast<bt_range*>(out));
}

// Takes a bt_range and gives a padded range. In this table it is this direction that turns a
// failed conversion into an empty range and SUCCESS.
s32 bt_pipe_set_dispatcher_range(data_pipe* pipe, const void* in, void* out) {
  auto* to = static_cast<range*>(out);
  bt_range_switch* rs = range_switch(pipe);
  if (rs == nullptr) return SUCCESS;
  if (brs_bt_range_to_padding_range(rs, static_cast<const bt_range*>(in), to) != SUCCESS) *to = kEmptyRange;
  return SUCCESS;
}

// The size of the whole task, since a peer-wire pipe is not bound to one file.
u64 bt_pipe_get_file_size(data_pipe* pipe) { return bdm_get_file_size(bt_sink(pipe)); }

// The size is accepted and dropped: a torrent's metadata fixes the sizes, so a pipe has nothing to
// add.
s32 bt_pipe_set_file_size(data_pipe* /*pipe*/, u64 /*size*/) { return SUCCESS; }

s32 bt_pipe_get_data_buffer_handler(data_pipe* pipe, char** buffer, u32* length) {
  return bdm_get_data_buffer(bt_sink(pipe), buffer, length);
}

s32 bt_pipe_free_data_buffer_handler(data_pipe* pipe, char** buffer, u32 length) {
  return bdm_free_data_buffer(bt_sink(pipe), buffer, length);
}

// No file index is passed, unlike in the speedup handler: torrent pieces can run across file
// borders.
s32 bt_pipe_put_data_handler(data_pipe* pipe, const range* r, char** buffer, u32 data_length, u32 buffer_length,
                             resource* res) {
  return bdm_bt_pipe_put_data(bt_sink(pipe), r, buffer, data_length, buffer_length, res);
}

// The callback is not called, so SUCCESS here does not mean that a read is under way.
s32 bt_pipe_read_data_handler(data_pipe* /*pipe*/, range_data_buffer* /*buffer*/, pipe_read_data_callback /*callback*/,
                              void* /*user_data*/) {
  return SUCCESS;
}

s32 bt_pipe_notify_dispatch_data_finish_handler(data_pipe* pipe) { return bdm_notify_dispatch_data_finish(bt_sink(pipe), pipe); }

s32 bt_pipe_notify_get_file_type_handler(data_pipe* /*pipe*/) { return 0; }

// Callers of this slot must accept null as "no list".
range_list* bt_pipe_get_checked_range_list_handler(data_pipe* /*pipe*/) { return nullptr; }
