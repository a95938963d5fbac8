/* The BitTorrent peer resource (kind 104) and peer-wire pipe (type 204) as the connect manager
 * calls them, and the module's pools.
 *
 * init_bt_data_pipe (at the BitTorrent module's start) makes the pools of peer resources and
 * of block records (bt_piece_data, bt_cmd.h); uninit_bt_data_pipe destroys them in reverse.
 * A resource made before the start or after the end is refused with 1025.
 *
 * A pipe (type 204) is one TCP connection to one peer through the socket proxy: handshake, the
 * peer's pieces as downloadable ranges, one unit at a time fetched as 16 KiB block requests,
 * and the peer's requests for verified pieces served from the data manager. It fails (state 5,
 * the error on its resource) rather than ending itself; bt_pipe_close frees it, at once or, when
 * socket operations are still pending, with the last of their cancelled completions. Engine
 * thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_PIPE_BT_DATA_PIPE_H
#define BT_DOWNLOAD_BT_DATA_PIPE_BT_DATA_PIPE_H

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/resource.h"

struct data_pipe;
struct bt_data_manager;
struct slab;

#define BT_PEER_ID_LEN 20

/* A peer found by a tracker or the DHT. */
struct bt_resource {
  struct resource _base;
  u32 _ip;   /* as the peer source stored it (network order) */
  u16 _port; /* host order */
};

struct cm_kind_ops;
/* The kind's entry in the connect manager's kind table (cm_kind_table.h), registered by the
 * module's start; a test that runs the connect manager without the module registers it itself. */
extern const struct cm_kind_ops bt_kind_ops;

int init_bt_data_pipe(void);
int uninit_bt_data_pipe(void);
/* The pool of block records (null outside the module's life). */
struct slab* bt_piece_data_slab(void);

/* A resource of kind 104 with that address and port; the pool's error (1025). */
int bt_resource_create(struct resource** out, u32 ip, u16 port);
/* -1 unless the resource is of kind 104; else it goes back to its pool and the pointer is
 * cleared. */
int bt_resource_destroy(struct resource** res);
/* Address and port of a kind-104 resource (0 for any other). */
u32 bt_resource_get_ip(const struct resource* res);
u16 bt_resource_get_port(const struct resource* res);
/* The 31-bit key of a peer (20 id bytes, address and port as stored), also written to out. */
u32 bt_get_peer_hash_value(u32 ip, u16 port, const u8* peer_id, u32* out);

int bt_pipe_create(struct bt_data_manager* bdm, struct resource* res, struct data_pipe** out);
/* Metadata mode, for a magnet task's connect manager (no pipe interface then). */
int bt_pipe_set_magnet_mode(struct data_pipe* pipe);
int bt_pipe_open(struct data_pipe* pipe);
int bt_pipe_close(struct data_pipe* pipe);
int bt_pipe_get_speed(struct data_pipe* pipe);
s32 bt_pipe_is_ever_unchoke(struct data_pipe* pipe);
int bt_pipe_notify_have_piece(struct data_pipe* pipe, u32 piece_index);
int bt_pipe_update_can_download_range(struct data_pipe* pipe);
int bt_pipe_change_ranges(struct data_pipe* pipe, const struct range* r, s32 reset);
/* Pipes not yet freed, closing ones included. */
u32 bt_pipe_records_in_use(void);

#endif
