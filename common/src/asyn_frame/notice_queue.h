/* A first-in-first-out queue of pointers with a notice: every push writes one byte to the
 * notice, every pop that yields an element reads one, so a thread can wait for elements on the
 * queue's wait end (notice.h).
 *
 * Entries: the queue keeps a reserve of nodes (the capacity given at init). The plain push takes
 * a reserved node or allocates one; push_notice_node_without_alloc uses only reserved nodes and
 * answers 1124 when none is free. The plain pop frees a node while more than the reserve are
 * made; pop_notice_node_without_dealloc always keeps it. notice_queue_check_full, called by the
 * consumer, grows the reserve by half once it has seen the queue nearly full 12 times in a row.
 *
 * Threads: any number of pushers and poppers; every operation is atomic under the queue's own
 * lock. Elements are not owned by the queue. push_notice_node_slot gives the address where the
 * element is kept: it stays valid until that element is popped, and an owner that writes it
 * (for example a marker that tells the consumer to skip the entry) must serialise those writes
 * with the pops under a lock of its own. */
#ifndef ASYN_FRAME_NOTICE_QUEUE_H
#define ASYN_FRAME_NOTICE_QUEUE_H

#include "common/ob_define.h"

struct notice_queue {
  void* impl;   /* the queue's private record */
  s32 notice;   /* write end: signalled by every push */
  s32 wait;     /* read end: readable while elements wait */
};

/* 1624 for null; 1025 without memory; else the pipe errno. Nothing is left on failure. */
int notice_queue_init(notice_queue* queue, u32 capacity);
/* Frees every node and closes the notice; elements still queued are dropped. Always 0. */
int notice_queue_uninit(notice_queue* queue);

/* 0, 1025 without memory. */
int push_notice_node(notice_queue* queue, void* element);
/* 0, or 1124 when no reserved node is free. */
int push_notice_node_without_alloc(notice_queue* queue, void* element);
/* As push_notice_node, and *out_slot (when given) receives the element's address in the queue. */
int push_notice_node_slot(notice_queue* queue, void* element, void*** out_slot);

/* The oldest element, or *out = null when the queue is empty; 0. */
int pop_notice_node(notice_queue* queue, void** out);
int pop_notice_node_without_dealloc(notice_queue* queue, void** out);

/* Number of elements waiting. */
u32 notice_queue_size(notice_queue* queue);
/* Consumer-side sizing check; 0 or 1025. */
int notice_queue_check_full(notice_queue* queue);

#endif
