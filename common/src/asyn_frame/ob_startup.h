/* The library's start-up.
 *
 * ko_os_init() is called once per process, before any other function of the library, by the
 * application and by the service; ko_os_uninit() undoes it. Both are meant for one thread at a
 * time (the start-up thread); ko_os_is_initialized() may be asked from any thread. The start-up
 * lies above the platform layer, the containers and the event module, since it starts them. */
#ifndef OB_STARTUP_H
#define OB_STARTUP_H

#include "common/ob_define.h"

/* Starts the library: creation mask 002, the logging stub, the memory pools and the modules
 * that every thread relies on. 0 at once when already up; else the first failing step's error,
 * with the steps before it undone. log_conf_path names the log configuration file; its
 * directory receives the urgent log. */
s32 ko_os_init(const char* log_conf_path);
/* 1 while the library is up, else 0. */
s32 ko_os_is_initialized(void);
/* Undoes ko_os_init() in the reverse order; 0 also when the library was not up. */
s32 ko_os_uninit(void);

#endif
