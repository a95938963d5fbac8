/* The three global pipe function tables and their fillers: the common table of P2SP tasks (the
 * P2SP data manager behind every pipe), the speedup table (one file of a BitTorrent task fetched
 * over HTTP, FTP or P2P pipes: the BitTorrent data manager with the interface's file index and
 * range switch) and the BitTorrent table (peer-wire pipes).
 *
 * build_globla_pipe_function_table fills the three when the connect-manager module starts,
 * before any pipe exists; clear_globla_pipe_function_table empties them when it stops. Between
 * the two the tables are never changed, so pipes read them without care.
 *
 * Threads: engine thread only. Ownership: the tables are this module's; the getters hand out
 * pointers that stay valid for the life of the process. The fillers take the pipe first and
 * reach the sink through the pipe's data-sink handle; a pipe without interface, range switch or
 * sink gets 0 (and nothing happens) where a conversion or a sink is needed. */
#ifndef CONNECT_MANAGER_PIPE_FUNCTION_TABLES_H
#define CONNECT_MANAGER_PIPE_FUNCTION_TABLES_H

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

struct data_pipe;
struct resource;
struct range_data_buffer;

int build_globla_pipe_function_table(void);
int clear_globla_pipe_function_table(void);
int build_common_pipe_function_table(void);
int build_speedup_pipe_function_table(void);
int build_bt_pipe_function_table(void);

struct pipe_function_table* pft_get_common_pipe_function_table(void);
struct pipe_function_table* pft_get_speedup_pipe_function_table(void);
struct pipe_function_table* pft_get_bt_pipe_function_table(void);

/* Common: the P2SP data manager. */
s32 common_pipe_change_range_handle(struct data_pipe* pipe, const struct range* r, s32 reset);
s32 common_pipe_get_dispatcher_range(struct data_pipe* pipe, const void* in, void* out);
s32 common_pipe_set_dispatcher_range(struct data_pipe* pipe, const void* in, void* out);
u64 common_pipe_get_file_size(struct data_pipe* pipe);
s32 common_pipe_set_file_size(struct data_pipe* pipe, u64 size);
s32 common_pipe_get_data_buffer_handler(struct data_pipe* pipe, char** buffer, u32* length);
s32 common_pipe_free_data_buffer_handler(struct data_pipe* pipe, char** buffer, u32 length);
s32 common_pipe_put_data_handler(struct data_pipe* pipe, const struct range* r, char** buffer,
                                 u32 data_length, u32 buffer_length, struct resource* res);
s32 common_pipe_read_data_handler(struct data_pipe* pipe, struct range_data_buffer* buffer,
                                  pipe_read_data_callback callback, void* user_data);
s32 common_pipe_notify_dispatch_data_finish_handler(struct data_pipe* pipe);
s32 common_pipe_get_file_type_handler(struct data_pipe* pipe);
struct range_list* common_pipe_get_checked_range_list_handler(struct data_pipe* pipe);

/* Speedup: one file of a BitTorrent task. */
s32 speedup_pipe_change_range_handle(struct data_pipe* pipe, const struct range* r, s32 reset);
s32 speedup_pipe_get_dispatcher_range(struct data_pipe* pipe, const void* in, void* out);
s32 speedup_pipe_set_dispatcher_range(struct data_pipe* pipe, const void* in, void* out);
u64 speedup_pipe_get_file_size(struct data_pipe* pipe);
s32 speedup_pipe_set_file_size(struct data_pipe* pipe, u64 size);
s32 speedup_pipe_get_data_buffer_handler(struct data_pipe* pipe, char** buffer, u32* length);
s32 speedup_pipe_free_data_buffer_handler(struct data_pipe* pipe, char** buffer, u32 length);
s32 speedup_pipe_put_data_handler(struct data_pipe* pipe, const struct range* r, char** buffer,
                                  u32 data_length, u32 buffer_length, struct resource* res);
s32 speedup_pipe_read_data_handler(struct data_pipe* pipe, struct range_data_buffer* buffer,
                                   pipe_read_data_callback callback, void* user_data);
s32 speedup_pipe_notify_dispatch_data_finish_handler(struct data_pipe* pipe);
s32 speedup_pipe_get_file_type_handler(struct data_pipe* pipe);
struct range_list* speedup_pipe_get_checked_range_list_handler(struct data_pipe* pipe);

/* BitTorrent peer wire: pipe space is a bt_range of bytes (slots 1 and 2). */
s32 bt_pipe_change_range_handle(struct data_pipe* pipe, const struct range* r, s32 reset);
s32 bt_pipe_get_dispatcher_range(struct data_pipe* pipe, const void* in, void* out);
s32 bt_pipe_set_dispatcher_range(struct data_pipe* pipe, const void* in, void* out);
u64 bt_pipe_get_file_size(struct data_pipe* pipe);
s32 bt_pipe_set_file_size(struct data_pipe* pipe, u64 size);
s32 bt_pipe_get_data_buffer_handler(struct data_pipe* pipe, char** buffer, u32* length);
s32 bt_pipe_free_data_buffer_handler(struct data_pipe* pipe, char** buffer, u32 length);
s32 bt_pipe_put_data_handler(struct data_pipe* pipe, const struct range* r, char** buffer,
                             u32 data_length, u32 buffer_length, struct resource* res);
s32 bt_pipe_read_data_handler(struct data_pipe* pipe, struct range_data_buffer* buffer,
                              pipe_read_data_callback callback, void* user_data);
s32 bt_pipe_notify_dispatch_data_finish_handler(struct data_pipe* pipe);
s32 bt_pipe_notify_get_file_type_handler(struct data_pipe* pipe);
struct range_list* bt_pipe_get_checked_range_list_handler(struct data_pipe* pipe);

#endif
