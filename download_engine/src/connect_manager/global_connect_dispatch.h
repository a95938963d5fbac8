/* The once-a-second hook of the task manager into the connect managers. Each manager is driven
 * by its own dispatcher, so the hook has nothing to do. Engine thread only. */
#ifndef CONNECT_MANAGER_GLOBAL_CONNECT_DISPATCH_H
#define CONNECT_MANAGER_GLOBAL_CONNECT_DISPATCH_H

#include "common/ob_define.h"

/* Answers 0. */
int gcm_do_global_connect_dispatch(void);

#endif
