/* The handlers that perform one device operation: socket operations for the socket worker,
 * file operations for the file workers.
 *
 * A handler is called on a worker thread with the message's parameter copy (device.h). It
 * answers 0 or an error code (errno values pass through); *flag is 1 on entry for the first
 * attempt and 0 for an attempt after readiness, and 1 on return when the operation is complete.
 * An operation that is not complete answers -2 (would block, or a pre-allocating open that has
 * more to grow) and stays with its worker. Results land in the parameter record; an open also
 * stores the new descriptor in *device_id (-1 on failure). No lock is held while a handler runs. */
#ifndef ASYN_FRAME_DEVICE_HANDLER_H
#define ASYN_FRAME_DEVICE_HANDLER_H

#include "common/ob_define.h"

struct msg_info;

/* Runs the operation named by info->device_op: 0 for operation 0, 2049 above 12. */
int handle_msg(msg_info* info, s32* flag);

/* The same on bare arguments. */
int device_handle(u16 op, u32* device_id, void* para, s32* flag);

/* Counters behind socket_*_device_*_bytes (device.h). */
void device_count_bytes(int which, u32 bytes);
enum { DEVICE_TCP_RECVED = 0, DEVICE_TCP_SENT = 1, DEVICE_UDP_RECVED = 2, DEVICE_UDP_SENT = 3 };

#endif
