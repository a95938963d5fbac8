// Ranges and range lists.
#include "common/range.h"

#include <algorithm>
#include <cstdint>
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

// ---- the search tree -----------------------------------------------------------------------
//
// A treap over the list's nodes: its in-order sequence is the list's order, and each node's
// priority (a hash of its address) is not above its children's, which keeps the expected depth
// logarithmic. Nodes are ordered by their place, not by a stored key, so reshaping a node's span
// in place (set_span) needs no tree work as long as the list stays sorted.

inline u32 priority_of(const range_list_node* n) {
  u64 x = static_cast<u64>(reinterpret_cast<uintptr_t>(n));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<u32>(x);
}

// Puts `fresh` where `old` hung below `parent` (the root when parent is null).
void replace_child(range_list* list, range_list_node* parent, range_list_node* old,
                   range_list_node* fresh) {
  if (parent == nullptr) {
    list->_tree_root = fresh;
  } else if (parent->_tree_left == old) {
    parent->_tree_left = fresh;
  } else {
    parent->_tree_right = fresh;
  }
  if (fresh != nullptr) fresh->_tree_parent = parent;
}

// Lifts x above its parent, keeping the in-order sequence.
void rotate_up(range_list* list, range_list_node* x) {
  range_list_node* p = x->_tree_parent;
  range_list_node* g = p->_tree_parent;
  if (p->_tree_left == x) {
    p->_tree_left = x->_tree_right;
    if (x->_tree_right != nullptr) x->_tree_right->_tree_parent = p;
    x->_tree_right = p;
  } else {
    p->_tree_right = x->_tree_left;
    if (x->_tree_left != nullptr) x->_tree_left->_tree_parent = p;
    x->_tree_left = p;
  }
  replace_child(list, g, p, x);
  p->_tree_parent = x;
}

// Hangs n, already linked into the list, into the tree at its place between its neighbours.
void tree_insert(range_list* list, range_list_node* n) {
  n->_tree_left = nullptr;
  n->_tree_right = nullptr;
  n->_tree_parent = nullptr;
  range_list_node* next = n->_next_node;
  if (next != nullptr && next->_tree_left == nullptr) {
    next->_tree_left = n;
    n->_tree_parent = next;
  } else if (n->_prev_node != nullptr) {
    // The node before n is next's in-order predecessor (or the old tail): it has no right child.
    n->_prev_node->_tree_right = n;
    n->_tree_parent = n->_prev_node;
  } else {
    list->_tree_root = n;
    return;
  }
  const u32 p = priority_of(n);
  while (n->_tree_parent != nullptr && p < priority_of(n->_tree_parent)) rotate_up(list, n);
}

void tree_remove(range_list* list, range_list_node* n) {
  while (n->_tree_left != nullptr && n->_tree_right != nullptr) {
    rotate_up(list, priority_of(n->_tree_left) < priority_of(n->_tree_right) ? n->_tree_left
                                                                             : n->_tree_right);
  }
  replace_child(list, n->_tree_parent, n,
                n->_tree_left != nullptr ? n->_tree_left : n->_tree_right);
}

// The first node that ends after unit `at` (touching: at or after it), i.e. the node holding it
// or the first one past it; null when there is none.
inline bool reaches(const range_list_node* n, u32 at, bool touching) {
  const u32 end = end_of(n);
  return end > at || (touching && end == at);
}

range_list_node* tree_first_reaching(const range_list* list, u32 at, bool touching) {
  range_list_node* best = nullptr;
  range_list_node* x = list->_tree_root;
  while (x != nullptr) {
    if (reaches(x, at, touching)) {
      best = x;
      x = x->_tree_left;
    } else {
      x = x->_tree_right;
    }
  }
  return best;
}

// The same, walked from a hint when it lies within a few nodes of the answer (a sorted batch
// steps from one range to the next), else searched in the tree.
constexpr int kHintSteps = 8;

range_list_node* first_reaching(const range_list* list, range_list_node* hint, u32 at,
                                bool touching) {
  range_list_node* n = hint;
  for (int step = 0; n != nullptr && step < kHintSteps; ++step) {
    if (reaches(n, at, touching)) {
      if (n->_prev_node == nullptr || !reaches(n->_prev_node, at, touching)) return n;
      n = n->_prev_node;
    } else {
      if (n->_next_node == nullptr) return nullptr;
      n = n->_next_node;
    }
  }
  return tree_first_reaching(list, at, touching);
}

// ---- links ---------------------------------------------------------------------------------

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
  list->_unit_num += n->_range._num;
  tree_insert(list, n);
}

void unlink_and_free(range_list* list, range_list_node* n) {
  tree_remove(list, n);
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
  list->_unit_num -= n->_range._num;
  mpool_free_slip(g_node_slab, n);
}

// Reshapes a node of the list in place.
inline void set_span(range_list* list, range_list_node* n, u32 start, u32 end) {
  list->_unit_num = list->_unit_num - n->_range._num + (end - start);
  n->_range._index = start;
  n->_range._num = end - start;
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
  list->_unit_num = 0;
  list->_head_node = nullptr;
  list->_tail_node = nullptr;
  list->_tree_root = nullptr;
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

  // The first node that reaches the range's start (touching counts). One exists: the tail.
  range_list_node* n = first_reaching(list, hint, start, true);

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
  set_span(list, n, new_start, new_end);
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
    range_list_node* n = first_reaching(list, hint, start, false);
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
        set_span(list, n, end, n_end);
        result = n;
        break;
      }
      if (end >= n_end) {
        // The range covers n's tail.
        set_span(list, n, n_start, start);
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
      set_span(list, n, end, n_end);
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
        const u32 rest_start = std::max(s_next->_range._index, s_end);
        int ret = new_node(rest_start, n_end - rest_start, &rest);
        if (ret != SUCCESS) return ret;
        link_before(list, n->_next_node, rest);
      }
      set_span(list, n, std::max(n->_range._index, s_start), s_end);
    } else {
      set_span(list, n, std::max(n->_range._index, s_start), n_end);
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
  const range_list_node* n = tree_first_reaching(list, r->_index, false);
  if (n != nullptr && n->_range._index < end_of(*r)) {
    const u32 lo = std::max(n->_range._index, r->_index);
    const u32 hi = std::min(end_of(n), end_of(*r));
    result->_index = lo;
    result->_num = hi - lo;
  }
  return SUCCESS;
}

namespace {

// The first node that ends after unit `index`, i.e. the node holding it or the first after it.
inline const range_list_node* first_ending_after(const range_list* list, u32 index) {
  return tree_first_reaching(list, index, false);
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
  range_list_node* n = nullptr;
  for (const range_list_node* s = sub->_head_node; s != nullptr; s = s->_next_node) {
    if (s->_range._num == 0) continue;
    n = first_reaching(list, n, s->_range._index, false);
    if (n == nullptr || n->_range._index > s->_range._index || end_of(n) < end_of(s)) return 0;
  }
  return 1;
}

int range_list_is_contained(const range_list* list, const range_list* sub) {
  return range_list_is_contained2(list, sub);
}

u32 range_list_get_total_num(const range_list* list) { return list->_unit_num; }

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
  range_list_node* n = tree_first_reaching(list, index, false);
  if (n != nullptr && n->_range._index < index) n = n->_next_node;
  *out = n;
  return SUCCESS;
}

int out_put_range_list(const range_list*) { return SUCCESS; }
