#include "res_query/res_query_impl.h"

#include <array>
#include <cstring>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "interface/ob_os.h"
#include "res_query/res_query_cmd_extractor.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_packet.h"
#include "res_query/res_query_setting.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// Kinds in the order of the module's start.
constexpr u32 kDeviceKinds[RQ_DEVICE_COUNT] = {RQ_KIND_SHUB,     RQ_KIND_PHUB,
                                               RQ_KIND_PARTNER_CDN, RQ_KIND_TRACKER,
                                               RQ_KIND_CDN_MANAGER, RQ_KIND_BT_HUB,
                                               RQ_KIND_EMULE_HUB};

std::array<hub_device, RQ_DEVICE_COUNT> g_devices;

u32 now_s() {
  u32 s = 0;
  ob_time(&s);
  return s;
}

void* as_user(hub_device* d) { return d; }
hub_device* device_of(void* user_data) { return static_cast<hub_device*>(user_data); }

void free_buffer(hub_device* d) {
  ob_free(d->buffer);
  d->buffer = nullptr;
  d->buffer_size = 0;
  d->received = 0;
}

void close_socket(hub_device* d) {
  if (d->sock >= 0) socket_proxy_close(d->sock);
  d->sock = -1;
  free_buffer(d);
}

void stop_retry_timer(hub_device* d) {
  if (d->retry_timer != 0) cancel_timer(d->retry_timer);
  d->retry_timer = 0;
}

// Makes room for need bytes, keeping what was received.
int reserve(hub_device* d, u32 need) {
  if (d->buffer != nullptr && d->buffer_size >= need) return SUCCESS;
  void* block = nullptr;
  int ret = ob_malloc(need, &block);
  if (ret != SUCCESS) return ret;
  if (d->buffer != nullptr) std::memcpy(block, d->buffer, d->received);
  ob_free(d->buffer);
  d->buffer = static_cast<char*>(block);
  d->buffer_size = need;
  return SUCCESS;
}

int execute(hub_device* d, bool from_commit);
void network_error(hub_device* d, s32 code);

// A cancellation that no time-out asked for: the module stops. Nobody is told.
void drop_cancelled(hub_device* d) {
  rq_free_cmd(d->current);
  d->current = nullptr;
  close_socket(d);
}

// The common prologue of the socket callbacks: true when the operation succeeded.
bool settle(hub_device* d, int errcode) {
  if (errcode == 0) return true;
  if (errcode == MSG_ERR_CANCELLED) {
    if (d->timeout_flag != 0) {
      d->timeout_flag = 0;
      network_error(d, RQ_ERR_TIMEOUT);
    } else {
      drop_cancelled(d);
    }
    return false;
  }
  network_error(d, errcode);
  return false;
}

// The command is done (answered): the next one goes out on the same connection.
void finish_current(hub_device* d) {
  rq_free_cmd(d->current);
  d->current = nullptr;
  d->received = 0;
  if (d->buffer_size > RQ_RECV_BUFFER_SIZE) free_buffer(d);  // a large reply's room goes
  execute(d, false);
}

int recv_partial(hub_device* d);
int on_recv(int errcode, u32, char*, u32 had_recv, void* user_data);
int on_cdn_recv(int errcode, u32, char*, u32 had_recv, void* user_data);

int start_receive(hub_device* d) {
  d->received = 0;
  int ret = reserve(d, RQ_RECV_BUFFER_SIZE);
  if (ret != SUCCESS) return ret;
  if (d->kind == RQ_KIND_CDN_MANAGER) {
    // The last byte stays a terminator: the text reply must fit in 1023 bytes.
    std::memset(d->buffer, 0, d->buffer_size);
    return socket_proxy_uncomplete_recv(d->sock, d->buffer, d->buffer_size - 1, on_cdn_recv,
                                        as_user(d));
  }
  return recv_partial(d);
}

int recv_partial(hub_device* d) {
  return socket_proxy_uncomplete_recv(d->sock, d->buffer + d->received,
                                      d->buffer_size - d->received, on_recv, as_user(d));
}

int on_send(int errcode, u32, const char*, u32, void* user_data) {
  hub_device* d = device_of(user_data);
  if (!settle(d, errcode)) return SUCCESS;
  const int ret = start_receive(d);
  if (ret != SUCCESS) network_error(d, ret);
  return SUCCESS;
}

int send_current(hub_device* d) {
  return socket_proxy_send(d->sock, d->current->request, d->current->len, on_send, as_user(d));
}

int on_connect(int errcode, u32, void* user_data) {
  hub_device* d = device_of(user_data);
  if (!settle(d, errcode)) return SUCCESS;
  const int ret = send_current(d);
  if (ret != SUCCESS) network_error(d, ret);
  return SUCCESS;
}

// The end of the HTTP header in the bytes received; 0 when it is not there yet.
u32 header_end(const hub_device* d) {
  for (u32 i = 3; i < d->received; ++i) {
    if (d->buffer[i - 3] == '\r' && d->buffer[i - 2] == '\n' && d->buffer[i - 1] == '\r' &&
        d->buffer[i] == '\n') {
      return i + 1;
    }
  }
  return 0;
}

u32 u32_at(const char* p) {
  const auto* b = reinterpret_cast<const u8*>(p);
  return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
         static_cast<u32>(b[3]) << 24;
}

// What the bytes received so far call for: the reply handled, more received, or an error.
int advance_reply(hub_device* d, int errcode) {
  const u32 head = header_end(d);
  if (head == 0) {
    // A header that fills the buffer without its end is no reply of a hub.
    if (d->received >= d->buffer_size) return RQ_ERR_MALFORMED_REPLY;
    return errcode != 0 ? errcode : recv_partial(d);
  }
  if (d->received - head < HUB_PACKET_HEADER_LEN) {
    if (errcode != 0) return errcode;
    int ret = reserve(d, head + HUB_PACKET_HEADER_LEN);
    return ret != SUCCESS ? ret : recv_partial(d);
  }
  // 64 bits: a length near 2^32 must not wrap below the ceiling.
  const u64 total = static_cast<u64>(head) + HUB_PACKET_HEADER_LEN + u32_at(d->buffer + head + 8);
  if (total > RQ_MAX_REPLY_SIZE) return RQ_ERR_REPLY_TOO_LARGE;
  if (d->received > total) return RQ_ERR_MALFORMED_REPLY;  // more than it announces
  if (d->received == total) {
    rq_handle_reply(d, d->current, d->buffer + head, static_cast<u32>(total) - head);
    finish_current(d);
    return SUCCESS;
  }
  if (errcode != 0) return errcode;
  int ret = reserve(d, static_cast<u32>(total));
  if (ret != SUCCESS) return ret;
  return socket_proxy_recv(d->sock, d->buffer + d->received,
                           static_cast<u32>(total) - d->received, on_recv, as_user(d));
}

int on_recv(int errcode, u32, char*, u32 had_recv, void* user_data) {
  hub_device* d = device_of(user_data);
  if (errcode == MSG_ERR_CANCELLED || (errcode != 0 && had_recv == 0)) {
    settle(d, errcode);
    return SUCCESS;
  }
  d->received += had_recv;  // bytes that came with an error still count
  const int ret = advance_reply(d, errcode);
  if (ret != SUCCESS) network_error(d, ret);
  return SUCCESS;
}

int on_cdn_recv(int errcode, u32, char*, u32 had_recv, void* user_data) {
  hub_device* d = device_of(user_data);
  if (errcode == MSG_ERR_CANCELLED || (errcode != 0 && had_recv == 0)) {
    settle(d, errcode);
    return SUCCESS;
  }
  d->received += had_recv;
  d->buffer[d->received] = '\0';
  if (rq_cdn_reply_complete(d->buffer)) {
    rq_handle_cdn_reply(d->current, d->buffer);
    finish_current(d);
    return SUCCESS;
  }
  if (errcode == 0 && d->received < d->buffer_size - 1) {
    const int ret = socket_proxy_uncomplete_recv(d->sock, d->buffer + d->received,
                                                 d->buffer_size - 1 - d->received, on_cdn_recv,
                                                 as_user(d));
    if (ret != SUCCESS) network_error(d, ret);
    return SUCCESS;
  }
  if (errcode != 0) {
    network_error(d, errcode);
    return SUCCESS;
  }
  // The buffer is full and the text has no end: the reply is not one of the CDN manager's.
  d->last_error = RQ_ERR_MALFORMED_REPLY;
  rq_fail_cmd(d->kind, d->current, RQ_ERR_MALFORMED_REPLY);
  rq_free_cmd(d->current);
  d->current = nullptr;
  close_socket(d);
  execute(d, false);
  return SUCCESS;
}

void on_retry_timer(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED) return;
  hub_device* d = device_of(reinterpret_cast<void*>(info->user_data));
  if (d->retry_timer != msgid) return;
  d->retry_timer = 0;
  if (d->sock < 0) execute(d, false);
}

void network_error(hub_device* d, s32 code) {
  d->last_error = code;
  close_socket(d);
  hub_cmd* cmd = d->current;
  d->current = nullptr;
  d->timeout_flag = 0;
  if (cmd == nullptr) return;
  if (cmd->user_data == nullptr) {
    rq_free_cmd(cmd);  // the caller has gone
    execute(d, false);
    return;
  }
  ++cmd->retry_count;
  if (cmd->retry_count > get_res_query_setting()->cmd_retry_times) {
    rq_fail_cmd(d->kind, cmd, RQ_ERR_RETRIES_FAILED);
    rq_free_cmd(cmd);
    execute(d, false);
    return;
  }
  d->queue.push_back(cmd);
  if (d->retry_timer == 0) {
    u32 id = 0;
    if (start_timer(on_retry_timer, 1, RQ_RETRY_INTERVAL_MS, 0, reinterpret_cast<uintptr_t>(d),
                    &id) == SUCCESS) {
      d->retry_timer = id;
    } else {
      execute(d, false);  // no timer: try at once rather than never
    }
  }
}

// Starts the head command. A connect or send that cannot even be posted: from the commit, the
// command is freed and the error answered (the caller hears nothing more); later, it counts as
// a network error, so that the caller still gets its answer.
int execute(hub_device* d, bool from_commit) {
  if (d->current != nullptr) return SUCCESS;  // an answer's callback has started one already
  if (d->queue.empty()) {
    close_socket(d);
    return SUCCESS;
  }
  d->current = d->queue.front();
  d->queue.pop_front();
  d->start_time = now_s();
  d->timeout_flag = 0;
  int ret = SUCCESS;
  if (d->sock < 0) {
    const res_query_host* h = res_query_setting_host(d->kind);
    ret = socket_proxy_create(&d->sock, 1);
    if (ret == SUCCESS) {
      ret = socket_proxy_connect_by_domain(d->sock, h->host, static_cast<u16>(h->port), on_connect,
                                           as_user(d));
    } else {
      d->sock = -1;
    }
  } else {
    ret = send_current(d);
  }
  if (ret == SUCCESS) return SUCCESS;
  if (from_commit) {
    rq_free_cmd(d->current);
    d->current = nullptr;
    close_socket(d);
    return ret;
  }
  network_error(d, ret);
  return SUCCESS;
}

}  // namespace

hub_device* rq_device(u32 kind) {
  for (hub_device& d : g_devices) {
    if (d.kind == kind) return &d;
  }
  return nullptr;
}

hub_device* rq_device_at(u32 index) { return index < RQ_DEVICE_COUNT ? &g_devices[index] : nullptr; }

void rq_free_cmd(hub_cmd* cmd) {
  if (cmd == nullptr) return;
  ob_free(cmd->request);
  ob_free(cmd);
}

void rq_devices_init(void) {
  for (u32 i = 0; i < RQ_DEVICE_COUNT; ++i) {
    hub_device& d = g_devices[i];
    d.kind = kDeviceKinds[i];
    d.sock = -1;
    d.buffer = nullptr;
    d.buffer_size = d.received = 0;
    d.queue.clear();
    d.current = nullptr;
    d.retry_timer = 0;
    d.start_time = 0;
    d.timeout_flag = 0;
    d.last_error = 0;
  }
}

void rq_devices_uninit(void) {
  for (hub_device& d : g_devices) {
    for (hub_cmd* cmd : d.queue) rq_free_cmd(cmd);
    d.queue.clear();
    stop_retry_timer(&d);
    d.timeout_flag = 0;
    if (d.sock < 0) continue;
    if (d.current != nullptr) {
      // The operation in flight comes back cancelled, and its callback frees the rest.
      socket_proxy_cancel(d.sock, SOCKET_PROXY_TCP);
    } else {
      close_socket(&d);
    }
  }
}

void rq_devices_force_close(void) {
  for (hub_device& d : g_devices) {
    d.sock = -1;
    rq_free_cmd(d.current);
    d.current = nullptr;
    for (hub_cmd* cmd : d.queue) rq_free_cmd(cmd);
    d.queue.clear();
    free_buffer(&d);
    d.retry_timer = 0;
  }
}

void rq_devices_check_timeout(void) {
  const u32 now = now_s();
  for (u32 kind : {RQ_KIND_SHUB, RQ_KIND_PHUB, RQ_KIND_TRACKER, RQ_KIND_PARTNER_CDN}) {
    hub_device* d = rq_device(kind);
    if (d->current == nullptr || d->timeout_flag != 0 || d->sock < 0) continue;
    if (now - d->start_time <= RQ_COMMAND_TIMEOUT_S) continue;
    d->timeout_flag = 1;
    socket_proxy_cancel(d->sock, SOCKET_PROXY_TCP);
  }
}

int res_query_commit_cmd(hub_device* device, u16 cmd_id, char* request, u32 len, void* callback,
                         void* user_data, u32 seq) {
  if (device == nullptr || request == nullptr) {
    ob_free(request);
    return RQ_ERR_INVALID_ARGUMENT;
  }
  void* block = nullptr;
  int ret = ob_malloc(sizeof(hub_cmd), &block);
  if (ret != SUCCESS) {
    ob_free(request);
    return ret;
  }
  auto* cmd = static_cast<hub_cmd*>(block);
  *cmd = hub_cmd{request, len, callback, user_data, cmd_id, 0, seq};
  device->queue.push_back(cmd);
  if (device->sock < 0 && device->current == nullptr && device->queue.size() == 1) {
    return execute(device, true);
  }
  return SUCCESS;
}

int rq_device_cancel(hub_device* device, void* user_data) {
  if (device == nullptr || user_data == nullptr) return -1;
  bool matched = false;
  if (device->current != nullptr && device->current->user_data == user_data) {
    device->current->user_data = nullptr;
    matched = true;
  }
  for (auto it = device->queue.begin(); it != device->queue.end();) {
    if ((*it)->user_data == user_data) {
      rq_free_cmd(*it);
      it = device->queue.erase(it);
      matched = true;
    } else {
      ++it;
    }
  }
  if (device->current == nullptr && device->queue.empty()) stop_retry_timer(device);
  return matched ? SUCCESS : -1;
}
