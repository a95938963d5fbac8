/* What the P2P pipe offers beyond the connect manager's operations: the passive start, the
 * keepalive handler and the seams and counters its tests read. Engine thread only. */
#ifndef P2P_DATA_PIPE_P2P_PIPE_INTERNAL_H
#define P2P_DATA_PIPE_P2P_PIPE_INTERNAL_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

struct data_pipe;
struct connect_manager;
struct ptl_accept_data;

/* The transfer layer's accept function (registered by init_p2p_module): the first command of
 * a connection another client opened. A handshake for the GCID of a running task whose connect
 * manager takes peers becomes a resource of origin 4 (no retries) and a pipe on the connection,
 * handed to cm_add_passive_peer; otherwise the connection is left to the layer, which closes
 * it. A handshake that cannot be read gives its error. */
s32 p2p_handle_passive_accept(struct ptl_accept_data* record, char* buffer, u32 len);
/* Test seam: what finds a task's connect manager by GCID (null: the task manager's, p2p_set_task_manager_ops). */
void p2p_test_set_task_manager_of(struct connect_manager* (*manager_of)(const u8* gcid, s32* file_index));

/* An accepted pipe whose peer's handshake named gcid: state 3, the first read, handshake_resp
 * with result 0, then interested. An error ends the pipe and is returned. */
int p2p_pipe_start_passive(struct data_pipe* pipe, const u8* gcid);
/* The keepalive timer's handler (every 120,000 ms after the handshake response). */
void p2p_on_keepalive(msg_info* info, s32 errcode, s16 remain, u32 elapsed, u32 msgid);
/* Requests sent and not yet answered with a whole unit (at most 12). */
u32 p2p_pipe_outstanding_requests(struct data_pipe* pipe);
/* Pipes not yet freed. */
u32 p2p_pipe_records_in_use(void);
/* Test seam: what answers "does a task with this GCID exist" (null: the task manager's, p2p_set_task_manager_ops). */
void p2p_test_set_task_exists(s32 (*exists)(const u8* gcid));

#endif
