/* The three global pipe function tables: the common table of P2SP tasks (the P2SP data manager
 * behind every pipe), the speedup table (one file of a BitTorrent task fetched over HTTP, FTP or
 * P2P pipes) and the BitTorrent table (peer-wire pipes). The connect manager hands them to its
 * pipe interfaces; the sinks' modules, which lie above it, fill them in when they start: the
 * data manager the common one (data_manager/dm_pipe_table.h), the BitTorrent module the other
 * two (bt_download/bt_pipe_tables.h), and empty them when they stop. Between the two the tables
 * are never changed, so pipes read them without care; a table not filled has only empty slots.
 *
 * Threads: engine thread only. Ownership: the tables are this module's; the getters hand out
 * pointers that stay valid for the life of the process. */
#ifndef CONNECT_MANAGER_PIPE_FUNCTION_TABLES_H
#define CONNECT_MANAGER_PIPE_FUNCTION_TABLES_H

#include "connect_manager/pipe_function_table.h"

struct pipe_function_table* pft_get_common_pipe_function_table(void);
struct pipe_function_table* pft_get_speedup_pipe_function_table(void);
struct pipe_function_table* pft_get_bt_pipe_function_table(void);

#endif
