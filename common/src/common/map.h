/* Ordered map from untyped keys to untyped values, built on the set.
 *
 * Each element of the map's set is a pair record (from the process-wide pair slab); callers that
 * walk a map (map_begin, successor, map_end) read each node's _data as a pair*. Neither keys nor
 * values are owned by the map. A map instance is used by one thread at a time; maps on
 * different threads may be used at the same moment (the map lock serialises the shared
 * key-comparator slot). map_alloctor_init, made by ko_os_init, creates the pair slab and the map
 * lock. A failed call leaves the map as it was. */
#ifndef MAP_H
#define MAP_H

#include "common/set.h"

struct pair {
  void* _key;
  void* _value;
};

struct map {
  set _inner_set; /* its comparator is map_comparator */
  data_comparator _comp; /* key comparator */
};

s32 map_alloctor_init(void);   /* 0, and nothing done, when the pair slab exists */
s32 map_alloctor_uninit(void); /* nothing when there is no slab */

s32 map_init(map* m, data_comparator key_comp);
u32 map_size(const map* m);
/* Stores a copy of the pair; 1274 when the key is present (the copy is freed). */
s32 map_insert_node(map* m, const pair* p);
/* The value stored under key, or null. Always 0. */
s32 map_find_node(map* m, void* key, void** out);
/* The node of the key; map_end(m) when absent. Always 0. */
s32 map_find_iterator(map* m, void* key, set_node** out);
/* Removes the key's node and its pair; 1324 when absent. */
s32 map_erase_node(map* m, void* key);
/* Removes the node and its pair; 1374 for the header. */
s32 map_erase_iterator(map* m, set_node* node);
/* Frees every node and pair (not the keys or values). */
s32 map_clear(map* m);
/* The key-comparator slot applied to the keys of two pairs. */
s32 map_comparator(void* first, void* second);

inline set_node* map_begin(map* m) { return set_begin(&m->_inner_set); }
inline set_node* map_end(map* m) { return set_end(&m->_inner_set); }
inline set_node* successor(map* m, set_node* node) { return successor(&m->_inner_set, node); }
inline pair* map_node_pair(set_node* node) { return static_cast<pair*>(node->_data); }

#endif
