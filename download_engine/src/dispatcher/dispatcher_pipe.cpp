// The per-pipe dispatch: a pipe that finished its ranges asks for its next range between two
// cycles. It uses only range lists (no map items).
#include "connect_manager/data_pipe.h"
#include "data_manager/correct_manager.h"
#include "dispatcher/dispatcher_internal.h"

namespace {

void restart_soon(dispatcher* ds) {
  ds_start_dispatcher_immediate(ds);
  ds->_head_pos = -1;
}

// The work list: the priority ranges while one of them has no pipe on it, else the uncomplete
// ones. An answer of 1 (the last priority range just arrived, or the data manager moved to a
// new part) asks for a cycle.
void get_work(dispatcher* ds, range_list* work) {
  const dispatcher_data_info& info = ds->_data_info;
  if (info._get_priority_range != nullptr) {
    s32 done = info._get_priority_range(info._user_data, work);
    if (range_list_size(work) != 0) {
      if (!ds_priority_in_hand(ds, work)) return;
      range_list_clear(work);
    } else if (done == 1) {
      restart_soon(ds);
    }
  }
  if (info._get_uncomplete_range != nullptr &&
      info._get_uncomplete_range(info._user_data, work) == 1)
    restart_soon(ds);
}

// The work range that follows the assigned range (starting at its end or one unit after).
const range_list_node* following_range(const range_list* work, const range& assigned) {
  const u64 end = ds_range_end(assigned);
  for (const range_list_node* n = work->_head_node; n != nullptr; n = n->_next_node) {
    if (n->_range._index == end || n->_range._index == end + 1) return n;
    if (n->_range._index > end + 1) break;
  }
  return nullptr;
}

// One unit of a random node of the points.
bool random_unit(const range_list* points, range* out) {
  u32 size = range_list_size(points);
  if (size == 0) return false;
  u32 pick = (u32)ds_rand() % size;
  const range_list_node* n = points->_head_node;
  while (pick-- > 0) n = n->_next_node;
  *out = range{n->_range._index + (u32)ds_rand() % n->_range._num, 1};
  return true;
}

}  // namespace

int ds_dispatch_at_pipe_normal(dispatcher* ds, data_pipe* pipe) {
  if (pipe == nullptr || ds->_data_info._get_file_size == nullptr) return SUCCESS;
  if (ds->_data_info._get_file_size(ds->_data_info._user_data) == 0) return SUCCESS;
  if (pipe->_pipe_state == PIPE_FAILURE || !pipe->_is_support_range) return SUCCESS;

  ds_range_list work;
  get_work(ds, &work);
  if (work.empty()) return SUCCESS;
  list* blocks = nullptr;
  if (ds->_data_info._get_error_range_block_list != nullptr)
    ds->_data_info._get_error_range_block_list(ds->_data_info._user_data, &blocks);
  if (blocks != nullptr && list_size(blocks) != 0) {
    ds_range_list failed;
    for (list_node* n = list_begin(blocks); n != list_end(blocks); n = n->_next)
      range_list_add_range(&failed, &static_cast<const error_block*>(n->_data)->_range, nullptr,
                           nullptr);
    range_list_delete_range_list(&work, &failed);
    if (work.empty()) {
      ds_start_dispatcher_immediate(ds);
      return SUCCESS;
    }
  }

  range_list_adjust(&ds->_start_points, &work);
  range_list_adjust(&ds->_crowded_points, &work);
  range_list_add_range_list(&ds->_start_points, &ds->_crowded_points);

  const range assigned = pipe->_assigned_range;
  if (assigned._num != 0) {
    if (pipe->_is_support_long_connect) return SUCCESS;
    const range_list_node* next = following_range(&work, assigned);
    if (next != nullptr) {
      const u64 from = ds_range_end(assigned);
      range r{(u32)from, (u32)(ds_range_end(next->_range) - from)};
      if (ds_assigned_range_to_pipe(pipe, &r)) return SUCCESS;
    }
  }

  range_list* can = &pipe->_can_download_ranges;
  if (range_list_size(can) == 0) return SUCCESS;

  // What another pipe's request in flight will bring stays with it: moving it to this pipe
  // would ask for it twice, and cut that pipe's connection where the moved part begins.
  ds_range_list in_flight;
  ds_requests_in_flight(ds, pipe, &in_flight);

  if (ds->_head_pos == -1 && !range_list_is_relevant(&in_flight, &work.head()->_range)) {
    const range first = work.head()->_range;
    range offer{0, 0};
    if (range_list_is_include(can, &first)) {
      offer = first;
    } else {
      range_list_get_first_overlap_range(&offer, can, &first);
      if (offer._index != first._index) offer = range{0, 0};
    }
    if (offer._num != 0 && ds_assigned_range_to_pipe(pipe, &offer)) {
      ds->_head_pos = (s32)offer._index;
      return SUCCESS;
    }
  }

  // What the pipe can fetch of the work: all of it (the work list itself), or its overlap.
  ds_range_list overlap;
  range_list* base = &work;
  if (!range_list_is_contained(can, &work)) {
    get_range_list_overlap_list(can, &work, &overlap);
    base = &overlap;
  }
  if (!in_flight.empty()) range_list_delete_range_list(base, &in_flight);
  // The largest piece outside the start points (the first of equals).
  range largest{0, 0};
  ds_for_each_piece(base, ds_ranges_of(&ds->_start_points), [&](const range& piece) {
    if (piece._num > largest._num) largest = piece;
    return true;
  });
  range chosen{0, 0};
  bool at_random = false;
  if (largest._num != 0) {
    // A piece that no pipe asks for is taken from its start: halving it would leave its first
    // half to nobody.
    chosen = ds_unit_is_asked(ds, largest._index) ? ds_second_half(largest) : largest;
  } else {
    range_list_delete_range_list(base, &ds->_crowded_points);
    if (!random_unit(base, &chosen)) return SUCCESS;
    at_random = true;
  }
  if (!ds_assigned_range_to_pipe(pipe, &chosen)) return SUCCESS;
  ds_hand_over_asked(ds, pipe, &chosen);
  // A unit taken on its way is a start point: with this pipe it has two, and a third pipe
  // would only fetch it once more.
  ds_add_point(at_random ? &ds->_crowded_points : &ds->_start_points, chosen._index);
  return SUCCESS;
}
