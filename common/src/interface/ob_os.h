/* The clocks and sleeping; every function may be called from any thread. (The library's
 * start-up, ko_os_init, which needs the layers above this one, is in asyn_frame/ob_startup.h.)
 *
 * The clocks can be driven by a test: after ob_test_clock_enable(start) ob_time_ms() answers the
 * test clock's milliseconds (as a wrapping u32) and ob_time() its seconds, until
 * ob_test_clock_disable(). The test clock only moves through ob_test_clock_advance(); every
 * call is thread-safe. */
#ifndef OB_OS_H
#define OB_OS_H

#include "common/ob_define.h"

/* Sleeps for ms milliseconds of the wall clock (retrying after signals). */
void ob_sleep(u32 ms);
/* Seconds since the epoch (or the test clock's seconds); errno when the clock cannot be read. */
s32 ob_time(u32* seconds);
/* Milliseconds of the wall clock, seconds x 1000 + microseconds / 1000, as a wrapping u32
 * (or the test clock's milliseconds); errno when the clock cannot be read. */
s32 ob_time_ms(u32* ms);
/* ob_time_ms's value, 0 when the clock cannot be read: for the timers and speed counters that
 * only compare two readings. */
inline u32 ob_now_ms(void) {
  u32 ms = 0;
  ob_time_ms(&ms);
  return ms;
}

/* The urgent log (common/ob_logger.h) lies above the platform layer: the logger hands its line
 * writer in here when its path is set and takes it back when the path is cleared, and the
 * platform's own lines (a failed close, ...) go through it, or nowhere while it is not set.
 * Any thread. */
typedef int (*ob_urgent_log_func)(const char* format, ...);
void ob_set_urgent_log(ob_urgent_log_func log);
ob_urgent_log_func ob_urgent_log(void);

/* Test seam: the clock. */
void ob_test_clock_enable(u64 start_ms);
void ob_test_clock_advance(u32 ms);
void ob_test_clock_disable(void);

#endif
