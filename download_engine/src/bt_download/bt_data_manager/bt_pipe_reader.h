/* The upload readers of a BitTorrent task: the bytes of a block a peer asked for, assembled from
 * the sub-files. Cached units are copied at once (a block that is all cached completes before the
 * call returns); the rest is read unit by unit from the sub-files' temporary files, a unit that
 * has not reached the disk yet being awaited on a 500 ms repeating timer, and a failed read tried
 * three more times before the block fails with 15380. A block completes with 0 and its whole
 * length, or with -1 when fewer bytes than asked for could be delivered.
 *
 * The readers of a task sit on its bt_pipe_reader_list; a closing pipe cancels its own
 * (bpr_clear_pipe) and a stopping task all of them (bprm_uninit_list), in both cases without a
 * completion: the caller's block buffer and BT range (ob_malloc'ed, handed over with the request)
 * are then freed here. The reads of the sub-files go through bt_reader_ops (the data manager's
 * forwards to its sub-file manager). Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_MANAGER_BT_PIPE_READER_H
#define BT_DOWNLOAD_BT_DATA_MANAGER_BT_PIPE_READER_H

#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "common/list.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

#define BT_READER_ERRORS(X)                                                         \
  X(BT_ERR_READ_FAILED, 15380, "a block for a peer could not be read from the disk") \
  X(BT_ERR_NO_READ_BUFFER, 15385, "no buffer for a block read")                      \
  X(BT_ERR_UNIT_NOT_ON_DISK, 15405, "the unit has not reached the disk yet")

enum bt_reader_error {
  BT_READER_ERRORS(NB_ERROR_ENUM)
};

#define BT_READER_RETRY_MS 500u
#define BT_READER_MAX_RETRIES 3u

/* What the readers ask of the data manager about file ranges of one file. */
struct bt_reader_ops {
  /* 1 when the file's engine file is open and has no hub block hashes. */
  s32 (*is_range_can_read)(void* dm, u32 file_index);
  s32 (*file_range_is_cached)(void* dm, u32 file_index, const struct range* file_range);
  int (*get_cache_data_buffer)(void* dm, u32 file_index, const struct range* file_range,
                               struct list* out);
  s32 (*range_is_write_in_disk)(void* dm, u32 file_index, const struct range* file_range);
  int (*read_data)(void* dm, u32 file_index, struct range_data_buffer* node,
                   pipe_read_data_callback callback, void* user);
};

void bpr_set_reader_ops(const struct bt_reader_ops* ops);

/* (pipe, BT range, buffer, result, length): the buffer and range are the caller's again. */
typedef void (*bt_pipe_read_callback)(void* pipe, struct bt_range* r, char* buffer, s32 result,
                                      u32 length);

struct bt_pipe_reader_list {
  struct list _managers; /* bt_pipe_reader_manager* */
  void* _data_manager;
  struct bt_range_switch* _range_switch;
};

struct bt_pipe_reader_manager;

int bprm_init_list(struct bt_pipe_reader_list* readers, void* data_manager,
                   struct bt_range_switch* range_switch);
/* Cancels every reader without its completion. */
int bprm_uninit_list(struct bt_pipe_reader_list* readers);

/* Assembles the BT range r (length bytes) into buffer for pipe. 0: the completion ran (all was
 * cached) or follows; -1 for a part in a file that cannot be read; the range switch's or the
 * buffer pool's error. On an error no completion runs and buffer and r stay the caller's. */
int bpr_read_block(struct bt_pipe_reader_list* readers, struct bt_range* r, char* buffer,
                   u32 length, bt_pipe_read_callback callback, void* pipe);
/* Cancels every reader of the pipe; 0. */
int bpr_clear_pipe(struct bt_pipe_reader_list* readers, void* pipe);

/* The retry tick of a reader's timer msgid (the engine loop's timer calls it; tests drive it
 * without a loop, where no timer is started: msgid 0 is then the reader's). */
void bprm_retry_tick(struct bt_pipe_reader_list* readers, u32 msgid);
u32 bprm_reader_count(struct bt_pipe_reader_list* readers);

#endif
