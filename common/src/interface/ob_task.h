/* Threads, mutexes and condition variables over POSIX threads.
 *
 * Any thread may call these. A lock or condition record belongs to its caller, who initialises
 * it before use and uninitialises it once no thread uses it any more. Every thread that the
 * library starts calls ob_ignore_signal() first. Failures answer the POSIX error number and
 * leave nothing created. */
#ifndef OB_TASK_H
#define OB_TASK_H

#include <pthread.h>

#include "common/ob_define.h"

typedef pthread_t ob_task_handle;
typedef void* (*ob_task_proc)(void* arg);
typedef pthread_mutex_t ob_task_lock_t;
typedef pthread_cond_t ob_task_cond_t;

/* The stack size used when ob_create_task() is given 0. */
#define OB_DEFAULT_TASK_STACK (64 * 1024)

/* Starts a joinable thread running proc(arg) with the given stack size (0 = 64 KiB; sanitizer
 * builds multiply it by 8, since their frames are far larger). */
s32 ob_create_task(ob_task_proc proc, u32 stack_size, void* arg, ob_task_handle* out_handle);
/* Joins the thread. */
s32 ob_finish_task(ob_task_handle handle);
/* The calling thread's kernel thread id. */
u32 ob_get_self_taskid(void);
/* Ignores SIGPIPE for the process; always 0. */
s32 ob_ignore_signal(void);
/* Detaches the calling thread. */
s32 ob_pthread_detach(void);

s32 ob_init_task_lock(ob_task_lock_t* lock);
s32 ob_uninit_task_lock(ob_task_lock_t* lock);
s32 ob_task_lock(ob_task_lock_t* lock);
s32 ob_task_unlock(ob_task_lock_t* lock);

s32 ob_init_task_cond(ob_task_cond_t* cond);
s32 ob_uninit_task_cond(ob_task_cond_t* cond);
s32 ob_task_cond_signal(ob_task_cond_t* cond);
/* Waits with the lock held by the caller; the lock is held again on return. */
s32 ob_task_cond_wait(ob_task_cond_t* cond, ob_task_lock_t* lock);

#endif
