/* The P2SP task's functions in the tables of the modules below it.
 *
 * The data manager (dm_task_hooks.h), the HTTP pipe (http_pipe_hooks.h) and the task base
 * (dt_kind_hooks in download_task.h) reach the P2SP task only through their hook tables; the
 * P2SP task module fills them in when it starts and puts their defaults back when it stops (init_p2sp_task_module / uninit_p2sp_task_module).
 *
 * Threads: engine thread only, while no data manager or pipe runs. */
#ifndef P2SP_DOWNLOAD_P2SP_HOOKS_H
#define P2SP_DOWNLOAD_P2SP_HOOKS_H

void pt_install_hooks(void);
void pt_remove_hooks(void);

#endif
