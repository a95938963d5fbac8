/* The P2SP data manager: the data side of one P2SP task (its file, the data that pipes
 * deliver, block checks, content ids).
 *
 * Only the record's name and its owner look-up are declared so far; the data manager module
 * completes them. Engine thread only. */
#ifndef DATA_MANAGER_DATA_MANAGER_H
#define DATA_MANAGER_DATA_MANAGER_H

struct data_manager;
struct download_task;

/* The task that owns the data manager; null when none. */
struct download_task* dm_get_task_ptr(struct data_manager* dm);

#endif
