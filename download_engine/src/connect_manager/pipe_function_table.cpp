/*
 * Fills and empties the slots of a pipe function table. Each registration function names one slot
 * and leaves the null check and the write to register_slot. Slots are independent, so the order of
 * registration is free; a second registration replaces the first, and a null function empties the
 * slot.
 */
#include "connect_manager/pipe_function_table.h"

namespace {

// Func is deduced from both the slot and the function, so a handler whose type differs from the
// slot's does not compile.
template <typename Func>
int register_slot(pipe_function_table* table, Func pipe_function_table::*slot, Func func) {
  if (table == nullptr) return OB_ERR_INVALID_ARGUMENT;
  table->*slot = func;
  return SUCCESS;
}

}  // namespace

int pft_register_change_range_handler(pipe_function_table* table, pft_change_range_func func) {
  return register_slot(table, &pipe_function_table::_change_range, func);
}

int pft_register_get_dispatcher_range_handler(pipe_function_table* table,
                                              pft_get_dispatcher_range_func func) {
  return register_slot(table, &pipe_function_table::_get_dispatcher_range, func);
}

// Slots 1 and 2 share one function type, so the compiler cannot catch a swap of the two
// directions.
int pft_register_set_dispatcher_range_handler(pipe_function_table* table,
                                              pft_set_dispatcher_range_func func) {
  return register_slot(table, &pipe_function_table::_set_dispatcher_range, func);
}

int pft_register_get_file_size_handler(pipe_function_table* table, pft_get_file_size_func func) {
  return register_slot(table, &pipe_function_table::_get_file_size, func);
}

int pft_register_set_file_size_handler(pipe_function_table* table, pft_set_file_size_func func) {
  return register_slot(table, &pipe_function_table::_set_file_size, func);
}

int pft_register_get_data_buffer_handler(pipe_function_table* table,
                                         pft_get_data_buffer_func func) {
  return register_slot(table, &pipe_function_table::_get_data_buffer, func);
}

// Register together with the get handler: pi_ calls fall back to the pool for each slot
// separately, so with only one filled, a buffer would be taken from one place and returned to
// another.
int pft_register_free_data_buffer_handler(pipe_function_table* table,
                                          pft_free_data_buffer_func func) {
  return register_slot(table, &pipe_function_table::_free_data_buffer, func);
}

int pft_register_put_data_handler(pipe_function_table* table, pft_put_data_func func) {
  return register_slot(table, &pipe_function_table::_put_data, func);
}

int pft_register_read_data_handler(pipe_function_table* table, pft_read_data_func func) {
  return register_slot(table, &pipe_function_table::_read_data, func);
}

int pft_register_notify_dispatch_data_finish_handler(pipe_function_table* table,
                                                     pft_notify_dispatch_data_finish_func func) {
  return register_slot(table, &pipe_function_table::_notify_dispatch_data_finish, func);
}

int pft_register_get_file_type_handler(pipe_function_table* table, pft_get_file_type_func func) {
  return register_slot(table, &pipe_function_table::_get_file_type, func);
}

int pft_register_get_checked_range_list_handler(pipe_function_table* table,
                                                pft_get_checked_range_list_func func) {
  return register_slot(table, &pipe_function_table::_get_checked_range_list, func);
}

// Afterwards pi_ calls take their empty-slot answers, such as a file size of 0.
int pft_clear_func_table(pipe_function_table* table) {
  if (table == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *table = pipe_function_table{};
  return SUCCESS;
}
