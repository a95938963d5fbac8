// The loopback liveness check: a listening socket on the device's own address and a probe that
// connects to it once a second. When the probes keep failing the local network is taken to be
// down and every P2SP download is paused until the probes succeed again.
//
// The two sockets' operations are posted to the loop directly, with no record of their own:
// the server's accept is always pending, and one still pending when the engine stops must
// leave nothing behind.
#include <deque>
#include <vector>

#include "asyn_frame/device.h"
#include "asyn_frame/msg.h"
#include "common/ob_local_ip.h"
#include "common/ob_logger.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "interface/ob_socket.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "task_manager/task_manager.h"
#include "task_manager/tm_internal.h"
#include "task_manager/tm_test.h"

namespace {

constexpr u32 kProbeTimeoutMs = 30;
constexpr u32 kMaxFailures = 6;
constexpr u32 kMaxRefusals = 6;
constexpr u32 kResumeAfterSuccesses = 5;
constexpr s32 kBacklog = 2;
constexpr u32 kLoopback = 0x7F000001u;  // host order

struct check_state {
  s32 probe_sock = -1;
  s32 server_sock = -1;
  u16 server_port = 0;  // host order; 0 until the first start
  u32 server_address = 0;
  u32 failures = 0;
  u32 successes = 0;
  u32 refusals = 0;
  s32 paused = 0;
  s32 restart = 0;
  bool server_cancelling = false;
  u32 server_starts = 0;
  // test seam
  bool inject = false;
  std::deque<s32> answers;
};

check_state g_check;

// Sockets whose operations were still with the socket worker when the engine stopped: closed
// once the worker is gone (tm_check_network_force_close, or the next start).
std::vector<s32> g_left_open;

// The address the server listens on and the probe connects to: the device's own address, or
// loopback while it has none.
u32 probe_address() {
  const u32 local = ob_get_local_ip();
  return local != 0 ? local : ob_htonl(kLoopback);
}

void handle_connect(s32 errcode);

int post_op(s32 sock, u16 op, void* para, u32 timeout, msg_handler handler) {
  msg_info info{};
  info.device_id = static_cast<u32>(sock);
  info.reserved = 2;
  info.device_type = SOCKET_PROXY_TCP;
  info.device_op = op;
  info.para = para;
  return post_message(&info, handler, 1, timeout, nullptr);
}

u32 pending_ops(s32 sock) {
  u32 count = 0;
  peek_operation_count_by_device_id(static_cast<u32>(sock), SOCKET_PROXY_TCP, &count);
  return count;
}

void probe_connect_answer(msg_info* info, s32 errcode, s16, u32, u32) {
  if (g_check.probe_sock == -1 || static_cast<s32>(info->device_id) != g_check.probe_sock) return;
  socket_proxy_close(g_check.probe_sock);
  g_check.probe_sock = -1;
  handle_connect(errcode);
}

void start_probe() {
  if (g_check.inject) {
    if (g_check.answers.empty()) return;
    const s32 answer = g_check.answers.front();
    g_check.answers.pop_front();
    handle_connect(answer);
    return;
  }
  if (g_check.probe_sock != -1) return;
  s32 sock = -1;
  if (socket_proxy_create(&sock, OB_SOCK_STREAM) != SUCCESS) return;
  para_sockaddr para{};
  para.addr.family = OB_AF_INET;
  para.addr.port = ob_htons(g_check.server_port);
  para.addr.addr = g_check.server_address != 0 ? g_check.server_address : probe_address();
  g_check.probe_sock = sock;
  if (post_op(sock, OP_CONNECT, &para, kProbeTimeoutMs, probe_connect_answer) != SUCCESS) {
    socket_proxy_close(sock);
    g_check.probe_sock = -1;
  }
}

void handle_connect(s32 errcode) {
  if (errcode == SUCCESS) {
    g_check.failures = 0;
    g_check.refusals = 0;
    ++g_check.successes;
    if (g_check.paused && g_check.successes > kResumeAfterSuccesses &&
        tm_pause_download_except_task(nullptr, 0) == SUCCESS) {
      g_check.paused = 0;
      g_check.successes = 0;
    }
    return;
  }
  if (errcode == 111 || errcode == 61) {
    ++g_check.refusals;
  } else {
    g_check.refusals = 0;
  }
  if (errcode == MSG_ERR_CANCELLED) return;
  g_check.successes = 0;
  ++g_check.failures;
  if (g_check.failures <= kMaxFailures) {
    start_probe();
    return;
  }
  if (!g_check.paused) {
    write_urgent_to_file("tm_handle_connect error:%d,retry=%u,ok=%u,paused=%d,connection_refused=%u",
                         errcode, g_check.failures, 0u, g_check.paused, g_check.refusals);
    write_urgent_to_file("tm_handle_connect Connection time out,need pause all pipes!");
    // Only a walk that took the board counts; else the next failure tries again.
    if (tm_pause_download_except_task(nullptr, 1) == SUCCESS) g_check.paused = 1;
  } else if (g_check.refusals > kMaxRefusals) {
    write_urgent_to_file("tm_handle_connect error:%d,retry=%u,ok=%u,paused=%d,connection_refused=%u",
                         errcode, g_check.failures, 0u, g_check.paused, g_check.refusals);
    write_urgent_to_file("tm_handle_connect Connection refused,need restart server!");
    g_check.restart = 1;
    g_check.refusals = 0;
  }
}

void close_server() {
  socket_proxy_close(g_check.server_sock);
  g_check.server_sock = -1;
  g_check.server_cancelling = false;
}

int post_accept(s32 sock);

void server_accept_answer(msg_info* info, s32 errcode, s16, u32, u32) {
  const auto* p = static_cast<const para_accept*>(info->para);
  if (errcode == SUCCESS && p != nullptr && p->socket >= 0) socket_proxy_close(p->socket);
  const s32 sock = static_cast<s32>(info->device_id);
  if (g_check.server_sock == -1 || sock != g_check.server_sock) return;
  if (errcode == MSG_ERR_CANCELLED || g_check.server_cancelling) {
    if (pending_ops(sock) == 0) close_server();
    return;
  }
  if (errcode != SUCCESS) {
    // A listening socket that fails is started anew on the next second.
    g_check.restart = 1;
    return;
  }
  // The engine's own probe is the only client and needs nothing but the accept.
  if (post_accept(sock) != SUCCESS) g_check.restart = 1;
}

int post_accept(s32 sock) {
  para_accept para{};
  para.socket = -1;
  return post_op(sock, OP_ACCEPT, &para, MSG_TIMEOUT_NEVER, server_accept_answer);
}

}  // namespace

void tm_check_network_reset(void) {
  tm_check_network_force_close();
  g_check.probe_sock = -1;
  g_check.server_sock = -1;
  g_check.server_port = 0;
  g_check.server_address = 0;
  g_check.failures = 0;
  g_check.successes = 0;
  g_check.refusals = 0;
  g_check.paused = 0;
  g_check.restart = 0;
  g_check.server_cancelling = false;
  g_check.server_starts = 0;
}

int tm_check_network_server_start(void) {
  if (g_check.server_sock != -1) return SUCCESS;
  if (g_check.server_port == 0) {
    u32 port = TM_CHECK_SERVER_PORT;
    settings_get_int_item("task_manager.check_server_port", &port);
    g_check.server_port = static_cast<u16>(port);
  }
  s32 sock = -1;
  int ret = socket_proxy_create(&sock, OB_SOCK_STREAM);
  if (ret != SUCCESS) return ret;
  ob_sockaddr address{};
  address.family = OB_AF_INET;
  address.port = ob_htons(g_check.server_port);
  address.addr = probe_address();
  ret = socket_proxy_bind(sock, &address);
  if (ret == SUCCESS) ret = socket_proxy_listen(sock, kBacklog);
  ob_sockaddr bound{};
  if (ret == SUCCESS) ret = ob_getsockname(sock, &bound);
  if (ret == SUCCESS) {
    g_check.server_sock = sock;
    ret = post_accept(sock);
  }
  if (ret != SUCCESS) {
    socket_proxy_close(sock);
    g_check.server_sock = -1;
    return ret;
  }
  g_check.server_port = ob_ntohs(bound.port);
  g_check.server_address = bound.addr;
  ++g_check.server_starts;
  return SUCCESS;
}

int tm_check_network_server_stop(void) {
  if (g_check.server_sock == -1) return SUCCESS;
  if (g_check.server_cancelling) return 1;
  if (pending_ops(g_check.server_sock) == 0) {
    close_server();
    return SUCCESS;
  }
  g_check.server_cancelling = true;
  cancel_message_by_device_id(static_cast<u32>(g_check.server_sock), SOCKET_PROXY_TCP);
  return 1;
}

void tm_check_network_status(void) {
  if (g_check.restart) {
    if (tm_check_network_server_stop() != SUCCESS) return;
    if (tm_check_network_server_start() == SUCCESS) g_check.restart = 0;
    return;
  }
  start_probe();
}

void tm_check_network_uninit(void) {
  // The loop stops after this and its callbacks will not come. A socket that the worker may
  // still hold is closed only after the worker has stopped.
  for (s32* sock : {&g_check.probe_sock, &g_check.server_sock}) {
    if (*sock == -1) continue;
    if (pending_ops(*sock) == 0) {
      socket_proxy_close(*sock);
    } else {
      cancel_message_by_device_id(static_cast<u32>(*sock), SOCKET_PROXY_TCP);
      g_left_open.push_back(*sock);
    }
    *sock = -1;
  }
  g_check.server_cancelling = false;
  g_check.inject = false;
  g_check.answers.clear();
}

void tm_check_network_force_close(void) {
  for (s32 sock : g_left_open) ob_close_socket(sock);
  g_left_open.clear();
}

// ---- test seams ----

u16 tm_test_check_server_port(void) {
  return g_check.server_sock != -1 ? g_check.server_port : 0;
}
u32 tm_test_check_server_starts(void) { return g_check.server_starts; }
u32 tm_test_check_server_address(void) { return g_check.server_address; }
void tm_test_probe_inject(s32 on) {
  g_check.inject = on != 0;
  g_check.answers.clear();
}
void tm_test_probe_push(s32 errcode) { g_check.answers.push_back(errcode); }
u32 tm_test_probe_queued(void) { return static_cast<u32>(g_check.answers.size()); }
void tm_test_get_check_state(tm_test_check_state* out) {
  out->_failures = g_check.failures;
  out->_successes = g_check.successes;
  out->_refusals = g_check.refusals;
  out->_paused = g_check.paused;
  out->_restart = g_check.restart;
}
