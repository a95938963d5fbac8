/* The BitTorrent peer resource (kind 104) and peer-wire pipe (type 204) as the connect manager
 * calls them.
 *
 * This build has no BitTorrent peers: creates answer -1 and make nothing, opens answer -1,
 * the other pipe operations do nothing and answer 0. The peer key is computed as the real
 * module does. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_PIPE_H
#define BT_DOWNLOAD_BT_DATA_PIPE_H

#include "bt_download/bt_define.h"
#include "common/range.h"

struct resource;
struct data_pipe;

#define BT_PEER_ID_LEN 20

struct cm_kind_ops;
/* The kind's entry in the connect manager's kind table (cm_kind_table.h), registered by the
 * module's start; a test that runs the connect manager without the module registers it itself. */
extern const struct cm_kind_ops bt_kind_ops;

int bt_resource_create(struct resource** out, u32 ip, u16 port);
/* -1 unless the resource is of kind 104; else the pointer is cleared. */
int bt_resource_destroy(struct resource** res);
/* The 31-bit key of a peer (20 id bytes, address and port as stored), also written to out. */
u32 bt_get_peer_hash_value(u32 ip, u16 port, const u8* peer_id, u32* out);

int bt_pipe_create(struct bt_data_manager* bdm, struct resource* res, struct data_pipe** out);
int bt_pipe_open(struct data_pipe* pipe);
int bt_pipe_close(struct data_pipe* pipe);
int bt_pipe_get_speed(struct data_pipe* pipe);
s32 bt_pipe_is_ever_unchoke(struct data_pipe* pipe);
int bt_pipe_notify_have_piece(struct data_pipe* pipe, u32 piece_index);
int bt_pipe_update_can_download_range(struct data_pipe* pipe);
int bt_pipe_change_ranges(struct data_pipe* pipe, const struct range* r, s32 reset);

#endif
