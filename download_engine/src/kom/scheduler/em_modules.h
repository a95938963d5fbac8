/* The service's modules as the scheduler starts, ticks and stops them: one ordered table, and
 * the calls the scheduler makes into them.
 *
 * The scheduler's start brings the modules up in table order (the local task manager, the VOD
 * registry, the tree manager, the mini HTTP requests, the torrent seed parser, then the account
 * and cloud clients, whose results are ignored) and takes them down in the reverse order. A
 * module that is not built yet is a stand-in whose start, stop and calls answer 0 and write their
 * name into a call log for the tests; its issue replaces it.
 *
 * Threads: the service thread. The table is installed before kom_init (without one, kom_init
 * uses the service's default) and stays while the service runs. */
#ifndef KOM_SCHEDULER_EM_MODULES_H
#define KOM_SCHEDULER_EM_MODULES_H

#include <string>
#include <vector>

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

struct em_module {
  const char* name;
  s32 (*init)(void);
  s32 (*uninit)(void);
  s32 result_ignored; /* a failing start is logged no further and does not end the service's */
};

struct em_service_modules {
  const em_module* modules; /* in start order */
  u32 module_count;
  /* The ticks, every 1000 ms: the local task manager's, then the tree manager's. */
  s32 (*dt_scheduler)(void);
  s32 (*trm_scheduler)(void);
  /* The first step. */
  s32 (*dt_load_tasks)(void);
  s32 (*trm_load_default_tree)(void);
  /* Network and engine events. */
  s32 (*dt_stop_all_waiting_tasks)(void);
  s32 (*dt_clear_running_tasks_before_restart_ko)(void);
  s32 (*dt_restart_tasks)(void);
  s32 (*mini_clear)(void);
  /* The clear-up step of kom_uninit. */
  s32 (*trm_clear)(void);
  s32 (*dt_clear)(void);
  /* The torrent seed parser's default text-encoding mode. */
  s32 (*em_tp_set_default_switch_mode)(s32 mode);
  /* The mini HTTP client's plain GET (em_http_get_impl), for the statistics reports. */
  s32 (*http_get)(const t_kom_http_get_para* request, u32* handle, s32 pause_word);
};

/* The table in use: the installed one, else the service's default, else the stand-ins. */
const em_service_modules* em_modules(void);
/* The stand-ins' table. */
const em_service_modules* em_standin_modules(void);
/* Installs a table (null: back to the default). */
void em_set_modules(const em_service_modules* modules);
/* The service's default table, with the modules built so far (the layer above the modules sets
 * it before the start: kom_init does). */
void em_set_default_modules(const em_service_modules* modules);

/* Test seam: the stand-ins' calls, as "name" or "name(arg)", oldest first. Any thread. */
std::vector<std::string> em_test_standin_calls(void);
void em_test_clear_standin_calls(void);

#endif
