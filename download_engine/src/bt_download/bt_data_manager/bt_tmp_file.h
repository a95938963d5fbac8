/* The tmp file of a BitTorrent task: the units of the pieces that straddle the start or end of a
 * selected file, neighbours' bytes included, so those pieces can be verified and served although
 * the sub-files hold only their own bytes.
 *
 * The data file ("<info hash as 40 upper-case hex digits>.tmp" in the download directory) holds
 * whole units in blocks, one unit per block; the change nodes say which unit lies in which block
 * and a unit written again reuses its block. The state file (the data file's name followed by
 * ".cfg") lists, as little-endian u32 fields: version 2, the unit size, the tmp ranges, the valid
 * ranges, the block count, the node count and each node (unit index, unit count 1, block index).
 * It is rewritten after every completed write and at tear-down, and read strictly at set-up:
 * anything that does not describe exactly this layout leaves the tmp file empty.
 *
 * Reads and writes are queued and run one of each at a time through the file manager's calls
 * (file_info_io); the data file is created with the first request. A write of several units is
 * stored as one request per unit. A failed write leaves its units out of the valid ranges (so
 * they are needed again) and the state file as it was; a failed create answers every pending
 * request with its error and the next request tries again. Tear-down saves the state (or, with
 * the delete flag, deletes both files once the data file is closed); requests in flight then end
 * without a callback, their buffers freed.
 *
 * Ranges are units of the task's padded unit space. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_MANAGER_BT_TMP_FILE_H
#define BT_DOWNLOAD_BT_DATA_MANAGER_BT_TMP_FILE_H

#include "common/ob_define.h"
#include "common/range.h"

struct bt_range_switch;
struct range_data_buffer;
struct bt_tmp_file_io;

#define BT_TMP_FILE_STATE_VERSION 2u
#define BT_TMP_FILE_DIRECTORY_MAX 511
#define BT_TMP_FILE_NAME_MAX 503

/* A read's end: node's _data_length holds what was read; the pool buffer is the caller's again. */
typedef void (*bt_tmp_read_callback)(void* user, struct range_data_buffer* node, s32 result,
                                     u32 read_length);
/* A write's end for one unit (r: that unit). */
typedef void (*bt_tmp_write_callback)(void* user, s32 result, const struct range* r);

enum bt_tmp_file_state {
  BT_TMP_NOT_CREATED = 0,
  BT_TMP_CREATING = 1,
  BT_TMP_OPEN = 2,
  BT_TMP_CLOSING = 4
};

struct bt_tmp_file {
  struct range_list _tmp_ranges;   /* covering ranges of the straddling pieces */
  struct range_list _valid_ranges; /* units stored in the data file */
  struct bt_tmp_file_io* _io;      /* nodes, queues and the file; outlives tear-down until the
                                      data file is closed */
};

/* Sets up and loads the state file (directory at most 511 bytes, name at most 503: 6152). */
int bt_init_tmp_file(struct bt_tmp_file* tmp, const char* directory, const char* file_name);
int bt_uninit_tmp_file(struct bt_tmp_file* tmp);
int bt_tmp_file_set_del_flag(struct bt_tmp_file* tmp);

/* 1 when the state file was accepted (the record then holds what it lists), else 0 and empty. */
s32 bt_tmp_file_load_from_cfg_file(struct bt_tmp_file* tmp);
/* Writes the state file from offset 0; 0 or the platform's error. */
int bt_tmp_file_save_to_cfg_file(struct bt_tmp_file* tmp);

/* The straddling pieces of file file_index join the tmp ranges. */
int bt_add_tmp_file(struct bt_tmp_file* tmp, struct bt_range_switch* range_switch, u32 file_index);
/* out := tmp ranges - valid ranges - units of queued and running writes. */
int bt_get_tmp_file_need_donwload_range_list(struct bt_tmp_file* tmp, struct range_list* out);
int bt_tmp_file_get_valid_range_list(struct bt_tmp_file* tmp, struct range_list* out);
s32 bt_is_tmp_file_range(struct bt_tmp_file* tmp, const struct range* r);
s32 bt_is_tmp_range_valid(struct bt_tmp_file* tmp, const struct range* r);

/* Reads unit r._index (r._num 1) into node's buffer (at least one unit long): -1 unless the unit
 * is valid. The buffer is the tmp file's until the callback. */
int bt_read_tmp_file(struct bt_tmp_file* tmp, const struct range* r, struct range_data_buffer* node,
                     bt_tmp_read_callback callback, void* user);
/* Copies data (data_length bytes, r's units in order) for writing: -1 unless r lies in one tmp
 * range, or the buffer pool's error. One callback per unit. */
int bt_write_tmp_file(struct bt_tmp_file* tmp, const struct range* r, const char* data,
                      u32 data_length, bt_tmp_write_callback callback, void* user);

/* Test view: blocks allocated, the block of a unit (-1 none), the state (bt_tmp_file_state). */
u32 bt_tmp_file_block_count(struct bt_tmp_file* tmp);
s64 bt_tmp_file_block_of(struct bt_tmp_file* tmp, u32 unit);
u32 bt_tmp_file_state_of(struct bt_tmp_file* tmp);

#endif
