/* The common pipe function table's fillers: a P2SP task's pipes reach its data manager through
 * them (see connect_manager/pipe_function_tables.h). build_common_pipe_function_table fills the
 * table and registers the data manager as the P2SP sink (its task, the data-buffer pool:
 * connect_manager/cm_kind_table.h) when the data-manager module starts;
 * clear_common_pipe_function_table undoes both when it stops. The fillers take the pipe first and reach the data manager through the pipe's
 * data-sink handle. Engine thread only. */
#ifndef DATA_MANAGER_DM_PIPE_TABLE_H
#define DATA_MANAGER_DM_PIPE_TABLE_H

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

struct data_pipe;
struct resource;
struct range_data_buffer;

int build_common_pipe_function_table(void);
int clear_common_pipe_function_table(void);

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

#endif
