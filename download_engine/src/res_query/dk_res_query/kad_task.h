/* The KAD search for sources of an eD2k file hash: row 1 of the logic table.
 *
 * The task runs a source search (find_source_handler.h) of the file's hash and size; sources
 * go to the KAD result handler. Threads: engine thread only. */
#ifndef DK_RES_QUERY_KAD_TASK_H
#define DK_RES_QUERY_KAD_TASK_H

#include <vector>

#include "common/ob_define.h"
#include "res_query/dk_res_query/dk_task.h"
#include "res_query/dk_res_query/find_node_handler.h"
#include "res_query/dk_res_query/find_source_handler.h"

struct kad_task {
  dk_task _head;
  find_source_handler _search;
};

/* A contact of a KAD answer (25 bytes on the wire). */
struct kad_contact {
  u8 _id[16];
  u32 _ip; /* network order */
  u16 _udp_port;
  u16 _tcp_port;
  u8 _version;
};

int kad_task_logic_create(dk_task** out);
int kad_task_logic_init(dk_task* task);
int kad_task_logic_update(dk_task* task);
int kad_task_logic_uninit(dk_task* task);
int kad_task_logic_destory(dk_task* task);
int kad_task_set_file_size(dk_task* task, u64 file_size);
/* The KAD lookups' answer handling: every contact (answer: std::vector<kad_contact>) offered
 * as a new node, then the sender removed. */
int kad_find_node_response_handler(find_node_handler* lookup, u32 ip, u16 port, u32 extra,
                                   void* answer);
/* The KAD socket's receive handling (kad_packet_handler.cpp): 0 for packets it ignores, the
 * reader's code for a short one, 19458 for an unknown protocol byte, the inflater's code for
 * a packed one that does not inflate. */
int kad_recv_handle_recv_packet(u32 ip, u16 port, char* bytes, u32 length);

#endif
