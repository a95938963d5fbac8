/* The iterative lookups of the Kademlia engine: the routing table's own searches and the
 * searches for peers and sources.
 *
 * A lookup asks candidate nodes for nodes nearer to its target and takes the nodes they name
 * as new candidates. While seeding (status 0) it takes candidates from the routing table on
 * every step until the table is ready or "dk_setting._find_node_from_rt_low_limit" candidates
 * answered; each step sends a round of at most "_once_find_node_num" requests, a candidate
 * being asked up to "_find_node_retry_times" times; it ends after more than
 * "_find_node_idle_count" steps without anything to do or learn. A distance bar filters what
 * answers name once more than the filter limit answered; at most "_find_node_max_num" nodes
 * are visited. Threads: engine thread only. */
#ifndef DK_RES_QUERY_FIND_NODE_HANDLER_H
#define DK_RES_QUERY_FIND_NODE_HANDLER_H

#include <deque>
#include <set>

#include "common/ob_define.h"
#include "res_query/dk_res_query/k_distance.h"
#include "res_query/dk_res_query/k_node.h"

enum fnh_status { FNH_SEEDING = 0, FNH_FINDING = 1, FNH_ENDED = 2 };

/* Lookup types handed to the request builders. */
#define FNH_TYPE_TABLE 0
#define FNH_TYPE_KAD_SOURCE 4
#define FNH_TYPE_DHT_GET_PEERS 9

struct find_node_handler;

/* An answer addressed to the lookup: sender, an extra value of the kind, the answer (the DHT's
 * "r" dictionary, the KAD's contacts). */
typedef int (*fnh_response_fn)(find_node_handler* lookup, u32 ip, u16 port, u32 extra,
                               void* answer);
/* Builds the request for a candidate: bytes (from ob_malloc) and the request id it carries. */
typedef int (*fnh_build_fn)(const node_info* candidate, const k_distance* target, u8 lookup_type,
                            char** bytes, u32* length, u32* request_id);

struct find_node_handler {
  fnh_response_fn _response;
  fnh_build_fn _build;
  k_distance _target;
  std::deque<node_info*>* _candidates;
  std::set<u32>* _visited; /* node keys */
  k_distance* _bar;
  k_distance* _saved;
  u32 _closer_count;
  u32 _status;
  node_info_creater _create;
  node_info_destoryer _destroy;
  u32 _kind;
  u8 _lookup_type;
  u32 _answered;
  u32 _idle_ticks;
  u32 _seed_count;
  u32 _filter_limit;
  void* _owner; /* the search task that runs it, or null */
};

int fnh_init_slabs(void);
int fnh_uninit_slabs(void);

/* A lookup record from the slab (ended until fnh_init). */
int fnh_create(find_node_handler** out);
/* Starts a lookup of the kind for the target (length 0: an empty target) with the kind's
 * find-node builder and answer handling. */
int fnh_init(u32 kind, find_node_handler* lookup, const u8* target, u32 target_len,
             u8 lookup_type);
int find_node_set_build_cmd_handler(find_node_handler* lookup, fnh_build_fn build);
int find_node_set_response_handler(find_node_handler* lookup, fnh_response_fn response);
/* One step per tick. */
int fnh_update(find_node_handler* lookup);
u32 fnh_get_status(const find_node_handler* lookup);
const k_distance* fnh_get_target(const find_node_handler* lookup);
u32 fnh_candidate_count(const find_node_handler* lookup);
/* A candidate without visited check. */
int fnh_add_node(find_node_handler* lookup, u32 ip, u16 port, u8 version, const u8* id,
                 u32 id_len);
/* A node that an answer named. */
int fnh_handler_new_peer(find_node_handler* lookup, u32 ip, u16 port, u8 version, const u8* id,
                         u32 id_len);
/* The sender answered: its candidates go, each counted as answered. */
int find_node_remove_node_info(find_node_handler* lookup, u32 ip, u16 port);
int find_node_clear_idle_ticks(find_node_handler* lookup);
/* Ends the lookup: frees its state and forgets its request ids. */
int fnh_uninit(find_node_handler* lookup);
int fnh_destory(find_node_handler* lookup);

/* The DHT's handling of a find-node answer: the 26-byte entries of its "nodes" are pinged
 * (unforced) and offered to the lookup, then the sender is removed; a "nodes" whose length is
 * not a multiple of 26 makes the whole answer ignored. */
int dht_find_node_response_handler(find_node_handler* lookup, u32 ip, u16 port, u32 extra,
                                   void* answer);

#endif
