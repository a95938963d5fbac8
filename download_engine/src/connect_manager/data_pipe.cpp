/*
 * Stores and hands back the ranges of one pipe record, translating them at the boundary. A range
 * given by pipe code passes through to_record_space before it reaches a field or list, and a
 * stored one passes through to_pipe_space on its way out, so the lists and fields can be compared
 * without further conversion. The _bt_ functions either copy record-space ranges directly or
 * convert between units and bytes. init_pipe_info has to run first, since the others rely on
 * initialised lists; apart from it and uninit_pipe_info, they dereference the pipe without a null
 * check.
 */
#include "connect_manager/data_pipe.h"

#include "connect_manager/cm_kind_table.h"
#include "connect_manager/pipe_interface.h"

namespace {

constexpr range kEmptyRange{0, 0};

// Record space to pipe space; the identity when nothing converts.
void to_pipe_space(data_pipe* pipe, const range* in, range* out) {
  *out = *in;
  // With no interface or an empty slot this call returns 0 without writing out, so the copy above
  // is then the answer. Callers pass uninitialised locals and depend on that copy.
  pi_pipe_get_dispatcher_range(pipe, in, out);
}

// Pipe space to record space; the identity when nothing converts.
void to_record_space(data_pipe* pipe, const range* in, range* out) {
  *out = *in;
  pi_pipe_set_dispatcher_range(pipe, in, out);
}

}  // namespace

int init_pipe_info(data_pipe* pipe, u32 type, resource* res, void* data_manager) {
  if (pipe == nullptr) return OB_ERR_INVALID_ARGUMENT;
  pipe->_data_pipe_type = type;
  pipe->_start_time = 0;
  pipe->_speed = 0;
  pipe->_score = 0;
  pipe->_low_speed_count = 0;
  pipe->_max_speed = 0;
  pipe->_is_support_range = 1;
  pipe->_is_support_long_connect = 1;
  pipe->_pipe_state = PIPE_IDLE;
  range_list_init(&pipe->_can_download_ranges);
  range_list_init(&pipe->_uncomplete_ranges);
  pipe->_assigned_range = kEmptyRange;
  pipe->_correct_range = kEmptyRange;
  pipe->_request_range = kEmptyRange;
  pipe->_dispatcher_reset_flag = 0;
  pipe->_filter_flag = 0;
  pipe->_global_wrap = nullptr;
  pipe->_err_get_buffer = 0;
  pipe->_last_data_time = -1;
  pipe->_p_resource = res;
  pipe->_p_pipe_interface = nullptr;
  pipe->_p_data_manager = data_manager;
  pipe->_owner_value = 0;
  return SUCCESS;
}

// Only the lists are emptied: the other fields and pointers keep their values, and the record
// itself is not freed.
int uninit_pipe_info(data_pipe* pipe) {
  if (pipe == nullptr) return OB_ERR_INVALID_ARGUMENT;
  range_list_clear(&pipe->_can_download_ranges);
  range_list_clear(&pipe->_uncomplete_ranges);
  return SUCCESS;
}

int dp_set_pipe_interface(data_pipe* pipe, pipe_interface* iface) {
  pipe->_p_pipe_interface = iface;
  return SUCCESS;
}

s32 dp_get_pipe_file_index(const data_pipe* pipe) {
  return pi_get_file_index(pipe->_p_pipe_interface);
}

int dp_get_download_range(data_pipe* pipe, range* out) {
  // Emptiness is judged by _num alone, so a leftover start position does not matter.
  if (pipe->_assigned_range._num == 0) {
    *out = kEmptyRange;
    return SUCCESS;
  }
  to_pipe_space(pipe, &pipe->_assigned_range, out);
  return SUCCESS;
}

int dp_set_download_range(data_pipe* pipe, const range* r) {
  to_record_space(pipe, r, &pipe->_assigned_range);
  return SUCCESS;
}

int dp_clear_download_range(data_pipe* pipe) { return dp_set_download_range(pipe, &kEmptyRange); }

int dp_set_request_range(data_pipe* pipe, const range* r) {
  // A zero-length range counts as a clear: {5, 0} ends up as {0, 0} and no conversion handler is
  // called.
  if (r->_num == 0) return dp_clear_request_range(pipe);
  to_record_space(pipe, r, &pipe->_request_range);
  return SUCCESS;
}

int dp_clear_request_range(data_pipe* pipe) {
  pipe->_request_range = kEmptyRange;
  return SUCCESS;
}

int dp_set_bt_request_range(data_pipe* pipe, const range* r) {
  pipe->_request_range = *r;
  return SUCCESS;
}

int dp_get_bt_download_range(const data_pipe* pipe, range* out) {
  *out = pipe->_assigned_range;
  return SUCCESS;
}

int dp_set_bt_download_range(data_pipe* pipe, const range* r) {
  pipe->_assigned_range = *r;
  return SUCCESS;
}

int dp_clear_bt_download_range(data_pipe* pipe) {
  pipe->_assigned_range = kEmptyRange;
  return SUCCESS;
}

// Starts from {0, 0} instead of a copy, because a range and a bt_range have different units and no
// identity exists between them. The pipe's table must be one whose slot 1 writes a bt_range.
int dp_switch_range_2_bt_range(data_pipe* pipe, const range* in, bt_range* out) {
  *out = bt_range{0, 0};
  pi_pipe_get_dispatcher_range(pipe, in, out);
  return SUCCESS;
}

int dp_add_can_download_ranges(data_pipe* pipe, const range* r) {
  range converted;
  to_record_space(pipe, r, &converted);
  return range_list_add_range(&pipe->_can_download_ranges, &converted, nullptr, nullptr);
}

int dp_add_bt_can_download_ranges(data_pipe* pipe, const bt_range* r) {
  range converted = kEmptyRange;
  pi_pipe_set_dispatcher_range(pipe, r, &converted);
  // Still empty when slot 2 has no handler or the handler yields nothing; that is not an error.
  if (converted._num == 0) return SUCCESS;
  const cm_sink_ops* sink = cm_sink_ops_at(CM_SINK_BT);
  // A sink without this hook counts as not needing the range. The sink index is fixed, so
  // _p_data_manager must be a BitTorrent data manager here.
  if (sink->range_is_in_need_range == nullptr ||
      sink->range_is_in_need_range(pipe->_p_data_manager, &converted) == 0) {
    return SUCCESS;
  }
  return range_list_add_range(&pipe->_can_download_ranges, &converted, nullptr, nullptr);
}

u32 dp_get_can_download_ranges_list_size(const data_pipe* pipe) {
  return range_list_size(&pipe->_can_download_ranges);
}

int dp_clear_can_download_ranges_list(data_pipe* pipe) {
  return range_list_clear(&pipe->_can_download_ranges);
}

int dp_add_uncomplete_ranges(data_pipe* pipe, const range* r) {
  range converted;
  to_record_space(pipe, r, &converted);
  return range_list_add_range(&pipe->_uncomplete_ranges, &converted, nullptr, nullptr);
}

// Converts exactly as dp_add_uncomplete_ranges does, so a caller can remove a range with the same
// pipe-space values it added.
int dp_delete_uncomplete_ranges(data_pipe* pipe, const range* r) {
  range converted;
  to_record_space(pipe, r, &converted);
  return range_list_delete_range(&pipe->_uncomplete_ranges, &converted, nullptr, nullptr);
}

u32 dp_get_uncomplete_ranges_list_size(const data_pipe* pipe) {
  return range_list_size(&pipe->_uncomplete_ranges);
}

int dp_clear_uncomplete_ranges_list(data_pipe* pipe) {
  return range_list_clear(&pipe->_uncomplete_ranges);
}

int dp_get_uncomplete_ranges_head_range(data_pipe* pipe, range* out) {
  // The head is read, not removed; the caller takes it off with dp_delete_uncomplete_ranges.
  range_list_node* head = pipe->_uncomplete_ranges._head_node;
  if (head == nullptr) {
    *out = kEmptyRange;
    return SUCCESS;
  }
  to_pipe_space(pipe, &head->_range, out);
  return SUCCESS;
}

int dp_adjust_uncomplete_2_can_download_ranges(data_pipe* pipe) {
  return range_list_adjust(&pipe->_uncomplete_ranges, &pipe->_can_download_ranges);
}

download_task* dp_get_task_ptr(const data_pipe* pipe) {
  const pipe_interface* iface = pipe->_p_pipe_interface;
  if (iface == nullptr || pipe->_p_data_manager == nullptr) return nullptr;
  const u32 kind = iface->_pipe_interface_type;
  // Every type other than the common and the two eMule ones falls to the BitTorrent sink. A new
  // interface type for another sink needs its own branch, or its data manager would be passed to
  // the wrong get_task.
  const s32 index = kind == COMMON_PIPE_INTERFACE                                    ? CM_SINK_P2SP
                    : kind == EMULE_PIPE_INTERFACE || kind == EMULE_SUB_PIPE_INTERFACE ? CM_SINK_EMULE
                                                                                     : CM_SINK_BT;
  const cm_sink_ops* sink = cm_sink_ops_at(index);
  return sink->get_task != nullptr ? sink->get_task(pipe->_p_data_manager) : nullptr;
}

int pipe_set_err_get_buffer(data_pipe* pipe, u32 code) {
  pipe->_err_get_buffer = code;
  return SUCCESS;
}

// Answers the stored code itself, not 0 or 1: after pipe_set_err_get_buffer(pipe, 1025) it answers
// 1025 until the next set or init.
u32 pipe_is_err_get_buffer(const data_pipe* pipe) { return pipe->_err_get_buffer; }
