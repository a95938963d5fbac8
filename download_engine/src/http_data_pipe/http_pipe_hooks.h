/* The calls of the HTTP pipe into the task that owns it and into the mini HTTP client.
 *
 * The pipe reaches the P2SP task (add a server resource found by a redirect, leave origin mode,
 * ask whether the hub query succeeded, report a size learned from the data) and the mini HTTP
 * client (hand over the parsed header, take POST data, report sent POST data) only through this
 * table. The P2SP task module installs its functions when it starts (init_p2sp_task_module)
 * and takes them away when it stops; until then a task is told nothing (0) and its hub counts
 * as answered. The mini HTTP client's entries default to its own functions (mini_http.h). A
 * test installs its own table to script the answers.
 *
 * Threads: the engine thread only. The table is copied; install it while no pipe runs.
 * Ownership: the pipe keeps nothing that a hook returns beyond the call, except the POST data
 * buffer, which stays the client's and must live until the matching notify. */
#ifndef HTTP_DATA_PIPE_HTTP_PIPE_HOOKS_H
#define HTTP_DATA_PIPE_HTTP_PIPE_HOOKS_H

#include "common/ob_define.h"

struct data_pipe;
struct download_task;
struct http_respn_header;

struct http_pipe_hooks {
  /* The task that owns the pipe; the default asks the pipe record (dp_get_task_ptr). */
  struct download_task* (*get_task)(struct data_pipe* pipe);
  /* A server resource for the task's file (file index of the pipe), with its referrer and
   * origin flag; resource type 0 for a redirect. */
  s32 (*dt_add_server_resource)(struct download_task* task, s32 file_index, const char* url,
                                u32 url_len, const char* ref_url, u32 ref_len, u32 is_origin,
                                u32 resource_type);
  s32 (*pt_set_origin_mode)(struct download_task* task, u32 mode);
  /* 1 when the server hub answered (also for a null task). */
  s32 (*pt_is_shub_ok)(struct download_task* task);
  s32 (*pt_get_file_size_after_data)(struct download_task* task);
  s32 (*mini_http_set_header)(struct data_pipe* pipe, struct http_respn_header* header,
                              s32 status);
  /* *data null and *len 0 when there is nothing (more) to send. */
  s32 (*mini_http_get_post_data)(struct data_pipe* pipe, char** data, u32* len);
  /* *all_sent = 1 once the whole POST body went out. */
  s32 (*mini_http_notify_sent_data)(struct data_pipe* pipe, u32 bytes, u32* all_sent);
};

/* Installs a table (copied); null restores the defaults. Null entries take the defaults. */
void http_pipe_set_hooks(const struct http_pipe_hooks* hooks);
const struct http_pipe_hooks* http_pipe_get_hooks(void);

#endif
