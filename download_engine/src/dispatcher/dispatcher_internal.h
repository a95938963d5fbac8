/* The dispatcher's own pieces shared by its files: settings, the seams in force, scratch range
 * lists and the pipe classes of a cycle. Engine thread only. */
#ifndef DISPATCHER_DISPATCHER_INTERNAL_H
#define DISPATCHER_DISPATCHER_INTERNAL_H

#include <vector>

#include "common/range.h"
#include "dispatcher/dispatcher.h"

struct ds_settings {
  u32 _interval_s;       /* "dispatcher.dispatcher_time_interval_s" */
  u32 _min_block;        /* "dispatcher.min_dispatch_block_num", at least 1 */
  u32 _item_block;       /* "dispatcher.min_alloc_dispatch_item_num" */
};
const ds_settings& ds_get_settings(void);
const ds_connect_manager_ops& ds_cm_ops(void);
s32 ds_rand(void);

/* A range list that empties itself. */
struct ds_range_list {
  range_list _l;
  ds_range_list() { range_list_init(&_l); }
  ~ds_range_list() { range_list_clear(&_l); }
  ds_range_list(const ds_range_list&) = delete;
  ds_range_list& operator=(const ds_range_list&) = delete;
  range_list* operator&() { return &_l; }
  u32 total() const { return range_list_get_total_num(&_l); }
  bool empty() const { return _l._node_size == 0; }
  const range_list_node* head() const { return _l._head_node; }
};

inline u64 ds_range_end(const range& r) { return (u64)r._index + r._num; }

/* The second half of a range (a one-unit range whole). */
inline range ds_second_half(const range& r) {
  if (r._num <= 1) return r;
  u32 half = r._num / 2;
  return range{r._index + r._num - half, half};
}

/* Calls f(piece) for each piece of list less the ranges of minus (sorted, not overlapping),
 * in order, without building the difference; stops when f answers false. */
template <class F>
void ds_for_each_piece(const range_list* list, const std::vector<range>& minus, F f) {
  size_t m = 0;
  for (const range_list_node* n = list->_head_node; n != nullptr; n = n->_next_node) {
    u64 pos = n->_range._index;
    const u64 end = ds_range_end(n->_range);
    while (m < minus.size() && ds_range_end(minus[m]) <= pos) ++m;
    size_t k = m;
    while (pos < end) {
      if (k < minus.size() && minus[k]._index <= pos) {
        pos = ds_range_end(minus[k]);
        ++k;
        continue;
      }
      u64 stop = k < minus.size() && minus[k]._index < end ? minus[k]._index : end;
      if (!f(range{(u32)pos, (u32)(stop - pos)})) return;
      pos = stop;
    }
  }
}

/* The ranges of a list, as a sorted array. */
inline std::vector<range> ds_ranges_of(const range_list* list) {
  std::vector<range> out;
  out.reserve(list->_node_size);
  for (const range_list_node* n = list->_head_node; n != nullptr; n = n->_next_node)
    out.push_back(n->_range);
  return out;
}

/* The no-size, origin and multi-resource modes of a cycle. */
int ds_dispatch_at_no_filesize(struct dispatcher* ds);
int ds_dispatch_at_origin_res(struct dispatcher* ds);
int ds_dispatch_at_muti_res_nomal(struct dispatcher* ds);
int ds_dispatch_at_pipe_normal(struct dispatcher* ds, struct data_pipe* pipe);

/* Adds one unit at pos to a point list. */
int ds_add_point(range_list* points, u32 pos);

/* The priority ranges come first while one of them has no pipe on it. 1 when every range of
 * the list is being fetched: some pipe that has not failed asks for a range that overlaps it
 * and ends within it. The pipes left over then take the other missing ranges, so that one slow
 * source of a priority range holds nothing else. */
s32 ds_priority_in_hand(struct dispatcher* ds, const range_list* priority);
/* Adds to out the ranges of the requests in flight on kept connections (data_pipe's
 * _request_range) of every pipe of the task that has not failed, except one. */
void ds_requests_in_flight(struct dispatcher* ds, const struct data_pipe* except, range_list* out);
/* r, just given to the pipe `to`, leaves what the other pipes with a request in flight ask for
 * next (it lies beyond their requests): their next request on the kept connection does not ask
 * for it again. */
void ds_hand_over_asked(struct dispatcher* ds, const struct data_pipe* to, const range* r);
/* 1 when a pipe of the task that has not failed asks for the unit. */
s32 ds_unit_is_asked(struct dispatcher* ds, u32 unit);

#endif
