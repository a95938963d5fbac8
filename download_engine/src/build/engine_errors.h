/* The error catalogue: the name and a short text of every code the engine can answer.
 *
 * The rows come from the modules' error lists (the NAME_ERRORS(X) macros beside their enums,
 * ob_define.h), one row per value, under the name of the list that holds it; a name that another
 * module gives the same value as an alias answers with the listed name. Besides the rows:
 * 0 and -1; a task's detailed failure code (bit 0x80000000, pt_get_detail_err_code), named by the
 * origin's error in its low 16 bits; HTTP status codes 300 to 599, which end HTTP pipes; and the
 * system's errno values, which the platform layer passes through. A few errno values share their
 * numbers with the data manager's statuses: nb_error_name answers the status, the
 * nb_source_error_ pair the errno value.
 *
 * A module with a new range writes its list beside its enum and adds its one line to the table in
 * engine_errors.cpp. A layer above the engine keeps a catalogue of its own rows (NB_ERROR_ROW) and
 * hands every other code to nb_error_name and nb_error_text.
 *
 * Threads: any thread; the table is constant. The strings answered are static. */
#ifndef BUILD_ENGINE_ERRORS_H
#define BUILD_ENGINE_ERRORS_H

#include <span>

#include "common/ob_define.h"

struct nb_error_row {
  s32 code;
  const char* name;
  const char* text;
};
#define NB_ERROR_ROW(name, code, text) {(code), #name, (text)},

/* The name of the code ("TM_ERR_NO_SUCH_TASK", "HTTP_STATUS", "ENOENT"), "UNKNOWN" for a code no
 * list holds. */
const char* nb_error_name(s32 code);
/* A short text of what the code means; never null. */
const char* nb_error_text(s32 code);
/* The same for a code that a source ended with (a connection's or a server's error, as a task
 * that fails for want of sources carries it, and the low 16 bits of a detailed failure code):
 * a system errno value comes before the data manager's statuses that share its number (99 to
 * 114: 111 is ECONNREFUSED there, not FILE_INFO_NO_MEMORY_FOR_CHECK). */
const char* nb_source_error_name(s32 code);
const char* nb_source_error_text(s32 code);
/* Whether the code is a status with which the data manager ends a task (a check, the file's
 * creation or a write failed). Such a task has its file created or its creation failed. */
bool nb_is_data_manager_status(s32 code);

/* Every row of the lists, in the table's order. */
std::span<const nb_error_row> nb_error_rows(void);

#endif
