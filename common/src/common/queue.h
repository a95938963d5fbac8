/* Growable ring queue that hands untyped elements from one thread to another without a lock.
 *
 * At most two threads use a queue: one producer (queue_push, queue_push_without_alloc,
 * queue_get_tail_ptr, queue_check_empty, queue_recycle) and one consumer (queue_pop,
 * queue_pop_without_dealloc, queue_reserved, queue_check_full). Several producers must
 * serialise among themselves. queue_init and queue_uninit run while no other thread uses the
 * queue. The queue never owns its elements; its ring nodes come from the process-wide
 * queue-node slab (queue_alloctor_init, made by ko_os_init).
 *
 * Ring layout: head is the consumer's cursor; the node after head holds the element taken
 * last (or is the initial spare); the oldest waiting element is in the node after that one and
 * the newest in tail. The nodes after tail up to head are spares that pushes fill without
 * allocating. The ring holds 2 + (nodes made - nodes freed) nodes; that difference is the
 * "extra" node count. Counts are 32-bit, so any number of waiting elements that memory can
 * hold is counted right. A failed allocation leaves the queue as it was (a partial
 * queue_reserved keeps the nodes it added). */
#ifndef QUEUE_H
#define QUEUE_H

#include <atomic>

#include "common/container_define.h"

struct queue_node {
  void* _data;
  queue_node* _next;
};

struct queue {
  std::atomic<queue_node*> _queue_head; /* written by the consumer */
  std::atomic<queue_node*> _queue_tail; /* written by the producer */
  std::atomic<u32> _queue_pushed;       /* elements pushed (wrapping) */
  std::atomic<u32> _queue_popped;       /* elements taken (wrapping) */
  std::atomic<u32> _nodes_made;         /* ring nodes added after creation */
  std::atomic<u32> _nodes_freed;        /* ring nodes removed after creation */
  std::atomic<u32> _capacity_top;       /* target extra nodes = top - base (signed) */
  std::atomic<u32> _capacity_base;
  std::atomic<u16> _low_use_streak;     /* successive checks that found the ring under-used */
  std::atomic<u16> _full_streak;        /* successive checks that found the ring nearly full */
};

s32 queue_alloctor_init(void);   /* 0, and nothing done, when the node slab exists */
s32 queue_alloctor_uninit(void); /* nothing when there is no slab */

/* A ring of two nodes with capacity max(2, n); the allocation error when none. */
s32 queue_init(queue* q, u32 n);
/* Frees every node of the ring (not the elements still waiting). */
s32 queue_uninit(queue* q);

/* Producer side. queue_push adds a ring node first when no spare is left. */
s32 queue_push(queue* q, void* data);
/* The same without adding a node: 1124 when no spare node is left. */
s32 queue_push_without_alloc(queue* q, void* data);
s32 queue_get_tail_ptr(queue* q, queue_node** out);
/* Sizing check of the producer: after 12 successive under-used checks lowers the target and
 * frees spares (queue_recycle). */
s32 queue_check_empty(queue* q);
/* Frees spare nodes after tail until the extra node count is max(waiting, target). */
s32 queue_recycle(queue* q);

/* Consumer side. The oldest element, or null and 0 when none; frees a ring node when the ring
 * is above its target. */
s32 queue_pop(queue* q, void** out);
/* The same, never freeing a node. */
s32 queue_pop_without_dealloc(queue* q, void** out);
/* Grows the ring to max(2, n) extra nodes and sets the target to max(2, n). */
s32 queue_reserved(queue* q, u32 n);
/* Sizing check of the consumer: after 12 successive nearly-full checks grows the ring by half
 * (at least one node); after 12 successive under-used ones lowers the target so that later
 * pops free nodes. */
s32 queue_check_full(queue* q);

/* Elements waiting (pushed - popped); either side may read it, the answer may be stale. */
s32 queue_size(queue* q);

#endif
