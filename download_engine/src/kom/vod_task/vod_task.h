/* The engine's streaming (VOD) tasks as the service sees them: ids from 0xA0000001 up name
 * them, never a local task. Their running status is read straight from the engine (engine task
 * = id - 0xA0000000); their information comes from a registry of VOD task records, which this
 * system starts and stops but never fills.
 *
 * Threads: the service thread (the module and the handler); vod_get_task_running_status on the
 * caller's thread, as the running status of local tasks is. */
#ifndef KOM_VOD_TASK_VOD_TASK_H
#define KOM_VOD_TASK_VOD_TASK_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define VOD_FIRST_TASK_ID 0xA0000001u
#define VOD_ENGINE_ID_BASE 0xA0000000u
#define VOD_RECORD_ID_START 0x80000000u

/* A registered VOD task. */
struct vod_task_record {
  u32 _flags; /* reported as the task type */
  u32 _engine_task_id;
  u32 _words[2]; /* reported in the last two words of t_kom_task_info */
};

s32 init_vod_module(void);
s32 uninit_vod_module(void);
/* Stops and deletes every registered record's engine task and frees the records. */
s32 vod_clear_tasks(void);

/* Handler of kom_get_task_info for VOD ids (kom_get_task_info_para): 102434 for an id that is not
 * registered, 1726 while the network is not up, else the engine's status of its task. */
s32 vod_get_task_info(void* para);
/* The engine's status of task id - 0xA0000000 (its error returned); the type word stays 0. */
s32 vod_get_task_running_status(u32 task_id, t_kom_running_status* out);

/* The engine's task state as the service's: 0 waiting, 3 success, 4 failed, 5 (stopped) paused,
 * 1 and 2 running; above 5 the value stays as it was (*state untouched). */
void vod_map_state(u32 engine_state, u32* state);

#endif
