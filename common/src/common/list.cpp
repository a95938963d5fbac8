/*
 * Keeps a circular doubly linked list whose embedded head record is also the end marker, so
 * linking and unlinking have no null cases. The nodes of all lists come from one slab, which must
 * exist before the first insertion. Because the first and last nodes hold the address of the head,
 * moving contents between lists means re-aiming those links.
 */
#include "common/list.h"

#include "common/mempool.h"

namespace {

constexpr u32 kListNodeCount = 2048;
slab* g_list_node_slab = nullptr;

void make_empty(list* l) {
  l->_head._data = nullptr;
  l->_head._prev = &l->_head;
  l->_head._next = &l->_head;
  l->_list_size = 0;
}

void unlink(list_node* node) {
  node->_prev->_next = node->_next;
  node->_next->_prev = node->_prev;
}

// After the head record changed hands, the first and last nodes still point at the old head.
void repair_sentinel(list* l) {
  // The copied head of an empty list points at the other list's head, so it is reset to point at
  // itself.
  if (l->_list_size == 0) {
    make_empty(l);
    return;
  }
  l->_head._next->_prev = &l->_head;
  l->_head._prev->_next = &l->_head;
}

}  // namespace

s32 list_alloctor_init(void) {
  return mpool_create_slab_once(&g_list_node_slab, sizeof(list_node), kListNodeCount);
}

s32 list_alloctor_uninit(void) { return mpool_destroy_slab_once(&g_list_node_slab); }

s32 list_init(list* l) {
  make_empty(l);
  return SUCCESS;
}

u32 list_size(const list* l) { return l != nullptr ? l->_list_size : 0; }

s32 list_push(list* l, void* data) { return list_insert(l, data, &l->_head); }

s32 list_insert(list* l, void* data, list_node* pos) {
  void* item = nullptr;
  s32 ret = mpool_get_slip(g_list_node_slab, &item);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  list_node* node = static_cast<list_node*>(item);
  node->_data = data;
  node->_prev = pos->_prev;
  node->_next = pos;
  // This must run before pos->_prev changes; afterwards pos->_prev is the new node, which would be
  // linked to itself.
  pos->_prev->_next = node;
  pos->_prev = node;
  ++l->_list_size;
  return SUCCESS;
}

s32 list_pop(list* l, void** out) {
  *out = nullptr;
  if (l->_list_size == 0) return SUCCESS;
  list_node* first = l->_head._next;
  *out = first->_data;
  unlink(first);
  --l->_list_size;
  return mpool_free_slip(g_list_node_slab, first);
}

s32 list_erase(list* l, list_node* node) {
  if (node == &l->_head) return CONTAINER_END_POSITION;
  unlink(node);
  --l->_list_size;
  return mpool_free_slip(g_list_node_slab, node);
}

s32 list_clear(list* l) {
  list_node* node = l->_head._next;
  while (node != &l->_head) {
    // Read before the node is freed, as its links are gone afterwards.
    list_node* next = node->_next;
    mpool_free_slip(g_list_node_slab, node);
    node = next;
  }
  make_empty(l);
  return SUCCESS;
}

s32 list_swap(list* a, list* b) {
  if (a == b) return SUCCESS;
  list_node head = a->_head;
  u32 size = a->_list_size;
  a->_head = b->_head;
  a->_list_size = b->_list_size;
  b->_head = head;
  b->_list_size = size;
  repair_sentinel(a);
  repair_sentinel(b);
  return SUCCESS;
}

s32 list_cat_and_clear(list* dest, list* src) {
  // An empty src would splice its own head into dest, and splicing a list into itself would end
  // with make_empty dropping all its nodes.
  if (src->_list_size == 0 || dest == src) return SUCCESS;
  list_node* first = src->_head._next;
  list_node* last = src->_head._prev;
  first->_prev = dest->_head._prev;
  dest->_head._prev->_next = first;
  last->_next = &dest->_head;
  dest->_head._prev = last;
  dest->_list_size += src->_list_size;
  make_empty(src);
  return SUCCESS;
}
