/* The urgent log, the only log of the system.
 *
 * Lines are appended to "de_urgent_file.txt" in the directory of the log configuration path
 * given to set_urgent_file_path() (ko_os_init passes its argument). Every line reads
 * "[year-month-day hour:minute:second:milliseconds,tid:<process id>]: <message>" in local time,
 * fields not zero-padded, for example "[2013-4-7 9:5:3:27,tid:812]: text".
 *
 * Threads: any thread. Each line opens the file, appends its pieces and closes it; the file is
 * opened in append mode, so pieces are never lost, but two lines written at the same moment by
 * two threads may interleave. Set the path once at start-up, before other threads log.
 * Failure: the log never reports its own failures beyond the return value. */
#ifndef OB_LOGGER_H
#define OB_LOGGER_H

#include "common/ob_define.h"

/* The room of the path, including the terminator. */
#define OB_URGENT_PATH_SIZE 512
#define OB_URGENT_FILE_NAME "de_urgent_file.txt"

/* Takes the directory of the log configuration path (up to its last '/', or "./" when it has
 * none; a path ending in '/' is the directory itself) and appends "de_urgent_file.txt". At most
 * 511 characters are kept. 1624 for a null or empty path (the path set before stays). */
int set_urgent_file_path(const char* log_conf_path);
/* Copies the current path (empty when none) into buffer; 1624 for a null buffer or size 0. */
int get_urgent_file_path(char* buffer, u32 size);
/* Forgets the path: later lines answer -1 (ko_os_uninit calls it). */
void clear_urgent_file_path(void);

/* Appends one line: the stamp, the thread part, the message (ob_vsnprintf, at most 511
 * characters) and "\n". -1 when no path is set; the open or write error otherwise. */
int write_urgent_to_file(const char* format, ...) OB_PRINTF_LIKE(1, 2);

/* Appends the current call stack (at most 20 frames, this function's own left out) between the
 * banners "***************print_strace start ********************" and
 * "***************print_strace end!********************" followed by an empty line. */
int print_strace_to_file(void);

#endif
