/* The pipe interface: what a connect manager hands to every pipe it creates, so that one pipe
 * kind (HTTP, FTP, P2P) can serve a P2SP file, one file of a BitTorrent task or the mini HTTP
 * client with the same code. It names the owner's pipe function table and, for a BitTorrent
 * file, the file index and the task's range switch.
 *
 * The interface belongs to its connect manager and outlives the pipes it is attached to (a
 * pipe only points at it). The pi_ calls go through the attached table: each answers 0 when
 * the pipe has no interface or the slot is empty, except that buffers then come from and go
 * back to the data-buffer pool, and put_data without a sink returns the buffer to the pool.
 * Engine thread only. */
#ifndef CONNECT_MANAGER_PIPE_INTERFACE_H
#define CONNECT_MANAGER_PIPE_INTERFACE_H

#include "common/ob_define.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

struct data_pipe;
struct resource;
struct bt_range_switch;

enum pipe_interface_type {
  COMMON_PIPE_INTERFACE = 0,       /* a P2SP task */
  SPEEDUP_PIPE_INTERFACE = 1,      /* one file of a BitTorrent task over P2SP-style pipes */
  BT_PIPE_INTERFACE = 2,           /* BitTorrent peer wire */
  EMULE_PIPE_INTERFACE = 3,
  EMULE_SUB_PIPE_INTERFACE = 4,
  BT_MAGNET_PIPE_INTERFACE = 5,    /* a magnet task's metadata pipes: none attached */
  NO_PIPE_INTERFACE = 6            /* the answer for a pipe without interface */
};

struct pipe_interface {
  u32 _pipe_interface_type;            /* pipe_interface_type */
  s32 _file_index;                     /* -1: the whole task */
  struct bt_range_switch* _range_switch; /* none for a P2SP task */
  struct pipe_function_table* _func_table;
};

int pi_init_pipe_interface(struct pipe_interface* iface, u32 type, s32 file_index,
                           struct bt_range_switch* range_switch,
                           struct pipe_function_table* table);
/* -1 for a null interface. */
s32 pi_get_file_index(const struct pipe_interface* iface);
/* 6 for a pipe without interface. */
u32 pi_get_pipe_interface_type(const struct data_pipe* pipe);

s32 pi_pipe_change_range(struct data_pipe* pipe, const struct range* r, s32 reset);
/* record-space range in, pipe-space range out (see pipe_function_table.h); out is left alone
 * when nothing converts. */
s32 pi_pipe_get_dispatcher_range(struct data_pipe* pipe, const void* in, void* out);
/* pipe-space range in, record-space range out; out is left alone when nothing converts. */
s32 pi_pipe_set_dispatcher_range(struct data_pipe* pipe, const void* in, void* out);
u64 pi_get_file_size(struct data_pipe* pipe);
s32 pi_set_file_size(struct data_pipe* pipe, u64 size);
/* The sink's buffer pool (data_manager/data_buffer.h) answers these, and pi_get_data_buffer
 * passes them on to the pipes below the pool. */
#define DATA_BUFFER_ERRORS(X)                                                       \
  X(DATA_BUFFER_INVALID_LENGTH, 6145, "the length is outside the size classes")     \
  X(DATA_BUFFER_ALLOC_FULL, 6146, "the buffer pool has reached its allocation cap")

enum data_buffer_error {
  DATA_BUFFER_ERRORS(NB_ERROR_ENUM)
};

/* length in: bytes wanted; out: the buffer's size. 6145, 6146 or 1025 from the pool. */
s32 pi_get_data_buffer(struct data_pipe* pipe, char** buffer, u32* length);
s32 pi_free_data_buffer(struct data_pipe* pipe, char** buffer, u32 length);
/* The sink takes the buffer; *buffer is cleared. */
s32 pi_put_data(struct data_pipe* pipe, const struct range* r, char** buffer, u32 data_length,
                u32 buffer_length, struct resource* res);
s32 pi_notify_dispatch_data_finish(struct data_pipe* pipe);
s32 pi_get_file_type(struct data_pipe* pipe);

#endif
