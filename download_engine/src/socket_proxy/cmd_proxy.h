/* Command proxies: a socket with a queue of outgoing commands and of receive records, torn down
 * by the rule that every socket owner of the engine follows (cancel what is pending, wait until
 * nothing is, then close).
 *
 * The manager keeps the list of live proxies; nothing in the engine creates one today, so the
 * list is made at start and whatever it holds is torn down at stop. Engine thread only. Every
 * buffer a proxy holds is its own (ob_malloc) and freed with it. */
#ifndef SOCKET_PROXY_CMD_PROXY_H
#define SOCKET_PROXY_CMD_PROXY_H

#include <deque>

#include "common/ob_define.h"

enum cmd_proxy_state {
  CMD_PROXY_CONNECTING = 1,
  CMD_PROXY_CONNECTED = 2,
  CMD_PROXY_CANCELLING = 3,
  CMD_PROXY_CLOSED = 4,
  CMD_PROXY_RECEIVING = 5
};

struct cmd_proxy {
  s32 sock;                        /* -1 once closed */
  u16 device_type;                 /* 1024 or 2048 */
  u32 state;                       /* cmd_proxy_state */
  std::deque<char*> commands;      /* queued commands, each an ob_malloc buffer */
  std::deque<char*> recv_records;  /* receive records, each an ob_malloc buffer */
  char* work_buffer;
  char* current_command;
  char* recv_buffer;
  u32 recv_len;
};

/* Tears the proxy down: with operations still pending a busy proxy cancels them and enters
 * state 3, and the teardown stops (1: call again later); with none pending the socket is closed
 * and the proxy with all its buffers freed (0). */
int cmd_proxy_destroy(cmd_proxy* proxy);

int init_cmd_proxy_module(void);
/* Destroys every listed proxy (as far as their sockets allow) and clears the list. */
int uninit_cmd_proxy_module(void);
/* The live proxies (the manager's list). */
std::deque<cmd_proxy*>& cmd_proxy_list(void);

#endif
