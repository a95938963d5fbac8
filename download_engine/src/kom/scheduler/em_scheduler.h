/* The scheduler: the service's spine on its own thread.
 *
 * It starts and stops the service's modules (em_modules.h), owns the service's network state
 * (0 down, 1 connecting, 2 up, 3 refused by the platform), starts the download engine only when
 * something needs it and restarts it after an engine failure, copies the service settings into
 * the engine when it starts it, and runs the 1000 ms tick: network and engine supervision, then
 * the modules' ticks. It holds the handlers of the simple service calls.
 *
 * em_init is the service loop's start callback (its argument the system path of kom_init),
 * em_uninit its stop callback. Every function here runs on the service thread, except
 * em_get_system_path (em_common.h) and em_is_task_auto_start, which other service threads read.
 * Handlers take their call records (kom_call_para.h) and answer through em_post_answer. */
#ifndef KOM_SCHEDULER_EM_SCHEDULER_H
#define KOM_SCHEDULER_EM_SCHEDULER_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define EM_RESERVE_FILE_NAME "kom_empty_disk_file.dat"
/* At or below this free space (KiB) the start needs the reserve file to give room. */
#define EM_MIN_FREE_DISK_KIB 1024

/* Network states. */
enum em_network_state {
  EM_NET_DOWN = 0,
  EM_NET_CONNECTING = 1,
  EM_NET_UP = 2,
  EM_NET_REFUSED = 3 /* the platform answered 1727 */
};

/* ---- module life ---- */

/* The start: the free-disk guard (28 with 1024 KiB or less free and no reserve file to delete),
 * the writable test, the settings store, the modules, the tick and the first step. 102438 for
 * an empty path; else 0 or the first error, with what was started stopped again. */
s32 em_init(void* system_path);
/* The stop: the tick and the next step cancelled, the modules stopped in reverse order, the
 * engine stopped, the settings store saved and stopped, "em_uninit SUCCESS Bye-bye!" logged. */
s32 em_uninit(void* arg);
/* Handler of kom_uninit's clear-up step (an em_post_para): cancels the next step and the tick,
 * clears the tree manager, the local task manager and the mini HTTP requests; answers 0. */
s32 em_clear(void* para);

s32 em_is_task_auto_start(void);
/* Calls the task-state callback with (id, info, 0) when one is registered. */
void em_notify_task_state_changed(u32 task_id, const t_kom_task_info* info);
/* Reads "system.download_path" into buffer (256 bytes), whose text is the default. */
s32 em_get_download_path_imp(char* buffer);

/* ---- network and engine ---- */

/* 1 when the network is up; with start 1 a network that is down is started (0 is answered). */
s32 em_is_net_ok(s32 start);
/* 0 when the engine runs or its start waits for the network (pending); else the start's error. */
s32 em_start_ko(void);
/* 1 while the engine started by the service runs; an engine whose loop died is restarted first
 * (with the urgent line "em_is_ko_running:critical error !!! "). */
s32 em_is_ko_running(void);
s32 em_restart_ko(void);
/* The delayed start: 102415 within 1000 ms of the previous attempt; then em_start_ko and the
 * saved running tasks started again. */
s32 em_start_ko_sub_step(void);
/* The running tasks saved and stopped, then the engine stopped. */
s32 em_stop_ko_sub_step(void);
s32 em_set_ko_config(void);
s32 em_init_network_impl(u32 access_point_id);
s32 em_uninit_network_impl(s32 stop_waiting);
s32 em_init_default_network(void);
/* The platform's connection result (its callback). */
s32 em_notify_init_network(u32 access_point_id, s32 result, u32 net_type);
/* The service's network state (em_network_state). */
s32 em_get_network_state(void);

/* ---- handlers of the service calls ---- */

s32 em_init_network(void* para);
s32 em_get_network_status(void* para);
s32 em_set_default_encoding_mode(void* para);
s32 em_set_download_path(void* para);
s32 em_set_task_state_changed_callback(void* para);
s32 em_set_download_limit_speed(void* para);
s32 em_set_task_auto_start(void* para);
s32 em_set_ui_version(void* para);
s32 em_extract_ed2k_url(void* para);

#endif
