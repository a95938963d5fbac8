/* The pipe base: every connection that fetches data from a resource (HTTP, FTP, P2P,
 * BitTorrent, eMule) is a record that begins with `data_pipe` and continues with its kind's
 * own fields.
 *
 * The record keeps its ranges in the task's range space (the dispatcher's); a pipe's own code
 * works in its file's space, and the dp_ functions convert through slots 1 and 2 of the pipe
 * function table (the identity for a P2SP task, and when the pipe has no interface). The _bt_
 * variants store and read the assigned range unchanged.
 *
 * Ownership: the record belongs to its kind's module; init_pipe_info/uninit_pipe_info set it up
 * and empty its two range lists (whose nodes come from the range module). The resource, the
 * interface and the data sink are only pointed at. Failures: an add to a range list answers
 * 1025 when no range node can be had and leaves the list as it was. Engine thread only. */
#ifndef CONNECT_MANAGER_DATA_PIPE_H
#define CONNECT_MANAGER_DATA_PIPE_H

#include "common/ob_define.h"
#include "common/range.h"

struct resource;
struct pipe_interface;
struct bt_range;
struct download_task;

enum data_pipe_type {
  P2P_PIPE = 201,
  HTTP_PIPE = 202,
  FTP_PIPE = 203,
  BT_PIPE = 204,
  EMULE_PIPE = 205
};

enum pipe_state {
  PIPE_IDLE = 0,
  PIPE_CONNECTING = 1,
  PIPE_CONNECTED = 2,
  PIPE_CHOKED = 3,
  PIPE_DOWNLOADING = 4,
  PIPE_FAILURE = 5 /* kept until the connect manager's next round closes it */
};

struct data_pipe {
  u32 _data_pipe_type;            /* data_pipe_type */
  u32 _start_time;                /* milliseconds */
  u32 _speed;                     /* bytes/s */
  u32 _score;                     /* kept by the connect manager */
  u32 _low_speed_count;
  u32 _max_speed;
  u32 _is_support_range;          /* 0 when the source ignores ranges */
  u32 _is_support_long_connect;   /* 0 when the connection takes no further request */
  u32 _pipe_state;                /* pipe_state */
  struct range_list _can_download_ranges; /* what the source can deliver */
  struct range_list _uncomplete_ranges;   /* asked for and not yet received */
  struct range _assigned_range;           /* being fetched now */
  struct range _correct_range;            /* to fetch again after a failed check; empty if none */
  /* What the request in flight will bring (a bounded request on a connection that the pipe
   * keeps; a BitTorrent pipe's unit being fetched): the dispatcher gives none of it to another
   * pipe, since moving it would cut the connection or fetch it twice. Empty when no such request
   * runs; set and cleared by the pipe's kind. */
  struct range _request_range;
  u32 _dispatcher_reset_flag;     /* the dispatcher took the range away */
  u32 _filter_flag;               /* kept by the global connect manager */
  void* _global_wrap;
  u32 _err_get_buffer;            /* error of the last failed buffer request */
  s32 _last_data_time;            /* -1 until data arrives */
  struct resource* _p_resource;
  struct pipe_interface* _p_pipe_interface;
  void* _p_data_manager;          /* the data sink: the task's data manager, or null */
  u32 _owner_value;               /* the mini HTTP client's request id */
};

/* Sets every field as for a new pipe: range support and reusable connection 1, empty range
 * lists and ranges, last data time -1, no interface. */
int init_pipe_info(struct data_pipe* pipe, u32 type, struct resource* res, void* data_manager);
/* Empties both range lists. */
int uninit_pipe_info(struct data_pipe* pipe);

int dp_set_pipe_interface(struct data_pipe* pipe, struct pipe_interface* iface);
/* The interface's file index; -1 without interface. */
s32 dp_get_pipe_file_index(const struct data_pipe* pipe);

/* The assigned range in pipe space; the empty range, without converting, when none. */
int dp_get_download_range(struct data_pipe* pipe, struct range* out);
int dp_set_download_range(struct data_pipe* pipe, const struct range* r);
int dp_clear_download_range(struct data_pipe* pipe);
/* The range of the request in flight (pipe space in, record space kept); the clear empties it. */
int dp_set_request_range(struct data_pipe* pipe, const struct range* r);
int dp_clear_request_range(struct data_pipe* pipe);
/* The same kept as given (a BitTorrent pipe's unit in flight). */
int dp_set_bt_request_range(struct data_pipe* pipe, const struct range* r);
int dp_get_bt_download_range(const struct data_pipe* pipe, struct range* out);
int dp_set_bt_download_range(struct data_pipe* pipe, const struct range* r);
int dp_clear_bt_download_range(struct data_pipe* pipe);
/* A record-space range to the pipe's byte range ({0, 0} when nothing converts). */
int dp_switch_range_2_bt_range(struct data_pipe* pipe, const struct range* in,
                               struct bt_range* out);

int dp_add_can_download_ranges(struct data_pipe* pipe, const struct range* r);
/* Converts the pipe's byte range and adds it only when the BitTorrent data manager still
 * needs it; 0 either way unless the add fails. */
int dp_add_bt_can_download_ranges(struct data_pipe* pipe, const struct bt_range* r);
u32 dp_get_can_download_ranges_list_size(const struct data_pipe* pipe);
int dp_clear_can_download_ranges_list(struct data_pipe* pipe);

int dp_add_uncomplete_ranges(struct data_pipe* pipe, const struct range* r);
int dp_delete_uncomplete_ranges(struct data_pipe* pipe, const struct range* r);
u32 dp_get_uncomplete_ranges_list_size(const struct data_pipe* pipe);
int dp_clear_uncomplete_ranges_list(struct data_pipe* pipe);
/* The first uncomplete range in pipe space; the empty range when the list is empty. */
int dp_get_uncomplete_ranges_head_range(struct data_pipe* pipe, struct range* out);
/* Cuts the uncomplete list down to what lies in the can-download list. */
int dp_adjust_uncomplete_2_can_download_ranges(struct data_pipe* pipe);

/* The task that owns the pipe (through its data sink); null without interface or sink. */
struct download_task* dp_get_task_ptr(const struct data_pipe* pipe);

int pipe_set_err_get_buffer(struct data_pipe* pipe, u32 code);
u32 pipe_is_err_get_buffer(const struct data_pipe* pipe);

#endif
