/*
 * Passes pointers between threads through a linked list under a mutex, paired with a pipe that
 * wakes the consumer. The public variants share push and pop and differ in whether a node may be
 * allocated, must be kept or has its address handed out. Nodes circulate between the waiting list
 * and the spare list, so a push within the reserve normally needs no allocation.
 * notice_queue_check_full raises that reserve while the queue runs.
 */
#include "asyn_frame/notice_queue.h"

#include <mutex>
#include <new>

#include "asyn_frame/msg.h"
#include "asyn_frame/notice.h"

namespace {

struct node {
  void* element;
  node* next;
};

/* Successive near-full observations before the reserve grows. */
constexpr int kFullStreak = 12;

struct queue_impl {
  std::mutex lock;
  node* head = nullptr;  /* oldest element */
  node* tail = nullptr;
  node* spare = nullptr; /* free nodes */
  u32 waiting = 0;
  u32 spare_count = 0;
  u32 reserve = 2;       /* nodes the queue keeps made */
  int full_streak = 0;
};

void free_chain(node* n) {
  while (n) {
    node* next = n->next;
    delete n;
    n = next;
  }
}

/* Adds spare nodes until waiting + spare reaches the reserve. Lock held. */
int fill_reserve(queue_impl* q) {
  // Waiting nodes count too, because pop can return them to the spare list: with a reserve of 6, 3
  // waiting and 1 spare, two are made. If memory runs out, those already made stay in the spare
  // list.
  while (q->waiting + q->spare_count < q->reserve) {
    node* n = new (std::nothrow) node{nullptr, q->spare};
    if (!n) return OB_ERR_NO_MEMORY;
    q->spare = n;
    ++q->spare_count;
  }
  return 0;
}

int push(notice_queue* queue, void* element, bool may_alloc, void*** out_slot) {
  if (!queue || !queue->impl) return OB_ERR_INVALID_ARGUMENT;
  queue_impl* q = static_cast<queue_impl*>(queue->impl);
  {
    std::lock_guard<std::mutex> hold(q->lock);
    node* n = q->spare;
    if (n) {
      q->spare = n->next;
      --q->spare_count;
    } else {
      if (!may_alloc) return AF_ERR_NO_RESERVED_ENTRY;
      n = new (std::nothrow) node{nullptr, nullptr};
      if (!n) return OB_ERR_NO_MEMORY;
    }
    n->element = element;
    n->next = nullptr;
    if (q->tail)
      q->tail->next = n;
    else
      q->head = n;
    q->tail = n;
    ++q->waiting;
    // Nodes are linked and never moved, so later pushes and pops leave this address valid; once
    // the element is popped, its node is reused or freed.
    if (out_slot) *out_slot = &n->element;
  }
  // The byte goes out after the element is linked and the lock released, so a consumer it wakes
  // does not run into a lock still held here.
  notice_impl(queue->notice);
  return 0;
}

int pop(notice_queue* queue, void** out, bool keep_node) {
  if (!queue || !queue->impl || !out) return OB_ERR_INVALID_ARGUMENT;
  queue_impl* q = static_cast<queue_impl*>(queue->impl);
  node* dropped = nullptr;
  {
    std::lock_guard<std::mutex> hold(q->lock);
    node* n = q->head;
    if (!n) {
      *out = nullptr;
      return 0;
    }
    q->head = n->next;
    if (!q->head) q->tail = nullptr;
    --q->waiting;
    *out = n->element;
    // The popped node is no longer in waiting. With a reserve of 2 and no spares, a plain pop from
    // 3 waiting leaves 2 + 0 and frees the node; from 2 waiting it leaves 1 + 0 and keeps it.
    if (keep_node || q->waiting + q->spare_count < q->reserve) {
      n->element = nullptr;
      n->next = q->spare;
      q->spare = n;
      ++q->spare_count;
    } else {
      dropped = n;
    }
  }
  delete dropped;
  reset_notice(queue->wait);
  return 0;
}

}  // namespace

int notice_queue_init(notice_queue* queue, u32 capacity) {
  if (!queue) return OB_ERR_INVALID_ARGUMENT;
  // impl stays null until every step has succeeded, so after a failed init the other functions
  // refuse the queue or do nothing.
  queue->impl = nullptr;
  queue->notice = -1;
  queue->wait = -1;
  queue_impl* q = new (std::nothrow) queue_impl;
  if (!q) return OB_ERR_NO_MEMORY;
  q->reserve = capacity < 2 ? 2 : capacity;
  int ret = fill_reserve(q);
  if (ret == 0) ret = create_notice_handle(&queue->notice, &queue->wait);
  if (ret != 0) {
    free_chain(q->spare);
    delete q;
    queue->notice = queue->wait = -1;
    return ret;
  }
  queue->impl = q;
  return 0;
}

int notice_queue_uninit(notice_queue* queue) {
  if (!queue || !queue->impl) return 0;
  queue_impl* q = static_cast<queue_impl*>(queue->impl);
  free_chain(q->head);
  free_chain(q->spare);
  delete q;
  destory_notice_handle(queue->notice, queue->wait);
  queue->impl = nullptr;
  queue->notice = queue->wait = -1;
  return 0;
}

int push_notice_node(notice_queue* queue, void* element) {
  return push(queue, element, true, nullptr);
}

int push_notice_node_without_alloc(notice_queue* queue, void* element) {
  return push(queue, element, false, nullptr);
}

int push_notice_node_slot(notice_queue* queue, void* element, void*** out_slot) {
  return push(queue, element, true, out_slot);
}

int pop_notice_node(notice_queue* queue, void** out) { return pop(queue, out, false); }

int pop_notice_node_without_dealloc(notice_queue* queue, void** out) {
  return pop(queue, out, true);
}

u32 notice_queue_size(notice_queue* queue) {
  if (!queue || !queue->impl) return 0;
  queue_impl* q = static_cast<queue_impl*>(queue->impl);
  std::lock_guard<std::mutex> hold(q->lock);
  return q->waiting;
}

int notice_queue_check_full(notice_queue* queue) {
  if (!queue || !queue->impl) return OB_ERR_INVALID_ARGUMENT;
  queue_impl* q = static_cast<queue_impl*>(queue->impl);
  std::lock_guard<std::mutex> hold(q->lock);
  // Near full means at most one place is left: a reserve of 6 counts from 5 waiting. The twelfth
  // such call in a row grows it, for example 2 to 3, 3 to 4 or 4 to 6; a call that finds more room
  // restarts the count.
  if (q->waiting + 1 >= q->reserve) {
    if (++q->full_streak >= kFullStreak) {
      q->full_streak = 0;
      u32 grown = q->reserve * 3 / 2;
      q->reserve = grown > q->reserve ? grown : q->reserve + 1;
      return fill_reserve(q);
    }
  } else {
    q->full_streak = 0;
  }
  return 0;
}
