// One dispatch cycle: the no-size mode, the origin mode and the multi-resource mode, with the
// classification of a connect manager's pipes and the download map.
//
// The download map is kept as a sorted array of items: the keys that the classification adds
// (the start and, for a pipe whose work range goes on, the end of each range being fetched) are
// few and sorted once; the ends of the work ranges come sorted from their range list, so the
// two merge in one pass. Ties at one position keep the order in which the pipes were met, that
// is the connect manager's list order.
#include <algorithm>
#include <vector>

#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"
#include "data_manager/correct_manager.h"
#include "dispatcher/dispatcher_internal.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace {

typedef std::vector<data_pipe*> pipe_vec;

enum pipe_class { CLASS_RANGE_REUSE = 0, CLASS_RANGE_ONCE = 1, CLASS_NO_RANGE = 2 };

/* Where the classification puts each class; a null list drops the pipe. */
struct class_targets {
  pipe_vec* _busy[3];
  pipe_vec* _idle[3];
  pipe_vec* _partial;
};

enum map_event_kind { EV_FETCH_START = 0, EV_FETCH_END = 1, EV_WORK_END = 2 };

struct map_event {
  u32 _pos;
  u32 _kind;
  data_pipe* _pipe;  /* EV_FETCH_END; null once the pipe left the map */
};

struct dispatch_item {
  u32 _pos;
  u32 _touched;     /* a fetched range starts or ends here */
  u32 _start_flag;  /* a work range ends or a fetched range starts here */
  u32 _count;       /* work-range ends and fetched-range starts here */
  u32 _first_pipe;  /* into the cycle's item pipes */
  u32 _pipe_num;
};

/* The scratch of one cycle. */
struct cycle {
  dispatcher* _ds;
  ds_range_list _work;
  ds_range_list _fetched;
  ds_range_list _corrections;   /* in progress */
  bool _track_corrections = false;
  std::vector<map_event> _events;
  std::vector<dispatch_item> _items;
  pipe_vec _item_pipes;
  u32 _head = 0;  /* the work list's first position */

  explicit cycle(dispatcher* ds) : _ds(ds) {}
  void* user() const { return _ds->_data_info._user_data; }
};

bool pipe_has_range(const range& r) { return r._num != 0; }

void forget_range(range* r) { *r = range{0, 0}; }

u32 pipe_class_of(const data_pipe* pipe) {
  if (!pipe->_is_support_range) return CLASS_NO_RANGE;
  return pipe->_is_support_long_connect ? CLASS_RANGE_REUSE : CLASS_RANGE_ONCE;
}

void push_to(pipe_vec* list, data_pipe* pipe) {
  if (list != nullptr) list->push_back(pipe);
}

// The head test: 2 when the work list does not hold the assigned range's first unit (or there
// is no assigned range), 1 when the work range that holds it ends within the assigned range, 0
// when it goes on beyond it.
int head_test(const range_list* work, const range& assigned) {
  if (assigned._num == 0) return 2;
  return range_list_is_head_relevant(work, &assigned);
}

void classify_pipe(cycle& c, data_pipe* pipe, const class_targets& to) {
  if (pipe == nullptr || pipe->_pipe_state != PIPE_DOWNLOADING) return;
  const range assigned = pipe->_assigned_range;
  int head = 0;
  if (!pipe_has_range(pipe->_correct_range) && !c._work.empty()) head = head_test(&c._work, assigned);
  range_list* can = &pipe->_can_download_ranges;
  bool can_all = range_list_size(can) == 0;
  bool busy = pipe_has_range(assigned) && head != 2 && (can_all || range_list_is_include(can, &assigned));
  u32 cls = pipe_class_of(pipe);
  if (busy) {
    pipe->_dispatcher_reset_flag = 0;
    push_to(to._busy[cls], pipe);
    if (c._track_corrections && pipe_has_range(pipe->_correct_range)) {
      const range& corr = pipe->_correct_range;
      if (corr._index <= assigned._index && ds_range_end(corr) >= ds_range_end(assigned))
        range_list_add_range(&c._corrections, &corr, nullptr, nullptr);
      else
        forget_range(&pipe->_correct_range);
    }
    if (cls != CLASS_NO_RANGE) {
      c._events.push_back(map_event{assigned._index, EV_FETCH_START, nullptr});
      if (head == 0)
        c._events.push_back(map_event{(u32)ds_range_end(assigned), EV_FETCH_END, pipe});
      else if (head == 1)
        range_list_clear(&pipe->_uncomplete_ranges);
    }
    if (!pipe_has_range(pipe->_correct_range))
      range_list_add_range(&c._fetched, &assigned, nullptr, nullptr);
    return;
  }
  if (pipe_has_range(assigned)) pipe->_dispatcher_reset_flag = 1;
  range_list_clear(&pipe->_uncomplete_ranges);
  forget_range(&pipe->_correct_range);
  if (pipe->_data_pipe_type == P2P_PIPE && pipe->_dispatcher_reset_flag) {
    range none{0, 0};
    p2p_pipe_change_ranges(pipe, &none, 1);
    pipe->_dispatcher_reset_flag = 0;
    return;
  }
  if (!can_all && range_list_is_contained(can, &c._work))
    push_to(to._idle[cls], pipe);
  else
    push_to(to._partial, pipe);
}

template <class Pred>
void classify_list(cycle& c, list* pipes, const class_targets& to, Pred keep) {
  if (pipes == nullptr) return;
  for (list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_next) {
    data_pipe* pipe = static_cast<data_pipe*>(n->_data);
    if (pipe != nullptr && keep(pipe)) classify_pipe(c, pipe, to);
  }
}

list* pipe_list_of(connect_manager* cm, u32 kind) {
  const ds_connect_manager_ops& ops = ds_cm_ops();
  return ops._get_pipe_list != nullptr ? ops._get_pipe_list(cm, kind) : nullptr;
}

void add_work_end_keys(cycle& c) {
  for (const range_list_node* n = c._work.head(); n != nullptr; n = n->_next_node)
    c._events.push_back(map_event{(u32)ds_range_end(n->_range), EV_WORK_END, nullptr});
}

// Folds the events into the sorted item array. The work-range ends were pushed last and in
// order; the classification's events before them are few and are sorted on their own.
void build_map(cycle& c, size_t work_begin) {
  std::stable_sort(c._events.begin(), c._events.begin() + (long)work_begin,
                   [](const map_event& a, const map_event& b) { return a._pos < b._pos; });
  std::inplace_merge(c._events.begin(), c._events.begin() + (long)work_begin, c._events.end(),
                     [](const map_event& a, const map_event& b) { return a._pos < b._pos; });
  c._items.clear();
  c._item_pipes.clear();
  c._items.reserve(std::max<size_t>(ds_get_settings()._item_block, c._events.size()));
  for (const map_event& e : c._events) {
    if (c._items.empty() || c._items.back()._pos != e._pos)
      c._items.push_back(dispatch_item{e._pos, 0, 0, 0, (u32)c._item_pipes.size(), 0});
    dispatch_item& item = c._items.back();
    switch (e._kind) {
      case EV_FETCH_START:
        item._touched = 1;
        item._start_flag = 1;
        ++item._count;
        break;
      case EV_FETCH_END:
        item._touched = 1;
        if (e._pipe != nullptr) {
          c._item_pipes.push_back(e._pipe);
          ++item._pipe_num;
        }
        break;
      default:
        item._start_flag = 1;
        ++item._count;
        break;
    }
  }
}

u32 next_key(const cycle& c, size_t i, u32 file_end) {
  return i + 1 < c._items.size() ? c._items[i + 1]._pos : file_end;
}

bool work_from_data_manager(cycle& c) {
  const dispatcher_data_info& info = c._ds->_data_info;
  if (info._get_priority_range != nullptr) info._get_priority_range(c.user(), &c._work);
  if (!c._work.empty() && ds_priority_in_hand(c._ds, &c._work)) range_list_clear(&c._work);
  if (c._work.empty() && info._get_uncomplete_range != nullptr)
    info._get_uncomplete_range(c.user(), &c._work);
  return !c._work.empty();
}

void reset_points(dispatcher* ds) {
  range_list_clear(&ds->_start_points);
  range_list_clear(&ds->_crowded_points);
  ds->_head_pos = -1;
}

u32 file_units(dispatcher* ds) {
  return compute_unit_num(ds->_data_info._get_file_size(ds->_data_info._user_data));
}

bool is_origin(dispatcher* ds, const data_pipe* pipe) {
  const dispatcher_data_info& info = ds->_data_info;
  return info._is_origin_resource != nullptr &&
         info._is_origin_resource(info._user_data, pipe->_p_resource) == 1;
}

void note_start(cycle& c, u32 pos) {
  ds_add_point(&c._ds->_start_points, pos);
  if (pos == c._head && c._ds->_head_pos == -1) c._ds->_head_pos = (s32)pos;
}

/* ---- the multi-resource mode's offers ---- */

struct server_peer_lists {
  pipe_vec _busy[3];
  pipe_vec _idle[3];
  pipe_vec _busy_peer;
  pipe_vec _idle_peer;
  pipe_vec _partial;

  // The order in which idle (or busy) pipes are tried: server range reusable, peer, server
  // range not reusable.
  pipe_vec* idle_order(u32 i) {
    return i == 0 ? &_idle[CLASS_RANGE_REUSE] : i == 1 ? &_idle_peer : &_idle[CLASS_RANGE_ONCE];
  }
  pipe_vec* busy_order(u32 i) {
    return i == 0 ? &_busy[CLASS_RANGE_REUSE] : i == 1 ? &_busy_peer : &_busy[CLASS_RANGE_ONCE];
  }
  size_t idle_range_num() {
    return _idle[CLASS_RANGE_REUSE].size() + _idle_peer.size() + _idle[CLASS_RANGE_ONCE].size();
  }
};

enum offer_result { OFFER_TAKEN = 0, OFFER_NO_PIPE = 1 };

// Offers r to the idle range pipes in their order; each pipe that refuses is dropped, the one
// that takes it leaves its list.
int offer_to_idle(dispatcher* ds, server_peer_lists& l, const range& r) {
  for (u32 i = 0; i < 3; ++i) {
    pipe_vec* v = l.idle_order(i);
    while (!v->empty()) {
      data_pipe* pipe = v->front();
      v->erase(v->begin());
      if (ds_assigned_range_to_pipe(pipe, &r)) {
        ds_hand_over_asked(ds, pipe, &r);
        return OFFER_TAKEN;
      }
    }
  }
  return OFFER_NO_PIPE;
}

void drop_end_event(cycle& c, data_pipe* pipe) {
  for (map_event& e : c._events)
    if (e._kind == EV_FETCH_END && e._pipe == pipe) e._pipe = nullptr;
}

bool res_in_list(list* res_list, const resource* res) {
  for (list_node* n = list_begin(res_list); n != list_end(res_list); n = n->_next)
    if (n->_data == res) return true;
  return false;
}

// Step 5: hands each failed block that is needed and not being corrected to one pipe. Answers
// in *uncorrectable the blocks that no pipe took.
void dispatch_error_blocks(cycle& c, server_peer_lists& l, list* blocks, range_list* assigned_now,
                           range_list* uncorrectable) {
  for (list_node* n = list_begin(blocks); n != list_end(blocks); n = n->_next) {
    error_block* block = static_cast<error_block*>(n->_data);
    if (block == nullptr) continue;
    const range br = block->_range;
    if (range_list_is_include(&c._corrections, &br) || !range_list_is_relevant(&c._work, &br))
      continue;
    bool origin_only = block->_state == ERROR_BLOCK_ESCALATED;
    auto eligible = [&](data_pipe* pipe) {
      if (pipe_has_range(pipe->_correct_range)) return false;
      return origin_only ? is_origin(c._ds, pipe) : !res_in_list(&block->_res_list, pipe->_p_resource);
    };
    std::vector<pipe_vec*> order;
    for (u32 i = 0; i < 3; ++i) order.push_back(l.idle_order(i));
    for (u32 i = 0; i < 3; ++i) order.push_back(l.busy_order(i));
    if (!origin_only) order.push_back(&l._partial);
    bool taken = false;
    for (pipe_vec* v : order) {
      for (auto it = v->begin(); it != v->end() && !taken; ++it) {
        data_pipe* pipe = *it;
        if (!eligible(pipe)) continue;
        if (!ds_assigned_range_to_pipe(pipe, &br)) continue;
        v->erase(it);
        drop_end_event(c, pipe);
        pipe->_correct_range = br;
        range_list_add_range(assigned_now, &br, nullptr, nullptr);
        taken = true;
        break;
      }
      if (taken) break;
    }
    if (!taken) range_list_add_range(uncorrectable, &br, nullptr, nullptr);
  }
}

// Step 8: each partial pipe is offered the second half of the largest range it can fetch.
void dispatch_partial(cycle& c, server_peer_lists& l) {
  ds_range_list overlap;
  for (data_pipe* pipe : l._partial) {
    get_range_list_overlap_list(&pipe->_can_download_ranges, &c._work, &overlap);
    range_list_node* largest = nullptr;
    if (range_list_get_max_node(&overlap, &largest) == 0 || largest == nullptr) continue;
    range r = ds_second_half(largest->_range);
    if (!ds_assigned_range_to_pipe(pipe, &r)) continue;
    range_list_add_range(&c._fetched, &r, nullptr, nullptr);
    ds_add_point(&c._ds->_start_points, r._index);
    if (r._index == c._head) c._ds->_head_pos = (s32)r._index;
  }
}

// Step 11: the walk of the map.
void walk_map(cycle& c, u32 block, u32 file_end) {
  for (size_t i = 0; i < c._items.size(); ++i) {
    const dispatch_item& item = c._items[i];
    u64 key = item._pos;
    const u64 next = next_key(c, i, file_end);
    if (item._start_flag) {
      if (item._touched) {
        note_start(c, item._pos);
        if (item._count > 2) ds_add_point(&c._ds->_crowded_points, item._pos);
      }
      for (u32 p = 0; p < item._pipe_num; ++p)
        range_list_clear(&c._item_pipes[item._first_pipe + p]->_uncomplete_ranges);
      continue;
    }
    for (u32 p = 0; p < item._pipe_num; ++p) {
      data_pipe* pipe = c._item_pipes[item._first_pipe + p];
      const range assigned = pipe->_assigned_range;
      const range corr = pipe->_correct_range;
      if (pipe_has_range(corr) && ds_range_end(corr) > ds_range_end(assigned)) {
        range rest{(u32)ds_range_end(assigned), (u32)(ds_range_end(corr) - ds_range_end(assigned))};
        if (ds_assigned_range_to_pipe(pipe, &rest)) {
          key = ds_range_end(corr);
          continue;
        }
        forget_range(&pipe->_correct_range);
      }
      // A pipe goes on at least to the end of its request in flight: less would cut its
      // connection there.
      const u64 asked_end = ds_range_end(pipe->_request_range);
      const u32 want = pipe->_request_range._num != 0 && asked_end > key + block
                           ? (u32)(asked_end - key)
                           : block;
      if (key + want < next) {
        range r{(u32)key, want};
        if (ds_assigned_range_to_pipe(pipe, &r)) {
          key += want;
          if (assigned._num < block) range_list_add_range(&c._fetched, &r, nullptr, nullptr);
        }
      } else if (key < next) {
        range r{(u32)key, (u32)(next - key)};
        if (ds_assigned_range_to_pipe(pipe, &r)) {
          range_list_add_range(&c._fetched, &r, nullptr, nullptr);
          key = next;
        }
      }
    }
  }
}

// Steps 12 to 14 after the walk. Answers the chunk size that found no pipe, times two; 0 when
// every chunk found one.
u32 dispatch_chunks(cycle& c, server_peer_lists& l, u32 block) {
  // The fetched ranges gathered so far are few; the chunks taken below lie in the pieces
  // between them and so never change what is left to walk. What requests in flight will bring
  // counts as fetched.
  ds_range_list taken;
  range_list_cp_range_list(&c._fetched, &taken);
  ds_requests_in_flight(c._ds, nullptr, &taken);
  const std::vector<range> fetched = ds_ranges_of(&taken);
  u32 twice_chunk = 0;
  ds_for_each_piece(&c._work._l, fetched, [&](const range& piece) {
    u64 pos = piece._index;
    const u64 end = ds_range_end(piece);
    while (pos < end) {
      range chunk{(u32)pos, (u32)std::min<u64>(block, end - pos)};
      if (offer_to_idle(c._ds, l, chunk) == OFFER_NO_PIPE) {
        twice_chunk = 2 * chunk._num;
        return false;
      }
      range_list_add_range(&c._fetched, &chunk, nullptr, nullptr);
      note_start(c, chunk._index);
      pos += chunk._num;
    }
    return true;
  });
  return twice_chunk;
}

// Step 13: idle range pipes left after the chunks double up on what is being fetched. false
// when a pass ran out of pipes.
bool double_up(cycle& c, server_peer_lists& l) {
  dispatcher* ds = c._ds;
  for (int pass = 0; pass < 2; ++pass) {
    ds_range_list targets, in_flight;
    ds_requests_in_flight(ds, nullptr, &in_flight);
    range_list_cp_range_list(&c._fetched, &targets);
    range_list_delete_range_list(&targets, &ds->_start_points);
    range_list_delete_range_list(&targets, &in_flight);
    if (targets.empty()) {
      range_list_cp_range_list(&ds->_start_points, &targets);
      range_list_delete_range_list(&targets, &ds->_crowded_points);
      range_list_delete_range_list(&targets, &in_flight);
    }
    u64 t = targets.total();
    u64 m = l.idle_range_num();
    if (m == 0 || t == 0) return true;
    u64 points = range_list_get_total_num(&ds->_start_points);
    u32 chunk = (u32)std::max<u64>(ds_get_settings()._min_block, t / (m + points));
    for (const range_list_node* n = targets.head(); n != nullptr; n = n->_next_node) {
      const u64 start = n->_range._index;
      const u64 end = ds_range_end(n->_range);
      u64 pos = n->_range._num > chunk ? start + chunk : start;
      while (pos < end) {
        range piece{(u32)pos, (u32)std::min<u64>(chunk, end - pos)};
        if (offer_to_idle(ds, l, piece) == OFFER_NO_PIPE) return false;
        range_list_add_range(&c._fetched, &piece, nullptr, nullptr);
        note_start(c, piece._index);
        pos += piece._num;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// Calls f(pipe) for each pipe of the task that has not failed.
template <class F>
void for_each_live_pipe(dispatcher* ds, F f) {
  connect_manager* cm = ds->_p_connect_manager;
  if (cm == nullptr) return;
  list managers;
  list_init(&managers);
  if (ds_cm_ops()._get_manager_list != nullptr) ds_cm_ops()._get_manager_list(cm, &managers);
  if (list_size(&managers) == 0) list_push(&managers, cm);
  for (list_node* m = list_begin(&managers); m != list_end(&managers); m = m->_next) {
    for (u32 kind = DS_WORKING_SERVER_PIPES; kind <= DS_CDN_PIPES; ++kind) {
      list* pipes = pipe_list_of(static_cast<connect_manager*>(m->_data), kind);
      if (pipes == nullptr) continue;
      for (list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_next) {
        data_pipe* pipe = static_cast<data_pipe*>(n->_data);
        if (pipe == nullptr || pipe->_pipe_state == PIPE_FAILURE) continue;
        f(pipe);
      }
    }
  }
  list_clear(&managers);
}

// Calls f(range) for each range that a pipe of the task asks for (pipes that failed left out).
template <class F>
void for_each_asked_range(dispatcher* ds, F f) {
  for_each_live_pipe(ds, [&](const data_pipe* pipe) {
    for (const range_list_node* a = pipe->_uncomplete_ranges._head_node; a != nullptr; a = a->_next_node)
      f(a->_range);
  });
}

}  // namespace

s32 ds_priority_in_hand(dispatcher* ds, const range_list* priority) {
  if (priority == nullptr || priority->_node_size == 0) return 0;
  std::vector<bool> held(priority->_node_size, false);
  for_each_asked_range(ds, [&](const range& asked) {
    size_t i = 0;
    for (const range_list_node* r = priority->_head_node; r != nullptr; r = r->_next_node, ++i) {
      if (range_is_overlap(&asked, &r->_range) && ds_range_end(asked) <= ds_range_end(r->_range)) held[i] = true;
    }
  });
  return std::find(held.begin(), held.end(), false) == held.end() ? 1 : 0;
}

void ds_requests_in_flight(dispatcher* ds, const data_pipe* except, range_list* out) {
  for_each_live_pipe(ds, [&](const data_pipe* pipe) {
    if (pipe != except && pipe->_request_range._num != 0)
      range_list_add_range(out, &pipe->_request_range, nullptr, nullptr);
  });
}

void ds_hand_over_asked(dispatcher* ds, const data_pipe* to, const range* r) {
  for_each_live_pipe(ds, [&](data_pipe* pipe) {
    if (pipe != to && pipe->_request_range._num != 0 &&
        range_list_is_relevant(&pipe->_uncomplete_ranges, r))
      range_list_delete_range(&pipe->_uncomplete_ranges, r, nullptr, nullptr);
  });
}

s32 ds_unit_is_asked(dispatcher* ds, u32 unit) {
  bool asked = false;
  for_each_asked_range(ds, [&](const range& r) {
    if (unit >= r._index && unit < ds_range_end(r)) asked = true;
  });
  return asked ? 1 : 0;
}

int ds_dispatch_at_no_filesize(dispatcher* ds) {
  reset_points(ds);
  connect_manager* cm = ds->_p_connect_manager;
  if (cm == nullptr) return SUCCESS;
  list* pipes = pipe_list_of(cm, DS_WORKING_SERVER_PIPES);
  if (list_size(pipes) == 0) pipes = pipe_list_of(cm, DS_CONNECTING_SERVER_PIPES);
  if (list_size(pipes) == 0) return SUCCESS;
  for (list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_next) {
    data_pipe* pipe = static_cast<data_pipe*>(n->_data);
    if (pipe != nullptr && range_list_size(&pipe->_uncomplete_ranges) != 0) return SUCCESS;
  }
  for (list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_next) {
    data_pipe* pipe = static_cast<data_pipe*>(n->_data);
    if (pipe == nullptr || pipe->_pipe_state == PIPE_FAILURE) continue;
    range all{0, DS_NO_SIZE_RANGE_NUM};
    ds_assigned_range_to_pipe(pipe, &all);
    break;
  }
  return SUCCESS;
}

int ds_dispatch_at_origin_res(dispatcher* ds) {
  reset_points(ds);
  const u32 file_end = file_units(ds);
  const range whole{0, file_end};
  cycle c(ds);
  if (!work_from_data_manager(c)) return SUCCESS;
  connect_manager* cm = ds->_p_connect_manager;
  if (cm == nullptr) return SUCCESS;

  pipe_vec busy[3], idle[3];
  class_targets to{{&busy[0], &busy[1], &busy[2]}, {&idle[0], &idle[1], &idle[2]}, nullptr};
  auto origin = [&](data_pipe* pipe) { return is_origin(ds, pipe); };
  classify_list(c, pipe_list_of(cm, DS_WORKING_SERVER_PIPES), to, origin);
  classify_list(c, pipe_list_of(cm, DS_CONNECTING_SERVER_PIPES), to, origin);
  const size_t pipe_events = c._events.size();
  add_work_end_keys(c);

  const size_t range_pipes = busy[0].size() + busy[1].size() + idle[0].size() + idle[1].size();
  if (range_pipes == 0 && idle[CLASS_NO_RANGE].empty()) return SUCCESS;
  if (!idle[CLASS_NO_RANGE].empty() && busy[CLASS_NO_RANGE].empty() &&
      ds_assigned_range_to_pipe(idle[CLASS_NO_RANGE].front(), &whole))
    return SUCCESS;
  // Nothing below can fetch a part: a lone pipe without range support that refused the whole
  // file, or one beside a busy one, ends the cycle here.
  if (range_pipes == 0) return SUCCESS;

  const u32 block =
      (u32)std::max<u64>(ds_get_settings()._min_block, c._work.total() / range_pipes);
  build_map(c, pipe_events);
  auto next_idle = [&]() -> data_pipe* {
    for (u32 cls = CLASS_RANGE_REUSE; cls <= CLASS_RANGE_ONCE; ++cls)
      if (!idle[cls].empty()) {
        data_pipe* pipe = idle[cls].front();
        idle[cls].erase(idle[cls].begin());
        return pipe;
      }
    return nullptr;
  };
  for (size_t i = 0; i < c._items.size(); ++i) {
    const dispatch_item& item = c._items[i];
    if (item._start_flag) continue;
    u64 key = item._pos;
    const u64 next = next_key(c, i, file_end);
    bool done = false;
    for (u32 p = 0; p < item._pipe_num && !done; ++p) {
      data_pipe* pipe = c._item_pipes[item._first_pipe + p];
      if (key + block < next) {
        range r{(u32)key, block};
        if (ds_assigned_range_to_pipe(pipe, &r)) key += block;
      } else {
        range r{(u32)key, key < next ? (u32)(next - key) : 0u};
        if (ds_assigned_range_to_pipe(pipe, &r)) done = true;
      }
    }
    while (!done && key < next) {
      data_pipe* pipe = next_idle();
      if (pipe == nullptr) break;
      range r{(u32)key, (u32)std::min<u64>(block, next - key)};
      if (ds_assigned_range_to_pipe(pipe, &r)) key += r._num;
    }
  }
  for (const range_list_node* n = c._fetched.head(); n != nullptr; n = n->_next_node) {
    data_pipe* pipe = next_idle();
    if (pipe == nullptr) break;
    ds_assigned_range_to_pipe(pipe, &n->_range);
  }
  return SUCCESS;
}

int ds_dispatch_at_muti_res_nomal(dispatcher* ds) {
  reset_points(ds);
  const u32 file_end = file_units(ds);
  const range whole{0, file_end};
  cycle c(ds);
  c._track_corrections = true;
  work_from_data_manager(c);
  list* blocks = nullptr;
  if (ds->_data_info._get_error_range_block_list != nullptr)
    ds->_data_info._get_error_range_block_list(c.user(), &blocks);

  server_peer_lists l;
  class_targets server_to{{&l._busy[0], &l._busy[1], &l._busy[2]},
                          {&l._idle[0], &l._idle[1], &l._idle[2]},
                          &l._partial};
  class_targets peer_to{{&l._busy_peer, nullptr, nullptr}, {&l._idle_peer, nullptr, nullptr},
                        &l._partial};
  auto all = [](data_pipe*) { return true; };
  if (ds->_p_connect_manager != nullptr && ds_cm_ops()._get_manager_list != nullptr) {
    list managers;
    list_init(&managers);
    ds_cm_ops()._get_manager_list(ds->_p_connect_manager, &managers);
    for (list_node* n = list_begin(&managers); n != list_end(&managers); n = n->_next) {
      connect_manager* cm = static_cast<connect_manager*>(n->_data);
      classify_list(c, pipe_list_of(cm, DS_WORKING_SERVER_PIPES), server_to, all);
      classify_list(c, pipe_list_of(cm, DS_CONNECTING_SERVER_PIPES), server_to, all);
      classify_list(c, pipe_list_of(cm, DS_WORKING_PEER_PIPES), peer_to, all);
      classify_list(c, pipe_list_of(cm, DS_CONNECTING_PEER_PIPES), peer_to, all);
      classify_list(c, pipe_list_of(cm, DS_CDN_PIPES), peer_to, all);
    }
    list_clear(&managers);
  }
  if (c._work.empty()) return SUCCESS;

  if (blocks != nullptr && list_size(blocks) != 0) {
    ds_range_list assigned_now, uncorrectable;
    dispatch_error_blocks(c, l, blocks, &assigned_now, &uncorrectable);
    range_list_delete_range_list(&c._work, &c._corrections);
    range_list_delete_range_list(&c._work, &assigned_now);
    if (!uncorrectable.empty()) {
      if (!c._corrections.empty() || !assigned_now.empty())
        range_list_delete_range_list(&c._work, &uncorrectable);
      else
        set_cannot_correct_error_block_list(reinterpret_cast<correct_manager*>(blocks),
                                            &uncorrectable);
    }
  } else {
    range_list_delete_range_list(&c._work, &c._corrections);
  }
  if (c._work.empty()) return SUCCESS;
  c._head = c._work.head()->_range._index;

  dispatch_partial(c, l);

  const u64 n = l._busy[0].size() + l._busy[1].size() + l._idle[0].size() + l._idle[1].size() +
                l._busy_peer.size() + l._idle_peer.size();
  if (n == 0 && l._idle[CLASS_NO_RANGE].empty()) return SUCCESS;
  if (!l._idle[CLASS_NO_RANGE].empty() && l._busy[CLASS_NO_RANGE].empty() && n <= 3)
    ds_assigned_range_to_pipe(l._idle[CLASS_NO_RANGE].front(), &whole);

  // Pipes that have shown no speed are tried after the others.
  auto moving = [](data_pipe* pipe) { return pipe->_speed != 0; };
  for (pipe_vec* v : {&l._idle[0], &l._idle[1], &l._idle[2], &l._idle_peer})
    std::stable_partition(v->begin(), v->end(), moving);
  const u64 work_total = c._work.total();
  const u32 block = (u32)std::max<u64>(ds_get_settings()._min_block, n != 0 ? work_total / n : 0);
  const size_t pipe_events = c._events.size();
  add_work_end_keys(c);
  build_map(c, pipe_events);

  walk_map(c, block, file_end);

  const u32 twice_chunk = dispatch_chunks(c, l, block);
  if (twice_chunk == 0 && l.idle_range_num() != 0 && !double_up(c, l)) return SUCCESS;
  if (l.idle_range_num() == 0 && work_total < twice_chunk && !l._idle[CLASS_NO_RANGE].empty())
    ds_assigned_range_to_pipe(l._idle[CLASS_NO_RANGE].front(), &whole);
  return SUCCESS;
}
