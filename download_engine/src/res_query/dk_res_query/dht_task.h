/* The DHT search for peers of an info hash: row 0 of the logic table.
 *
 * The task runs a get_peers lookup (get_peers_handler.h); every peer it finds goes to the DHT
 * result handler with the task's requester. Threads: engine thread only. */
#ifndef DK_RES_QUERY_DHT_TASK_H
#define DK_RES_QUERY_DHT_TASK_H

#include "common/ob_define.h"
#include "res_query/dk_res_query/dk_task.h"
#include "res_query/dk_res_query/find_node_handler.h"

struct dht_task {
  dk_task _head;
  find_node_handler _lookup; /* get_peers */
  void* _requester;          /* to whom found peers are reported */
};

int dht_task_logic_create(dk_task** out);
int dht_task_logic_init(dk_task* task);
int dht_task_logic_update(dk_task* task);
int dht_task_logic_uninit(dk_task* task);
int dht_task_logic_destory(dk_task* task);
/* A candidate for the task's lookup, unless the lookup is already in status 1. */
int dht_add_node(dk_task* task, u32 ip, u16 port);
/* The DHT socket's receive handling (dht_recv_packet_handler.cpp): -1 for a datagram that is
 * not a dictionary, the parser's code for one that is not bencode, -1 or the digits' error for
 * a message without what it needs. */
int dht_recv_handle_recv_packet(u32 ip, u16 port, char* bytes, u32 length);

#endif
