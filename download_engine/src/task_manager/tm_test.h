/* Test seams of the task manager. Not for engine code.
 *
 * Threads: the engine thread (a test runs them on the loop), except
 * tm_test_fail_module_start, which is called before the engine thread starts. */
#ifndef TASK_MANAGER_TM_TEST_H
#define TASK_MANAGER_TM_TEST_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"
#include "download_task/download_task.h"

/* The port the liveness server is bound to (0 while it is down). */
u16 tm_test_check_server_port(void);
/* How many times the liveness server has been started since the engine started. */
u32 tm_test_check_server_starts(void);
/* The address the liveness server is bound to and the probe connects to (network order). */
u32 tm_test_check_server_address(void);

/* Engine thread: the next task id is last + 1 (1 when that is 0). */
void tm_test_set_last_task_id(u32 last);

/* Probe answers fed by the test: while injection is on, each probe takes the next queued
 * connect answer (0 success, 111 refused, any other error) instead of connecting, and a probe
 * that finds the queue empty waits for the next second. Engine thread. */
void tm_test_probe_inject(s32 on);
void tm_test_probe_push(s32 errcode);
u32 tm_test_probe_queued(void);
/* The check's state: consecutive failures, successes, refusals, and the paused and restart
 * flags. Engine thread. */
struct tm_test_check_state {
  u32 _failures;
  u32 _successes;
  u32 _refusals;
  s32 _paused;
  s32 _restart;
};
void tm_test_get_check_state(struct tm_test_check_state* out);

/* The start order of the engine's modules: their count and names. */
u32 tm_test_module_count(void);
const char* tm_test_module_name(u32 index);
/* Makes the start of the module at index answer `error` at the next tm_init (-1: none). */
void tm_test_fail_module_start(s32 index, s32 error);
/* The modules stopped by the last failed start or the last stop, in the order they were
 * stopped; at most capacity names are written; answers how many were stopped. */
u32 tm_test_stopped_modules(const char** out, u32 capacity);

/* Engine thread: the task with that id, or null. */
struct download_task* tm_test_find_task(u32 task_id);
/* The id of the one-second timer (0 when it is not running). Engine thread. */
u32 tm_test_update_timer_id(void);
/* The one-second timer's handler, for a test that drives it on the engine thread. */
void tm_handle_update_info_timeout(msg_info* info, s32 errcode, s16 remain, u32 elapsed,
                                   u32 msgid);

#endif
