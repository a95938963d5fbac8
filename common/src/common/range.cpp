// Ranges and range lists.
#include "common/range.h"

#include <algorithm>
#include <limits>

#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"

namespace {

// ---- records: the range-node slab and the range-list slab ----------------------------------

slab* g_node_slab = nullptr;
slab* g_list_slab = nullptr;

u32 g_unit_size = RANGE_DEFAULT_DATA_UNIT_SIZE;

// ---- nodes ---------------------------------------------------------------------------------

inline u32 end_of(const range& r) { return r._index + r._num; }
inline u32 end_of(const range_list_node* n) { return end_of(n->_range); }

int new_node(u32 index, u32 num, range_list_node** out) {
  void* p = nullptr;
  int ret = mpool_get_slip(g_node_slab, &p);
  if (ret != SUCCESS) return ret;
  range_list_node* n = static_cast<range_list_node*>(p);
  n->_range._index = index;
  n->_range._num = num;
  n->_next_node = nullptr;
  n->_prev_node = nullptr;
  *out = n;
  return SUCCESS;
}

// Links n before pos (at the tail when pos is null).
void link_before(range_list* list, range_list_node* pos, range_list_node* n) {
  if (pos == nullptr) {
    n->_prev_node = list->_tail_node;
    n->_next_node = nullptr;
    if (list->_tail_node != nullptr) {
      list->_tail_node->_next_node = n;
    } else {
      list->_head_node = n;
    }
    list->_tail_node = n;
  } else {
    n->_next_node = pos;
    n->_prev_node = pos->_prev_node;
    if (pos->_prev_node != nullptr) {
      pos->_prev_node->_next_node = n;
    } else {
      list->_head_node = n;
    }
    pos->_prev_node = n;
  }
  ++list->_node_size;
}

void unlink_and_free(range_list* list, range_list_node* n) {
  if (n->_prev_node != nullptr) {
    n->_prev_node->_next_node = n->_next_node;
  } else {
    list->_head_node = n->_next_node;
  }
  if (n->_next_node != nullptr) {
    n->_next_node->_prev_node = n->_prev_node;
  } else {
    list->_tail_node = n->_prev_node;
  }
  if (list->_node_size > 0) --list->_node_size;
  mpool_free_slip(g_node_slab, n);
}

inline void set_span(range_list_node* n, u32 start, u32 end) {
  n->_range._index = start;
  n->_range._num = end - start;
}

// Where a walk for a range starting at `start` begins: the hint (or the head), stepped back
// while the node before it still reaches `start` (touching when `touching`), so that no node
// the range concerns lies before the walk.
// Without a hint a walk starts at the end of the list nearer to unit `at` (judged by the span
// from the head's start to the tail's end): a long list that is edited or asked at random
// places is walked a quarter of its length on average rather than half. The results are the
// same either way.
range_list_node* nearer_end(const range_list* list, u32 at) {
  const range_list_node* head = list->_head_node;
  const range_list_node* tail = list->_tail_node;
  if (head == nullptr || head == tail || at <= head->_range._index) return list->_head_node;
  const u32 tail_end = tail->_range._index + tail->_range._num;
  return at - head->_range._index > (at < tail_end ? tail_end - at : 0) ? list->_tail_node : list->_head_node;
}

range_list_node* walk_start(const range_list* list, range_list_node* hint, u32 start,
                            bool touching) {
  range_list_node* n = hint != nullptr ? hint : nearer_end(list, start);
  while (n != nullptr && n->_prev_node != nullptr) {
    const u32 prev_end = end_of(n->_prev_node);
    if (prev_end > start || (touching && prev_end == start)) {
      n = n->_prev_node;
    } else {
      break;
    }
  }
  return n;
}

inline bool empty_range(const range* r) { return r == nullptr || r->_num == 0; }

// A range whose end does not fit in 32 bits (one read from a damaged file, say) would wrap
// round and break the list's order; edits refuse it.
inline bool end_fits(const range* r) {
  return static_cast<u64>(r->_index) + r->_num <= std::numeric_limits<u32>::max();
}

}  // namespace

// ---- module --------------------------------------------------------------------------------

int init_range_module(void) {
  u32 unit_size = RANGE_DEFAULT_DATA_UNIT_SIZE;
  u32 node_num = 1024;
  u32 list_num = 128;
  int ret = settings_get_int_item("range.data_unit_size", &unit_size);
  if (ret == SUCCESS) ret = settings_get_int_item("range.min_range_node_num", &node_num);
  if (ret == SUCCESS) ret = settings_get_int_item("range.min_range_list_num", &list_num);
  if (ret != SUCCESS) return ret;
  if (unit_size == 0) return OB_ERR_INVALID_ARGUMENT;
  g_unit_size = unit_size;
  if (g_node_slab == nullptr) {
    ret = mpool_create_slab(sizeof(range_list_node), node_num, 0, &g_node_slab);
    if (ret != SUCCESS) return ret;
  }
  if (g_list_slab == nullptr) {
    ret = mpool_create_slab(sizeof(range_list), list_num, 0, &g_list_slab);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

int uninit_range_module(void) {
  if (g_node_slab != nullptr) mpool_destory_slab(g_node_slab);
  if (g_list_slab != nullptr) mpool_destory_slab(g_list_slab);
  g_node_slab = nullptr;
  g_list_slab = nullptr;
  return SUCCESS;
}

int alloc_range_list(range_list** out) {
  void* p = nullptr;
  int ret = mpool_get_slip(g_list_slab, &p);
  if (ret != SUCCESS) return ret;
  *out = static_cast<range_list*>(p);
  return SUCCESS;
}

int free_range_list(range_list* list) {
  mpool_free_slip(g_list_slab, list);
  return SUCCESS;
}

// ---- units and bytes -----------------------------------------------------------------------

u32 get_data_unit_size(void) { return g_unit_size; }

u32 compute_unit_num(u64 bytes) {
  const u64 u = g_unit_size;
  return static_cast<u32>(bytes / u + (bytes % u != 0 ? 1 : 0));
}

u64 get_data_pos_from_index(u32 index) { return static_cast<u64>(index) * g_unit_size; }

u64 range_to_length(const range* r, u64 file_size) {
  const u64 u = g_unit_size;
  const u64 start = static_cast<u64>(r->_index) * u;
  const u64 end = start + static_cast<u64>(r->_num) * u;
  if (file_size != 0 && end > file_size) return file_size > start ? file_size - start : 0;
  return end - start;
}

namespace {

// Cuts a byte span to the file: false when it starts at or past the end. A file size of 0 is
// not known and cuts nothing.
bool clip_span(u64 pos, u64* len, u64 file_size) {
  if (file_size != 0) {
    if (pos >= file_size) return false;
    *len = std::min(*len, file_size - pos);
  } else {
    *len = std::min(*len, std::numeric_limits<u64>::max() - pos);
  }
  return true;
}

}  // namespace

int pos_length_to_range(range* out, u64 pos, u64 len, u64 file_size) {
  out->_index = 0;
  out->_num = 0;
  if (!clip_span(pos, &len, file_size)) return SUCCESS;
  const u64 u = g_unit_size;
  const u64 first = pos / u;
  const u64 end = pos + len;  // one past the last byte
  const u64 last_excl = end == 0 ? 0 : (end - 1) / u + 1;
  out->_index = static_cast<u32>(first);
  out->_num = static_cast<u32>(last_excl > first ? last_excl - first : 0);
  return SUCCESS;
}

int pos_length_to_range2(range* out, u64 pos, u64 len, u64 file_size) {
  out->_index = 0;
  out->_num = 0;
  if (!clip_span(pos, &len, file_size)) return SUCCESS;
  const u64 u = g_unit_size;
  const u64 first = pos / u + (pos % u != 0 ? 1 : 0);
  const u64 end = pos + len;
  u64 end_unit = end / u;
  if (file_size != 0 && end == file_size) end_unit = file_size / u + (file_size % u != 0 ? 1 : 0);
  out->_index = static_cast<u32>(first);
  out->_num = static_cast<u32>(end_unit > first ? end_unit - first : 0);
  return SUCCESS;
}

int range_is_overlap(const range* a, const range* b) {
  if (a->_index < b->_index) return end_of(*a) > b->_index ? 1 : 0;
  return a->_index < end_of(*b) ? 1 : 0;
}

// ---- lists ---------------------------------------------------------------------------------

int range_list_init(range_list* list) {
  list->_node_size = 0;
  list->_head_node = nullptr;
  list->_tail_node = nullptr;
  return SUCCESS;
}

int range_list_clear(range_list* list) {
  range_list_node* n = list->_head_node;
  while (n != nullptr) {
    range_list_node* next = n->_next_node;
    mpool_free_slip(g_node_slab, n);
    n = next;
  }
  return range_list_init(list);
}

u32 range_list_size(const range_list* list) { return list->_node_size; }

int range_list_erase(range_list* list, range_list_node* node) {
  if (node != nullptr) unlink_and_free(list, node);
  return SUCCESS;
}

int range_list_add_range(range_list* list, const range* r, range_list_node* hint,
                         range_list_node** out) {
  if (out != nullptr) *out = nullptr;
  if (empty_range(r)) return SUCCESS;
  if (!end_fits(r)) return OB_ERR_INVALID_ARGUMENT;
  const u32 start = r->_index;
  const u32 end = end_of(*r);

  // Past the tail (not touching it): append without a walk.
  if (list->_tail_node == nullptr || end_of(list->_tail_node) < start) {
    range_list_node* n = nullptr;
    int ret = new_node(start, r->_num, &n);
    if (ret != SUCCESS) return ret;
    link_before(list, nullptr, n);
    if (out != nullptr) *out = n;
    return SUCCESS;
  }

  // Find the first node that reaches the range's start (touching counts). One exists: the tail.
  range_list_node* n = walk_start(list, hint, start, true);
  while (end_of(n) < start) n = n->_next_node;

  if (n->_range._index > end) {
    // The range lies in the gap before n.
    range_list_node* fresh = nullptr;
    int ret = new_node(start, r->_num, &fresh);
    if (ret != SUCCESS) return ret;
    link_before(list, n, fresh);
    if (out != nullptr) *out = fresh;
    return SUCCESS;
  }

  // n overlaps or touches the range: n takes the union and absorbs every later node that the
  // union reaches.
  const u32 new_start = std::min(n->_range._index, start);
  u32 new_end = std::max(end_of(n), end);
  while (n->_next_node != nullptr && n->_next_node->_range._index <= new_end) {
    new_end = std::max(new_end, end_of(n->_next_node));
    unlink_and_free(list, n->_next_node);
  }
  set_span(n, new_start, new_end);
  if (out != nullptr) *out = n;
  return SUCCESS;
}

namespace {

using range_edit = int (*)(range_list*, const range*, range_list_node*, range_list_node**);

// Applies an edit for every range of a sorted source, each walk starting at the node that the
// previous one gave back: one pass over both lists.
int edit_each(range_list* list, const range_list* source, range_edit edit) {
  range_list_node* hint = nullptr;
  for (const range_list_node* s = source->_head_node; s != nullptr; s = s->_next_node) {
    int ret = edit(list, &s->_range, hint, &hint);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

}  // namespace

int range_list_add_range_list(range_list* list, const range_list* source) {
  if (list == source) return SUCCESS;
  return edit_each(list, source, range_list_add_range);
}

int range_list_delete_range(range_list* list, const range* r, range_list_node* hint,
                            range_list_node** out) {
  range_list_node* result = nullptr;
  int ret = SUCCESS;
  if (empty_range(r)) {
    // nothing to do
  } else if (!end_fits(r)) {
    ret = OB_ERR_INVALID_ARGUMENT;  // refused whatever the list holds, as the add does
  } else if (list->_head_node == nullptr) {
    // nothing to delete
  } else if (r->_index >= end_of(list->_tail_node)) {
    result = list->_tail_node;
  } else {
    const u32 start = r->_index;
    const u32 end = end_of(*r);
    range_list_node* n = walk_start(list, hint, start, false);
    while (n != nullptr) {
      const u32 n_start = n->_range._index;
      const u32 n_end = end_of(n);
      if (n_start >= end) {
        result = n->_prev_node;
        break;
      }
      if (n_end <= start) {
        n = n->_next_node;
        continue;
      }
      if (start <= n_start && end >= n_end) {
        // The whole node goes.
        range_list_node* prev = n->_prev_node;
        range_list_node* next = n->_next_node;
        unlink_and_free(list, n);
        if (end == n_end) {
          result = start < n_start ? prev : next;
          break;
        }
        n = next;
        continue;
      }
      if (start <= n_start) {
        // The range covers n's head only.
        set_span(n, end, n_end);
        result = n;
        break;
      }
      if (end >= n_end) {
        // The range covers n's tail.
        set_span(n, n_start, start);
        if (end == n_end) {
          result = n;
          break;
        }
        n = n->_next_node;
        continue;
      }
      // The range lies strictly inside n: split it.
      range_list_node* front = nullptr;
      ret = new_node(n_start, start - n_start, &front);
      if (ret != SUCCESS) break;
      link_before(list, n, front);
      set_span(n, end, n_end);
      result = n;
      break;
    }
  }
  if (out != nullptr) *out = result;
  return ret;
}

int range_list_delete_range_list(range_list* list, const range_list* source) {
  // A list taken from itself would free the nodes the walk stands on; the answer is empty.
  if (list == source) return range_list_clear(list);
  return edit_each(list, source, range_list_delete_range);
}

int range_list_cp_range_list(const range_list* source, range_list* dest) {
  if (source == dest) return SUCCESS;
  range_list_clear(dest);
  return range_list_add_range_list(dest, source);
}

int range_list_adjust(range_list* list, const range_list* limit) {
  if (list->_head_node == nullptr || limit->_head_node == nullptr) return SUCCESS;
  range_list_node* n = list->_head_node;
  const range_list_node* s = limit->_head_node;
  while (n != nullptr) {
    if (s == nullptr) {
      range_list_node* next = n->_next_node;
      unlink_and_free(list, n);
      n = next;
      continue;
    }
    const u32 s_start = s->_range._index;
    const u32 s_end = end_of(s);
    const u32 n_end = end_of(n);
    if (s_end <= n->_range._index) {
      s = s->_next_node;
      continue;
    }
    if (n_end <= s_start) {
      range_list_node* next = n->_next_node;
      unlink_and_free(list, n);
      n = next;
      continue;
    }
    if (n_end > s_end) {
      // The part past this limit node may meet the following limit nodes: keep it as a node
      // of its own, starting where the next limit node starts.
      const range_list_node* s_next = s->_next_node;
      if (s_next != nullptr && s_next->_range._index < n_end) {
        range_list_node* rest = nullptr;
        int ret = new_node(std::max(s_next->_range._index, s_end), 0, &rest);
        if (ret != SUCCESS) return ret;
        set_span(rest, rest->_range._index, n_end);
        link_before(list, n->_next_node, rest);
      }
      set_span(n, std::max(n->_range._index, s_start), s_end);
    } else {
      set_span(n, std::max(n->_range._index, s_start), n_end);
    }
    n = n->_next_node;
  }
  return SUCCESS;
}

int get_range_list_overlap_list(const range_list* a, const range_list* b, range_list* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return -1;
  if (out == a || out == b) {
    // Built aside, as clearing the output would drop an input.
    range_list aside;
    range_list_init(&aside);
    int ret = get_range_list_overlap_list(a, b, &aside);
    if (ret != SUCCESS) {
      range_list_clear(&aside);
      return ret;
    }
    range_list_clear(out);
    *out = aside;
    return SUCCESS;
  }
  range_list_clear(out);
  const range_list_node* x = a->_head_node;
  const range_list_node* y = b->_head_node;
  range_list_node* hint = nullptr;
  while (x != nullptr && y != nullptr) {
    const u32 x_end = end_of(x);
    const u32 y_end = end_of(y);
    const u32 lo = std::max(x->_range._index, y->_range._index);
    const u32 hi = std::min(x_end, y_end);
    if (lo < hi) {
      const range common{lo, hi - lo};
      int ret = range_list_add_range(out, &common, hint, &hint);
      if (ret != SUCCESS) return ret;
    }
    if (x_end <= y_end) {
      x = x->_next_node;
    } else {
      y = y->_next_node;
    }
  }
  return SUCCESS;
}

// ---- tests ---------------------------------------------------------------------------------

int range_list_get_first_overlap_range(range* result, const range_list* list, const range* r) {
  result->_index = 0;
  result->_num = 0;
  if (empty_range(r)) return SUCCESS;
  for (const range_list_node* n = list->_head_node; n != nullptr; n = n->_next_node) {
    if (n->_range._index >= end_of(*r)) break;
    if (range_is_overlap(&n->_range, r)) {
      const u32 lo = std::max(n->_range._index, r->_index);
      const u32 hi = std::min(end_of(n), end_of(*r));
      result->_index = lo;
      result->_num = hi - lo;
      break;
    }
  }
  return SUCCESS;
}

namespace {

// The first node that ends after unit `index`, i.e. the node holding it or the first after it.
const range_list_node* first_ending_after(const range_list* list, u32 index) {
  const range_list_node* n = nearer_end(list, index);
  if (n != nullptr && n == list->_tail_node && n != list->_head_node) {
    if (end_of(n) <= index) return nullptr;
    while (n->_prev_node != nullptr && end_of(n->_prev_node) > index) n = n->_prev_node;
    return n;
  }
  while (n != nullptr && end_of(n) <= index) n = n->_next_node;
  return n;
}

}  // namespace

int range_list_is_relevant(const range_list* list, const range* r) {
  if (empty_range(r)) return 0;
  const range_list_node* n = first_ending_after(list, r->_index);
  return n != nullptr && n->_range._index < end_of(*r) ? 1 : 0;
}

int range_list_is_head_relevant(const range_list* list, const range* r) {
  if (empty_range(r)) return 0;
  const range_list_node* n = first_ending_after(list, r->_index);
  if (n == nullptr || n->_range._index > r->_index) return 2;
  return end_of(n) <= end_of(*r) ? 1 : 0;
}

int range_list_is_include(const range_list* list, const range* r) {
  if (empty_range(r)) return 0;
  const range_list_node* n = first_ending_after(list, r->_index);
  return n != nullptr && n->_range._index <= r->_index && end_of(n) >= end_of(*r) ? 1 : 0;
}

int range_list_is_contained2(const range_list* list, const range_list* sub) {
  const range_list_node* n = list->_head_node;
  for (const range_list_node* s = sub->_head_node; s != nullptr; s = s->_next_node) {
    if (s->_range._num == 0) continue;
    while (n != nullptr && end_of(n) <= s->_range._index) n = n->_next_node;
    if (n == nullptr || n->_range._index > s->_range._index || end_of(n) < end_of(s)) return 0;
  }
  return 1;
}

int range_list_is_contained(const range_list* list, const range_list* sub) {
  return range_list_is_contained2(list, sub);
}

u32 range_list_get_total_num(const range_list* list) {
  u32 total = 0;
  for (const range_list_node* n = list->_head_node; n != nullptr; n = n->_next_node) {
    total += n->_range._num;
  }
  return total;
}

// ---- walking -------------------------------------------------------------------------------

int range_list_get_head_node(const range_list* list, range_list_node** out) {
  *out = list->_head_node;
  return SUCCESS;
}

int range_list_get_tail_node(const range_list* list, range_list_node** out) {
  *out = list->_tail_node;
  return SUCCESS;
}

int range_list_get_next_node(const range_list*, range_list_node* node, range_list_node** out) {
  *out = node != nullptr ? node->_next_node : nullptr;
  return SUCCESS;
}

u32 range_list_get_max_node(const range_list* list, range_list_node** out) {
  range_list_node* best = nullptr;
  for (range_list_node* n = list->_head_node; n != nullptr; n = n->_next_node) {
    if (best == nullptr || n->_range._num > best->_range._num) best = n;
  }
  *out = best;
  return best != nullptr ? best->_range._num : 0;
}

u32 range_list_get_rand_node(const range_list* list, range_list_node** out) {
  *out = nullptr;
  if (list->_node_size == 0 || list->_head_node == nullptr) return 0;
  u32 pick = static_cast<u32>(ob_rand()) % list->_node_size;
  range_list_node* n = list->_head_node;
  while (pick-- > 0 && n->_next_node != nullptr) n = n->_next_node;
  *out = n;
  return n->_range._num;
}

int range_list_get_lasted_node(const range_list* list, u32 index, range_list_node** out) {
  range_list_node* n = list->_head_node;
  while (n != nullptr && n->_range._index < index) n = n->_next_node;
  *out = n;
  return SUCCESS;
}

int out_put_range_list(const range_list*) { return SUCCESS; }
