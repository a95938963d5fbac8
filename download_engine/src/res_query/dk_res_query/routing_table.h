/* The routing table of one Kademlia kind: the local id, the bucket tree, the ping queue and the
 * table's own lookups, saved to and loaded from the kind's table file.
 *
 * State 0 (starting: the file is loaded and, for DHT, the boot routers pinged every
 * "dk_setting._root_node_interval" ticks, at most "_ping_root_node_max_times" times), 1 (more
 * than "_ping_inited_node_num" nodes: a lookup for the local id runs and the table is saved
 * every root interval), 2 (ready: at least "_avg_node_num" nodes; unforced pings are no longer
 * queued).
 *
 * Table file: the local id (20 or 16 bytes), u32 little-endian node count, then per node its
 * IPv4 address (network order), u16 little-endian UDP port and, for KAD, the version byte. A
 * node read back is queued for a ping, not added; a short file gives what it holds.
 * Threads: engine thread only. */
#ifndef DK_RES_QUERY_ROUTING_TABLE_H
#define DK_RES_QUERY_ROUTING_TABLE_H

#include <vector>

#include "common/ob_define.h"
#include "res_query/dk_res_query/find_node_handler.h"
#include "res_query/dk_res_query/k_bucket.h"
#include "res_query/dk_res_query/k_distance.h"
#include "res_query/dk_res_query/ping_handler.h"

enum rt_state { RT_STARTING = 0, RT_SEARCHING = 1, RT_READY = 2 };

struct dk_routing_table {
  k_bucket* _root = nullptr;
  k_bucket_setting _setting{};
  k_distance _local_id{};
  ping_handler _ping;
  u32 _tick_count = 0;
  u32 _boot_attempts = 0;
  std::vector<find_node_handler*> _lookups;
  u32 _kind = 0;
  u32 _state = RT_STARTING;
};

/* Makes the table and runs its root handling once (load, boot pings). */
int dk_routing_table_create(u32 kind);
/* Saves the file, then frees the id, the ping queue, the lookups and the tree. */
int dk_routing_table_destory(u32 kind);
dk_routing_table* rt_ptr(u32 kind);
/* The manager's tick. */
int rt_update(dk_routing_table* table);
/* 0 when the table took the node; otherwise the caller keeps (and frees) it. */
int rt_add_rout_node(dk_routing_table* table, k_node* node);
/* Nodes (borrowed) nearest to the target; *count: wanted in, still missing out. */
int rt_get_nearest_nodes(dk_routing_table* table, const k_distance* target,
                         std::vector<k_node*>* out, u32* count);
const k_distance* rt_get_local_id(const dk_routing_table* table);
/* Queues a ping when force is 1 or the table is not ready; 19461 without a table. */
int rt_ping_node(u32 kind, u32 ip, u16 port, u8 version, u32 force);
/* out (empty) = local id XOR id; -1 without table or id. */
int rt_distance_calc(u32 kind, const k_distance* id, k_distance* out);
int rt_is_ready(u32 kind);
int rt_save_to_cfg(dk_routing_table* table);
int rt_load_from_cfg(dk_routing_table* table);
/* Reads a table file's bytes: the id into id (20 or 16 bytes; *has_id 0 when the bytes are too
 * short for it) and a queued ping for every whole entry after the count, as far as the bytes
 * go. Answers the entries read. */
u32 rt_parse_cfg(u32 kind, const char* bytes, u32 length, u8* id, u32* has_id,
                 ping_handler* queue);
u32 rt_node_count(const dk_routing_table* table);

#endif
