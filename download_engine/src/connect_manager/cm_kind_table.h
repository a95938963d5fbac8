/* The connect manager's table of pipe and resource kinds: for each of the five kinds (P2P,
 * HTTP, FTP, BitTorrent, eMule) the functions that create, open, close, measure and destroy its
 * pipes and create, question and destroy its resources. The connect manager reaches the kind
 * modules only through this table, so that a test can put fake pipes and resources in place of
 * a kind (cm_kind_table_set) and the defaults can be switched to a kind's module as it comes.
 *
 * Defaults: every kind goes to its module.
 *
 * Threads: the engine thread only; change the table while no connect manager runs.
 * Ownership: the table is copied. What a constructor gives back belongs to the connect manager
 * until it hands it to the matching close or destroy function. */
#ifndef CONNECT_MANAGER_CM_KIND_TABLE_H
#define CONNECT_MANAGER_CM_KIND_TABLE_H

#include "common/ob_define.h"

struct data_pipe;
struct resource;

enum cm_kind_index {
  CM_KIND_P2P = 0,
  CM_KIND_HTTP = 1,
  CM_KIND_FTP = 2,
  CM_KIND_BT = 3,
  CM_KIND_EMULE = 4,
  CM_KIND_COUNT = 5
};

struct cm_kind_ops {
  /* Server kinds (HTTP, FTP): a resource for the URL and referrer. */
  int (*server_res_create)(const char* url, u32 url_len, const char* ref, u32 ref_len,
                           u32 is_origin, struct resource** out);
  /* P2P peers. */
  int (*p2p_res_create)(struct resource** out, const char* peer_id, const u8* gcid,
                        u64 file_size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port,
                        u8 level, u8 from);
  int (*bt_res_create)(struct resource** out, u32 ip, u16 port);
  int (*emule_res_create)(struct resource** out, u32 user_id, u16 tcp_port, u32 second_ip,
                          u16 second_port);
  /* Clears *res. */
  int (*res_destroy)(struct resource** res);
  /* Server kinds: whether more than one pipe may share the resource. */
  u32 (*res_is_support_range)(struct resource* res);
  /* Server kinds: the file name the resource names (1 when it vouches for it). */
  s32 (*res_get_file_name)(struct resource* res, char* buffer, u32 size, u32 must);

  int (*pipe_create)(void* data_manager, struct resource* res, struct data_pipe** out);
  int (*pipe_open)(struct data_pipe* pipe);
  /* The pipe must not be used afterwards. */
  int (*pipe_close)(struct data_pipe* pipe);
  /* Refreshes the pipe's speed field. */
  int (*pipe_get_speed)(struct data_pipe* pipe);
};

/* The index of a resource kind (101..105) or pipe kind (201..205); -1 for any other. */
s32 cm_kind_index_of_resource(u32 resource_kind);
s32 cm_kind_index_of_pipe(u32 pipe_kind);

/* The entry of a kind index; null for an index out of range. */
const struct cm_kind_ops* cm_kind_ops_at(s32 index);
const struct cm_kind_ops* cm_kind_ops_of_resource(const struct resource* res);
const struct cm_kind_ops* cm_kind_ops_of_pipe(const struct data_pipe* pipe);

/* Replaces one kind's entry (copied; null restores the default). A null function in an entry
 * makes that call answer -1 (a constructor then gives nothing). */
void cm_kind_table_set(s32 index, const struct cm_kind_ops* ops);
/* Every kind back to its default. */
void cm_kind_table_reset(void);

#endif
