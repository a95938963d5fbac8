/* The statistics reporter as the engine's start and stop and the engine API call it: module
 * start and stop, the forced close of its sockets after the engine thread has stopped, and the
 * two handlers that the API posts (version, new install).
 *
 * This build sends no reports yet: every function answers 0 and the handlers only write their
 * answer (0) and signal the caller.
 *
 * Threads: the engine thread, except force_close_report_module_res (any thread once the
 * engine thread has stopped). Ownership: texts in the records are the caller's. */
#ifndef REPORTER_REPORTER_INTERFACE_H
#define REPORTER_REPORTER_INTERFACE_H

#include "common/ob_define.h"
#include "task_manager/task_manager.h"

/* ko_reporter_set_version's record. */
struct reporter_set_version_para {
  struct tm_post_para _head;
  const char* _ver;
  s32 _product;
  s32 _partner_id;
};

/* ko_reporter_new_install's record. */
struct reporter_new_install_para {
  struct tm_post_para _head;
  s32 _value;
};

/* The reporter's directory (the user-action file "uac" lies in it), set by the service's
 * start before its thread runs, and forgotten by reporter_uninit. -1 when length exceeds 492.
 * Any thread (the service's controlling thread). */
int reporter_init(const char* directory, u32 length);
int reporter_uninit(void);

int init_reporter_module(void);
int uninit_reporter_module(void);
int force_close_report_module_res(void);

s32 reporter_set_version_handle(void* para);
s32 reporter_new_install_handle(void* para);

#endif
