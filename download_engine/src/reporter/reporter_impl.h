/* The report devices: five queues of complete requests, each with one command current on one
 * connection, kept open while commands remain.
 *
 * A command is sent to its device's host (connect by name, or the connection the previous one
 * left open), then the reply is read: an HTTP header that must hold "HTTP/1.1 200 " and end
 * within 1023 bytes, the 12-byte packet header and exactly the bytes it announces, the whole at
 * most 2048 bytes (computed in 64 bits). A reply read whole is handed to the reply handler; the
 * command is then done. A connection or reply that fails is a network error: the socket
 * closes and the command goes back to the end of the queue behind a one-shot 5000 ms timer until
 * it has been tried "reporter_setting.cmd_retry_times" times; then it is dropped. Reports never
 * answer their callers.
 *
 * Threads: the engine thread only. Ownership: a command owns its request (ob_malloc). */
#ifndef REPORTER_REPORTER_IMPL_H
#define REPORTER_REPORTER_IMPL_H

#include <deque>

#include "common/ob_define.h"

#define REPORTER_RECV_BUFFER_SIZE 1024
#define REPORTER_MAX_REPLY_SIZE 2048u
#define REPORTER_RETRY_INTERVAL_MS 5000

struct download_task;

struct report_cmd {
  char* request;
  u32 len;
  struct download_task* task;
  u16 cmd_id;
  u32 retry_count;
  u32 seq;
};

struct report_device {
  u32 device;  /* 1 to 5 */
  s32 sock;    /* -1: none */
  char* buffer;
  u32 buffer_size;
  u32 received;
  std::deque<report_cmd*> queue;
  report_cmd* current;
  u32 retry_timer;
  s32 last_error; /* the last network error or reply failure (for checks) */
};

int init_reporter_device(void);
/* Cancels the retry timers and the sockets' operations (a command in flight is freed when its
 * cancellation comes back, or by the forced close), frees the queued commands. */
void uninit_reporter_device(void);
/* After the loop has stopped: forgets the sockets, frees what was left. */
void reporter_devices_force_close(void);
/* Device 1 to 5; null for another number. */
struct report_device* reporter_device(u32 device);

/* Appends a command (the request is the queue's from here on; freed when the commit fails) and
 * executes it when the device is idle. */
int reporter_commit_cmd(u32 device, u16 cmd_id, char* request, u32 len,
                        struct download_task* task, u32 seq);
/* 1 when a command of that id is current or queued on the device. */
s32 reporter_device_has_cmd(u32 device, u16 cmd_id);

/* The reply handler (reporter_cmd_handler.cpp): 0 when the reply was one of the accepted ones;
 * 16390 for another id or a reply that cannot be deciphered. */
int reporter_handle_recv_resp_cmd(u32 device, report_cmd* cmd, char* packet, u32 length);

#endif
