/* The DHT and KAD resource queries as the engine's hub query module calls them.
 *
 * This build runs no DHT or KAD: start and stop answer 0, a registered search never finds
 * anything, and every call does nothing and answers 0. Engine thread only. */
#ifndef DK_RES_QUERY_DK_RES_QUERY_H
#define DK_RES_QUERY_DK_RES_QUERY_H

#include "common/list.h"
#include "common/ob_define.h"

enum dk_query_kind {
  DK_TYPE_DHT = 0, /* key: a 20-byte info hash */
  DK_TYPE_KAD = 1  /* key: a 16-byte eD2k hash, with the file size */
};

#define DK_RES_QUERY_ERRORS(X)                                              \
  X(DK_ERR_QUERY_EXIST, 19460, "the requester or the key already searches")

enum dk_res_query_error { DK_RES_QUERY_ERRORS(NB_ERROR_ENUM) };

/* A peer found through the DHT: requester, IPv4 address, port. */
typedef void (*dht_res_handler)(void* requester, u32 ip, u16 port);
/* A source entry of a KAD search: requester, the entry's 16-byte id, its tag list. */
typedef void (*kad_res_handler)(void* requester, const u8* id, struct list* tags);

int dk_init_module(void);
int dk_uninit_module(void);

/* requester: who searches (it names the search; found peers reach the handler with it). */
int dk_register_qeury(const u8* key, u32 key_len, void* requester, u64 file_size,
                      u32 kind);
int dk_unregister_qeury(void* requester, u32 kind);
int dht_add_routing_nodes(void* requester, struct list* nodes);
int kad_add_routing_node(u32 ip, u16 udp_port, u8 version);
int dht_register_res_handler(dht_res_handler handler);
int kad_register_res_handler(kad_res_handler handler);

#endif
