/* The scheduler: the service's start and stop on its own thread and the handlers of the simple
 * service calls.
 *
 * em_init is the service loop's start callback (its argument the system path given to
 * kom_init), em_uninit its stop callback; both run on the service thread. The handlers run on
 * the service thread with their call records (kom_call_para.h). */
#ifndef KOM_SCHEDULER_EM_SCHEDULER_H
#define KOM_SCHEDULER_EM_SCHEDULER_H

#include "common/ob_define.h"

/* Keeps the system path and starts the settings store. 102438 for an empty path; else 0 or the
 * store's error. */
s32 em_init(void* system_path);
/* Stops the settings store (saving it) and writes "em_uninit SUCCESS Bye-bye!" to the urgent
 * log; 0. */
s32 em_uninit(void* arg);
/* Handler of the clear-up step that kom_uninit posts (an em_post_para); answers 0. */
s32 em_clear(void* para);
/* Handler of kom_get_network_status (kom_s32_out_para): the platform's network status. */
s32 em_get_network_status(void* para);

#endif
