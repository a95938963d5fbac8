/* The critical error word: a failing thread stores its code here; the event loop hands it to
 * callbacks in place of -1 and the engine API answers it on every call while it is set.
 *
 * Threads: any thread; the word is atomic, the last writer wins. A non-zero code also writes
 * "set_critical_error:<code>" and a call-stack dump to the urgent log. */
#ifndef OB_ERRCODE_H
#define OB_ERRCODE_H

#include "common/ob_define.h"

void set_critical_error(s32 code);
/* The stored code, 0 for none. */
s32 get_critical_error(void);

#endif
