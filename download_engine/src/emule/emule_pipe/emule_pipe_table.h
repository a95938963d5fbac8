/* The eMule task's pipe function table (g_emule_pipe_function_table): every pipe an eMule task
 * runs (its eMule sources, and the HTTP, FTP and P2P pipes of the link's address and of hub
 * sources) reaches the task's eMule data manager, the pipe's user data, through it.
 *
 * Slots: change_range by pipe type (201, 202, 203 and 205 through their kind's change-ranges,
 * other types nothing); the dispatcher ranges copied unchanged; the data manager's file size
 * (set_file_size does nothing); buffers from the data buffers, and when none is left (1025,
 * 6146) the file record flushes what it caches and the code is returned; put_data is
 * emule_write_data; read_data does nothing; notify_dispatch_data_finish asks the owning task's
 * dispatcher to dispatch at the pipe; the file type is 1; the file record's checked ranges.
 *
 * Threads: engine thread only. */
#ifndef EMULE_EMULE_PIPE_EMULE_PIPE_TABLE_H
#define EMULE_EMULE_PIPE_EMULE_PIPE_TABLE_H

#include "connect_manager/pipe_function_table.h"

extern struct pipe_function_table g_emule_pipe_function_table;

/* The table, filled on first use. */
struct pipe_function_table* emule_get_pipe_function_table(void);

s32 emule_pipe_change_range_interface(struct data_pipe* pipe, const struct range* r, s32 reset);
s32 emule_pipe_get_dispatcher_range(struct data_pipe* pipe, const void* record_range, void* pipe_range);
s32 emule_pipe_set_dispatcher_range(struct data_pipe* pipe, const void* pipe_range, void* record_range);
u64 emule_pipe_get_file_size(struct data_pipe* pipe);
s32 emule_pipe_set_file_size(struct data_pipe* pipe, u64 size);
s32 emule_pipe_get_data_buffer(struct data_pipe* pipe, char** buffer, u32* length);
s32 emule_pipe_free_data_buffer(struct data_pipe* pipe, char** buffer, u32 length);
s32 emule_pipe_put_data(struct data_pipe* pipe, const struct range* r, char** buffer, u32 data_length,
                        u32 buffer_length, struct resource* res);
s32 emule_pipe_read_data(struct data_pipe* pipe, struct range_data_buffer* buffer, pipe_read_data_callback callback,
                         void* user_data);
s32 emule_pipe_notify_dispatch_data_finish(struct data_pipe* pipe);
s32 emule_pipe_get_file_type(struct data_pipe* pipe);
struct range_list* emule_pipe_get_checked_range_list(struct data_pipe* pipe);

#endif
