/* The hub devices: one per hub, each a first-in-first-out queue of complete requests with one
 * current command on one connection.
 *
 * A command is executed when it reaches the head of an idle device: the device connects by
 * name to the hub's host and port (or sends at once on the connection the previous command
 * left open), sends the request, reads the HTTP reply header and the 12-byte packet header,
 * then exactly the bytes that the packet announces (the whole reply at most 1,048,576 bytes),
 * and hands the packet to the reply handler (res_query_cmd_handler.cpp). The CDN manager's
 * device reads a text reply of at most 1023 bytes instead. The connection stays open while
 * commands remain and is closed when the queue runs empty.
 *
 * A connection or reply that fails is a network error: the socket is closed, and the command
 * goes back to the end of the queue behind a one-shot 5000 ms timer, or, once it has failed
 * "res_query_setting.cmd_retry_times" + 1 times, its caller is told. A command whose caller
 * cancelled (user data 0) is dropped instead. A command current for more than 50 s (server
 * hub, peer hub, tracker, partner CDN hub) has its socket's operations cancelled by
 * res_query_update_hub and fails with 8197.
 *
 * Threads: the engine thread only. Ownership: a command record owns its request (ob_malloc)
 * from res_query_commit_cmd on; the device owns its receive buffer. */
#ifndef RES_QUERY_RES_QUERY_IMPL_H
#define RES_QUERY_RES_QUERY_IMPL_H

#include <deque>

#include "common/ob_define.h"
#include "res_query/res_query_interface.h"

#define RQ_RECV_BUFFER_SIZE 1024
#define RQ_MAX_REPLY_SIZE 1048576u
#define RQ_RETRY_INTERVAL_MS 5000
#define RQ_COMMAND_TIMEOUT_S 50
#define RQ_DEVICE_COUNT 7

struct hub_cmd {
  char* request;  /* header text and packet */
  u32 len;
  void* callback; /* the answer shape of the device's kind */
  void* user_data; /* null once the caller has cancelled */
  u16 cmd_id;
  u32 retry_count;
  u32 seq;
};

struct hub_device {
  u32 kind;
  s32 sock;              /* -1: none */
  char* buffer;          /* receive buffer (ob_malloc) */
  u32 buffer_size;
  u32 received;
  std::deque<hub_cmd*> queue; /* waiting commands, oldest first */
  hub_cmd* current;
  u32 retry_timer;       /* 0: none */
  u32 start_time;        /* seconds, when the current command started */
  u32 timeout_flag;
  s32 last_error;        /* the code of the last network error (for checks) */
};

/* The device of hub kind 0 to 5 or 9; null for any other kind. */
hub_device* rq_device(u32 kind);
/* Every device, for the module's start and stop and the checks. */
hub_device* rq_device_at(u32 index);

void rq_devices_init(void);
/* The module's stop: cancels each socket's operations, frees the queued commands and stops the
 * retry timers. */
void rq_devices_uninit(void);
/* After the loop has stopped: forgets the sockets and frees what was left in flight. */
void rq_devices_force_close(void);
void rq_devices_check_timeout(void);

/* Appends a command for the request (owned from here on; freed on failure) and executes it at
 * once when the device has no socket and nothing else waits. 0, or the error of a command that
 * could not even be started (it is then freed and its caller gets no answer). */
int res_query_commit_cmd(hub_device* device, u16 cmd_id, char* request, u32 len, void* callback,
                         void* user_data, u32 seq);
/* 0 when a command of the caller's (current or queued) matched. */
int rq_device_cancel(hub_device* device, void* user_data);

void rq_free_cmd(hub_cmd* cmd);

/* ---- the reply handler (res_query_cmd_handler.cpp) ---- */

/* The task layer's add-resource functions (null until registered). */
void rq_set_add_resource_handlers(res_query_add_server_res_handler server,
                                  res_query_add_peer_res_handler peer);
res_query_add_server_res_handler rq_server_handler(void);
res_query_add_peer_res_handler rq_peer_handler(void);

/* Reads the reply packet of the device's current command and answers its caller (nobody when
 * the caller has cancelled, but for the eMule hub). */
void rq_handle_reply(hub_device* device, hub_cmd* cmd, char* packet, u32 length);
/* The CDN manager's text reply. */
void rq_handle_cdn_reply(hub_cmd* cmd, const char* text);
/* Tells the command's caller that it failed: code is the failure the kind's answer carries
 * (8195 after the retries; a malformed reply's 8193 or 8196); the server hub, peer hub and
 * tracker answer -1 whatever the code. Nothing when the caller has cancelled (but eMule). */
void rq_fail_cmd(u32 kind, hub_cmd* cmd, s32 code);

#endif
