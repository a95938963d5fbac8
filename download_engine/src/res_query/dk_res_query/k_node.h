/* Nodes of the Kademlia engine: the node records kept in the buckets, the node infos of the
 * ping queue and the lookups, the local node id and the node key.
 *
 * Records and infos come from slabs of the module (k_node_init_slabs); the one who takes them
 * out of a bucket, a queue or a lookup frees them. Addresses are IPv4 in network byte order,
 * ports in host order. Threads: engine thread only. */
#ifndef DK_RES_QUERY_K_NODE_H
#define DK_RES_QUERY_K_NODE_H

#include "common/ob_define.h"
#include "res_query/dk_res_query/k_distance.h"

#define DK_DHT_ID_LEN 20
#define DK_KAD_ID_LEN 16

/* A node of a bucket. The TCP port and the version are KAD's; a DHT node keeps them 0. */
struct k_node {
  k_distance _id;
  u32 _ip;
  u16 _port;
  u16 _tcp_port;
  u32 _last_seen; /* seconds */
  u32 _old_count;
  u8 _version;
  u8 _kind;
};

/* A node to ping or to ask: address, port, the requests sent to it and, for KAD, its id (owned,
 * 16 bytes, or null) and version. */
struct node_info {
  u32 _ip;
  u16 _port;
  u32 _request_count;
  u8* _id;
  u8 _version;
};

typedef int (*node_info_creater)(u32 ip, u16 port, u8 version, const u8* id, u32 id_len,
                                 node_info** out);
typedef int (*node_info_destoryer)(node_info* info);

int k_node_init_slabs(void);
int k_node_uninit_slabs(void);

/* A record of the kind with the id's bytes (id_len x 8 bits). */
int k_node_create(u32 kind, const u8* id, u32 id_len, u32 ip, u16 port, k_node** out);
int k_node_destory(k_node* node);

/* The DHT info ignores id and version. The KAD info copies a 16-byte id (19459 for an id
 * length other than 0 and 16). */
int dht_node_info_creater(u32 ip, u16 port, u8 version, const u8* id, u32 id_len, node_info** out);
int dht_node_info_destoryer(node_info* info);
int kad_node_info_creater(u32 ip, u16 port, u8 version, const u8* id, u32 id_len, node_info** out);
int kad_node_info_destoryer(node_info* info);

/* A new local id of length bytes (20 DHT, 16 KAD): "EMB", the hardware address as upper-case
 * hex from byte 3 ("X" where there is none), and the CRC-16/X-25 of all but the last two bytes,
 * inverted for a private local address, little-endian in the last two. -1 under 10 bytes. */
int k_node_generate_id(u8* buffer, u32 length);

/* The lookups' key of a node: 0 without an id, else the ELF hash of the id, the address and the
 * port bytes, AND 0x7FFFFFFF. */
u32 dk_calc_key(u32 ip, u16 port, const u8* id, u32 id_len);

#endif
