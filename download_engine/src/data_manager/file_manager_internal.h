/* Inside the file manager: the work-item record, the queues and the helpers that both variants
 * share. Engine thread only. */
#ifndef DATA_MANAGER_FILE_MANAGER_INTERNAL_H
#define DATA_MANAGER_FILE_MANAGER_INTERNAL_H

#include "asyn_frame/msg.h"
#include "data_manager/file_manager.h"

/* The caller's buffer records of one write list. */
struct fm_list_record {
  struct list _buffers;
};

enum fm_piece_kind { FM_PIECE_WRITE = 0, FM_PIECE_ASYN_READ = 2, FM_PIECE_SYN_READ = 4 };

/* A range-variant work item (operation 520 reopen, 521 read, 522 write) or a block-index piece
 * (kind 0 write, 2 asynchronous read, 4 synchronous read). */
struct fm_item {
  struct range_data_buffer* _buffer;
  struct fm_list_record* _list; /* writes */
  fm_write_callback _write_callback;
  fm_read_callback _read_callback;
  fm_notify_callback _notify_callback; /* a reopen */
  void* _owner;
  u16 _failed;
  u16 _op;
  u32 _last_of_list;
  u32 _cancelled;
  u32 _merged;                   /* _buffer is _merged_buffer: the span of the parts below */
  struct range_data_buffer _merged_buffer;
  /* A merged write: the pieces written back to back (one allocation with the parts), and the
   * parts' buffer records, whose pool buffers go back when the write is over. */
  struct ob_iovec* _pieces;
  u32 _piece_count;
  u32 _part_count;
  struct range_data_buffer** _parts;

  /* block-index pieces */
  u32 _block_no;
  u32 _offset_in_block;
  u32 _length;
  u32 _last_of_buffer;
  char* _data;
  u16 _kind;
  u32 _read_total;               /* bytes of the whole read (reads) */

  struct fm_item* _prev;
  struct fm_item* _next;
};

int fm_alloc_item(struct fm_item** out);
void fm_free_item(struct fm_item* item);
int fm_alloc_list_record(struct fm_list_record** out);
void fm_free_list_record(struct fm_list_record* record);
void fm_free_record(struct tmp_file* file);

void fm_queue_push(struct fm_item_queue* q, struct fm_item* item);
void fm_queue_insert_before(struct fm_item_queue* q, struct fm_item* pos, struct fm_item* item);
void fm_queue_unlink(struct fm_item_queue* q, struct fm_item* item);
void fm_queue_cancel_all(struct fm_item_queue* q);
/* Moves every item of src, in order, to the end of dest. */
void fm_queue_splice(struct fm_item_queue* dest, struct fm_item_queue* src);

/* The record of a completion (posted with the record as user data). */
inline struct tmp_file* fm_file_of(const msg_info* info) {
  return reinterpret_cast<struct tmp_file*>(info->user_data);
}

/* The file's path (directory, then name) into out (OB_MAX_PATH bytes); its length. */
u32 fm_path(const struct tmp_file* file, char* out);

/* Posts a file operation with the record as user data. */
int fm_post_file_op(struct tmp_file* file, u16 op, s32 fd, void* para, u32 timeout,
                    msg_handler handler, u32* msgid);
/* Posts the open of the file with an expected size; sets create-running and the message id. */
int fm_post_open(struct tmp_file* file, u64 expected_size, u32 timeout, msg_handler handler);
/* Takes the descriptor that an open's completion carries. */
void fm_take_open_result(struct tmp_file* file, const msg_info* info, s32 errcode);
/* The close, once nothing is pending: waits for a running sync, cancels a running open, syncs
 * first when asked (fm_close_synced), or posts the close (an immediate message without device
 * for a file never opened). */
void fm_try_close(struct tmp_file* file, u32 timeout);
/* Returns a buffer record's pool buffer (its data pointer is cleared). */
void fm_release_pool_buffer(struct range_data_buffer* buffer);
/* Calls the list's callback and frees the list record. */
void fm_finish_list(struct tmp_file* file, struct fm_item* item, s32 result);
/* The read or write result of a completion: the error, or 6245 for a short transfer. */
s32 fm_rw_result(const msg_info* info, s32 errcode);
/* Synchronous read of length bytes at offset through a descriptor of its own. */
int fm_read_path(struct tmp_file* file, char* data, u32 length, u64 offset);
int fm_syn_open(struct tmp_file* file, s32* fd);

/* Range variant (file_manager_ranges.cpp). */
int fm_zv_create(struct tmp_file* file);
int fm_zv_change_size(struct tmp_file* file, u64 size, void* owner, fm_notify_callback callback);
int fm_zv_write(struct tmp_file* file, struct list* buffers, fm_write_callback callback,
                void* owner);
int fm_zv_read(struct tmp_file* file, struct range_data_buffer* buffer, fm_read_callback callback,
               void* owner);
int fm_zv_syn_read(struct tmp_file* file, struct range_data_buffer* buffer);
int fm_zv_close(struct tmp_file* file);
/* Serves the variant's pending work again (after a sync that held it back), then the close. */
void fm_zv_serve(struct tmp_file* file);

/* Block-index variant (file_manager_block_index.cpp). */
int fm_imp_create(struct tmp_file* file);
int fm_imp_init_file_info(struct tmp_file* file, u64 size, u32 block_size);
int fm_imp_write(struct tmp_file* file, struct list* buffers, fm_write_callback callback,
                 void* owner);
int fm_imp_read(struct tmp_file* file, struct range_data_buffer* buffer,
                fm_read_callback callback, void* owner);
int fm_imp_syn_read(struct tmp_file* file, struct range_data_buffer* buffer);
int fm_imp_close(struct tmp_file* file);
void fm_imp_serve(struct tmp_file* file);
int fm_imp_load_index(struct tmp_file* file, s32 fd);
int fm_imp_flush_index(struct tmp_file* file, s32 fd);
void fm_imp_free_index(struct tmp_file* file);

#endif
