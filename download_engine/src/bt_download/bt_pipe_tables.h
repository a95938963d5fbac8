/* The BitTorrent task's pipe function tables' fillers (see connect_manager/pipe_function_tables.h):
 * the speedup table (one file of a BitTorrent task fetched over HTTP, FTP or P2P pipes: the
 * BitTorrent data manager with the interface's file index and range switch) and the BitTorrent
 * table (peer-wire pipes). The BitTorrent module fills both when it starts
 * (build_speedup_pipe_function_table, build_bt_pipe_function_table, which also registers the
 * BitTorrent data manager as the sink of both: connect_manager/cm_kind_table.h) and empties
 * them when it stops (clear_bt_pipe_function_tables). A pipe without interface, range switch or sink gets 0
 * (and nothing happens) where a conversion or a sink is needed. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_PIPE_TABLES_H
#define BT_DOWNLOAD_BT_PIPE_TABLES_H

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

struct data_pipe;
struct resource;
struct range_data_buffer;

int build_speedup_pipe_function_table(void);
int build_bt_pipe_function_table(void);
int clear_bt_pipe_function_tables(void);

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
