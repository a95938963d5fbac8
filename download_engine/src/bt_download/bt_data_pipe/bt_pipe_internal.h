/* What the peer-wire pipe offers its tests beyond the connect manager's operations: the data
 * manager's questions as a replaceable table, the pipe's counters and clocks. Engine thread
 * only. */
#ifndef BT_DOWNLOAD_BT_DATA_PIPE_BT_PIPE_INTERNAL_H
#define BT_DOWNLOAD_BT_DATA_PIPE_BT_PIPE_INTERNAL_H

#include "bt_download/bt_data_manager/bt_pipe_reader.h"
#include "common/bitmap.h"
#include "common/ob_define.h"

struct data_pipe;
struct bt_range;
struct range;

/* What a pipe asks of its data manager (the BitTorrent data manager's calls by default). */
struct bt_pipe_dm_ops {
  const u8* (*info_hash)(void* dm);
  u32 (*piece_count)(void* dm);
  u32 (*piece_size)(void* dm);
  u64 (*total_size)(void* dm);
  struct bitmap* (*verified_pieces)(void* dm);
  s32 (*is_piece_ok)(void* dm, u32 piece);
  int (*read_block)(void* dm, struct bt_range* r, char* buffer, u32 length,
                    bt_pipe_read_callback callback, void* pipe);
  int (*clear_reads)(void* dm, void* pipe);
  /* 1 when the units (padding range) lie in one file of the torrent. */
  s32 (*in_one_file)(void* dm, const struct range* units);
};

/* Replaces the table (copied); null restores the data manager's. */
void bt_pipe_test_set_dm_ops(const struct bt_pipe_dm_ops* ops);

/* Outstanding block requests and queued upload requests (the one being served not counted). */
u32 bt_pipe_outstanding_requests(struct data_pipe* pipe);
u32 bt_pipe_waiting_uploads(struct data_pipe* pipe);
/* The test clock's reading at the last whole message received. */
u32 bt_pipe_last_receive_time(struct data_pipe* pipe);
/* 1 when the peer has the piece. */
s32 bt_pipe_peer_has_piece(struct data_pipe* pipe, u32 piece);
/* Have messages held for the next send to the peer. */
u32 bt_pipe_held_haves(struct data_pipe* pipe);
/* The pipe's socket (-1 without a device). */
s32 bt_pipe_socket(struct data_pipe* pipe);

#endif
