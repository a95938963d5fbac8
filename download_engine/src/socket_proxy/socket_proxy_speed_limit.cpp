/*
 * Holds back socket receives and sends so that traffic keeps near a bytes-per-second limit. Each
 * direction has a FIFO queue of copied requests, a credit in bytes and a count of refusals. Adding
 * a request only queues it; a pass, run by the repeating timer or by a direct call of the update
 * functions, hands requests from the front to the proxy's _impl functions while the credit lasts.
 * Once a second the credit is set anew from the measured speed. All state sits in one unlocked
 * global, so everything must run on the engine thread, between init and uninit.
 */
#include "socket_proxy/socket_proxy_speed_limit.h"

#include <deque>

#include "asyn_frame/device.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/ob_speed_calculator.h"
#include "interface/ob_device_info.h"

namespace {

// A queued receive. The callback is stored untyped, and device_type decides which signature it is
// cast back to, so the two must match when the request is added.
struct sl_recv_request {
  s32 sock;
  u16 device_type;
  // Set by a cancel while the record stays queued; the pass that reaches it reports it and frees
  // it.
  u16 cancelled;
  char* buffer;
  u32 len;
  void* callback;
  void* user_data;
  u32 partial;
};

struct sl_send_request {
  s32 sock;
  u16 device_type;
  u16 cancelled;
  const char* buffer;
  u32 len;
  // Used for UDP sends only; stays zeroed when no address is given.
  ob_sockaddr address;
  void* callback;
  void* user_data;
};

// Blocked passes after which a head is released whatever the credit.
constexpr u32 kMaxBlockedPasses = 9;
constexpr u32 kTicksPerSecond = 1000 / SPEED_LIMIT_TICK_MS;

// The limits and credits are in bytes. SPEED_LIMIT_UNLIMITED is a marker in them, not a quantity,
// and is never counted down.
struct limiter {
  // True only while the timer runs; uninit relies on it to decide whether there is a timer to
  // cancel.
  bool started = false;
  u32 download_limit = SPEED_LIMIT_UNLIMITED;
  u32 upload_limit = SPEED_LIMIT_UNLIMITED;
  u32 download_credit = SPEED_LIMIT_UNLIMITED;
  u32 upload_credit = SPEED_LIMIT_UNLIMITED;
  u32 recv_block_size = SPEED_LIMIT_DEFAULT_BLOCK;
  // Refusals since the last release in that direction, not per request: removing a cancelled head
  // leaves the count as it is.
  u32 recv_blocked_passes = 0;
  u32 send_blocked_passes = 0;
  u32 ticks = 0;
  u32 timer_id = 0;
  speed_calculator download_meter{};
  speed_calculator upload_meter{};
  u32 last_recved = 0;
  u32 last_sent = 0;
  slab* recv_slab = nullptr;
  slab* send_slab = nullptr;
  std::deque<sl_recv_request*> recv_queue;
  std::deque<sl_send_request*> send_queue;
};

limiter g_sl;

void destroy_slabs() {
  if (g_sl.recv_slab) mpool_destory_slab(g_sl.recv_slab);
  if (g_sl.send_slab) mpool_destory_slab(g_sl.send_slab);
  g_sl.recv_slab = nullptr;
  g_sl.send_slab = nullptr;
}

// The credit for the coming second from the bytes moved since the last one.
u32 next_credit(u32 limit, speed_calculator* meter, u32 total, u32* last) {
  // The unsigned difference stays right when the byte counter wraps past 32 bits. The meter is fed
  // even without a limit, so a limit set later starts from a real speed.
  add_speed_record(meter, total - *last);
  *last = total;
  u32 speed = 0;
  calculate_speed(meter, &speed);
  if (limit == SPEED_LIMIT_UNLIMITED) return SPEED_LIMIT_UNLIMITED;
  // Credit is replaced, not added up, so an idle second saves nothing. With a limit of 102400, a
  // speed below it gives 112640 (a tenth extra), while a speed at or above it gives 0 for the
  // coming second.
  return speed < limit ? limit + limit / 10 : 0;
}

// Whether the head of length len may go now; takes it from the credit when it does.
bool admit(u32 len, u32* credit, u32* blocked) {
  if (*credit == SPEED_LIMIT_UNLIMITED) {
    *blocked = 0;
    return true;
  }
  // The comparison is strict: a length equal to the credit is refused. From a credit of 112640,
  // two blocks of 49152 pass and leave 14336, so a third is refused.
  if (len < *credit) {
    *credit -= len;
    *blocked = 0;
    return true;
  }
  // Keeps a request larger than any credit from blocking its queue forever. The head is refused
  // ten times and let through on the eleventh try, without touching the credit.
  if (*blocked > kMaxBlockedPasses) {
    *blocked = 0;
    return true;
  }
  ++*blocked;
  return false;
}

// Called after the record has left the queue, so the count given to a callback excludes the
// operation being reported.
u32 pending_of(s32 sock, u16 device_type) {
  u32 count = 0;
  socket_proxy_peek_op_count(sock, device_type, &count);
  return count;
}

}  // namespace

// Takes kilobytes per second and returns the download limit in bytes. The credits are reset too,
// so new limits act at the next pass rather than at the next full second.
u32 sl_set_speed_limit(u32 download_kb, u32 upload_kb) {
  // On this device the requested download limit is ignored in favour of fixed values; the upload
  // limit below still applies.
  if (ob_is_ipad3()) {
    g_sl.download_limit = SPEED_LIMIT_LOW_DEVICE_SPEED;
    g_sl.recv_block_size = SPEED_LIMIT_LOW_DEVICE_BLOCK;
    g_sl.download_credit = SPEED_LIMIT_LOW_DEVICE_SPEED;
  } else {
    g_sl.recv_block_size = SPEED_LIMIT_DEFAULT_BLOCK;
    if (download_kb == SPEED_LIMIT_UNLIMITED) {
      g_sl.download_limit = SPEED_LIMIT_UNLIMITED;
      g_sl.download_credit = SPEED_LIMIT_UNLIMITED;
    } else {
      g_sl.download_limit = download_kb * 1024u;
      g_sl.download_credit = g_sl.download_limit;
      // Half a second's worth of bytes, rounded down to a multiple of 8192: 100 KB gives 51200,
      // then 49152. Below 16 KB the result is 0, and 8192 is used instead.
      u32 block = (download_kb * 512u) & 0x7FFFE000u;
      g_sl.recv_block_size = block ? block : 8192u;
    }
  }
  g_sl.upload_limit = upload_kb == SPEED_LIMIT_UNLIMITED ? SPEED_LIMIT_UNLIMITED : upload_kb * 1024u;
  g_sl.upload_credit = g_sl.upload_limit;
  return g_sl.download_limit;
}

u32 sl_get_p2s_recv_block_size(void) { return g_sl.recv_block_size; }

int init_socket_proxy_speed_limit(void) {
  g_sl.recv_queue.clear();
  g_sl.send_queue.clear();
  g_sl.recv_blocked_passes = g_sl.send_blocked_passes = 0;
  g_sl.ticks = 0;
  int ret = mpool_create_slab(sizeof(sl_recv_request), 256, 0, &g_sl.recv_slab);
  if (ret == SUCCESS) ret = mpool_create_slab(sizeof(sl_send_request), 256, 0, &g_sl.send_slab);
  if (ret != SUCCESS) {
    destroy_slabs();
    return OB_PASS_UP(ret);
  }
  int timer_ret = start_timer(speed_limit_timeout_handler, MSG_REPEAT_FOREVER, SPEED_LIMIT_TICK_MS,
                              0, 0, &g_sl.timer_id);
  // Settings and meters are still set up after a timer failure, and the error is returned at the
  // end; with the slabs gone, no request can be served.
  if (timer_ret != SUCCESS) destroy_slabs();

  u32 download_kb = SPEED_LIMIT_UNLIMITED, upload_kb = SPEED_LIMIT_UNLIMITED;
  settings_get_int_item("system.download_limit_speed", &download_kb);
  settings_get_int_item("system.upload_limit_speed", &upload_kb);
  sl_set_speed_limit(download_kb, upload_kb);
  init_speed_calculator(&g_sl.download_meter);
  init_speed_calculator(&g_sl.upload_meter);
  // Starts from the current totals; otherwise the first second would count all earlier traffic as
  // its own speed.
  g_sl.last_recved = socket_tcp_device_recved_bytes() + socket_udp_device_recved_bytes();
  g_sl.last_sent = socket_tcp_device_send_bytes() + socket_udp_device_send_bytes();
  if (timer_ret != SUCCESS) return OB_PASS_UP(timer_ret);
  g_sl.started = true;
  return SUCCESS;
}

int uninit_socket_proxy_speed_limit(void) {
  // Records go back before their slabs are destroyed, and their callbacks are not run.
  for (sl_recv_request* r : g_sl.recv_queue) mpool_free_slip(g_sl.recv_slab, r);
  for (sl_send_request* r : g_sl.send_queue) mpool_free_slip(g_sl.send_slab, r);
  g_sl.recv_queue.clear();
  g_sl.send_queue.clear();
  if (g_sl.started) cancel_timer(g_sl.timer_id);
  g_sl.timer_id = 0;
  uninit_speed_calculator(&g_sl.download_meter);
  uninit_speed_calculator(&g_sl.upload_meter);
  destroy_slabs();
  g_sl.started = false;
  return SUCCESS;
}

int speed_limit_add_recv_request(s32 sock, u16 device_type, char* buffer, u32 len, void* callback,
                                 void* user_data, u32 partial) {
  void* item = nullptr;
  int ret = mpool_get_slip(g_sl.recv_slab, &item);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  auto* r = static_cast<sl_recv_request*>(item);
  *r = sl_recv_request{sock, device_type, 0, buffer, len, callback, user_data, partial};
  g_sl.recv_queue.push_back(r);
  return SUCCESS;
}

int speed_limit_add_send_request(s32 sock, u16 device_type, const char* buffer, u32 len,
                                 const ob_sockaddr* address, void* callback, void* user_data) {
  void* item = nullptr;
  int ret = mpool_get_slip(g_sl.send_slab, &item);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  auto* r = static_cast<sl_send_request*>(item);
  *r = sl_send_request{sock, device_type, 0, buffer, len, {}, callback, user_data};
  if (address) r->address = *address;
  g_sl.send_queue.push_back(r);
  return SUCCESS;
}

namespace {

// One pass over a queue: cancelled heads are reported, covered heads released, and the first
// head that may not go yet stops the pass.
template <typename Request, typename Cancelled, typename Release>
void run_queue(std::deque<Request*>& queue, slab* pool, u32* credit, u32* blocked,
               Cancelled report_cancelled, Release release) {
  // The front is read afresh each round because callbacks may add requests to this queue or cancel
  // others in it.
  while (!queue.empty()) {
    Request* r = queue.front();
    const bool cancelled = r->cancelled != 0;
    // A cancelled head skips the credit check and costs nothing. Order is strict: a refused head
    // also holds back smaller or cancelled requests behind it.
    if (!cancelled && !admit(r->len, credit, blocked)) break;
    queue.pop_front();
    // The record is copied, unlinked and freed before any callback runs, so a callback that
    // re-enters the limiter finds the queue consistent.
    Request req = *r;
    mpool_free_slip(pool, r);
    if (cancelled)
      report_cancelled(req, pending_of(req.sock, req.device_type));
    else
      release(req);
  }
}

}  // namespace

int speed_limit_update_request(void) {
  run_queue(
      g_sl.recv_queue, g_sl.recv_slab, &g_sl.download_credit, &g_sl.recv_blocked_passes,
      [](const sl_recv_request& req, u32 pending) {
        // The byte count passed with a cancellation is the requested length, not bytes received.
        if (req.device_type == SOCKET_PROXY_UDP)
          reinterpret_cast<socket_proxy_recvfrom_handler>(req.callback)(
              MSG_ERR_CANCELLED, pending, req.buffer, req.len, nullptr, req.user_data);
        else
          reinterpret_cast<socket_proxy_recv_handler>(req.callback)(
              MSG_ERR_CANCELLED, pending, req.buffer, req.len, req.user_data);
      },
      [](const sl_recv_request& req) {
        if (req.device_type == SOCKET_PROXY_UDP)
          socket_proxy_recvfrom_impl(req.sock, req.buffer, req.len,
                                     reinterpret_cast<socket_proxy_recvfrom_handler>(req.callback),
                                     req.user_data);
        else
          socket_proxy_recv_impl(req.sock, req.buffer, req.len,
                                 reinterpret_cast<socket_proxy_recv_handler>(req.callback),
                                 req.user_data, req.partial);
      });
  return SUCCESS;
}

int speed_limit_update_send_request(void) {
  run_queue(
      g_sl.send_queue, g_sl.send_slab, &g_sl.upload_credit, &g_sl.send_blocked_passes,
      [](const sl_send_request& req, u32 pending) {
        reinterpret_cast<socket_proxy_send_handler>(req.callback)(MSG_ERR_CANCELLED, pending,
                                                                  req.buffer, req.len,
                                                                  req.user_data);
      },
      [](const sl_send_request& req) {
        auto* cb = reinterpret_cast<socket_proxy_send_handler>(req.callback);
        if (req.device_type == SOCKET_PROXY_UDP)
          socket_proxy_sendto_impl(req.sock, req.buffer, req.len, &req.address, cb,
                                   req.user_data);
        else
          socket_proxy_send_impl(req.sock, req.buffer, req.len, cb, req.user_data);
      });
  return SUCCESS;
}

// Cancelled requests still count until their callback is due, which keeps an owner from closing
// the socket too early.
int speed_limit_peek_op_count(s32 sock, u16 device_type, u32* count) {
  u32 n = 0;
  for (const sl_recv_request* r : g_sl.recv_queue)
    if (r->sock == sock && r->device_type == device_type) ++n;
  for (const sl_send_request* r : g_sl.send_queue)
    if (r->sock == sock && r->device_type == device_type) ++n;
  *count = n;
  return SUCCESS;
}

// Only marks, so no callback runs inside this call and it may be used from within one. Requests
// added afterwards are unaffected.
int speed_limit_cancel_request(s32 sock, u16 device_type) {
  for (sl_recv_request* r : g_sl.recv_queue)
    if (r->sock == sock && r->device_type == device_type) r->cancelled = 1;
  for (sl_send_request* r : g_sl.send_queue)
    if (r->sock == sock && r->device_type == device_type) r->cancelled = 1;
  return SUCCESS;
}

void speed_limit_timeout_handler(msg_info*, s32 errcode, s16, u32, u32) {
  if (errcode == MSG_ERR_CANCELLED) return;
  ++g_sl.ticks;
  // The credit is renewed before the queues run, so this tick's passes already spend the new
  // second's amount.
  if (g_sl.ticks % kTicksPerSecond == 0) {
    g_sl.download_credit =
        next_credit(g_sl.download_limit, &g_sl.download_meter,
                    socket_tcp_device_recved_bytes() + socket_udp_device_recved_bytes(),
                    &g_sl.last_recved);
    g_sl.upload_credit =
        next_credit(g_sl.upload_limit, &g_sl.upload_meter,
                    socket_tcp_device_send_bytes() + socket_udp_device_send_bytes(),
                    &g_sl.last_sent);
  }
  speed_limit_update_request();
  speed_limit_update_send_request();
}

void speed_limit_get_state(speed_limit_state* out) {
  *out = speed_limit_state{g_sl.download_limit, g_sl.upload_limit, g_sl.download_credit,
                           g_sl.upload_credit, g_sl.recv_block_size};
}
