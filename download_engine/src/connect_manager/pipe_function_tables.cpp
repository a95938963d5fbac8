// The three global pipe function tables (see pipe_function_tables.h).
#include "connect_manager/pipe_function_tables.h"

namespace {

// Static storage starts every slot as null, so a pi_ call made before a table is filled gets the
// empty-slot answer instead of calling a garbage pointer.
pipe_function_table g_common_table;
pipe_function_table g_speedup_table;
pipe_function_table g_bt_table;

}  // namespace

pipe_function_table* pft_get_common_pipe_function_table(void) { return &g_common_table; }
pipe_function_table* pft_get_speedup_pipe_function_table(void) { return &g_speedup_table; }
pipe_function_table* pft_get_bt_pipe_function_table(void) { return &g_bt_table; }
