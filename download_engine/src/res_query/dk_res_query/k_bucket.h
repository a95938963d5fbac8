/* The bucket tree of a routing table: leaves hold up to k nodes, inner buckets two children.
 *
 * A bucket's prefix is one 0 bit for the root and its parent's prefix with the child's index
 * added below; a bucket with an n-bit prefix is reached by the first n - 1 bits of the
 * distance (local id XOR node id) and splits on distance bit n - 1. Beyond the minimum level
 * only buckets whose prefix value is at most the can-split distance split, so the tree is deep
 * only near the local id. A leaf's list runs from the least recently added node.
 * Threads: engine thread only. */
#ifndef DK_RES_QUERY_K_BUCKET_H
#define DK_RES_QUERY_K_BUCKET_H

#include <vector>

#include "common/list.h"
#include "common/ob_define.h"
#include "res_query/dk_res_query/k_distance.h"
#include "res_query/dk_res_query/k_node.h"

struct k_bucket_setting {
  u32 _max_level;
  u32 _min_level;
  u32 _k;
  u32 _can_split_distance;
  u32 _kind;
};

struct k_bucket {
  k_bucket* _parent;
  k_bucket* _child[2];
  list _nodes; /* of k_node*, owned */
  k_distance _prefix;
  const k_bucket_setting* _setting;
  const k_distance* _local_id; /* the table's */
};

int kb_init_slabs(void);
int kb_uninit_slabs(void);

/* The root of a tree: prefix one 0 bit. */
int kb_create_root(const k_bucket_setting* setting, const k_distance* local_id, k_bucket** out);
/* Frees the bucket, its subtree and every node in them. */
int kb_destory(k_bucket* bucket);

k_bucket* kb_find_bucket_by_key(k_bucket* from, const k_distance* distance);
k_bucket* kb_find_bucket_by_node(k_bucket* from, const k_node* node);
/* Takes the node (0) or refuses it (-1: its bucket is full and may not split; the caller keeps
 * it). A node equal to one in the bucket from the second id byte on replaces it. refresh: the
 * node's last-seen time becomes now. */
int kb_add_node(k_bucket* from, k_node* node, u32 refresh);
int kb_split(k_bucket* bucket);
/* Appends to out (borrowed) the nodes nearest to the distance; *count: wanted in, still missing
 * out. */
int kb_get_nearst_node(k_bucket* bucket, const k_distance* distance, std::vector<k_node*>* out,
                       u32* count);
/* Drops front nodes found old more than max_old times, then marks the front node of each leaf
 * that was last seen old_time seconds ago or earlier (seen now, one more time old) and
 * appends it to out (borrowed). */
int kb_get_old_node_list(k_bucket* root, u32 now, u32 old_time, u32 max_old,
                         std::vector<k_node*>* out);
/* Up to max empty leaves. */
int kb_get_bucket_list(k_bucket* root, u32 max, std::vector<k_bucket*>* out);
/* A target inside an empty leaf: the id of a node of its sibling's subtree with the bit at the
 * leaf's last prefix position set to the leaf's index; -1 without such a node. */
int kb_get_bucket_find_node_id(k_bucket* leaf, k_distance* out);
u32 kb_node_count(const k_bucket* root);

#endif
