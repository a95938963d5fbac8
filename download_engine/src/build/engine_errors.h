/* The error catalogue: the name and a short text of every code the engine can answer.
 *
 * The rows come from the modules' error lists (the NAME_ERRORS(X) macros beside their enums,
 * ob_define.h), one row per value, under the name of the list that holds it; a name that another
 * module gives the same value as an alias answers with the listed name. Besides the rows:
 * 0 and -1; a task's detailed failure code (bit 0x80000000, pt_get_detail_err_code), named by the
 * origin's error in its low 16 bits; HTTP status codes 300 to 599, which end HTTP pipes; and the
 * system's errno values, which the platform layer passes through.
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
/* Every row of the lists, in the table's order. */
std::span<const nb_error_row> nb_error_rows(void);

#endif
