/* The DHT search for peers: a get_peers lookup whose answers report peers and announce this
 * client to the nodes that gave them. Threads: engine thread only. */
#ifndef DK_RES_QUERY_GET_PEERS_HANDLER_H
#define DK_RES_QUERY_GET_PEERS_HANDLER_H

#include "common/ob_define.h"
#include "res_query/dk_res_query/find_node_handler.h"

/* A lookup of type 9 for the info hash; its peers go to dht_res_nofity with the requester. */
int get_peers_init(find_node_handler* lookup, const u8* info_hash, u32 length, void* requester);
int get_peers_uninit(find_node_handler* lookup);
/* An answer: its "nodes" as a find-node answer, then its "values" (or "value") with a "token":
 * each 6-byte peer reported, the sender removed and sent an announce_peer with the token. */
int get_peers_response_handler(find_node_handler* lookup, u32 ip, u16 port, u32 extra,
                               void* answer);

#endif
