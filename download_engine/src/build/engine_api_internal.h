/* What the engine API's source files share: the common prologue, the posting of a call's
 * record and the check of texts that travel into request headers. Any thread but the engine
 * thread. */
#ifndef BUILD_ENGINE_API_INTERNAL_H
#define BUILD_ENGINE_API_INTERNAL_H

#include "common/ob_define.h"
#include "task_manager/task_manager.h"

/* -1 on the engine thread and when the engine is not loaded; the critical error word when it is set (268435455 as -1);
 * else 0. */
int ko_prologue(void);
/* 1 while the loaded flag is set. */
int ko_is_loaded(void);
/* 1 on the engine thread, where no ko_ call may wait for the engine. */
int ko_on_engine_thread(void);
/* Posts the call's record (head first) and waits for the handler's answer (268435455 as -1). */
int ko_post_call(tm_handler handler, struct tm_post_para* head);
/* 1 when none of the length characters of text is CR, LF or NUL (a null text of length 0 is
 * fine), else 0. */
int ko_is_header_safe(const char* text, u32 length);

#endif
