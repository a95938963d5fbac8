/*
 * Stores key/value pairs as elements of an ordered set, and searches by wrapping the key in a
 * temporary pair. The set's comparator is not told which map it serves, so insertion and lookup
 * first put that map's key comparator in a shared slot under the lock. The lock is not recursive,
 * so a key comparator must not itself insert into or search a map.
 */
#include "common/map.h"

#include <mutex>

#include "common/mempool.h"

namespace {

constexpr u32 kPairCount = 1024;
slab* g_pair_slab = nullptr;

// Every map shares one key-comparator slot that map_comparator reads; the map lock is held from
// the store into the slot to the end of the tree walk that uses it.
std::mutex g_map_lock;
data_comparator g_key_comparator = nullptr;

void free_pair(void* p) { mpool_free_slip(g_pair_slab, p); }

// Recurses into left subtrees and loops down the right ones. Only the pairs are freed, so the node
// links stay readable.
void free_pairs(set_node* node, set_node* nil) {
  while (node != nil) {
    free_pair(node->_data);
    free_pairs(node->_left, nil);
    node = node->_right;
  }
}

set_node* find_locked(map* m, void* key) {
  pair probe{key, nullptr};
  set_node* node = nullptr;
  std::lock_guard<std::mutex> guard(g_map_lock);
  g_key_comparator = m->_comp;
  set_find_iterator(&m->_inner_set, &probe, &node);
  return node;
}

}  // namespace

s32 map_alloctor_init(void) {
  return mpool_create_slab_once(&g_pair_slab, sizeof(pair), kPairCount);
}

s32 map_alloctor_uninit(void) { return mpool_destroy_slab_once(&g_pair_slab); }

s32 map_comparator(void* first, void* second) {
  return g_key_comparator(static_cast<pair*>(first)->_key, static_cast<pair*>(second)->_key);
}

s32 map_init(map* m, data_comparator key_comp) {
  m->_comp = key_comp;
  return set_init(&m->_inner_set, map_comparator);
}

u32 map_size(const map* m) { return set_size(&m->_inner_set); }

s32 map_insert_node(map* m, const pair* p) {
  void* item = nullptr;
  s32 ret = mpool_get_slip(g_pair_slab, &item);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  pair* copy = static_cast<pair*>(item);
  *copy = *p;
  {
    std::lock_guard<std::mutex> guard(g_map_lock);
    g_key_comparator = m->_comp;
    ret = set_insert_node(&m->_inner_set, copy);
  }
  // A refused pair never entered the tree, so this function still owns the copy.
  if (ret != SUCCESS) free_pair(copy);
  return ret;
}

s32 map_find_node(map* m, void* key, void** out) {
  set_node* node = find_locked(m, key);
  *out = node != map_end(m) ? map_node_pair(node)->_value : nullptr;
  return SUCCESS;
}

s32 map_find_iterator(map* m, void* key, set_node** out) {
  *out = find_locked(m, key);
  return SUCCESS;
}

s32 map_erase_node(map* m, void* key) {
  set_node* node = find_locked(m, key);
  if (node == map_end(m)) return CONTAINER_NOT_FOUND;
  return map_erase_iterator(m, node);
}

s32 map_erase_iterator(map* m, set_node* node) {
  if (node == map_end(m)) return CONTAINER_END_POSITION;
  // Saved first because the node is gone after a successful erase.
  void* p = node->_data;
  s32 ret = set_erase_iterator(&m->_inner_set, node);
  if (ret == SUCCESS) free_pair(p);
  return ret;
}

s32 map_clear(map* m) {
  // The walk starts at the root, kept in the sentinel's _parent, and must precede set_clear, which
  // frees the nodes.
  free_pairs(m->_inner_set._set_nil._parent, map_end(m));
  return set_clear(&m->_inner_set);
}
