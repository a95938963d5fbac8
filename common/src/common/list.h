/* Doubly linked list of untyped elements.
 *
 * The list head is its own sentinel: walk from list_begin() until list_end() is reached. Nodes
 * come from the process-wide list-node slab (list_alloctor_init, made by ko_os_init). The list
 * never owns or frees its elements, only its nodes. A list is not locked: one thread at a time
 * uses an instance. A failed insertion leaves the list as it was. */
#ifndef LIST_H
#define LIST_H

#include "common/container_define.h"

struct list_node {
  void* _data;
  list_node* _prev;
  list_node* _next;
};

struct list {
  list_node _head; /* sentinel: _prev is the last node, _next the first; holds no element */
  u32 _list_size;
};

s32 list_alloctor_init(void);   /* 0, and nothing done, when the node slab exists */
s32 list_alloctor_uninit(void); /* nothing when there is no slab */

s32 list_init(list* l);
u32 list_size(const list* l); /* 0 for a null list */
/* Appends at the end; the allocation error when no node can be had. */
s32 list_push(list* l, void* data);
/* Inserts a new node holding data before pos (list_end(l) appends). */
s32 list_insert(list* l, void* data, list_node* pos);
/* Removes the first node and gives its element; *out = null and 0 when empty. */
s32 list_pop(list* l, void** out);
/* Unlinks and frees the node (not its element); 1374 for the head, and nothing changes. */
s32 list_erase(list* l, list_node* node);
/* Frees every node (not the elements). */
s32 list_clear(list* l);
/* Exchanges the contents of the two lists. */
s32 list_swap(list* a, list* b);
/* Moves every node of src, in order, to the end of dest; src ends empty. */
s32 list_cat_and_clear(list* dest, list* src);

inline list_node* list_begin(list* l) { return l->_head._next; }
inline list_node* list_end(list* l) { return &l->_head; }

#endif
