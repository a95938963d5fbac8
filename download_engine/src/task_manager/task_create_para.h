/* Creation records that the engine API fills for the task manager and hands to the BitTorrent
 * and eMule task modules. Defined in task_manager/task_manager.h; the task modules take them by
 * pointer. The record is owned by the caller for the duration of the create call. Engine thread
 * only. */
#ifndef TASK_CREATE_PARA_H
#define TASK_CREATE_PARA_H

struct bt_task_create_para;
struct emule_task_create_para;

#endif
