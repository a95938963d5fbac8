/* The KAD search for sources of an eD2k file hash: row 1 of the logic table.
 *
 * The task runs a source lookup of the file's hash and size; sources go to the KAD result
 * handler. The KAD packets come with the KAD protocol; until then the receive handling drops
 * what arrives and KAD lookups send nothing. Threads: engine thread only. */
#ifndef DK_RES_QUERY_KAD_TASK_H
#define DK_RES_QUERY_KAD_TASK_H

#include "common/ob_define.h"
#include "res_query/dk_res_query/dk_task.h"
#include "res_query/dk_res_query/find_node_handler.h"

struct kad_task {
  dk_task _head;
  find_node_handler _lookup; /* source search */
  u64 _file_size;
};

int kad_task_logic_create(dk_task** out);
int kad_task_logic_init(dk_task* task);
int kad_task_logic_update(dk_task* task);
int kad_task_logic_uninit(dk_task* task);
int kad_task_logic_destory(dk_task* task);
int kad_task_set_file_size(dk_task* task, u64 file_size);
/* The KAD lookups' request builder and answer handling (the KAD protocol; refused and ignored
 * in this build). */
int kad_build_find_node_cmd(const node_info* candidate, const k_distance* target, u8 lookup_type,
                            char** bytes, u32* length, u32* request_id);
int kad_find_node_response_handler(find_node_handler* lookup, u32 ip, u16 port, u32 extra,
                                   void* answer);
/* The KAD socket's receive handling. */
int kad_recv_handle_recv_packet(u32 ip, u16 port, char* bytes, u32 length);

#endif
