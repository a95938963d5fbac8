/* The statistics reporter's calls posted through the API door (ko_reporter_set_version,
 * ko_reporter_new_install): their records and the handlers that run them on the engine thread
 * and hand the reporter's answer back (reporter/reporter_mobile.h does the work).
 *
 * Threads: the handlers run on the engine thread. Ownership: the records are the caller's; the
 * version text is read during the call only. */
#ifndef TASK_MANAGER_TM_REPORTER_CALLS_H
#define TASK_MANAGER_TM_REPORTER_CALLS_H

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

/* Sets the partner id and the version the reports carry; the reporter's answer. */
s32 reporter_set_version_handle(void* para);
/* Records the install (0 without the reporter's directory, which records nothing). */
s32 reporter_new_install_handle(void* para);

#endif
