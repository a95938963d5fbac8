/* The send throttle that every eMule connection shares: at most three large sends (more than
 * 1,024 bytes) in flight at once; an upload that is refused waits in the throttle's list and is
 * resumed, in order, when a large send completes.
 *
 * A completion that leaves three large sends in flight counts a stall; above 100 stalls in a row
 * the throttle forgets everything (in-flight count, stalls, waiting list), as when completions
 * were lost. Any other completion resets the stall count.
 *
 * Threads: engine thread only. Codes: 0; 20481 a large send while three are in flight. */
#ifndef EMULE_EMULE_PIPE_EMULE_SEND_THROTTLE_H
#define EMULE_EMULE_PIPE_EMULE_SEND_THROTTLE_H

#include "common/ob_define.h"

#define EMULE_PIPE_ERRORS(X) X(EMULE_ERR_SEND_BUSY, 20481, "three large eMule sends are already on their way")

enum emule_pipe_error {
  EMULE_PIPE_ERRORS(NB_ERROR_ENUM)
};

#define EMULE_LARGE_SEND 1024u
#define EMULE_LARGE_SENDS_IN_FLIGHT 3u
#define EMULE_THROTTLE_STALLS 100u

/* Resumes a waiting upload: called once per wait, when it may try again. */
typedef void (*emule_throttle_resume)(void* waiter);

/* Forgets everything (the module's start and stop). */
void emule_throttle_reset(void);
/* 0 and counted (a large one) or 20481; a send of up to 1,024 bytes always goes. */
int emule_throttle_begin_send(u32 size);
/* A send of that size completed (or failed): see above; then the waiters are resumed in order
 * while fewer than three large sends are in flight. */
void emule_throttle_send_done(u32 size);
/* The waiter joins the end of the list (once; a second wait keeps its place). */
void emule_throttle_wait(void* waiter, emule_throttle_resume resume);
/* The waiter leaves the list (a closing upload). */
void emule_throttle_leave(void* waiter);
u32 emule_throttle_in_flight(void);
u32 emule_throttle_waiting(void);

#endif
