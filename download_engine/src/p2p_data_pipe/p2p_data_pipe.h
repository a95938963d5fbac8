/* The engine's own P2P peers as the engine core calls them: the peer resource (kind 101) and
 * the peer pipe (type 201).
 *
 * The pipe connects through a transfer-layer device (or takes an accepted one), speaks the
 * peer protocol and hands every whole data unit to its interface's data sink; it asks for one
 * unit per request, at most 12 outstanding. A pipe that meets an error goes to state 5 with the
 * code on its resource; p2p_pipe_close frees it (at once, or on the device's close notice).
 * init_p2p_module also registers the adoption of connections that other clients open
 * (p2p_pipe_internal.h).
 * Engine thread only. */
#ifndef P2P_DATA_PIPE_P2P_DATA_PIPE_H
#define P2P_DATA_PIPE_P2P_DATA_PIPE_H

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/resource.h"

struct data_pipe;

#define P2P_PEER_ID_LEN 16
#define P2P_GCID_LEN 20
/* The local P2P capability word sent in handshakes and hub queries. */
#define P2P_LOCAL_CAPABILITY 105

/* A P2P peer resource. */
struct p2p_resource {
  struct resource _base;
  char _peer_id[P2P_PEER_ID_LEN + 1];
  u8 _gcid[P2P_GCID_LEN];
  u64 _file_size;
  u8 _peer_capability; /* bit 0 NATed, 2 same NAT, 4 CDN peer, 6 new UDT */
  u32 _ip;             /* IPv4, network order */
  u16 _tcp_port;
  u16 _udp_port;
  u8 _res_from;        /* p2p_res_from */
};

struct cm_kind_ops;
/* The kind's entry in the connect manager's kind table (cm_kind_table.h), registered by the
 * module's start; a test that runs the connect manager without the module registers it itself. */
extern const struct cm_kind_ops p2p_kind_ops;

int init_p2p_module(void);
int uninit_p2p_module(void);

struct connect_manager;
/* What the pipe asks of the task manager, which lies above it: whether a task has a GCID, and
 * the connect manager (and file index: -1 for a single-file task) of the task that takes peers
 * for it, or null. The task manager fills the table at its start and empties it at its stop;
 * until then no task exists (0 and null). */
struct p2p_task_manager_ops {
  s32 (*task_exists)(const u8* gcid);
  struct connect_manager* (*task_connect_manager)(const u8* gcid, s32* file_index);
};
/* Copied; null (or null entries) restores "no task". */
void p2p_set_task_manager_ops(const struct p2p_task_manager_ops* ops);

int p2p_resource_create(struct resource** out, const char* peer_id, const u8* gcid,
                        u64 file_size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port,
                        u8 level, u8 from);
/* -1 unless the resource is of kind 101; else the pointer is cleared. */
int p2p_resource_destroy(struct resource** res);
/* The capability byte of a kind-101 resource, 0 for other kinds. */
u8 p2p_get_capability(struct resource* res);
/* The origin code of a kind-101 resource, 5 for other kinds. */
u32 p2p_get_from(struct resource* res);
/* 1 for a kind-101 resource with the CDN bit. */
s32 p2p_is_cdn_resource(struct resource* res);
u32 p2p_get_res_level(struct resource* res);
/* -1 unless both are of kind 101; else 1 when GCID, file size and peer id (any case) agree. */
s32 is_peer_res_equal(struct resource* a, struct resource* b);
/* For two kind-101 resources copies capability, level, address and ports from old_res into
 * new_res and answers 1; else 0. */
s32 p2p_resource_copy_lack_info(struct resource* new_res, struct resource* old_res);
/* The 31-bit key of a peer; -1 when the id is missing or its length is not 16. */
s32 get_peer_hash_value(const char* peer_id, u32 peer_id_len, u32 ip, u16 port, u32* out);

int p2p_pipe_create(void* data_manager, struct resource* res, struct data_pipe** out,
                    void* accepted_device);
int p2p_pipe_open(struct data_pipe* pipe);
int p2p_pipe_close(struct data_pipe* pipe);
int p2p_pipe_get_speed(struct data_pipe* pipe);
s32 p2p_is_ever_unchoke(struct data_pipe* pipe);
int p2p_pipe_change_ranges(struct data_pipe* pipe, const struct range* r, s32 reset);
u32 get_p2p_capability(void);

#endif
