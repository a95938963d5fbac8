/* Small services that every part of the task-manager service shares: its system directory,
 * its version and the test of the engine's version, and the names of its error codes.
 *
 * Threads: em_set_system_path on the service thread at the start (before the modules start);
 * the rest from any thread. */
#ifndef KOM_EM_COMMON_EM_COMMON_H
#define KOM_EM_COMMON_EM_COMMON_H

#include "common/ob_define.h"

/* The room of the system path, terminator included. */
#define EM_SYSTEM_PATH_SIZE 512

/* Keeps the first length characters (at most 511) of the service's system directory. */
void em_set_system_path(const char* path, u32 length);
/* The system directory given to kom_init; empty before the start. */
const char* em_get_system_path(void);

/* The service's own version. */
#define EM_VERSION "1.8.0"

/* Copies "1.8.0" (at most size - 1 characters) and, when the whole of it fits, " -- " and the
 * engine's version text. 1624 for a null buffer or size 0. */
int em_get_version(char* buffer, u32 size);
/* 1 when the engine's version text (dot-separated decimal numbers A.B.C...) is at least 1.3.3:
 * A above 1, or A = 1 and B above 3, or A = 1, B = 3 and C above 2; each number examined must
 * be followed by a dot ("2" and "1.3.3" fail, "2.0" and "1.3.3.0" pass). Else 0. */
int em_is_version_ok(const char* version);
/* em_is_version_ok on the engine's version (em_engine()->get_version). */
int em_is_ko_version_ok(void);

#endif
