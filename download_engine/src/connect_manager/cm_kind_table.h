/* The connect manager's table of pipe and resource kinds: for each of the five kinds (P2P,
 * HTTP, FTP, BitTorrent, eMule) the functions that create, open, close, measure and destroy its
 * pipes and create, question and destroy its resources, and the few kind-only questions the
 * connect manager asks (a peer's origin, a server's cookies, ...). The connect manager reaches
 * the kind modules only through this table: each kind's module lies above it and registers its
 * entry when it starts (cm_kind_register in its module init, cm_kind_register(index, null) in
 * its uninit), and a test can put fake pipes and resources in place of a kind
 * (cm_kind_table_set).
 *
 * The sink table does the same for the data sinks behind the pipe interfaces (the P2SP data
 * manager, the BitTorrent one): their modules register what the connect manager and the pipes
 * ask of a sink, and the data-buffer pool, when they start.
 *
 * Defaults: a kind nobody registered has only null functions.
 *
 * Threads: the engine thread only; change the tables while no connect manager runs.
 * Ownership: the entries are copied. What a constructor gives back belongs to the connect manager
 * until it hands it to the matching close or destroy function. */
#ifndef CONNECT_MANAGER_CM_KIND_TABLE_H
#define CONNECT_MANAGER_CM_KIND_TABLE_H

#include "common/ob_define.h"
#include "common/range.h"

struct data_pipe;
struct resource;
struct url_object;
struct download_task;
struct bt_range_switch;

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

  /* P2P, HTTP, FTP: the ranges a P2SP task's pipe is to fetch next (reset: drop the old). */
  s32 (*pipe_change_ranges)(struct data_pipe* pipe, const struct range* r, s32 reset);
  /* P2P, BitTorrent: whether the peer ever unchoked the pipe (null: yes). */
  s32 (*pipe_is_ever_unchoke)(struct data_pipe* pipe);
  /* BitTorrent: the task holds a new piece; the peer's bitfield changed what the pipe can ask. */
  s32 (*pipe_notify_have_piece)(struct data_pipe* pipe, u32 piece_index);
  s32 (*pipe_update_can_download_range)(struct data_pipe* pipe);

  /* P2P peers: capability byte, origin (p2p_res_from), hub level, address (network order). */
  u8 (*peer_get_capability)(struct resource* res);
  u32 (*peer_get_from)(struct resource* res);
  u32 (*peer_get_level)(struct resource* res);
  void (*peer_get_address)(const struct resource* res, u32* ip, u16* tcp_port);
  /* 1 when both name the same peer (-1 for resources of other kinds). */
  s32 (*peer_is_same)(struct resource* a, struct resource* b);
  /* Fills what res lacks from old, a resource of the same peer; 1 when it took anything. */
  s32 (*peer_copy_lack_info)(struct resource* res, struct resource* old);
  /* The hash a peer is known by, before its resource exists (P2P: -1 for a bad id). */
  s32 (*p2p_peer_hash)(const char* peer_id, u32 ip, u16 tcp_port, u32* hash);
  u32 (*bt_peer_hash)(u32 ip, u16 port, const u8* peer_id, u32* hash);
  u32 (*emule_peer_hash)(u32 user_id, u16 tcp_port, u32* hash);

  /* HTTP: a CDN server of the task's own (its cookies, marked as such) and the question. */
  int (*server_set_task_cdn)(struct resource* res, const char* cookie, u32 cookie_len);
  s32 (*server_is_task_cdn)(struct resource* res);
  /* Server kinds: the parsed URL of the resource. */
  struct url_object* (*server_get_url_object)(struct resource* res);

  /* The kind's pipe records still alive, closing ones included: a shutdown waits for them. */
  u32 (*pipe_records_in_use)(void);
  /* BitTorrent: the pipe fetches a magnet task's metadata (made by a metadata connect manager). */
  int (*pipe_set_magnet_mode)(struct data_pipe* pipe);
};

/* The index of a resource kind (101..105) or pipe kind (201..205); -1 for any other. */
s32 cm_kind_index_of_resource(u32 resource_kind);
s32 cm_kind_index_of_pipe(u32 pipe_kind);

/* The entry of a kind index; null for an index out of range. */
const struct cm_kind_ops* cm_kind_ops_at(s32 index);
const struct cm_kind_ops* cm_kind_ops_of_resource(const struct resource* res);
const struct cm_kind_ops* cm_kind_ops_of_pipe(const struct data_pipe* pipe);

/* A kind's module: its entry (copied), or null to take it out again. */
void cm_kind_register(s32 index, const struct cm_kind_ops* ops);
/* The entry its module registered; an entry of null functions when none did. */
const struct cm_kind_ops* cm_kind_registered_at(s32 index);

/* Tests: replaces one kind's entry (copied; null restores the registered one). A null function
 * in an entry makes that call answer -1 (a constructor then gives nothing) or, for a question,
 * the answer of a resource without that trait. */
void cm_kind_table_set(s32 index, const struct cm_kind_ops* ops);
/* Every kind back to its registered entry. */
void cm_kind_table_reset(void);

/* A P2P peer's capability byte and origin through its kind's entry; 0 and P2P_FROM_UNKNOWN for
 * a resource of another kind or a kind without those questions. */
u8 cm_peer_capability(struct resource* res);
u32 cm_peer_from(struct resource* res);

/* ---- data sinks ---- */

enum cm_sink_index {
  CM_SINK_P2SP = 0, /* the P2SP data manager: common pipe interfaces */
  CM_SINK_BT = 1,   /* the BitTorrent data manager: peer-wire and speedup interfaces */
  CM_SINK_EMULE = 2, /* the eMule data manager: eMule interfaces */
  CM_SINK_COUNT = 3
};

struct cm_sink_ops {
  /* The task the sink stores for (null for none). */
  struct download_task* (*get_task)(void* sink);
  /* BitTorrent: its range switch, and whether the task still needs a range of the record. */
  struct bt_range_switch* (*get_range_switch)(void* sink);
  s32 (*range_is_in_need_range)(void* sink, const struct range* r);
  /* The P2SP sink: the shared data-buffer pool, for pipes whose table gives no buffer
   * functions. */
  int (*pool_get_buffer)(u32* length, char** buffer);
  int (*pool_free_buffer)(u32 length, char** buffer);
};

/* A sink's module: its entry (copied), or null to take it out again. */
void cm_sink_register(s32 index, const struct cm_sink_ops* ops);
/* The entry of an index (null functions where nobody registered); null out of range. */
const struct cm_sink_ops* cm_sink_ops_at(s32 index);

#endif
