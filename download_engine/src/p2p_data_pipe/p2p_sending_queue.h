/* The P2P pipe's sending queue: the commands waiting while another is with the device, in eight
 * lists, 0 the most urgent. Where a command goes, and what goes before it:
 *
 *   cancel (108)               list 0, list 1 emptied first (pending requests are dropped)
 *   request (106)              list 1
 *   fin_resp (116)             list 1, list 5 emptied first
 *   interested (102), 104      list 2, emptied first (only the newest is kept)
 *   cancel_resp (109)          list 3, list 5 emptied first
 *   choke (113)                list 4, lists 5 and 4 emptied first
 *   unchoke (114)              list 4, emptied first
 *   request_resp (107)         list 5; refused (11280) while it holds more than the upload limit
 *   interested_resp (103)      list 6, emptied first
 *   keepalive (105)            list 7
 *   110, 111, 112, 115         refused (-1)
 *   handshake and its response (100, 101) go to list 0: they are only ever queued behind
 *   nothing else, and nothing may overtake them.
 *
 * Every push first empties list 7, so a waiting keepalive goes whenever another command is
 * queued. A pop takes the head of the lowest-numbered non-empty list. Emptying a list, a refused
 * push and the queue's destruction free the commands' buffers (ptl_free_cmd_buffer).
 *
 * Engine thread only. */
#ifndef P2P_DATA_PIPE_P2P_SENDING_QUEUE_H
#define P2P_DATA_PIPE_P2P_SENDING_QUEUE_H

#include "common/ob_define.h"

#define P2P_SENDING_LISTS 8
#define P2P_DEFAULT_UPLOAD_DATA_NUM 18

struct p2p_queued_cmd {
  char* _buffer;
  u32 _len;
  u8 _cmd_type;
};

struct p2p_sending_queue;

/* 1025 without memory. */
int p2p_sending_queue_create(struct p2p_sending_queue** out);
/* Frees every queued buffer and the queue; clears *queue. */
void p2p_sending_queue_destroy(struct p2p_sending_queue** queue);

/* The buffer belongs to the queue from here on (freed at once when refused). upload_limit:
 * "p2p.p2p_upload_data_num". */
int p2p_sending_queue_push(struct p2p_sending_queue* queue, u8 cmd_type, char* buffer, u32 len,
                           u32 upload_limit);
/* The next command (its buffer now the caller's); -1 when the queue is empty. */
int p2p_sending_queue_pop(struct p2p_sending_queue* queue, struct p2p_queued_cmd* out);
/* Commands in one list, and in all. */
u32 p2p_sending_queue_list_size(const struct p2p_sending_queue* queue, u32 list);
u32 p2p_sending_queue_size(const struct p2p_sending_queue* queue);

#endif
