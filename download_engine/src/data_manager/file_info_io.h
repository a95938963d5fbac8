/* How file information reaches the file manager and the event loop: one table of the calls it
 * makes, so that a test can put a scripted file manager in their place.
 *
 * The default table calls the file manager module and posts next-cycle messages on the engine
 * loop. Threads: engine thread only; install a table only while no record is in use.
 * Ownership: the table is copied; the callbacks' arguments are as the file manager gives them. */
#ifndef DATA_MANAGER_FILE_INFO_IO_H
#define DATA_MANAGER_FILE_INFO_IO_H

#include "common/list.h"
#include "common/ob_define.h"

struct tmp_file;
struct range_data_buffer;

typedef void (*fi_io_create_callback)(struct tmp_file* file, void* owner, s32 result);
/* buffers: the written buffer records (their pool buffers already returned); the callee frees
 * the records. */
typedef void (*fi_io_write_callback)(struct tmp_file* file, void* owner, struct list* buffers,
                                     s32 result);
typedef void (*fi_io_read_callback)(struct tmp_file* file, void* owner,
                                    struct range_data_buffer* buffer, s32 result, u32 read_length);
typedef void (*fi_io_close_callback)(struct tmp_file* file, void* owner, s32 result);
typedef void (*fi_io_resize_callback)(struct tmp_file* file, void* owner, s32 result);
typedef void (*fi_io_notice)(void* arg);
typedef void (*fi_io_sync_callback)(struct tmp_file* file, void* owner, s32 result);

struct file_info_io_ops {
  int (*create)(const char* name, const char* directory, u64 size, void* owner,
                fi_io_create_callback callback, struct tmp_file** out, u32 variant);
  int (*init_file_info)(struct tmp_file* file, u64 size, u32 block_size);
  int (*change_file_size)(struct tmp_file* file, u64 size, void* owner,
                          fi_io_resize_callback callback);
  /* Takes every record of the list (left empty). */
  int (*write_buffer_list)(struct tmp_file* file, struct list* buffers,
                           fi_io_write_callback callback, void* owner);
  int (*asyn_read_buffer)(struct tmp_file* file, struct range_data_buffer* buffer,
                          fi_io_read_callback callback, void* owner);
  /* Reads the buffer's data length at its first unit's offset, on the calling thread. */
  int (*syn_read_buffer)(struct tmp_file* file, struct range_data_buffer* buffer);
  int (*close)(struct tmp_file* file, fi_io_close_callback callback, void* owner);
  s32 (*is_created)(struct tmp_file* file);
  /* Calls fn(arg) on a later turn of the loop. */
  int (*post_notice)(fi_io_notice fn, void* arg);
  /* Makes what was written so far durable; the callback follows. */
  int (*sync)(struct tmp_file* file, fi_io_sync_callback callback, void* owner);
  /* close, syncing after the last pending write; a failed sync is the close's result. */
  int (*close_synced)(struct tmp_file* file, fi_io_close_callback callback, void* owner);
};

/* Installs a table (copied); null restores the default. */
void file_info_set_io_ops(const struct file_info_io_ops* ops);
const struct file_info_io_ops* file_info_io(void);

#endif
