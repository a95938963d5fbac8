/* The pipe function table: twelve functions through which a pipe (which fetches data) reaches
 * the data sink of the task that owns it (which verifies and stores the data).
 *
 * Every kind of owner fills one table: the P2SP task, one file of a BitTorrent task fetched by
 * P2SP-style pipes, the BitTorrent peer wire, eMule, the mini HTTP client, the tracker client.
 * Pipes call a table only through the pi_ functions (pipe_interface.h). A table holds function
 * pointers only; it is filled before any pipe uses it and never changed while pipes run.
 *
 * Ranges: slot 0 and slot 7 take ranges in the pipe's own space. Slots 1 and 2 translate
 * between the task's range space (what the pipe record keeps) and the pipe's space; their
 * pipe-space side is a `range` for every table but the BitTorrent peer wire's, whose pipe
 * space is a `bt_range` of bytes, so those two slots take untyped pointers.
 *
 * Engine thread only. The pft_ functions never fail on a valid table; a null table answers
 * 1624 and nothing changes. */
#ifndef CONNECT_MANAGER_PIPE_FUNCTION_TABLE_H
#define CONNECT_MANAGER_PIPE_FUNCTION_TABLE_H

#include "common/ob_define.h"
#include "common/range.h"

struct data_pipe;
struct resource;
struct range_data_buffer;

/* The BitTorrent peer wire's pipe space: a range of the torrent's byte stream (without the
 * padding of the unit space); also an exact byte range of one file. */
struct bt_range {
  u64 _pos;
  u64 _length;
};

/* Completion of a read_data call: the caller's user data, the buffer it passed, the result
 * (0 on success) and the bytes read. */
typedef void (*pipe_read_data_callback)(void* user_data, struct range_data_buffer* buffer,
                                        s32 result, u32 read_length);

typedef s32 (*pft_change_range_func)(struct data_pipe* pipe, const struct range* r, s32 reset);
typedef s32 (*pft_get_dispatcher_range_func)(struct data_pipe* pipe, const void* record_range,
                                             void* pipe_range);
typedef s32 (*pft_set_dispatcher_range_func)(struct data_pipe* pipe, const void* pipe_range,
                                             void* record_range);
typedef u64 (*pft_get_file_size_func)(struct data_pipe* pipe);
typedef s32 (*pft_set_file_size_func)(struct data_pipe* pipe, u64 size);
typedef s32 (*pft_get_data_buffer_func)(struct data_pipe* pipe, char** buffer, u32* length);
/* The buffer pointer is cleared when the buffer is taken back. */
typedef s32 (*pft_free_data_buffer_func)(struct data_pipe* pipe, char** buffer, u32 length);
/* The sink takes the buffer (and clears the caller's pointer) whatever it answers. */
typedef s32 (*pft_put_data_func)(struct data_pipe* pipe, const struct range* r, char** buffer,
                                 u32 data_length, u32 buffer_length, struct resource* res);
typedef s32 (*pft_read_data_func)(struct data_pipe* pipe, struct range_data_buffer* buffer,
                                  pipe_read_data_callback callback, void* user_data);
typedef s32 (*pft_notify_dispatch_data_finish_func)(struct data_pipe* pipe);
typedef s32 (*pft_get_file_type_func)(struct data_pipe* pipe);
typedef struct range_list* (*pft_get_checked_range_list_func)(struct data_pipe* pipe);

/* The slots in their fixed order 0 to 11; an empty slot is null. */
struct pipe_function_table {
  pft_change_range_func _change_range;
  pft_get_dispatcher_range_func _get_dispatcher_range;
  pft_set_dispatcher_range_func _set_dispatcher_range;
  pft_get_file_size_func _get_file_size;
  pft_set_file_size_func _set_file_size;
  pft_get_data_buffer_func _get_data_buffer;
  pft_free_data_buffer_func _free_data_buffer;
  pft_put_data_func _put_data;
  pft_read_data_func _read_data;
  pft_notify_dispatch_data_finish_func _notify_dispatch_data_finish;
  pft_get_file_type_func _get_file_type;
  pft_get_checked_range_list_func _get_checked_range_list;
};

#define PIPE_FUNCTION_TABLE_SLOTS 12

int pft_register_change_range_handler(struct pipe_function_table* table,
                                      pft_change_range_func func);
int pft_register_get_dispatcher_range_handler(struct pipe_function_table* table,
                                              pft_get_dispatcher_range_func func);
int pft_register_set_dispatcher_range_handler(struct pipe_function_table* table,
                                              pft_set_dispatcher_range_func func);
int pft_register_get_file_size_handler(struct pipe_function_table* table,
                                       pft_get_file_size_func func);
int pft_register_set_file_size_handler(struct pipe_function_table* table,
                                       pft_set_file_size_func func);
int pft_register_get_data_buffer_handler(struct pipe_function_table* table,
                                         pft_get_data_buffer_func func);
int pft_register_free_data_buffer_handler(struct pipe_function_table* table,
                                          pft_free_data_buffer_func func);
int pft_register_put_data_handler(struct pipe_function_table* table, pft_put_data_func func);
int pft_register_read_data_handler(struct pipe_function_table* table, pft_read_data_func func);
int pft_register_notify_dispatch_data_finish_handler(struct pipe_function_table* table,
                                                     pft_notify_dispatch_data_finish_func func);
int pft_register_get_file_type_handler(struct pipe_function_table* table,
                                       pft_get_file_type_func func);
int pft_register_get_checked_range_list_handler(struct pipe_function_table* table,
                                                pft_get_checked_range_list_func func);
/* Empties every slot. */
int pft_clear_func_table(struct pipe_function_table* table);

#endif
