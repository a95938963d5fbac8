/* The socket worker: one thread that performs the socket operations of the engine over one
 * selector of 256 channels (the first is its register notice).
 *
 * Each socket with operations has a node that keeps two chains, reads (accept, receive,
 * receive-from) and writes (send, send-to, connect); only the first operation of a chain is
 * attempted, and a new operation on an empty chain is attempted at once, so most sends and
 * receives complete without waiting for readiness. The loop tries a send or a receive itself
 * when it registers one on a stream socket with no other operation registered, and a send-to or
 * receive-from on a datagram socket with no other operation of the same direction registered:
 * one that completes is answered from the loop without a hand-over; one that would block goes
 * to the worker with its progress. Answers of one direction keep their order; a send's and a
 * receive's answers come as their operations end.
 * A socket has a channel while one of its
 * chains is non-empty. When all 255 socket channels are taken, only operations that need a new
 * channel (one that would block on a socket without a channel, and those queued behind it on the
 * same socket) wait, in order; cancels, time-outs, operations on sockets that already have a
 * channel and operations that complete at once are still served.
 *
 * Threads: every function here is for the loop thread (through the device table of
 * asyn_frame.h). The worker owns the chains and the selector; the loop owns the node set, each
 * node's hand-over count and its list of messages. Messages stay the loop's, descriptors their
 * owners': shut-down frees the nodes and closes no socket. An internal fault ends the worker
 * (critical error word); the loop keeps running and the operations left end by their timeouts,
 * whose callbacks carry the worker's error. */
#ifndef ASYN_FRAME_SOCKET_REACTOR_H
#define ASYN_FRAME_SOCKET_REACTOR_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

enum { SOCKET_REACTOR_CHANNELS = 256 };

/* Starts the worker; *complete_wait receives the read end of its completion notice. */
int init_socket_reactor(s32* complete_wait);
int uninit_socket_reactor(void);

int register_socket_event(msg* m);
/* 2149 when the message's socket has no node; 2148 in the wrong state. */
int unregister_socket(msg* m, u8 new_state);
/* The next answered message, *out null when none is left; pending_op_count is set to the
 * number of other operations still registered on its socket. */
int get_complete_socket_msg(msg** out);
/* Cancels every operation of the socket: each is answered -2 through the loop, once. */
int cancel_socket(u32 socket);
int peek_op_count(u32 socket, u32* count);

#endif
