/* Packets that the Kademlia engine sends.
 *
 * DHT messages are bencoded dictionaries of at most 1024 bytes, handed back in a buffer of
 * exactly their length (from ob_malloc). Every DHT query carries as "t" the decimal text of
 * g_dht_send_packet_id after adding one (the counter starts at 10,000,000 with the module);
 * the same value is the request id of the lookup that sends it.
 * Threads: engine thread only. */
#ifndef DK_RES_QUERY_DK_PROTOCAL_BUILDER_H
#define DK_RES_QUERY_DK_PROTOCAL_BUILDER_H

#include "common/ob_define.h"
#include "res_query/dk_res_query/k_node.h"

#define DK_CMD_BUFFER_SIZE 1024
#define DHT_FIRST_PACKET_ID 10000000u

extern u32 g_dht_send_packet_id;

/* The used bytes of a work buffer in a buffer of exactly their length (from ob_malloc). */
int dk_get_cmd_buffer(const char* work, u32 used, char** bytes, u32* length);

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
/* KAD packets: 0xE4, the opcode, the body; ids go out as four 4-byte groups, each in reverse
 * byte order; addresses as the little-endian u32 of their numeric value. Each comes back in a
 * buffer of exactly its length (from ob_malloc). */
#define KAD_PROTOCOL 0xE4
#define KAD_PACKED_PROTOCOL 0xE5
#define KAD_TCP_PORT_FIELD 22
#define KAD_VERSION 4
#define KAD_CONTACT_LEN 25
/* Sizes up to this many bytes travel as a u32 tag. */
#define KAD_U32_SIZE_LIMIT 4290048000ull

struct emule_tag_list;

/* Writes / reads a 16-byte id in the KAD's group order. */
void kad_write_id(u8* out, const u8* id);
/* Pings by the node's version and the table's state: 0xE4 0x01 (KAD2) or 0x00 with the KAD1
 * details while the KAD table is not ready; 0x11 with the KAD2 details or 0x10 with the KAD1
 * details once it is. */
int kad_build_ping_cmd(const node_info* node, char** bytes, u32* length);
/* 0x21 (KAD2) or 0x20: the type byte (lookup types 0-1: 11, 2, 3 and 8: 2, 4-7: 4; others
 * 19457), the target, the candidate's id (19459 without one); the request id is
 * dk_calc_key(16, 16, target). */
int kad_build_find_node_cmd(const node_info* candidate, const k_distance* target, u8 lookup_type,
                            char** bytes, u32* length, u32* request_id);
/* 0x30 (version 0 or 1) with the target and the byte 1, else 0x34 with the target, u16 0 and
 * the file size; the request id is dk_calc_key(1024, 1024, target). */
int kad_build_find_source_cmd(u32 ip, u16 port, u8 version, const u8* target, u64 file_size,
                              char** bytes, u32* length, u32* request_id);
/* 0x40 (version 0 or 1) with the target and u16 1, else 0x44 with the target; then the local id
 * and the tag list with a one-byte count. */
int kad_build_announce_source_cmd(u8 version, const u8* target, emule_tag_list* tags,
                                  char** bytes, u32* length);
/* The own details: KAD1 (25 bytes) or KAD2. */
int kad_fill_my_detail(u32 form, char** cursor, s32* room);

#endif
