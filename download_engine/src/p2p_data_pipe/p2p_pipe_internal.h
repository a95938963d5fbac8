/* What the P2P pipe offers beyond the connect manager's operations: the passive start, the
 * keepalive handler and the seams and counters its tests read. Engine thread only. */
#ifndef P2P_DATA_PIPE_P2P_PIPE_INTERNAL_H
#define P2P_DATA_PIPE_P2P_PIPE_INTERNAL_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

struct data_pipe;

/* An accepted pipe whose peer's handshake named gcid: state 3, the first read, handshake_resp
 * with result 0, then interested. An error ends the pipe and is returned. */
int p2p_pipe_start_passive(struct data_pipe* pipe, const u8* gcid);
/* The keepalive timer's handler (every 120,000 ms after the handshake response). */
void p2p_on_keepalive(msg_info* info, s32 errcode, s16 remain, u32 elapsed, u32 msgid);
/* Requests sent and not yet answered with a whole unit (at most 12). */
u32 p2p_pipe_outstanding_requests(struct data_pipe* pipe);
/* Pipes not yet freed. */
u32 p2p_pipe_records_in_use(void);
/* Test seam: what answers "does a task with this GCID exist" (null: the task manager). */
void p2p_test_set_task_exists(s32 (*exists)(const u8* gcid));

#endif
