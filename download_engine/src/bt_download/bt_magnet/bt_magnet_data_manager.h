/* The metadata collector of a magnet task: what the peer-wire pipes in metadata mode hand over.
 *
 * One collector per metadata pipe gathers the torrent's info dictionary ("metadata") in pieces
 * of 16 KiB into its own piece file inside the data directory, named after the info hash:
 * "<40 upper-case hex digits>.meta.<id>". A piece whose index lies past the end, or whose length
 * is not 16 KiB (the remainder for the last piece), is refused with 15390 before anything is
 * written. When every piece is in, the bytes are checked against the info hash: on a match the
 * magnet task writes the .torrent (bmt_notify_torrent_ok); on a mismatch the piece file is
 * deleted, the collector's pieces are cleared and 15417 is answered, so the pipe fails and the
 * pieces are asked again of another peer.
 *
 * Engine thread only. The manager is embedded in its magnet task. */
#ifndef BT_DOWNLOAD_BT_MAGNET_BT_MAGNET_DATA_MANAGER_H
#define BT_DOWNLOAD_BT_MAGNET_BT_MAGNET_DATA_MANAGER_H

#include <map>

#include "common/bitmap.h"
#include "common/ob_define.h"
#include "bt_download/bt_magnet/bt_magnet_errors.h"
#include "interface/ob_fs.h"

#define BT_METADATA_PIECE_SIZE 16384u
/* Metadata above this many bytes (in whole pieces) is refused. */
#define BT_METADATA_MAX_SIZE 10485760u
#define BT_MAGNET_DIR_ROOM 512

struct bt_magnet_task;

/* One metadata pipe's collector. */
struct bt_magnet_logic {
  u32 _id;
  ob_file _file; /* -1 while closed */
  struct bitmap _pieces;
  u32 _metadata_size; /* bytes, as the peer announced them */
  u32 _metadata_type; /* the peer's number for metadata messages */
};

struct bt_magnet_data_manager {
  struct bt_magnet_task* _task;
  char _data_path[BT_MAGNET_DIR_ROOM]; /* ends in "/" */
  u32 _data_path_len;
  std::map<void*, bt_magnet_logic*>* _logics; /* pipe to collector */
  u32 _next_id;
};

int bt_magnet_data_manager_init(struct bt_magnet_data_manager* manager, struct bt_magnet_task* task,
                                const char* data_path, u32 data_path_len);
/* Destroys every collector (their piece files are deleted) and the map. */
int bt_magnet_data_manager_uninit(struct bt_magnet_data_manager* manager);

/* Makes the pipe's collector when missing and sizes it: metadata_size bytes in piece_count
 * pieces of 16 KiB. */
int bt_magnet_data_manager_set_metadata_size(struct bt_magnet_data_manager* manager, void* pipe,
                                             u32 metadata_size, u32 piece_count);
/* Only for an existing collector: -1 otherwise. */
int bt_magnet_logic_set_metadata_type(struct bt_magnet_data_manager* manager, void* pipe, u32 type);
int bt_magnet_logic_get_metadata_type(struct bt_magnet_data_manager* manager, void* pipe, u32* type);
/* Stores one received piece (see the head of this file). */
int bt_magnet_data_manager_write_data(struct bt_magnet_data_manager* manager, void* pipe,
                                      u32 piece_index, const char* data, u32 length);
/* The magnet task's 20-byte info hash. */
int bt_magnet_data_manager_get_infohash(struct bt_magnet_data_manager* manager, const u8** out);
/* The pipe is gone: its collector and piece file with it (0 when it had none). */
int bt_magnet_data_manager_remove_pipe(struct bt_magnet_data_manager* manager, void* pipe);

int bt_magnet_data_manager_get_pipe_logic(struct bt_magnet_data_manager* manager, void* pipe,
                                          struct bt_magnet_logic** out, u32 create);
int bt_magnet_logic_create(struct bt_magnet_data_manager* manager, struct bt_magnet_logic** out);
/* The piece file's path of collector id (room: the buffer's size); -1 when it does not fit. */
int bt_magnet_logic_get_file_name(struct bt_magnet_data_manager* manager, u32 id, char* out, u32 room);
int bt_magnet_logic_destory(struct bt_magnet_data_manager* manager, struct bt_magnet_logic* logic);

#endif
