/* The eMule module and task as the engine's task manager and reporter call them.
 *
 * This build has no eMule download: the module starts and stops with 0, emule_create_task
 * answers 20483 and makes nothing, the other task operations do nothing and answer 0, and the
 * look-ups find nothing (no name 4202, no CID 4219). Engine thread only. */
#ifndef EMULE_EMULE_TASK_H
#define EMULE_EMULE_TASK_H

#include "common/ob_define.h"
#include "download_task/download_task.h"
#include "emule/emule_data_manager/emule_data_manager.h"

#define EMULE_ERRORS(X) X(EMULE_ERR_DISABLED, 20483, "eMule download is switched off")

enum emule_error {
  EMULE_ERRORS(NB_ERROR_ENUM)
};

/* The creation record, filled by the engine API and defined by the task manager above. */
struct emule_task_create_para;

int emule_init_modular(void);
int emule_uninit_modular(void);

int emule_create_task(struct emule_task_create_para* para, struct download_task** out);
int emule_start_task(struct download_task* task);
int emule_stop_task(struct download_task* task);
int emule_delete_task(struct download_task* task);
int emule_update_task_info(struct download_task* task);
s32 emule_is_task_exist_by_gcid(struct download_task* task, const u8* gcid);
/* *length in: the buffer's room; out: the name's length. */
int emule_get_task_file_name(struct download_task* task, char* buffer, u32* length);
int emule_get_task_cid(struct download_task* task, u8* cid);

#endif
