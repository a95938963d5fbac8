/* Test seams of the event framework. Not for engine code. */
#ifndef ASYN_FRAME_AF_TEST_H
#define ASYN_FRAME_AF_TEST_H

#include "common/ob_define.h"

/* Sets the msgid counter: the next message gets the id that follows `last`. */
void asyn_frame_test_set_last_msgid(u32 last);
/* 1 while the socket worker has answers that the loop has not taken yet (0 without a worker).
 * Lets a test on the loop thread wait until an operation in flight has completed. */
bool socket_reactor_test_has_answers(void);

#endif
