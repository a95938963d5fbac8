/* Test seams of the service loop. Not for service code. */
#ifndef KOM_EM_ASYN_FRAME_EM_TEST_H
#define KOM_EM_ASYN_FRAME_EM_TEST_H

#include "common/ob_define.h"

/* The next em_post_message_from_other_thread answers code without posting. */
void em_test_fail_next_post(s32 code);
/* The loop ends with code before it runs its next mailbox function or waits again, as a failing
 * cycle would. */
void em_test_inject_loop_error(s32 code);
/* Sets the msgid counter: the next message gets the id that follows `last`. */
void em_test_set_last_msgid(u32 last);

#endif
