/* The ping queue of a routing table and the DHT boot pings.
 *
 * Nodes wait as node infos; each table tick sends one ping to every waiting node, in order,
 * without waiting for an answer (an answer enters the table through the kind's receive
 * handling). The queue refuses nothing but ignores new nodes while more than
 * "dk_setting._max_wait_ping_num" wait. Threads: engine thread only. */
#ifndef DK_RES_QUERY_PING_HANDLER_H
#define DK_RES_QUERY_PING_HANDLER_H

#include <deque>

#include "common/ob_define.h"
#include "res_query/dk_res_query/k_node.h"

/* Builds a ping for the node into bytes of its own length (from ob_malloc). */
typedef int (*dk_ping_builder)(const node_info* node, char** bytes, u32* length);

struct ping_handler {
  std::deque<node_info*> _queue;
  node_info_creater _create = nullptr;
  node_info_destoryer _destroy = nullptr;
  dk_ping_builder _build = nullptr;
  u32 _kind = 0;
};

int ph_init(ping_handler* queue, u32 kind);
/* Frees every waiting node. */
int ph_uninit(ping_handler* queue);
int ph_ping_node(ping_handler* queue, u32 ip, u16 port, u8 version);
/* Pings every waiting node; a send error stops the round and keeps the rest. A node whose ping
 * cannot be built is dropped. */
int ph_update(ping_handler* queue);
u32 ph_waiting(const ping_handler* queue);
/* Sends a DHT ping by host name to every "host:port;" entry of "dk_setting._dht_boot_list";
 * a port that is not all digits (1624) or a send error ends the walk with its code. */
int ph_ping_dht_boot_host(void);

#endif
