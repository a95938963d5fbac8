/*
 * Drives report commands through per-device queues with asynchronous socket callbacks.
 * reporter_commit_cmd queues a command and may call execute, which makes the front one current and
 * connects or reuses the socket; on_connect, on_send and on_recv carry it on, and advance_reply
 * judges the bytes after each receive. end_current frees a finished command and calls execute
 * again, while network_error closes the socket and requeues or drops the command.
 * init_reporter_device must run before a commit can succeed; uninit_reporter_device clears g_up,
 * which later callbacks read to release what they still hold.
 */
#include "reporter/reporter_impl.h"

#include <array>
#include <cstring>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "reporter/reporter_cmd_builder.h"
#include "reporter/reporter_interface.h"
#include "reporter/reporter_mobile.h"
#include "reporter/reporter_setting.h"
#include "res_query/res_query_packet.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

std::array<report_device, REPORTER_DEVICE_COUNT> g_devices;
// True between init and uninit. While false, execute starts nothing, commits are refused and
// network_error frees instead of retrying.
bool g_up = false;

void* as_user(report_device* d) { return d; }
report_device* device_of(void* user_data) { return static_cast<report_device*>(user_data); }

void free_cmd(report_cmd* cmd) {
  if (cmd == nullptr) return;
  ob_free(cmd->request);
  ob_free(cmd);
}

void close_socket(report_device* d) {
  if (d->sock >= 0) socket_proxy_close(d->sock);
  d->sock = -1;
  d->received = 0;
}

void free_buffer(report_device* d) {
  ob_free(d->buffer);
  d->buffer = nullptr;
  d->buffer_size = 0;
  d->received = 0;
}

void stop_retry_timer(report_device* d) {
  if (d->retry_timer != 0) cancel_timer(d->retry_timer);
  d->retry_timer = 0;
}

void execute(report_device* d);
void network_error(report_device* d, s32 code);

// The command is over (answered, or ended by a failure): the queue goes on.
void end_current(report_device* d) {
  // The socket is left open here: execute sends the next command on it, or closes it when the
  // queue is empty.
  free_cmd(d->current);
  d->current = nullptr;
  d->received = 0;
  execute(d);
}

// Drops the current command without a retry, unlike network_error, which may put it back in the
// queue.
void failure_exit(report_device* d, s32 code) {
  d->last_error = code;
  end_current(d);
}

int on_recv(int errcode, u32, char*, u32 had_recv, void* user_data);

// Room for need bytes and the terminator, keeping what was received.
int reserve(report_device* d, u32 need) {
  // buffer_size counts the terminator's byte: with 1024 bytes a need of 1023 fits, while 1024
  // makes a new block of 1025. If the allocation fails, the old block and its contents stay in
  // place.
  if (d->buffer_size >= need + 1) return SUCCESS;
  void* block = nullptr;
  int ret = ob_malloc(need + 1, &block);
  if (ret != SUCCESS) return ret;
  std::memcpy(block, d->buffer, d->received);
  ob_free(d->buffer);
  d->buffer = static_cast<char*>(block);
  d->buffer_size = need + 1;
  return SUCCESS;
}

// Leaves the buffer's last byte out of the request, because advance_reply writes a terminator at
// buffer[received].
int recv_partial(report_device* d) {
  return socket_proxy_uncomplete_recv(d->sock, d->buffer + d->received,
                                      d->buffer_size - 1 - d->received, on_recv, as_user(d));
}

// A cancellation that comes back with nothing else pending drops the command; either way the
// device goes on as after a network error.
bool settle(report_device* d, int errcode, u32 pending) {
  if (errcode == 0) return true;
  if (errcode == MSG_ERR_CANCELLED && pending == 0) {
    // With current already null, network_error finds nothing to requeue, so a cancelled command is
    // not sent again.
    free_cmd(d->current);
    d->current = nullptr;
    close_socket(d);
  }
  network_error(d, errcode);
  return false;
}

int on_send(int errcode, u32 pending, const char*, u32, void* user_data) {
  report_device* d = device_of(user_data);
  if (!settle(d, errcode, pending)) return SUCCESS;
  d->received = 0;
  std::memset(d->buffer, 0, d->buffer_size);
  if (recv_partial(d) != SUCCESS) failure_exit(d, REPORTER_ERR_BAD_HTTP_REPLY);
  return SUCCESS;
}

int send_current(report_device* d) {
  return socket_proxy_send(d->sock, d->current->request, d->current->len, on_send, as_user(d));
}

int on_connect(int errcode, u32 pending, void* user_data) {
  report_device* d = device_of(user_data);
  if (!settle(d, errcode, pending)) return SUCCESS;
  if (send_current(d) != SUCCESS) failure_exit(d, REPORTER_ERR_BAD_HTTP_REPLY);
  return SUCCESS;
}

// Assembles a little-endian value byte by byte, since the packet may start at any alignment behind
// the HTTP header. The bytes 0C 00 00 00 give 12.
u32 u32_at(const char* p) {
  const auto* b = reinterpret_cast<const u8*>(p);
  return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
         static_cast<u32>(b[3]) << 24;
}

// What the bytes received so far call for.
int advance_reply(report_device* d) {
  d->buffer[d->received] = '\0';
  const char* end = std::strstr(d->buffer, "\r\n\r\n");
  if (end == nullptr) {
    // The header has not ended and there is no room for another byte, so receiving further could
    // not complete it.
    if (d->received >= d->buffer_size - 1) return REPORTER_ERR_BAD_HTTP_REPLY;
    return recv_partial(d);
  }
  // An offset rather than a pointer, so it stays valid when reserve moves the buffer; end does
  // not.
  const u32 head = static_cast<u32>(end - d->buffer) + 4;
  const char* ok = std::strstr(d->buffer, "HTTP/1.1 200 ");
  // A match at or after end would lie in the packet's bytes, not in the HTTP header, and does not
  // count.
  if (ok == nullptr || ok >= end) return REPORTER_ERR_BAD_HTTP_REPLY;
  // The announced length is at offset 8 of the packet header, so it cannot be read until all of
  // that header is here.
  if (d->received - head < HUB_PACKET_HEADER_LEN) {
    int ret = reserve(d, head + HUB_PACKET_HEADER_LEN);
    return ret != SUCCESS ? ret : recv_partial(d);
  }
  // 64 bits: a length near 2^32 must not wrap below the ceiling.
  const u64 total = static_cast<u64>(head) + HUB_PACKET_HEADER_LEN + u32_at(d->buffer + head + 8);
  // With head 100 and an announced length of 4294967295 the total is 4294967407 and is refused; in
  // 32 bits it would have wrapped to 111.
  if (total > REPORTER_MAX_REPLY_SIZE) return REPORTER_ERR_BAD_HTTP_REPLY;
  if (d->received > total) return REPORTER_ERR_BAD_HTTP_REPLY;  // more than it announces
  if (d->received == total) {
    report_cmd* cmd = d->current;
    const int ret = reporter_handle_recv_resp_cmd(d->device, cmd, d->buffer + head,
                                                  static_cast<u32>(total) - head);
    // A complete reply that the handler rejects ends the command for good. SUCCESS is returned
    // because the failure is already dealt with; an error would make on_recv call network_error on
    // the next command.
    if (ret != SUCCESS) {
      failure_exit(d, ret);
      return SUCCESS;
    }
    // Read before end_current, which frees cmd.
    const bool upload = cmd->cmd_id == RP_CMD_USER_ACTION;
    end_current(d);
    if (upload) reporter_from_file_callback();
    return SUCCESS;
  }
  // Only the missing bytes are requested: with head 100 and an announced 40 the total is 152, so
  // after 120 received bytes 32 are asked for.
  int ret = reserve(d, static_cast<u32>(total));
  if (ret != SUCCESS) return ret;
  return socket_proxy_recv(d->sock, d->buffer + d->received,
                           static_cast<u32>(total) - d->received, on_recv, as_user(d));
}

int on_recv(int errcode, u32 pending, char*, u32 had_recv, void* user_data) {
  report_device* d = device_of(user_data);
  if (!settle(d, errcode, pending)) return SUCCESS;
  d->received += had_recv;
  const int ret = advance_reply(d);
  if (ret != SUCCESS) network_error(d, ret);
  return SUCCESS;
}

void on_retry_timer(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED) return;
  report_device* d = device_of(reinterpret_cast<void*>(info->user_data));
  // Ignores a message from a timer that is no longer the one this device waits for.
  if (d->retry_timer != msgid) return;
  d->retry_timer = 0;
  if (d->current == nullptr) execute(d);
}

void network_error(report_device* d, s32 code) {
  d->last_error = code;
  close_socket(d);
  if (!g_up) {  // the module stops: nothing is retried, and the receive buffer goes
    free_cmd(d->current);
    d->current = nullptr;
    free_buffer(d);
    return;
  }
  // Detached from the device first, so that execute can take another command; from here cmd is
  // either queued again or freed.
  report_cmd* cmd = d->current;
  d->current = nullptr;
  if (cmd != nullptr) {
    ++cmd->retry_count;
    // The count includes the failure just seen. With a setting of 3, the first and second failures
    // requeue the command and the third frees it, which makes three attempts.
    if (cmd->retry_count < get_reporter_setting()->cmd_retry_times) {
      d->queue.push_back(cmd);
      if (d->retry_timer == 0) {
        u32 id = 0;
        if (start_timer(on_retry_timer, 1, REPORTER_RETRY_INTERVAL_MS, 0,
                        reinterpret_cast<uintptr_t>(d), &id) == SUCCESS) {
          d->retry_timer = id;
        }
      }
    } else {
      free_cmd(cmd);
    }
  }
  // A pending timer holds back the whole queue, not just the failed command. If the command was
  // dropped with no timer running, or the timer could not be started, the queue goes on at once.
  if (d->retry_timer == 0) execute(d);
}

void execute(report_device* d) {
  // One command at a time per device: replies are credited to current, so a second send must wait
  // until it is cleared.
  if (!g_up || d->current != nullptr) return;
  if (d->queue.empty()) {
    close_socket(d);
    return;
  }
  d->current = d->queue.front();
  d->queue.pop_front();
  int ret = SUCCESS;
  if (d->sock < 0) {
    const reporter_host* h = reporter_device_host(d->device);
    if (h == nullptr) {
      network_error(d, REPORTER_ERR_BAD_DEVICE);
      return;
    }
    ret = socket_proxy_create(&d->sock, 1);
    if (ret == SUCCESS) {
      ret = socket_proxy_connect_by_domain(d->sock, h->host, static_cast<u16>(h->port),
                                           on_connect, as_user(d));
    } else {
      // Makes sure close_socket, reached through network_error, does not try to close a handle
      // that was never created.
      d->sock = -1;
    }
  } else {
    ret = send_current(d);
  }
  if (ret != SUCCESS) network_error(d, ret);
}

}  // namespace

report_device* reporter_device(u32 device) {
  if (device < 1 || device > REPORTER_DEVICE_COUNT) return nullptr;
  return &g_devices[device - 1];
}

int init_reporter_device(void) {
  for (u32 i = 0; i < REPORTER_DEVICE_COUNT; ++i) {
    report_device& d = g_devices[i];
    void* block = nullptr;
    const int ret = ob_malloc(REPORTER_RECV_BUFFER_SIZE, &block);
    if (ret != SUCCESS) {
      // Undoes the buffers of the devices already set up; g_up is not set on this path, so commits
      // stay refused.
      for (u32 j = 0; j < i; ++j) {
        ob_free(g_devices[j].buffer);
        g_devices[j].buffer = nullptr;
      }
      return ret;
    }
    d.device = i + 1;
    d.sock = -1;
    d.buffer = static_cast<char*>(block);
    d.buffer_size = REPORTER_RECV_BUFFER_SIZE;
    d.received = 0;
    d.queue.clear();
    d.current = nullptr;
    d.retry_timer = 0;
    d.last_error = 0;
  }
  g_up = true;
  return SUCCESS;
}

void uninit_reporter_device(void) {
  // Cleared before any cancellation, so that the callbacks it causes take the stopping branch of
  // network_error rather than queue a retry.
  g_up = false;
  for (report_device& d : g_devices) {
    stop_retry_timer(&d);
    for (report_cmd* cmd : d.queue) free_cmd(cmd);
    d.queue.clear();
    u32 pending = 0;
    if (d.sock >= 0) socket_proxy_peek_op_count(d.sock, SOCKET_PROXY_TCP, &pending);
    // A receive in flight may still write to the buffer, so the buffer must outlive it; only a
    // device with no operation and no current command is released here.
    if (d.sock >= 0 && (pending > 0 || d.current != nullptr)) {
      // The operation in flight comes back cancelled and frees the rest.
      socket_proxy_cancel(d.sock, SOCKET_PROXY_TCP);
    } else {
      close_socket(&d);
      free_buffer(&d);
    }
  }
}

void reporter_devices_force_close(void) {
  g_up = false;
  for (report_device& d : g_devices) {
    // Sockets are forgotten without being closed and timer ids without being cancelled, since no
    // callback will run any more to use them.
    d.sock = -1;
    free_cmd(d.current);
    d.current = nullptr;
    for (report_cmd* cmd : d.queue) free_cmd(cmd);
    d.queue.clear();
    ob_free(d.buffer);
    d.buffer = nullptr;
    d.buffer_size = 0;
    d.received = 0;
    d.retry_timer = 0;
  }
}

int reporter_commit_cmd(u32 device, u16 cmd_id, char* request, u32 len, download_task* task,
                        u32 seq) {
  report_device* d = reporter_device(device);
  if (d == nullptr || !g_up || request == nullptr) {
    // The request is consumed on failure as well, here and when the allocation below fails, so the
    // caller must not free it again.
    ob_free(request);
    return d == nullptr ? REPORTER_ERR_BAD_DEVICE : REPORTER_ERR_NOT_STARTED;
  }
  void* block = nullptr;
  const int ret = ob_malloc(sizeof(report_cmd), &block);
  if (ret != SUCCESS) {
    ob_free(request);
    return ret;
  }
  auto* cmd = static_cast<report_cmd*>(block);
  *cmd = report_cmd{request, len, task, cmd_id, 0, seq};
  d->queue.push_back(cmd);
  // Starts only if this command is alone and no retry wait is running; otherwise end_current or
  // the timer reaches it later. SUCCESS means queued: a connection that fails at once shows only
  // in last_error, and cmd may already be freed by then.
  if (d->current == nullptr && d->retry_timer == 0 && d->queue.size() == 1) execute(d);
  return SUCCESS;
}

s32 reporter_device_has_cmd(u32 device, u16 cmd_id) {
  const report_device* d = reporter_device(device);
  if (d == nullptr) return 0;
  if (d->current != nullptr && d->current->cmd_id == cmd_id) return 1;
  // Commands waiting for a retry are in the queue too, so they count as present.
  for (const report_cmd* cmd : d->queue) {
    if (cmd->cmd_id == cmd_id) return 1;
  }
  return 0;
}
