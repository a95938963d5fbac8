/* Packets that the Kademlia engine sends.
 *
 * DHT messages are bencoded dictionaries of at most 1024 bytes, handed back in a buffer of
 * exactly their length (from ob_malloc). Every DHT query carries as "t" the decimal text of
 * g_dht_send_packet_id after adding one (the counter starts at 10,000,000 with the module);
 * the same value is the request id of the lookup that sends it.
 * KAD pings are built only as far as the routing table needs them here: the KAD2 bootstrap
 * request while the table is not ready; other KAD packets come with the KAD protocol.
 * Threads: engine thread only. */
#ifndef DK_RES_QUERY_DK_PROTOCAL_BUILDER_H
#define DK_RES_QUERY_DK_PROTOCAL_BUILDER_H

#include "common/ob_define.h"
#include "res_query/dk_res_query/k_node.h"

#define DK_CMD_BUFFER_SIZE 1024
#define DHT_FIRST_PACKET_ID 10000000u

extern u32 g_dht_send_packet_id;

#define DHT_FIRST_TOKEN_ID 10000u
#define DHT_TOKEN_LEN 10
#define DHT_COMPACT_NODE_LEN 26

extern u32 g_dht_token_id;

/* Resets both counters (the module's start). */
void dht_reset_counters(void);

/* Queries. Each is {"a": {"id": local id, ...}, "q": name, "t": next id, "y": "q"}; 19461
 * without a DHT routing table. The ping's node is not used. */
int dht_build_ping_cmd(const node_info* node, char** bytes, u32* length);
/* "find_node" with "target"; *request_id: the id it carries. */
int dht_build_find_node_cmd(const node_info* candidate, const k_distance* target, u8 lookup_type,
                            char** bytes, u32* length, u32* request_id);
/* "get_peers" with "info_hash". */
int dht_build_get_peers_cmd(const node_info* candidate, const k_distance* target, u8 lookup_type,
                            char** bytes, u32* length, u32* request_id);
/* "announce_peer" with "info_hash", "port" and "token". */
int dht_build_announce_cmd(const u8* info_hash, u16 port, const char* token, u32 token_len,
                           char** bytes, u32* length);
/* Answers: {"r": {"id", ...}, "t": the query's t, "y": "r"}. */
int dht_build_ping_or_announce_resp_cmd(const char* t, u32 t_len, char** bytes, u32* length);
int dht_build_find_node_resp_cmd(const char* t, u32 t_len, const char* nodes, u32 nodes_len,
                                 char** bytes, u32* length);
/* With "nodes" and a new "token" (the counter's digits padded with NULs to 10 bytes). */
int dht_build_get_peers_resp_cmd(const char* t, u32 t_len, const char* nodes, u32 nodes_len,
                                 char** bytes, u32* length);
u32 dht_get_packet_id(void);     /* adds one and answers it */
u32 dht_get_cur_packet_id(void); /* the last one used */
/* The KAD ping of a node: 0xE4 0x01 for a KAD2 node (version above 1) while the KAD table is
 * not ready; -1 otherwise in this build. */
int kad_build_ping_cmd(const node_info* node, char** bytes, u32* length);

#endif
