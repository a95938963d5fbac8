/* Library start-up, the clocks and sleeping.
 *
 * ko_os_init() is called once per process, before any other function of the library, by the
 * application and by the service; ko_os_uninit() undoes it. Both are meant for one thread at a
 * time (the start-up thread). The clock and sleep functions may be called from any thread.
 *
 * The clocks can be driven by a test: after ob_test_clock_enable(start) ob_time_ms() answers the
 * test clock's milliseconds (as a wrapping u32) and ob_time() its seconds, until
 * ob_test_clock_disable(). The test clock only moves through ob_test_clock_advance(); every
 * call is thread-safe. */
#ifndef OB_OS_H
#define OB_OS_H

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

/* Sleeps for ms milliseconds of the wall clock (retrying after signals). */
void ob_sleep(u32 ms);
/* Seconds since the epoch (or the test clock's seconds); errno when the clock cannot be read. */
s32 ob_time(u32* seconds);
/* Milliseconds of the wall clock, seconds x 1000 + microseconds / 1000, as a wrapping u32
 * (or the test clock's milliseconds); errno when the clock cannot be read. */
s32 ob_time_ms(u32* ms);

/* Test seam: the clock. */
void ob_test_clock_enable(u64 start_ms);
void ob_test_clock_advance(u32 ms);
void ob_test_clock_disable(void);

#endif
