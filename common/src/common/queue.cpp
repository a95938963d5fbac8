#include "common/queue.h"

#include <algorithm>

#include "common/mempool.h"

// Memory ordering. The producer stores an element into a node and then publishes it with a
// release store of tail (and pushed); the consumer reads tail with acquire before it reads the
// node. The consumer likewise releases popped after it is done with a node, and both sides
// release nodes made / nodes freed after linking or unlinking a node. A side only touches a node
// that its counts say is its own, and it reads those counts with acquire, so every link it
// follows was written before it looked. The producer reads popped before nodes freed: a freeing
// pop counts its node before it publishes popped, so the producer never sees more spare nodes
// than exist.

namespace {

constexpr u32 kQueueNodeCount = 256;
constexpr u16 kStreakFires = 11;  // a streak fires on the call that finds it already at 11
slab* g_queue_node_slab = nullptr;

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kAcqRel = std::memory_order_acq_rel;

s32 alloc_node(queue_node** out) {
  void* item = nullptr;
  s32 ret = mpool_get_slip(g_queue_node_slab, &item);
  *out = static_cast<queue_node*>(item);
  if (*out != nullptr) {
    (*out)->_data = nullptr;
    (*out)->_next = nullptr;
  }
  return OB_PASS_UP(ret);
}

void free_node(queue_node* node) { mpool_free_slip(g_queue_node_slab, node); }

s32 waiting_for_producer(queue* q) {
  u32 popped = q->_queue_popped.load(kAcquire);
  return static_cast<s32>(q->_queue_pushed.load(kRelaxed) - popped);
}

s32 waiting_for_consumer(queue* q) {
  u32 pushed = q->_queue_pushed.load(kAcquire);
  return static_cast<s32>(pushed - q->_queue_popped.load(kRelaxed));
}

s32 extra_nodes(queue* q) {
  u32 made = q->_nodes_made.load(kAcquire);
  return static_cast<s32>(made - q->_nodes_freed.load(kAcquire));
}

s32 capacity_target(queue* q) {
  return static_cast<s32>(q->_capacity_top.load(kRelaxed) - q->_capacity_base.load(kRelaxed));
}

// Counts one call of a streak; true when this call fires it (and restarts it).
bool streak_fires(std::atomic<u16>& streak) {
  if (streak.load(kRelaxed) >= kStreakFires) {
    streak.store(0, kRelaxed);
    return true;
  }
  streak.store(static_cast<u16>(streak.load(kRelaxed) + 1), kRelaxed);
  return false;
}

void clear_record(queue* q) {
  q->_queue_head.store(nullptr, kRelaxed);
  q->_queue_tail.store(nullptr, kRelaxed);
  for (std::atomic<u32>* field : {&q->_queue_pushed, &q->_queue_popped, &q->_nodes_made,
                                   &q->_nodes_freed, &q->_capacity_top, &q->_capacity_base})
    field->store(0, kRelaxed);
  q->_low_use_streak.store(0, kRelaxed);
  q->_full_streak.store(0, kRelaxed);
}

// Puts the element into the spare after tail and publishes it.
void store_after_tail(queue* q, void* data) {
  queue_node* tail = q->_queue_tail.load(kRelaxed);
  queue_node* node = tail->_next;
  node->_data = data;
  q->_queue_tail.store(node, kRelease);
  q->_queue_pushed.store(q->_queue_pushed.load(kRelaxed) + 1, kRelease);
}

s32 take(queue* q, void** out, bool may_free) {
  *out = nullptr;
  queue_node* head = q->_queue_head.load(kRelaxed);
  queue_node* last_taken = head->_next;
  if (last_taken == q->_queue_tail.load(kAcquire)) return SUCCESS;
  queue_node* oldest = last_taken->_next;
  *out = oldest->_data;
  s32 target = capacity_target(q);
  if (may_free && (target < waiting_for_consumer(q) || target < extra_nodes(q))) {
    head->_next = oldest;
    free_node(last_taken);
    q->_nodes_freed.fetch_add(1, kAcqRel);
  } else {
    q->_queue_head.store(last_taken, kRelease);
  }
  q->_queue_popped.store(q->_queue_popped.load(kRelaxed) + 1, kRelease);
  return SUCCESS;
}

}  // namespace

s32 queue_alloctor_init(void) {
  return mpool_create_slab_once(&g_queue_node_slab, sizeof(queue_node), kQueueNodeCount);
}

s32 queue_alloctor_uninit(void) { return mpool_destroy_slab_once(&g_queue_node_slab); }

s32 queue_init(queue* q, u32 n) {
  clear_record(q);
  queue_node* head = nullptr;
  queue_node* tail = nullptr;
  s32 ret = alloc_node(&head);
  if (ret != SUCCESS) return ret;
  ret = alloc_node(&tail);
  if (ret != SUCCESS) {
    free_node(head);
    return ret;
  }
  head->_next = tail;
  tail->_next = head;
  q->_queue_head.store(head, kRelaxed);
  q->_queue_tail.store(tail, kRelaxed);
  q->_capacity_top.store(std::max<u32>(2, n), kRelaxed);
  return SUCCESS;
}

s32 queue_uninit(queue* q) {
  queue_node* head = q->_queue_head.load(kAcquire);
  if (head == nullptr) return SUCCESS;
  queue_node* node = head->_next;
  while (node != head) {
    queue_node* next = node->_next;
    free_node(node);
    node = next;
  }
  free_node(head);
  clear_record(q);
  return SUCCESS;
}

// The producer reads the waiting count before the extra count (see the note at the top).
static bool producer_has_spare(queue* q) {
  s32 waiting = waiting_for_producer(q);
  return waiting < extra_nodes(q);
}

s32 queue_push(queue* q, void* data) {
  if (!producer_has_spare(q)) {
    queue_node* node = nullptr;
    s32 ret = alloc_node(&node);
    if (ret != SUCCESS) return ret;
    queue_node* tail = q->_queue_tail.load(kRelaxed);
    node->_next = tail->_next;
    tail->_next = node;
    q->_nodes_made.fetch_add(1, kAcqRel);
  }
  store_after_tail(q, data);
  return SUCCESS;
}

s32 queue_push_without_alloc(queue* q, void* data) {
  if (!producer_has_spare(q)) return QUEUE_NO_FREE_NODE;
  store_after_tail(q, data);
  return SUCCESS;
}

s32 queue_get_tail_ptr(queue* q, queue_node** out) {
  *out = q->_queue_tail.load(kRelaxed);
  return SUCCESS;
}

s32 queue_pop(queue* q, void** out) { return take(q, out, true); }

s32 queue_pop_without_dealloc(queue* q, void** out) { return take(q, out, false); }

s32 queue_reserved(queue* q, u32 n) {
  const s32 wanted = static_cast<s32>(std::min<u32>(std::max<u32>(2, n), 0x7FFFFFFF));
  // The target is kept relative to the base that the consumer's low-use check may have raised.
  q->_capacity_top.store(q->_capacity_base.load(kRelaxed) + static_cast<u32>(wanted), kRelaxed);
  while (extra_nodes(q) < wanted) {
    queue_node* node = nullptr;
    s32 ret = alloc_node(&node);
    if (ret != SUCCESS) return ret;
    queue_node* head = q->_queue_head.load(kRelaxed);
    node->_next = head->_next;
    head->_next = node;
    q->_queue_head.store(node, kRelease);
    q->_nodes_made.fetch_add(1, kAcqRel);
  }
  return SUCCESS;
}

s32 queue_recycle(queue* q) {
  s32 waiting = waiting_for_producer(q);
  s32 extra = extra_nodes(q);
  s32 keep = std::max(waiting, capacity_target(q));
  queue_node* tail = q->_queue_tail.load(kRelaxed);
  for (s32 surplus = extra - keep; surplus > 0; --surplus) {
    queue_node* spare = tail->_next;
    tail->_next = spare->_next;
    free_node(spare);
    q->_nodes_freed.fetch_add(1, kAcqRel);
  }
  return SUCCESS;
}

s32 queue_check_full(queue* q) {
  s32 extra = extra_nodes(q);
  s32 waiting = waiting_for_consumer(q);
  if (extra == 0 || waiting >= extra - 1) {
    q->_low_use_streak.store(0, kRelaxed);
    if (!streak_fires(q->_full_streak)) return SUCCESS;
    const u32 grown = static_cast<u32>(static_cast<s64>(extra) * 3 / 2);
    return queue_reserved(q, grown > static_cast<u32>(extra) ? grown : static_cast<u32>(extra) + 1);
  }
  q->_full_streak.store(0, kRelaxed);
  if (2 * waiting < extra) {
    if (streak_fires(q->_low_use_streak)) {
      s32 keep = std::max<s32>(2, static_cast<s32>(extra / 2));
      q->_capacity_base.store(q->_capacity_top.load(kRelaxed) - static_cast<u32>(keep), kRelaxed);
    }
  } else {
    q->_low_use_streak.store(0, kRelaxed);
  }
  return SUCCESS;
}

s32 queue_check_empty(queue* q) {
  s32 waiting = waiting_for_producer(q);
  s32 extra = extra_nodes(q);
  if (2 * waiting < extra && streak_fires(q->_low_use_streak)) {
    s32 keep = std::max<s32>(2, static_cast<s32>(extra / 2));
    q->_capacity_top.store(q->_capacity_base.load(kRelaxed) + static_cast<u32>(keep), kRelaxed);
    return queue_recycle(q);
  }
  if (!(2 * waiting < extra)) q->_low_use_streak.store(0, kRelaxed);
  return SUCCESS;
}

s32 queue_size(queue* q) {
  return static_cast<s32>(q->_queue_pushed.load(kAcquire) - q->_queue_popped.load(kAcquire));
}
