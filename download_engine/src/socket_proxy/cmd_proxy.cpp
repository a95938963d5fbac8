/*
 * Tears down command proxies in steps, since a socket may be closed only when no operation is
 * pending on it. The list merely holds pointers: destroying a proxy does not unlist it, so whoever
 * does so must remove the entry too.
 */
#include "socket_proxy/cmd_proxy.h"

#include "common/mempool.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

std::deque<cmd_proxy*> g_cmd_proxy_manager;

}  // namespace

int cmd_proxy_destroy(cmd_proxy* proxy) {
  if (!proxy) return OB_ERR_INVALID_ARGUMENT;
  if (proxy->state != CMD_PROXY_CLOSED && proxy->sock != OB_INVALID_SOCKET) {
    u32 pending = 0;
    socket_proxy_peek_op_count(proxy->sock, proxy->device_type, &pending);
    if (pending > 0) {
      // The state remembers that the cancel was sent, so repeated calls while operations drain
      // return 1 without cancelling again.
      if (proxy->state != CMD_PROXY_CANCELLING) {
        socket_proxy_cancel(proxy->sock, proxy->device_type);
        proxy->state = CMD_PROXY_CANCELLING;
      }
      return 1;
    }
    socket_proxy_close(proxy->sock);
    proxy->state = CMD_PROXY_CLOSED;
    proxy->sock = OB_INVALID_SOCKET;
  }
  for (char* c : proxy->commands) ob_free(c);
  for (char* r : proxy->recv_records) ob_free(r);
  ob_free(proxy->work_buffer);
  ob_free(proxy->current_command);
  ob_free(proxy->recv_buffer);
  // After a return of 0 the pointer is dead; after 1 the proxy and its buffers are still whole.
  delete proxy;
  return SUCCESS;
}

int init_cmd_proxy_module(void) {
  g_cmd_proxy_manager.clear();
  return SUCCESS;
}

int uninit_cmd_proxy_module(void) {
  for (cmd_proxy* proxy : g_cmd_proxy_manager) cmd_proxy_destroy(proxy);
  g_cmd_proxy_manager.clear();
  return SUCCESS;
}

std::deque<cmd_proxy*>& cmd_proxy_list(void) { return g_cmd_proxy_manager; }
