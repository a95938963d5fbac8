/* The lookups of the Kademlia engine: the routing table's own searches and the searches for
 * peers and sources.
 *
 * This build keeps no candidates: a lookup asks nobody and ends after more than
 * "dk_setting._find_node_idle_count" idle steps, as a lookup without candidates does. The
 * request rounds, the answers and the distance bar come with the lookup protocol.
 * Threads: engine thread only. */
#ifndef DK_RES_QUERY_FIND_NODE_HANDLER_H
#define DK_RES_QUERY_FIND_NODE_HANDLER_H

#include "common/ob_define.h"
#include "res_query/dk_res_query/k_distance.h"

enum fnh_status { FNH_SEEDING = 0, FNH_FINDING = 1, FNH_ENDED = 2 };

/* Lookup types handed to the request builders. */
#define FNH_TYPE_TABLE 0
#define FNH_TYPE_KAD_SOURCE 4
#define FNH_TYPE_DHT_GET_PEERS 9

struct find_node_handler {
  k_distance _target;
  u32 _status;
  u32 _kind;
  u8 _lookup_type;
  u32 _answered;
  u32 _idle_ticks;
};

int fnh_init_slabs(void);
int fnh_uninit_slabs(void);

/* A lookup record from the slab (status ended until fnh_init). */
int fnh_create(find_node_handler** out);
/* Starts a lookup of the kind for the target (length 0: an empty target). */
int fnh_init(u32 kind, find_node_handler* lookup, const u8* target, u32 target_len,
             u8 lookup_type);
/* One step per tick. */
int fnh_update(find_node_handler* lookup);
u32 fnh_get_status(const find_node_handler* lookup);
const k_distance* fnh_get_target(const find_node_handler* lookup);
/* A candidate without visited check (this build keeps none). */
int fnh_add_node(find_node_handler* lookup, u32 ip, u16 port, u8 version, const u8* id,
                 u32 id_len);
/* Ends the lookup: frees its state and forgets its request ids. */
int fnh_uninit(find_node_handler* lookup);
int fnh_destory(find_node_handler* lookup);

#endif
