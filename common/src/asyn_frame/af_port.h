/* The event framework's narrow view of the platform layer and the runtime services: the
 * millisecond clock, sleeping, threads and the critical error word. Everything in the
 * framework reaches them through here. Any thread may call these. */
#ifndef ASYN_FRAME_AF_PORT_H
#define ASYN_FRAME_AF_PORT_H

#include <pthread.h>

#include "common/ob_define.h"

/* The platform's millisecond clock (a wrapping u32); 0 or its error. */
int af_time_ms(u32* ms);
void af_sleep_ms(u32 ms);
/* A joinable thread with the given stack size; 0 or the error. */
int af_start_thread(void* (*proc)(void*), u32 stack_size, void* arg, pthread_t* out);
void af_join_thread(pthread_t handle);
void af_ignore_sigpipe(void);
void af_set_critical_error(s32 code);
s32 af_get_critical_error(void);

#endif
