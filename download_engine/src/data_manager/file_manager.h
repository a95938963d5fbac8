/* The file manager: all input and output on a download's temporary file, without blocking the
 * engine thread.
 *
 * It creates (and pre-sizes) the file, writes lists of received buffers, reads ranges back (for
 * block checks and for serving peers), resizes and closes the file. Every operation is an engine
 * message that a file worker carries out; completions come back as callbacks on the engine
 * thread. Writes of one file run one at a time and in order, and so do reads, so the file sees a
 * sequential stream; adjacent small writes are merged into one gathered write of at most
 * "file_manager.max_merge_range_num" units, straight from their pool buffers (no copy).
 *
 * Two variants share this interface:
 * - the range variant: unit i lives at byte i x U (the file's own layout) and the file is
 *   created with the full size; every new download uses it;
 * - the block-index variant: blocks are stored in the order in which they are first written and
 *   an index array maps file slots to blocks; only a download resumed from a resume file that
 *   asks for this layout uses it. Its array is read and appended through
 *   fm_load_cfg_block_index_array / fm_flush_cfg_block_index_array (format: docs/).
 *
 * Threads: engine thread only.
 *
 * Ownership: fm_create_file_struct hands out a record that stays the module's; the owner keeps
 * the pointer until its close callback has run, after which the record is freed.
 * fm_file_write_buffer_list takes the caller's range data buffers (the list is left empty) and
 * gives the records back in its callback, their pool buffers already released: the callee frees
 * the records. A read keeps the caller's buffer, which must live until the read's callback.
 *
 * Durability: writes are not synced one by one. fm_sync makes everything written so far durable
 * (a file worker's fdatasync), and fm_close_synced syncs after the last pending write before the
 * descriptor is closed: what an owner records as written (the resume file) it records only after
 * such a sync has completed.
 *
 * Failures: an operation refused with an error has changed nothing and calls nothing back;
 * 6246 once a close has been requested. Read and write errors are retried twice before they
 * reach the callback; a short transfer counts as an error (6245). A failed write list drops the
 * rest of that list (its buffers go back to the pool). */
#ifndef DATA_MANAGER_FILE_MANAGER_H
#define DATA_MANAGER_FILE_MANAGER_H

#include "common/list.h"
#include "common/ob_define.h"
#include "common/range.h"
#include "data_manager/data_receiver.h"

#define FILE_MANAGER_ERRORS(X)                                                       \
  X(FM_ERR_BAD_BLOCK_INDEX, 6244, "a block index array that does not fit the file")  \
  X(FM_ERR_SHORT_TRANSFER, 6245, "a read or write moved fewer bytes than asked")     \
  X(FM_ERR_CLOSING, 6246, "the file is closing, or a read names a block not in it")  \
  X(FM_ERR_WRITE_CANCELLED, 6247, "the write was cancelled")                         \
  X(FM_ERR_READ_CANCELLED, 6248, "the read was cancelled")                           \
  X(FM_ERR_SYNC_BUSY, 6249, "a sync of this file is already on its way")             \
  X(FM_ERR_NO_SLOT, 6250, "no free slot, or a block written twice")                  \
  X(FM_ERR_OPEN_AFTER_CLOSE, 6251, "the open completed after a close was requested")

enum file_manager_error {
  FILE_MANAGER_ERRORS(NB_ERROR_ENUM)
};

/* Settings defaults. */
#define FM_DEFAULT_OPEN_FILE_TIMEOUT 0xFFFFFFFFu  /* -1: never */
#define FM_DEFAULT_RW_FILE_TIMEOUT 15000u
#define FM_DEFAULT_CLOSE_FILE_TIMEOUT 5000u
#define FM_DEFAULT_MAX_MERGE_RANGE_NUM 8u
#define FM_WRITES_PER_POST 16u /* range variant: merged writes handed to a file worker at once */
#define FM_BLOCK_INDEX_TIMEOUT 10000u            /* every message of the block-index variant */
#define FM_SYNC_TIMEOUT 60000u                   /* a sync writes back everything still cached */
#define FM_CANCEL_WRITES_AT_CLOSE_SIZE 10485760u /* files this large drop pending writes */

#define FM_NAME_SIZE 504
#define FM_DIRECTORY_SIZE 512

struct tmp_file;
struct fm_item;
struct fm_list_record;

typedef void (*fm_notify_callback)(struct tmp_file* file, void* owner, s32 result);
typedef void (*fm_write_callback)(struct tmp_file* file, void* owner, struct list* buffers,
                                  s32 result);
typedef void (*fm_read_callback)(struct tmp_file* file, void* owner,
                                 struct range_data_buffer* buffer, s32 result, u32 bytes_read);

/* A queue of work items (range variant) or block pieces (block-index variant). */
struct fm_item_queue {
  struct fm_item* _head;
  struct fm_item* _tail;
};

/* One slot of the block index array. */
struct fm_block_slot {
  u32 _block_no;
  u32 _used; /* 1 used, 0 free */
};

struct fm_block_index_array {
  u32 _slot_count;
  u32 _used_slots;
  u32 _reserved[2]; /* 0xFFFFFFFF */
  struct fm_block_slot* _slots;
};

/* The temporary-file record. Its fields are the module's; owners use the functions below. */
struct tmp_file {
  char _name[FM_NAME_SIZE];
  char _directory[FM_DIRECTORY_SIZE];
  u32 _name_len;
  u32 _directory_len;
  u64 _file_size;
  u64 _new_size;      /* pending resize */
  s32 _fd;            /* -1 before the file is open */

  /* block-index variant */
  u32 _block_size;
  u32 _slot_count;
  u32 _last_block_len;
  struct fm_item_queue _async_read_pieces;
  struct fm_item_queue _syn_read_pieces;
  struct fm_item_queue _write_pieces;

  /* range variant */
  struct fm_item_queue _read_items;
  struct fm_item_queue _write_items;

  /* create and close parameters */
  fm_notify_callback _create_callback;
  void* _create_owner;
  fm_notify_callback _close_callback;
  void* _close_owner;

  struct fm_block_index_array _index;

  u32 _writing_in_order; /* block-index variant; never set */
  u32 _bi_write_running;
  u32 _bi_read_running;
  u32 _create_msgid;
  u32 _reopen_pending;
  u32 _create_running;
  u32 _read_running;
  u32 _write_running;
  u32 _write_batch;              /* range variant: the write items the running write carries */
  struct para_fsrw* _write_more; /* their parameters after the first (FM_WRITES_PER_POST - 1) */
  u32 _close_posted;
  u32 _open_cancel_sent;
  u32 _sync_running;      /* an fm_sync or the close's sync is on its way */
  u32 _sync_on_close;     /* fm_close_synced: sync before the close */
  u32 _close_sync_state;  /* 0 not yet, 1 on its way, 2 done */
  s32 _close_sync_result;
  fm_notify_callback _sync_callback;
  void* _sync_owner;
  u32 _variant;          /* not 0: block-index */
  u32 _closing;
  u32 _created;
};

/* Creates the slabs and reads the settings; 0 and nothing done when up. */
int init_file_manager_module(void);
int uninit_file_manager_module(void);
int fm_init_setting(void);

/* Creates the record (block-index variant when variant is not 0) and posts the open, which
 * pre-sizes the range variant's file to size. The callback later receives 0, the open's error
 * (3173 when the volume lacks room), or 6251 when a close was requested meanwhile. 1624 for a
 * null name, directory, owner, callback or out-pointer, or a name or directory too long. */
int fm_create_file_struct(const char* name, const char* directory, u64 size, void* owner,
                          fm_notify_callback callback, struct tmp_file** out, u32 variant);
/* Range variant: records the size. Block-index variant: when the block size changes, takes size
 * and block size and makes a zeroed index array of ceil(size / block size) slots. */
int fm_init_file_info(struct tmp_file* file, u64 size, u32 block_size);
/* Range variant only (1624 otherwise): a different size cancels pending reads and writes (6248,
 * 6247) and reopens the file with the new size (a smaller size deletes it first); the callback
 * receives the reopen's result. The same size does nothing. */
int fm_change_file_size(struct tmp_file* file, u64 size, void* owner, fm_notify_callback callback);
/* Takes every buffer record of the list (left empty) and writes them in order. */
int fm_file_write_buffer_list(struct tmp_file* file, struct list* buffers,
                              fm_write_callback callback, void* owner);
/* Reads the buffer's range (its data length) into its data. */
int fm_file_asyn_read_buffer(struct tmp_file* file, struct range_data_buffer* buffer,
                             fm_read_callback callback, void* owner);
/* Reads on the calling thread, through a descriptor of its own. */
int fm_file_syn_read_buffer(struct tmp_file* file, struct range_data_buffer* buffer);
/* Closes after the pending work (writes of a file of 10 MiB or more, and every read, are
 * cancelled); the callback receives the close result and the record is freed after it. */
int fm_close(struct tmp_file* file, fm_notify_callback callback, void* owner);
/* Makes everything written so far durable (an fdatasync on a file worker, ordered behind no
 * pending write: writes whose callbacks have run are covered); the callback receives 0 or the
 * error. 1624 when the file has no descriptor yet, 6246 when closing, 6249 while a sync runs. */
int fm_sync(struct tmp_file* file, fm_notify_callback callback, void* owner);
/* fm_close, with the file synced after the last pending write and before the descriptor is
 * closed; a failed sync is the close callback's result. */
int fm_close_synced(struct tmp_file* file, fm_notify_callback callback, void* owner);
/* 1 once the open succeeded. */
int fm_file_is_created(struct tmp_file* file);
/* Block-index variant: reads the index array at the descriptor's position (6244 when it does
 * not fit the file; the record keeps its array then) / appends it. Range variant: 0. */
int fm_load_cfg_block_index_array(struct tmp_file* file, s32 fd);
int fm_flush_cfg_block_index_array(struct tmp_file* file, s32 fd);

u32 fm_open_file_timeout(void);
u32 fm_rw_file_timeout(void);
u32 fm_close_file_timeout(void);
u32 fm_max_merge_range_num(void);

#endif
