/* Ordered set of distinct untyped elements, kept as a red-black tree.
 *
 * A set_node is the iterator: walk from set_begin() with successor() until set_end(), the
 * header. The header is also the nil leaf that every missing child points at. Erasing one
 * element never moves another element to a different node, so pointers to the other nodes stay
 * valid. Nodes come from the process-wide set-node slab (set_alloctor_init, made by
 * ko_os_init); the set never owns or frees its elements. A set is not locked: one thread at a
 * time uses an instance. A failed call leaves the set as it was. */
#ifndef SET_H
#define SET_H

#include "common/container_define.h"

enum set_node_color { SET_BLACK = 0, SET_RED = 1 };

struct set_node {
  void* _data;
  set_node* _left;
  set_node* _parent;
  set_node* _right;
  s32 _color; /* SET_RED or SET_BLACK */
};

struct set {
  u32 _size;
  data_comparator _comp;
  /* header: _left is the first node, _parent the root, _right the last node; all three point
   * at the header itself when the set is empty */
  set_node _set_nil;
};

s32 set_alloctor_init(void);   /* 0, and nothing done, when the node slab exists */
s32 set_alloctor_uninit(void); /* nothing when there is no slab */

s32 set_init(set* s, data_comparator comp);
u32 set_size(const set* s);
/* 1274 when an equal element is present; the allocation error when no node can be had. */
s32 set_insert_node(set* s, void* data);
/* The node whose element compares equal to key (the comparator gets key first); the header
 * when none. Always 0. */
s32 set_find_iterator(set* s, void* key, set_node** out);
/* The equal element, or null. Always 0. */
s32 set_find_node(set* s, void* key, void** out);
/* Removes the equal element's node; 1324 when absent. */
s32 set_erase_node(set* s, void* key);
/* Removes and frees the node; 1374 for the header. */
s32 set_erase_iterator(set* s, set_node* node);
/* Unlinks the node from the tree without freeing it; 1374 for the header. */
s32 set_erase_it_without_free(set* s, set_node* node);
/* Frees every node (not the elements). */
s32 set_clear(set* s);
/* The next node in order; the header after the last node. */
set_node* successor(set* s, set_node* node);

inline set_node* set_begin(set* s) { return s->_set_nil._left; }
inline set_node* set_end(set* s) { return &s->_set_nil; }

/* For the map, which keeps its pairs in set nodes. */
s32 set_alloc_node(set_node** out);
void set_free_node(set_node* node);

#endif
