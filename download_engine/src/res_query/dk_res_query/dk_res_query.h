/* The DHT and KAD resource queries as the engine's hub query module calls them.
 *
 * One Kademlia engine serves the BitTorrent DHT (kind 0, 20-byte keys) and the eD2k KAD network
 * (kind 1, 16-byte keys). A kind's manager (dk_manager.h) is made at its first registered
 * search, with its UDP socket, routing table and tick, and destroyed after a long idle time.
 * Peers found for a DHT search reach the handler registered with dht_register_res_handler;
 * KAD sources the one of kad_register_res_handler. Engine thread only. */
#ifndef DK_RES_QUERY_DK_RES_QUERY_H
#define DK_RES_QUERY_DK_RES_QUERY_H

#include "common/list.h"
#include "common/ob_define.h"

enum dk_query_kind {
  DK_TYPE_DHT = 0, /* key: a 20-byte info hash */
  DK_TYPE_KAD = 1  /* key: a 16-byte eD2k hash, with the file size */
};

#define DK_RES_QUERY_ERRORS(X)                                                         \
  X(DK_ERR_KAD_BAD_TYPE, 19457, "a KAD lookup type without a request form, or a local id "  \
    "that is not 16 bytes")                                                              \
  X(DK_ERR_KAD_BAD_PACKET, 19458, "a KAD packet of an unknown protocol byte, or a find-node " \
    "request with a bad count or for another node")                                      \
  X(DK_ERR_KAD_BAD_ID, 19459, "a KAD node info with an id that is not 16 bytes")       \
  X(DK_ERR_QUERY_EXIST, 19460, "the requester or the key already searches")            \
  X(DK_ERR_NO_ROUTING_TABLE, 19461, "no routing table of that kind (the ping is refused)") \
  X(DK_ERR_REQUEST_ID_USED, 19462, "the request id is registered for another lookup")

enum dk_res_query_error { DK_RES_QUERY_ERRORS(NB_ERROR_ENUM) };

/* A peer found through the DHT: requester, IPv4 address (network order), port. */
typedef void (*dht_res_handler)(void* requester, u32 ip, u16 port);
struct emule_tag_list;
/* A source entry of a KAD search: requester, the entry's 16-byte id, its tag list (the
 * handler's for the call only). */
typedef void (*kad_res_handler)(void* requester, const u8* id, struct emule_tag_list* tags);

/* Settings, the logic table and the record slabs; a failure undoes what was done. */
int dk_init_module(void);
/* Destroys both managers and the slabs, clears the logic table and the settings and forgets
 * both handlers. */
int dk_uninit_module(void);

/* requester: who searches (it names the search; found peers reach the handler with it). Makes
 * the kind's manager when missing and answers its error when that fails; 19460 when the
 * requester or the key already searches; -1 for a bad kind. */
/* After the loop has stopped: frees the sockets whose last completions never came. */
int dk_force_release(void);

int dk_register_qeury(const u8* key, u32 key_len, void* requester, u64 file_size,
                      u32 kind);
int dk_unregister_qeury(void* requester, u32 kind);
/* nodes: struct tp_dht_node records (IPv4 in network order, port): each is pinged whatever the
 * table's state and offered to the requester's search. Nothing without the manager or task. */
int dht_add_routing_nodes(void* requester, struct list* nodes);
/* Pings the node whatever the table's state; 19461 without a KAD table. */
int kad_add_routing_node(u32 ip, u16 udp_port, u8 version);
int dht_register_res_handler(dht_res_handler handler);
int kad_register_res_handler(kad_res_handler handler);

/* What a search found, to the registered handler. */
void dht_res_nofity(void* requester, u32 ip, u16 port);
void kad_res_nofity(void* requester, const u8* id, struct emule_tag_list* tags);

/* Test seam: the address the sockets bind to (0: all addresses). */
void dk_test_set_bind_address(u32 ip);

#endif
