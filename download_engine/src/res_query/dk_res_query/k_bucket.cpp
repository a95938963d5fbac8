/*
 * Stores the nodes of a routing table in a binary tree ordered by XOR distance from the local id.
 * Adding a node walks down to the leaf for its distance, replaces an equal node or appends, and
 * splits a full leaf where the limits allow. The searches and the upkeep walk the same leaves and
 * hand out borrowed pointers, which die when a node is replaced or dropped. Buckets come from one
 * slab that must exist before the first root, and they share the setting and local id, which must
 * outlive the tree.
 */
#include "res_query/dk_res_query/k_bucket.h"

#include "common/mempool.h"
#include "interface/ob_os.h"

namespace {

slab* g_bucket_slab = nullptr;

// The new bucket is a leaf with an empty prefix; the caller must set the prefix before the bucket
// is used for descending or splitting.
int bucket_create(k_bucket* parent, const k_bucket_setting* setting, const k_distance* local_id,
                  k_bucket** out) {
  void* item = nullptr;
  const int ret = mpool_get_slip(g_bucket_slab, &item);
  if (ret != SUCCESS) return ret;
  auto* b = static_cast<k_bucket*>(item);
  *b = k_bucket{};
  b->_parent = parent;
  b->_setting = setting;
  b->_local_id = local_id;
  list_init(&b->_nodes);
  *out = b;
  return SUCCESS;
}

// Testing one child is enough because a finished split sets both and a failed one leaves neither.
bool is_leaf(const k_bucket* b) { return b->_child[0] == nullptr; }

// Equal ids from the second byte on (the first byte is not compared).
bool same_node(const k_node* a, const k_node* b) {
  const u32 n = (k_distance_bit_count(&a->_id) + 7) / 8;
  if (n != (k_distance_bit_count(&b->_id) + 7) / 8) return false;
  const u8* pa = k_distance_bytes(&a->_id);
  const u8* pb = k_distance_bytes(&b->_id);
  for (u32 i = 1; i < n; ++i) {
    if (pa[i] != pb[i]) return false;
  }
  return true;
}

// The prefix length picks the bit: the root with 1 prefix bit tests distance bit 0, its children
// with 2 bits test bit 1. Bits above the starting bucket are not checked, so the distance must
// belong under it.
k_bucket* descend(k_bucket* b, const k_distance* distance) {
  while (!is_leaf(b)) b = b->_child[k_distance_get_bit(distance, k_distance_bit_count(&b->_prefix) - 1)];
  return b;
}

k_node* first_node(k_bucket* b) {
  if (is_leaf(b)) {
    return list_size(&b->_nodes) == 0 ? nullptr : static_cast<k_node*>(list_begin(&b->_nodes)->_data);
  }
  k_node* n = first_node(b->_child[0]);
  return n != nullptr ? n : first_node(b->_child[1]);
}

template <typename F>
void for_each_leaf(k_bucket* b, F&& f) {
  if (is_leaf(b)) {
    f(b);
    return;
  }
  for_each_leaf(b->_child[0], f);
  for_each_leaf(b->_child[1], f);
}

// On -1 the node still belongs to the caller, though its last-seen time may already have changed.
// The node must not be a record already in the tree, since an equal one is freed before the push.
int add_node(k_bucket* from, k_node* node, u32 refresh) {
  k_distance distance{};
  int ret = k_distance_xor(from->_local_id, &node->_id, &distance);
  if (ret != SUCCESS) return -1;
  k_bucket* b = descend(from, &distance);
  k_distance_uninit(&distance);
  if (refresh != 0) {
    u32 now = 0;
    ob_time(&now);
    node->_last_seen = now;
  }
  const u32 before = list_size(&b->_nodes);
  bool removed = false;
  for (list_node* it = list_begin(&b->_nodes); it != list_end(&b->_nodes); it = it->_next) {
    auto* old = static_cast<k_node*>(it->_data);
    if (same_node(old, node)) {
      list_erase(&b->_nodes, it);
      k_node_destory(old);
      removed = true;
      break;
    }
  }
  // A replacement fits even in a full leaf, as it takes the place just freed, and it moves the
  // node to the end of the list.
  if (removed || before < b->_setting->_k) return list_push(&b->_nodes, node) == SUCCESS ? 0 : -1;
  if (kb_split(b) != SUCCESS) return -1;
  // The split may have put all the old nodes on the new node's side, so this can split again,
  // until there is room or the limits refuse. The last-seen time is already set, hence refresh 0.
  return add_node(b, node, 0);
}

}  // namespace

int kb_init_slabs(void) { return mpool_create_slab_once(&g_bucket_slab, sizeof(k_bucket), 64); }

int kb_uninit_slabs(void) { return mpool_destroy_slab_once(&g_bucket_slab); }

int kb_create_root(const k_bucket_setting* setting, const k_distance* local_id, k_bucket** out) {
  k_bucket* root = nullptr;
  int ret = bucket_create(nullptr, setting, local_id, &root);
  if (ret != SUCCESS) return ret;
  // One 0 bit: the empty string extended by a 0.
  k_distance empty{};
  bitmap_init(&empty._bits);
  ret = k_distance_child(&empty, 0, &root->_prefix);
  if (ret != SUCCESS) {
    kb_destory(root);
    return ret;
  }
  *out = root;
  return SUCCESS;
}

// Null is accepted, which ends the recursion below the leaves. The parent's child pointer is not
// cleared; a caller that keeps the parent must do so.
int kb_destory(k_bucket* bucket) {
  if (bucket == nullptr) return SUCCESS;
  kb_destory(bucket->_child[0]);
  kb_destory(bucket->_child[1]);
  void* data = nullptr;
  while (list_size(&bucket->_nodes) != 0 && list_pop(&bucket->_nodes, &data) == SUCCESS) {
    k_node_destory(static_cast<k_node*>(data));
  }
  k_distance_uninit(&bucket->_prefix);
  return mpool_free_slip(g_bucket_slab, bucket);
}

k_bucket* kb_find_bucket_by_key(k_bucket* from, const k_distance* distance) {
  return descend(from, distance);
}

// Gives the leaf where the node would belong, whether or not it is stored there; null if the
// distance cannot be formed.
k_bucket* kb_find_bucket_by_node(k_bucket* from, const k_node* node) {
  k_distance distance{};
  if (k_distance_xor(from->_local_id, &node->_id, &distance) != SUCCESS) return nullptr;
  k_bucket* b = descend(from, &distance);
  k_distance_uninit(&distance);
  return b;
}

int kb_add_node(k_bucket* from, k_node* node, u32 refresh) { return add_node(from, node, refresh); }

int kb_split(k_bucket* bucket) {
  const u32 p = k_distance_bit_count(&bucket->_prefix);
  const k_bucket_setting* s = bucket->_setting;
  // The level is the prefix length less one. With a minimum level of 4 and a can-split distance of
  // 4, a level 6 bucket of prefix value 3 may split and one of value 5 may not.
  const bool deep_ok = p - 1 <= s->_min_level ||
                       k_distance_get_value(&bucket->_prefix) <= s->_can_split_distance;
  if (!is_leaf(bucket) || p - 1 >= s->_max_level || !deep_ok) return -1;
  for (u32 i = 0; i < 2; ++i) {
    k_bucket* child = nullptr;
    int ret = bucket_create(bucket, s, bucket->_local_id, &child);
    if (ret == SUCCESS) ret = k_distance_child(&bucket->_prefix, i, &child->_prefix);
    if (ret != SUCCESS) {
      // The nodes have not been moved yet, so undoing the children leaves the bucket an intact
      // leaf.
      kb_destory(child);
      kb_destory(bucket->_child[0]);
      bucket->_child[0] = nullptr;
      return ret;
    }
    bucket->_child[i] = child;
  }
  list moved;
  list_init(&moved);
  // Walks look for nodes in leaves only, so none may stay in a bucket that now has children.
  // Popping from the front keeps the oldest-first order in both children.
  list_swap(&moved, &bucket->_nodes);
  void* data = nullptr;
  while (list_size(&moved) != 0 && list_pop(&moved, &data) == SUCCESS) {
    auto* node = static_cast<k_node*>(data);
    // Nobody else owns a moved node, so one that cannot be placed has to be freed here.
    if (add_node(bucket, node, 0) != 0) k_node_destory(node);
  }
  return SUCCESS;
}

// Takes the side that matches the distance's bit first and the other side for what is still
// missing. Wanting 8 with 5 in the matching leaf takes those 5, then 3 from beyond it. Inside a
// leaf the order is that of the list, not of distance.
int kb_get_nearst_node(k_bucket* bucket, const k_distance* distance, std::vector<k_node*>* out,
                       u32* count) {
  if (*count == 0) return SUCCESS;
  if (is_leaf(bucket)) {
    for (list_node* it = list_begin(&bucket->_nodes); it != list_end(&bucket->_nodes) && *count > 0;
         it = it->_next) {
      out->push_back(static_cast<k_node*>(it->_data));
      --*count;
    }
    return SUCCESS;
  }
  const u32 first = k_distance_get_bit(distance, k_distance_bit_count(&bucket->_prefix) - 1);
  kb_get_nearst_node(bucket->_child[first], distance, out, count);
  if (*count > 0) kb_get_nearst_node(bucket->_child[1 - first], distance, out, count);
  return SUCCESS;
}

int kb_get_old_node_list(k_bucket* root, u32 now, u32 old_time, u32 max_old,
                         std::vector<k_node*>* out) {
  for_each_leaf(root, [&](k_bucket* leaf) {
    while (list_size(&leaf->_nodes) != 0) {
      auto* front = static_cast<k_node*>(list_begin(&leaf->_nodes)->_data);
      // With a max_old of 2, a node is reported three times, its count reaching 3, and is dropped
      // by the next call whatever its last-seen time.
      if (front->_old_count <= max_old) break;
      void* data = nullptr;
      list_pop(&leaf->_nodes, &data);
      k_node_destory(front);
    }
    if (list_size(&leaf->_nodes) == 0) return;
    auto* front = static_cast<k_node*>(list_begin(&leaf->_nodes)->_data);
    if (now - front->_last_seen < old_time) return;
    // Marking it as seen keeps this leaf quiet for another old_time seconds. The node stays at the
    // front until it is added anew or dropped, so those behind it wait.
    front->_last_seen = now;
    ++front->_old_count;
    out->push_back(front);
  });
  return SUCCESS;
}

int kb_get_bucket_list(k_bucket* root, u32 max, std::vector<k_bucket*>* out) {
  for_each_leaf(root, [&](k_bucket* leaf) {
    // The limit covers whatever out already held. An empty root qualifies too, although
    // kb_get_bucket_find_node_id refuses it for lack of a parent.
    if (out->size() < max && list_size(&leaf->_nodes) == 0) out->push_back(leaf);
  });
  return SUCCESS;
}

// On success the caller owns the copied id in out and must release it.
int kb_get_bucket_find_node_id(k_bucket* leaf, k_distance* out) {
  k_bucket* parent = leaf->_parent;
  if (parent == nullptr) return -1;
  const u32 index = parent->_child[1] == leaf ? 1 : 0;
  k_node* node = first_node(parent->_child[1 - index]);
  if (node == nullptr) return -1;
  int ret = k_distance_copy(&node->_id, out);
  if (ret != SUCCESS) return ret;
  ret = k_distance_set_bit(out, k_distance_bit_count(&leaf->_prefix) - 1, index);
  if (ret != SUCCESS) k_distance_uninit(out);
  return ret;
}

// No running total is kept, so each call walks the whole subtree.
u32 kb_node_count(const k_bucket* root) {
  if (root == nullptr) return 0;
  if (root->_child[0] == nullptr) return list_size(&root->_nodes);
  return kb_node_count(root->_child[0]) + kb_node_count(root->_child[1]);
}
