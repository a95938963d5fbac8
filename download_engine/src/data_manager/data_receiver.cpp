/*
 * Keeps received data in memory, in lists of buffers sorted by first unit, until it is handed on.
 * The receiver tracks two range lists beside its buffer list: the units received so far, and those
 * still cached. Adding a buffer enters its range in both; handing the cache over empties only the
 * second, so handed-over units still count as received. Erasing a range touches only the received
 * units, and a later sync drops the buffers that no longer match. List nodes come from one shared
 * slab, which must be created before the first buffer is added.
 */
#include "data_manager/data_receiver.h"

#include "common/mempool.h"
#include "common/ob_settings.h"
#include "data_manager/data_buffer.h"

namespace {

slab* g_range_data_buffer_slab = nullptr;
u32 g_max_flush_unit_num = DATA_RECEIVER_DEFAULT_MAX_FLUSH_UNIT_NUM;

range_data_buffer* rdb_of(list_node* node) { return static_cast<range_data_buffer*>(node->_data); }

// The position before which a node with this first unit goes: after every node whose first
// unit is not larger. Data mostly arrives in order, so the walk starts at the tail.
list_node* insert_position(list* buffer_list, u32 first_unit) {
  list_node* pos = list_end(buffer_list);
  // The list end doubles as the sentinel whose _prev is the tail, so an empty list stops at once
  // and yields the end. With first units 0, 4, 4, 9 and a new 4, the walk passes 9 and returns it,
  // so the new node lands behind both equal ones.
  while (pos->_prev != list_end(buffer_list) && rdb_of(pos->_prev)->_range._index > first_unit) {
    pos = pos->_prev;
  }
  return pos;
}

// Applies a hinted range-list operation to every buffer's range, each search starting where
// the previous one ended.
template <typename Op>
int for_each_buffer_range(range_list* ranges, list* buffer_list, Op op) {
  // The hint is only useful because buffers are sorted by first unit: each range starts no earlier
  // than the one before. A failure stops the walk, and the ranges already applied stay applied.
  range_list_node* hint = nullptr;
  for (list_node* it = list_begin(buffer_list); it != list_end(buffer_list); it = it->_next) {
    const s32 ret = op(ranges, &rdb_of(it)->_range, hint, &hint);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

}  // namespace

int init_range_data_buffer_slab(void) {
  if (g_range_data_buffer_slab != nullptr) return SUCCESS;
  u32 count = DATA_RECEIVER_DEFAULT_RANGE_DATA_BUFFER_NUM;
  u32 flush = DATA_RECEIVER_DEFAULT_MAX_FLUSH_UNIT_NUM;
  settings_get_int_item("data_receiver.min_alloc_range_data_buffer_num", &count);
  settings_get_int_item("data_receiver.max_flush_unit_num", &flush);
  g_max_flush_unit_num = flush;
  return mpool_create_slab(sizeof(range_data_buffer), count, 0, &g_range_data_buffer_slab);
}

int destroy_range_data_buffer_slab(void) {
  if (g_range_data_buffer_slab == nullptr) return SUCCESS;
  const s32 ret = mpool_destory_slab(g_range_data_buffer_slab);
  // Clearing the pointer lets a later init create a new slab, since init does nothing while one is
  // set.
  g_range_data_buffer_slab = nullptr;
  return ret;
}

int alloc_range_data_buffer_node(range_data_buffer** out) {
  void* item = nullptr;
  const s32 ret = mpool_get_slip(g_range_data_buffer_slab, &item);
  *out = static_cast<range_data_buffer*>(item);
  return ret;
}

int free_range_data_buffer_node(range_data_buffer* node) {
  return mpool_free_slip(g_range_data_buffer_slab, node);
}

int buffer_list_init(list* buffer_list) { return list_init(buffer_list); }

// Takes over the buffer only on success; on failure the node is released and the caller still owns
// the data. The range is copied, so r need not outlive the call.
int buffer_list_add(list* buffer_list, const range* r, char* buffer, u32 data_length,
                    u32 buffer_length) {
  range_data_buffer* node = nullptr;
  s32 ret = alloc_range_data_buffer_node(&node);
  if (ret != SUCCESS) return ret;
  node->_range = *r;
  node->_data_length = data_length;
  node->_buffer_length = buffer_length;
  node->_data_ptr = buffer;
  ret = list_insert(buffer_list, node, insert_position(buffer_list, r->_index));
  if (ret != SUCCESS) free_range_data_buffer_node(node);
  return ret;
}

// Merges two sorted lists in one pass, because pos never moves back. On success both lists point
// to the same nodes, so the caller must clear other without freeing them. For equal first units,
// other's nodes go in front: 0, 8 merged with 4, 8 gives 0, 4, other's 8, then the old 8.
int buffer_list_splice(list* buffer_list, list* other) {
  list_node* pos = list_begin(buffer_list);
  u32 moved = 0;
  s32 ret = SUCCESS;
  for (list_node* it = list_begin(other); it != list_end(other); it = it->_next) {
    const u32 first_unit = rdb_of(it)->_range._index;
    while (pos != list_end(buffer_list) && rdb_of(pos)->_range._index < first_unit) {
      pos = pos->_next;
    }
    ret = list_insert(buffer_list, it->_data, pos);
    if (ret != SUCCESS) break;
    ++moved;
  }
  if (ret == SUCCESS) return SUCCESS;
  // Undo: the nodes inserted are other's first ones, in the same order.
  list_node* want = list_begin(other);
  for (list_node* it = list_begin(buffer_list); moved > 0 && it != list_end(buffer_list);) {
    list_node* next = it->_next;
    // Nodes are matched by data pointer, not by range, so a buffer already in the list with the
    // same units is left alone.
    if (it->_data == want->_data) {
      list_erase(buffer_list, it);
      want = want->_next;
      --moved;
    }
    it = next;
  }
  return ret;
}

// A buffer that only partly overlaps r is dropped whole, and removed receives its full range:
// deleting units 10 to 11 takes out a buffer of 8 to 11 entirely.
int buffer_list_delete(list* buffer_list, const range* r, range_list* removed) {
  s32 ret = SUCCESS;
  for (list_node* it = list_begin(buffer_list); it != list_end(buffer_list);) {
    list_node* next = it->_next;
    range_data_buffer* node = rdb_of(it);
    // The list is sorted, so nothing after this node can overlap. The sum is made in 64 bits so
    // that a range near the top of the 32-bit unit numbers does not wrap and end the walk early.
    if (node->_range._index >= r->_index + static_cast<u64>(r->_num)) break;
    if (range_is_overlap(&node->_range, r)) {
      if (removed != nullptr) {
        const s32 add = range_list_add_range(removed, &node->_range, nullptr, nullptr);
        // A failed record does not stop the deletion; the first error is kept and returned at the
        // end.
        if (ret == SUCCESS) ret = add;
      }
      drop_buffer_from_range_buffer(node);
      free_range_data_buffer_node(node);
      list_erase(buffer_list, it);
    }
    it = next;
  }
  return ret;
}

int drop_buffer_list(list* buffer_list) {
  for (list_node* it = list_begin(buffer_list); it != list_end(buffer_list); it = it->_next) {
    drop_buffer_from_range_buffer(rdb_of(it));
    free_range_data_buffer_node(rdb_of(it));
  }
  return list_clear(buffer_list);
}

// For lists whose data buffers belong to someone else by now: only the nodes go back to the slab.
int drop_buffer_list_without_buffer(list* buffer_list) {
  for (list_node* it = list_begin(buffer_list); it != list_end(buffer_list); it = it->_next) {
    free_range_data_buffer_node(rdb_of(it));
  }
  return list_clear(buffer_list);
}

int drop_buffer_from_range_buffer(range_data_buffer* node) {
  if (node->_data_ptr == nullptr) return SUCCESS;
  // The buffer goes back by its allocated length, not by the length of the data in it, which may
  // be shorter.
  return dm_free_buffer_to_data_buffer(node->_buffer_length, &node->_data_ptr);
}

int data_receiver_init(data_receiver* receiver) {
  range_list_init(&receiver->_total_receive_range);
  range_list_init(&receiver->_cur_cache_range);
  return buffer_list_init(&receiver->_buffer_list);
}

int data_receiver_unit(data_receiver* receiver) {
  drop_buffer_list(&receiver->_buffer_list);
  range_list_clear(&receiver->_cur_cache_range);
  return range_list_clear(&receiver->_total_receive_range);
}

int data_receiver_add_buffer(data_receiver* receiver, const range* r, char* buffer,
                             u32 data_length, u32 buffer_length) {
  s32 ret = buffer_list_add(&receiver->_buffer_list, r, buffer, data_length, buffer_length);
  if (ret != SUCCESS) return ret;
  // Must be asked before the add below, since afterwards the answer would be yes in every case. If
  // some of these units were already there, the rollback leaves them, so that it does not forget
  // units which other data delivered.
  const s32 was_relevant = range_list_is_relevant(&receiver->_total_receive_range, r);
  ret = range_list_add_range(&receiver->_total_receive_range, r, nullptr, nullptr);
  if (ret == SUCCESS) {
    ret = range_list_add_range(&receiver->_cur_cache_range, r, nullptr, nullptr);
    if (ret == SUCCESS) return SUCCESS;
    // Best effort: taking the units out again may itself need a node.
    if (!was_relevant) range_list_delete_range(&receiver->_total_receive_range, r, nullptr, nullptr);
  }
  // Give the caller its buffer back: unlink the node just added (the last one of its first unit).
  list_node* pos = insert_position(&receiver->_buffer_list, r->_index)->_prev;
  free_range_data_buffer_node(rdb_of(pos));
  list_erase(&receiver->_buffer_list, pos);
  return ret;
}

// The ranges taken out are those of the dropped buffers, not r itself, so both range lists lose
// the units of partly overlapping buffers too, while units of r without a cached buffer stay
// received.
int data_receiver_del_buffer(data_receiver* receiver, const range* r) {
  range_list removed;
  range_list_init(&removed);
  const s32 ret = buffer_list_delete(&receiver->_buffer_list, r, &removed);
  range_list_delete_range_list(&receiver->_total_receive_range, &removed);
  range_list_delete_range_list(&receiver->_cur_cache_range, &removed);
  range_list_clear(&removed);
  return ret;
}

// Moves the cached buffers to the end of the caller's list or merges them into it; the caller then
// owns nodes and data. If the merge fails, the cache keeps its buffers and its range.
int data_receiver_cp_buffer(data_receiver* receiver, list* buffer_list) {
  list* cached = &receiver->_buffer_list;
  // Appending keeps the order only if the caller's last first unit is not above the first cached
  // one: 0, 4 followed by 6, 9 can be joined, but 0, 8 followed by 4 needs the merge.
  const bool in_order =
      list_size(buffer_list) == 0 || list_size(cached) == 0 ||
      rdb_of(list_end(buffer_list)->_prev)->_range._index <= rdb_of(list_begin(cached))->_range._index;
  if (in_order) {
    list_cat_and_clear(buffer_list, cached);
  } else {
    const s32 ret = buffer_list_splice(buffer_list, cached);
    if (ret != SUCCESS) return ret;
    list_clear(cached);
  }
  return range_list_clear(&receiver->_cur_cache_range);
}

// Leaves cached buffers in place; data_receiver_syn_data_buffer must run afterwards to drop those
// that hold erased units.
int data_receiver_erase_range(data_receiver* receiver, const range* r) {
  if (r == nullptr || r->_num == 0) return SUCCESS;
  return range_list_delete_range(&receiver->_total_receive_range, r, nullptr, nullptr);
}

int data_receiver_syn_data_buffer(data_receiver* receiver) {
  list* cached = &receiver->_buffer_list;
  for (list_node* it = list_begin(cached); it != list_end(cached);) {
    list_node* next = it->_next;
    range_data_buffer* node = rdb_of(it);
    // One missing unit is enough: a buffer of units 4 to 7 goes when only unit 5 was erased.
    if (!range_list_is_include(&receiver->_total_receive_range, &node->_range)) {
      range_list_delete_range(&receiver->_cur_cache_range, &node->_range, nullptr, nullptr);
      drop_buffer_from_range_buffer(node);
      free_range_data_buffer_node(node);
      list_erase(cached, it);
    }
    it = next;
  }
  return SUCCESS;
}

// True only if the whole range was received, whether it is still cached or already handed over.
s32 data_receiver_range_is_recv(data_receiver* receiver, const range* r) {
  return range_list_is_include(&receiver->_total_receive_range, r);
}

// The nodes put in out are still the cache's own, so the caller must not free them or their data.
// After a failed push, out keeps the nodes found so far.
int data_receiver_get_releate_data_buffer(data_receiver* receiver, const range* r, list* out) {
  if (receiver == nullptr || r == nullptr || out == nullptr) return -1;
  list* cached = &receiver->_buffer_list;
  for (list_node* it = list_begin(cached); it != list_end(cached); it = it->_next) {
    range_data_buffer* node = rdb_of(it);
    if (node->_range._index >= r->_index + static_cast<u64>(r->_num)) break;
    if (range_is_overlap(&node->_range, r)) {
      const s32 ret = list_push(out, node);
      if (ret != SUCCESS) return ret;
    }
  }
  return SUCCESS;
}

int range_list_add_buffer_range_list(range_list* ranges, list* buffer_list) {
  return for_each_buffer_range(ranges, buffer_list, range_list_add_range);
}

int range_list_erase_buffer_range_list(range_list* ranges, list* buffer_list) {
  return for_each_buffer_range(ranges, buffer_list, range_list_delete_range);
}

u32 get_max_flush_unit_num(void) { return g_max_flush_unit_num; }
