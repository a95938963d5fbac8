/*
 * Carries callback-style socket operations to the message loop, so callers start work and hear of
 * its end later. Stream and datagram data first queue with the speed limiter, which releases it
 * through the _impl functions; connects, accepts and the _browser calls are posted directly. Every
 * posted operation holds a callback record found again by the id in its message, and a host name
 * that is neither dotted nor cached first goes through a look-up that then starts the real
 * operation. Sockets with an encapsulation record divert their stream data to the HTTP client. All
 * state sits in g_sp, which init_socket_proxy_module must set up before any operation is posted.
 */
#include "socket_proxy/socket_proxy_interface.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "common/ob_utility.h"
#include "interface/ob_os.h"
#include "socket_proxy/socket_proxy_encap.h"
#include "socket_proxy/socket_proxy_encap_http_client.h"
#include "socket_proxy/socket_proxy_speed_limit.h"

namespace {

// The user data of every posted socket operation.
struct socket_proxy_callback {
  // The handler with its type erased. The completion casts it back by the message's device_op, so
  // the handler type given at posting must match the operation.
  void* callback;
  void* user_data;
};

// A connect or a datagram waiting for its host's look-up; the answer lands in ip.
struct by_name_record {
  s32 sock;
  // Which handler type this is follows from the other fields: resolve_only means a resolve
  // handler, else a non-null buffer means a send handler, else it is a connect handler.
  void* callback;
  void* user_data;
  u16 port;           // network order
  const char* buffer; // datagrams only
  u32 len;
  // The worker writes here through the pointer in para_dns, so the record must stay allocated for
  // as long as the worker may hold the look-up.
  u32 ip;
  bool resolve_only;  // socket_proxy_resolve: the answer goes to the callback, nothing is sent
};

// A slot's host is set once at module start; only ip and time change afterwards.
struct dns_common_entry {
  const char* host;
  u32 ip;    // network order, 0 = none yet
  u32 time;  // ob_time seconds of the last resolution
};

// Each socket's running look-ups, by message id (one set per device type).
using fd_msgid_set = std::map<s32, std::vector<u32>>;

struct proxy_module {
  slab* callback_slab = nullptr;
  slab* by_name_slab = nullptr;
  // The callback records of the operations posted and not yet back, by the id that their
  // message carries. Operations still with a worker when the loop stops never come back: the
  // module's stop frees their records, and an answer that finds no record is dropped.
  std::unordered_map<uintptr_t, socket_proxy_callback*> live_records;
  // Not reset at module start, so a late message from an earlier run does not match a record of
  // the new run while the counter has not wrapped.
  uintptr_t last_record_id = 0;
  // The look-ups posted and not yet answered, by the id that their message carries. The
  // worker writes the answer into the record, and a look-up still with it when the loop ends is
  // never answered: the module's stop keeps those records (left_lookups) until the engine
  // thread, and with it the worker, has ended (socket_proxy_release_lookups).
  std::unordered_map<uintptr_t, by_name_record*> live_lookups;
  uintptr_t last_lookup_id = 0;
  std::vector<by_name_record*> left_lookups;
  fd_msgid_set tcp_set;
  fd_msgid_set udp_set;
  dns_common_entry cache[DNS_COMMON_CACHE_ENTRIES] = {};
};

proxy_module g_sp;

// Any type other than SOCKET_PROXY_UDP selects the TCP set.
fd_msgid_set& set_of(u16 device_type) {
  return device_type == SOCKET_PROXY_UDP ? g_sp.udp_set : g_sp.tcp_set;
}

// Drops the socket's entry along with its last id, because socket_proxy_dns_node_count counts
// entries and an empty one would still count. An unknown socket or id changes nothing.
void forget_msgid(fd_msgid_set& set, s32 sock, u32 msgid) {
  auto it = set.find(sock);
  if (it == set.end()) return;
  auto& ids = it->second;
  ids.erase(std::remove(ids.begin(), ids.end(), msgid), ids.end());
  if (ids.empty()) set.erase(it);
}

// The count handed to callbacks. An error from the peek is ignored and whatever was summed is
// used.
u32 pending_of(s32 sock, u16 device_type) {
  u32 count = 0;
  socket_proxy_peek_op_count(sock, device_type, &count);
  return count;
}

// Completion of every operation posted by post_socket_op. It finds the record by id, releases it,
// then calls the owner's handler in the shape that belongs to device_op.
void socket_proxy_msg_notify(msg_info* info, s32 errcode, s16, u32, u32) {
  auto found = g_sp.live_records.find(info->user_data);
  if (found == g_sp.live_records.end()) return;
  socket_proxy_callback* rec = found->second;
  g_sp.live_records.erase(found);
  // Copied and freed before the handler runs, because the handler may post its next operation,
  // which takes a record from the same slab and adds to live_records.
  socket_proxy_callback cb = *rec;
  mpool_free_slip(g_sp.callback_slab, rec);
  s32 sock = static_cast<s32>(info->device_id);
  u32 pending = pending_of(sock, info->device_type);
  switch (info->device_op) {
    case OP_CONNECT: {
      if (errcode == SUCCESS) {
        // A successful connect reveals which local address the system chose for the route; it is
        // stored as the local IP before the owner is called.
        ob_sockaddr local{};
        if (ob_getsockname(sock, &local) == SUCCESS) ob_set_local_ip(local.addr);
      }
      reinterpret_cast<socket_proxy_connect_handler>(cb.callback)(errcode, pending, cb.user_data);
      break;
    }
    case OP_ACCEPT: {
      auto* p = static_cast<para_accept*>(info->para);
      // The owner gets OB_INVALID_SOCKET on any failure, so it never sees a number left over in
      // the parameter block.
      s32 accepted = (errcode == SUCCESS && p) ? p->socket : OB_INVALID_SOCKET;
      reinterpret_cast<socket_proxy_accept_handler>(cb.callback)(errcode, pending, accepted,
                                                                 cb.user_data);
      break;
    }
    case OP_RECV: {
      auto* p = static_cast<para_connsock_rw*>(info->para);
      // A stream read that succeeds with 0 bytes means the peer has closed, but only if bytes were
      // asked for. The HTTP client posts a receive of length 0 just to get a completion; with len
      // 0 that one stays a success.
      if (errcode == SUCCESS && p->done == 0 && p->len > 0) errcode = SOCKET_PROXY_PEER_CLOSED;
      reinterpret_cast<socket_proxy_recv_handler>(cb.callback)(errcode, pending, p->buffer, p->done,
                                                               cb.user_data);
      break;
    }
    case OP_SEND: {
      auto* p = static_cast<para_connsock_rw*>(info->para);
      // socket_proxy_send_browser does not check its callback, so a send may arrive here without
      // one; its result is then dropped.
      if (cb.callback)
        reinterpret_cast<socket_proxy_send_handler>(cb.callback)(errcode, pending, p->buffer,
                                                                 p->done, cb.user_data);
      break;
    }
    case OP_RECVFROM: {
      auto* p = static_cast<para_noconnsock_rw*>(info->para);
      // No length test as in OP_RECV: socket_proxy_recvfrom refuses a length of 0, so a count of 0
      // is reported as SOCKET_PROXY_PEER_CLOSED whatever the length was.
      if (errcode == SUCCESS && p->done == 0) errcode = SOCKET_PROXY_PEER_CLOSED;
      reinterpret_cast<socket_proxy_recvfrom_handler>(cb.callback)(errcode, pending, p->buffer,
                                                                   p->done, &p->addr, cb.user_data);
      break;
    }
    case OP_SENDTO: {
      auto* p = static_cast<para_noconnsock_rw*>(info->para);
      if (cb.callback)
        reinterpret_cast<socket_proxy_send_handler>(cb.callback)(errcode, pending, p->buffer,
                                                                 p->done, cb.user_data);
      break;
    }
    default:
      break;
  }
}

// Posts one socket operation with its callback record; 12289 without a record.
int post_socket_op(s32 sock, u16 device_type, u16 op, void* para, u32 timeout, void* callback,
                   void* user_data) {
  void* item = nullptr;
  if (mpool_get_slip(g_sp.callback_slab, &item) != SUCCESS) return SOCKET_PROXY_NO_RECORD;
  auto* rec = static_cast<socket_proxy_callback*>(item);
  rec->callback = callback;
  rec->user_data = user_data;
  // Skips 0 when the counter wraps, so a message whose user_data is 0 matches no record.
  if (++g_sp.last_record_id == 0) ++g_sp.last_record_id;
  const uintptr_t id = g_sp.last_record_id;
  // Entered before posting, so that the completion can find it; a failed post takes the entry out
  // again and frees the record. The caller then has only the return value, as no callback follows.
  g_sp.live_records[id] = rec;
  msg_info info{};
  info.device_id = static_cast<u32>(sock);
  info.reserved = 2;
  info.device_type = device_type;
  info.device_op = op;
  info.para = para;
  info.user_data = id;
  int ret = post_message(&info, socket_proxy_msg_notify, 1, timeout, nullptr);
  if (ret != SUCCESS) {
    g_sp.live_records.erase(id);
    mpool_free_slip(g_sp.callback_slab, rec);
    return OB_PASS_UP(ret);
  }
  return SUCCESS;
}

// Posts a stream read past the limiter. With partial set the read may end before the buffer is
// full; otherwise it waits for all len bytes or the timeout.
int post_recv(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback, void* user_data,
              u32 partial, u32 timeout) {
  para_connsock_rw para{buffer, len, 0, partial};
  return post_socket_op(sock, SOCKET_PROXY_TCP, OP_RECV, &para, timeout,
                        reinterpret_cast<void*>(callback), user_data);
}

// Posts a stream write with no time limit. The const is cast away only because reads and writes
// share one parameter type.
int post_send(s32 sock, const char* buffer, u32 len, socket_proxy_send_handler callback,
              void* user_data) {
  para_connsock_rw para{const_cast<char*>(buffer), len, 0, 0};
  return post_socket_op(sock, SOCKET_PROXY_TCP, OP_SEND, &para, MSG_TIMEOUT_NEVER,
                        reinterpret_cast<void*>(callback), user_data);
}

// 1 when the text is a host the proxy may look up or read.
bool host_ok(const char* host) { return host && std::strlen(host) > 2; }

// The address of a host without a look-up: dotted text, else the common cache.
bool address_of(const char* host, u32* ip) {
  // The order matters: dotted text is converted directly, and the cache is asked only when that
  // fails. A false result means that a look-up is needed.
  return ob_inet_aton(host, ip) == SUCCESS || dns_common_cache_query(host, ip) == SUCCESS;
}

void by_name_notify(msg_info* info, s32 errcode, s16, u32, u32 msgid);

// Posts a look-up and returns before its answer. On an error nothing stays registered and no
// callback follows, so the caller must pass the error on.
int start_lookup(u16 device_type, const char* host, const by_name_record& proto) {
  void* item = nullptr;
  if (mpool_get_slip(g_sp.by_name_slab, &item) != SUCCESS) return SOCKET_PROXY_NO_RECORD;
  auto* rec = static_cast<by_name_record*>(item);
  *rec = proto;
  rec->ip = 0;
  // The length includes the terminating zero: a host of 11 characters gives 12. The answer goes
  // straight into the pooled record, not into proto, which is gone once the caller returns.
  para_dns para{const_cast<char*>(host), static_cast<u32>(std::strlen(host)) + 1, &rec->ip, 1};
  const uintptr_t id = ++g_sp.last_lookup_id;
  msg_info info{};
  info.reserved = 2;
  info.device_type = DEVICE_NONE;
  info.device_op = OP_DNS;
  info.para = &para;
  info.user_data = id;
  u32 msgid = 0;
  int ret = post_message(&info, by_name_notify, 1, SOCKET_PROXY_DNS_TIMEOUT, &msgid);
  if (ret != SUCCESS) {
    mpool_free_slip(g_sp.by_name_slab, rec);
    return OB_PASS_UP(ret);
  }
  // Registered only after the post succeeded, so a failure has nothing to undo here.
  // by_name_notify must therefore not run inside post_message: it would find no record and drop
  // the answer.
  g_sp.live_lookups[id] = rec;
  // The message carries no socket number, so this id is the only link by which socket_proxy_cancel
  // and socket_proxy_peek_op_count can reach the look-up from its socket.
  set_of(device_type)[proto.sock].push_back(msgid);
  return SUCCESS;
}

// Second half of the by-name calls: it turns the answer into the connect or datagram that was
// waiting, or hands the address to a resolve callback.
void by_name_notify(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  auto live = g_sp.live_lookups.find(info->user_data);
  if (live == g_sp.live_lookups.end()) return;  // answered after the module's stop
  by_name_record* rec = live->second;
  g_sp.live_lookups.erase(live);
  // The copy also takes the address the worker wrote, so the record can go back to the slab before
  // any handler or new look-up runs.
  by_name_record r = *rec;
  mpool_free_slip(g_sp.by_name_slab, rec);
  const bool datagram = r.buffer != nullptr;
  const u16 type = datagram ? SOCKET_PROXY_UDP : SOCKET_PROXY_TCP;
  forget_msgid(set_of(type), r.sock, msgid);
  auto* para = static_cast<para_dns*>(info->para);
  // A look-up can succeed and still bring no address; both conditions are needed before r.ip may
  // be used.
  const bool found = errcode == SUCCESS && para && para->ip_count >= 1;
  if (found && para->host_name) dns_common_cache_append(para->host_name, r.ip);
  if (r.resolve_only) {
    // Success without an address becomes -1, so a resolve callback that gets SUCCESS always comes
    // with a found address.
    if (errcode == SUCCESS && !found) errcode = -1;
    reinterpret_cast<socket_proxy_resolve_handler>(r.callback)(
        errcode, pending_of(r.sock, SOCKET_PROXY_UDP), found ? r.ip : 0, r.user_data);
    return;
  }
  if (found) {
    // r.port is already in network order, converted when the by-name call was made; converting it
    // again would swap its bytes.
    ob_sockaddr address{OB_AF_INET, r.port, r.ip};
    int ret;
    if (datagram) {
      ret = socket_proxy_sendto(r.sock, r.buffer, r.len, &address,
                                reinterpret_cast<socket_proxy_send_handler>(r.callback),
                                r.user_data);
    } else {
      ret = socket_proxy_connect(r.sock, &address,
                                 reinterpret_cast<socket_proxy_connect_handler>(r.callback),
                                 r.user_data);
    }
    // From here the started operation owns the callback and will call it on completion. Going on
    // would call the owner twice.
    if (ret == SUCCESS) return;
    errcode = ret;  // the owner still hears of its operation
  } else if (errcode == SUCCESS) {
    errcode = -1;
  }
  u32 pending = pending_of(r.sock, type);
  if (datagram)
    reinterpret_cast<socket_proxy_send_handler>(r.callback)(errcode, pending, r.buffer, 0,
                                                            r.user_data);
  else
    reinterpret_cast<socket_proxy_connect_handler>(r.callback)(errcode, pending, r.user_data);
}

// Call only once no worker can still write into these records. The slab they came from has been
// destroyed by then, so null is passed in its place.
void free_left_lookups() {
  for (by_name_record* rec : g_sp.left_lookups) mpool_free_slip(nullptr, rec);
  g_sp.left_lookups.clear();
}

// Also serves a half-finished start, hence the null checks. Callback records are freed at once,
// but look-up records move to left_lookups, since a worker may still write an address into them.
// Both maps are emptied before the slabs go, so late messages find nothing.
void destroy_slabs() {
  for (auto& entry : g_sp.live_records) mpool_free_slip(g_sp.callback_slab, entry.second);
  g_sp.live_records.clear();
  for (auto& entry : g_sp.live_lookups) g_sp.left_lookups.push_back(entry.second);
  g_sp.live_lookups.clear();
  if (g_sp.callback_slab) mpool_destory_slab(g_sp.callback_slab);
  if (g_sp.by_name_slab) mpool_destory_slab(g_sp.by_name_slab);
  g_sp.callback_slab = g_sp.by_name_slab = nullptr;
}

}  // namespace

/* ---- module ---- */

int init_socket_proxy_module(void) {
  free_left_lookups();  // the loop before this one has ended
  int ret = init_socket_encap();
  // Each step runs only if the one before succeeded; the common failure branch below undoes
  // whichever were done.
  if (ret == SUCCESS) ret = mpool_create_slab(sizeof(socket_proxy_callback), 1024, 0, &g_sp.callback_slab);
  if (ret == SUCCESS) ret = mpool_create_slab(sizeof(by_name_record), 64, 0, &g_sp.by_name_slab);
  if (ret != SUCCESS) {
    destroy_slabs();
    uninit_socket_encap();
    return OB_PASS_UP(ret);
  }
  g_sp.tcp_set.clear();
  g_sp.udp_set.clear();
  // Every slot gets the same host, and an ip of 0 marks it as unanswered. As
  // dns_common_cache_append only refreshes hosts already present, no other host is ever cached.
  for (dns_common_entry& e : g_sp.cache) e = dns_common_entry{SERVICE_DEFAULT_HOST, 0, 0};
  ret = init_socket_proxy_speed_limit();
  if (ret != SUCCESS) {
    destroy_slabs();
    uninit_socket_encap();
    return OB_PASS_UP(ret);
  }
  return SUCCESS;
}

// The limiter stops first, because the requests it releases need callback_slab. The encapsulation
// map goes last, since socket_proxy_close above still removes records from it.
int uninit_socket_proxy_module(void) {
  uninit_socket_proxy_speed_limit();
  std::vector<s32> waiting;
  for (auto& entry : g_sp.tcp_set) waiting.push_back(entry.first);
  // Closes the sockets that still have an entry in the TCP look-up set, together with their
  // encapsulation records.
  for (s32 sock : waiting) socket_proxy_close(sock);
  g_sp.tcp_set.clear();
  g_sp.udp_set.clear();
  destroy_slabs();
  uninit_socket_encap();
  return SUCCESS;
}

void socket_proxy_release_lookups(void) {
  // A stop that gave up waiting for the loop may return while the loop's end still waits for
  // the worker: the records then stay for the next start.
  if (get_asyn_frame_state() == AF_STATE_FINISHED) free_left_lookups();
}

// Counts look-ups still awaiting an answer plus those kept after a stop; 0 means that no look-up
// record is held.
u32 socket_proxy_lookups_in_use(void) {
  return static_cast<u32>(g_sp.live_lookups.size() + g_sp.left_lookups.size());
}

/* ---- sockets ---- */

int socket_proxy_create(s32* sock, s32 type) {
  *sock = OB_INVALID_SOCKET;
  ob_socket s = OB_INVALID_SOCKET;
  int ret = ob_create_socket(OB_AF_INET, type, 0, &s);
  if (ret != SUCCESS) return ret;
  *sock = s;
  return SUCCESS;
}

// Creates a socket whose stream data travels in HTTP. On any failure both the record and the
// socket are released and *sock is OB_INVALID_SOCKET.
int socket_proxy_create_http_client(s32* sock, s32 type) {
  int ret = socket_proxy_create(sock, type);
  if (ret != SUCCESS) return ret;
  void* block = nullptr;
  ret = ob_malloc(sizeof(socket_encap_prop), &block);
  if (ret == SUCCESS) {
    auto* prop = static_cast<socket_encap_prop*>(block);
    // Zero is the valid starting state: sending idle, header phase, no bytes held, no request out
    // and no receive running.
    std::memset(prop, 0, sizeof *prop);
    prop->kind = SOCKET_ENCAP_HTTP_CLIENT;
    prop->sock = *sock;
    ret = insert_socket_encap_prop(*sock, prop);
    // The map owns the record only after a successful insertion; until then it must be freed here.
    if (ret != SUCCESS) ob_free(prop);
  }
  if (ret != SUCCESS) {
    ob_close_socket(*sock);
    *sock = OB_INVALID_SOCKET;
  }
  return ret;
}

int socket_proxy_create_browser(s32* sock, s32 type) { return socket_proxy_create(sock, type); }

// Tries up to three ports and leaves the last one tried in the caller's address. Starting at 5000,
// two failures lead to 5001 and then 5002, and the caller reads 5002 back. Any error triggers the
// next try, and 65535 wraps to 0.
int socket_proxy_bind(s32 sock, ob_sockaddr* address) {
  int ret = ob_socket_bind(sock, address);
  for (int attempt = 1; ret != SUCCESS && attempt < 3; ++attempt) {
    address->port = ob_htons(static_cast<u16>(ob_ntohs(address->port) + 1));
    ret = ob_socket_bind(sock, address);
  }
  return ret;
}

int socket_proxy_listen(s32 sock, s32 backlog) { return ob_socket_listen(sock, backlog); }

int socket_proxy_close(s32 sock) {
  // Removed before the close, because the system may give the same number to a new socket, which
  // would otherwise inherit the record and have its data diverted.
  remove_socket_encap_prop(sock);
  return ob_close_socket(sock);
}

// Adds three separate sources: operations with the framework, running look-ups and requests queued
// in the limiter. One posted receive, one look-up and two queued sends give 4. Look-ups need their
// own term because they are posted under DEVICE_NONE without the socket's number. Only the
// framework's error is returned.
int socket_proxy_peek_op_count(s32 sock, u16 device_type, u32* count) {
  *count = 0;
  u32 framework = 0, limiter = 0;
  int ret = peek_operation_count_by_device_id(static_cast<u32>(sock), device_type, &framework);
  const fd_msgid_set& set = set_of(device_type);
  auto it = set.find(sock);
  u32 lookups = it == set.end() ? 0 : static_cast<u32>(it->second.size());
  speed_limit_peek_op_count(sock, device_type, &limiter);
  *count = framework + lookups + limiter;
  return OB_PASS_UP(ret);
}

// Cancels in all three places where an operation can wait. A failure does not stop the later
// steps; the first error is kept and returned.
int socket_proxy_cancel(s32 sock, u16 device_type) {
  int first = speed_limit_cancel_request(sock, device_type);
  int ret = cancel_message_by_device_id(static_cast<u32>(sock), device_type);
  if (first == SUCCESS) first = ret;
  auto it = set_of(device_type).find(sock);
  if (it != set_of(device_type).end()) {
    // by_name_notify edits this vector through forget_msgid, so it must not run inside
    // cancel_message_by_msgid while the loop walks it.
    for (u32 msgid : it->second) {
      ret = cancel_message_by_msgid(msgid);
      if (first == SUCCESS) first = ret;
    }
  }
  return OB_PASS_UP(first);
}

/* ---- connecting ---- */

int socket_proxy_connect_with_timeout(s32 sock, const ob_sockaddr* address, u32 timeout_ms,
                                      socket_proxy_connect_handler callback, void* user_data) {
  // A bad argument is reported by the return value alone. Connects are posted directly and do not
  // pass the limiter.
  if (!callback || !address) return SOCKET_PROXY_BAD_ARGUMENT;
  para_sockaddr para{*address};
  return post_socket_op(sock, SOCKET_PROXY_TCP, OP_CONNECT, &para, timeout_ms,
                        reinterpret_cast<void*>(callback), user_data);
}

int socket_proxy_connect(s32 sock, const ob_sockaddr* address, socket_proxy_connect_handler callback,
                         void* user_data) {
  return socket_proxy_connect_with_timeout(sock, address, SOCKET_PROXY_CONNECT_TIMEOUT, callback,
                                           user_data);
}

// Takes the port in host order. A known address connects at once; otherwise SUCCESS means only
// that the look-up has started, and its failure arrives through the callback.
int socket_proxy_connect_by_domain(s32 sock, const char* host, u16 port,
                                   socket_proxy_connect_handler callback, void* user_data) {
  if (!host_ok(host) || !callback) return SOCKET_PROXY_BAD_ARGUMENT;
  u32 ip = 0;
  if (address_of(host, &ip)) {
    ob_sockaddr address{OB_AF_INET, ob_htons(port), ip};
    return socket_proxy_connect(sock, &address, callback, user_data);
  }
  // The null buffer is what makes by_name_notify treat the answer as a connect.
  by_name_record proto{sock, reinterpret_cast<void*>(callback), user_data, ob_htons(port), nullptr,
                       0, 0, false};
  return start_lookup(SOCKET_PROXY_TCP, host, proto);
}

int socket_proxy_accept(s32 sock, socket_proxy_accept_handler callback, void* user_data) {
  if (!callback) return SOCKET_PROXY_BAD_ARGUMENT;
  para_accept para{};
  para.socket = OB_INVALID_SOCKET;
  return post_socket_op(sock, SOCKET_PROXY_TCP, OP_ACCEPT, &para, MSG_TIMEOUT_NEVER,
                        reinterpret_cast<void*>(callback), user_data);
}

/* ---- data ---- */

namespace {

// Whether the socket carries an encapsulation record.
bool encapsulated(s32 sock) {
  socket_encap_prop* prop = nullptr;
  get_socket_encap_prop_by_sock(sock, &prop);
  return prop != nullptr;
}

}  // namespace

// Queues a send and lets the limiter release what it may. It does not look at the encapsulation
// record: the HTTP client sends its own pieces through here, and socket_proxy_send would divert
// them back to it.
int socket_proxy_send_function(s32 sock, const char* buffer, u32 len,
                               socket_proxy_send_handler callback, void* user_data) {
  if (!callback || !buffer || len == 0) return SOCKET_PROXY_BAD_ARGUMENT;
  int ret = speed_limit_add_send_request(sock, SOCKET_PROXY_TCP, buffer, len, nullptr,
                                         reinterpret_cast<void*>(callback), user_data);
  if (ret != SUCCESS) return ret;
  speed_limit_update_send_request();
  return SUCCESS;
}

// Unlike a send, a length of 0 is accepted, because the HTTP client uses an empty receive to
// deliver bytes it already holds.
int socket_proxy_recv_function(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
                               void* user_data, u32 partial) {
  if (!callback || !buffer) return SOCKET_PROXY_BAD_ARGUMENT;
  int ret = speed_limit_add_recv_request(sock, SOCKET_PROXY_TCP, buffer, len,
                                         reinterpret_cast<void*>(callback), user_data, partial);
  if (ret != SUCCESS) return ret;
  speed_limit_update_request();
  return SUCCESS;
}

int socket_proxy_send(s32 sock, const char* buffer, u32 len, socket_proxy_send_handler callback,
                      void* user_data) {
  if (encapsulated(sock))
    return socket_encap_http_client_send(sock, buffer, len, callback, user_data);
  return socket_proxy_send_function(sock, buffer, len, callback, user_data);
}

int socket_proxy_recv(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
                      void* user_data) {
  if (encapsulated(sock))
    return socket_encap_http_client_recv(sock, buffer, len, callback, user_data);
  return socket_proxy_recv_function(sock, buffer, len, callback, user_data, 0);
}

// Differs from socket_proxy_recv only in the partial flag: the receive may complete with fewer
// than len bytes.
int socket_proxy_uncomplete_recv(s32 sock, char* buffer, u32 len,
                                 socket_proxy_recv_handler callback, void* user_data) {
  if (encapsulated(sock))
    return socket_encap_http_client_uncomplete_recv(sock, buffer, len, callback, user_data);
  return socket_proxy_recv_function(sock, buffer, len, callback, user_data, 1);
}

int socket_proxy_sendto(s32 sock, const char* buffer, u32 len, const ob_sockaddr* address,
                        socket_proxy_send_handler callback, void* user_data) {
  if (!callback || !buffer || len == 0 || !address) return SOCKET_PROXY_BAD_ARGUMENT;
  int ret = speed_limit_add_send_request(sock, SOCKET_PROXY_UDP, buffer, len, address,
                                         reinterpret_cast<void*>(callback), user_data);
  if (ret != SUCCESS) return ret;
  speed_limit_update_send_request();
  return SUCCESS;
}

int socket_proxy_sendto_by_domain(s32 sock, const char* buffer, u32 len, const char* host,
                                  u16 port, socket_proxy_send_handler callback, void* user_data) {
  if (!callback || !buffer || len == 0 || !host_ok(host)) return SOCKET_PROXY_BAD_ARGUMENT;
  u32 ip = 0;
  if (address_of(host, &ip)) {
    ob_sockaddr address{OB_AF_INET, ob_htons(port), ip};
    return socket_proxy_sendto(sock, buffer, len, &address, callback, user_data);
  }
  // Only the pointer to the data is kept, so the caller's buffer must stay valid through the
  // look-up and the send, until the callback. Being non-null, it also marks the record as a
  // datagram.
  by_name_record proto{sock, reinterpret_cast<void*>(callback), user_data, ob_htons(port), buffer,
                       len, 0, false};
  return start_lookup(SOCKET_PROXY_UDP, host, proto);
}

int socket_proxy_resolve(s32 sock, const char* host, u32* address,
                         socket_proxy_resolve_handler callback, void* user_data) {
  *address = 0;
  if (!callback || !host_ok(host)) return SOCKET_PROXY_BAD_ARGUMENT;
  // An address at hand is returned in *address and the callback is not called. When a look-up
  // starts instead, SUCCESS comes back with *address still 0 and the callback brings the result.
  if (address_of(host, address)) return SUCCESS;
  by_name_record proto{sock, reinterpret_cast<void*>(callback), user_data, 0, nullptr, 0, 0, true};
  return start_lookup(SOCKET_PROXY_UDP, host, proto);
}

int socket_proxy_recvfrom(s32 sock, char* buffer, u32 len, socket_proxy_recvfrom_handler callback,
                          void* user_data) {
  if (!callback || !buffer || len == 0) return SOCKET_PROXY_BAD_ARGUMENT;
  int ret = speed_limit_add_recv_request(sock, SOCKET_PROXY_UDP, buffer, len,
                                         reinterpret_cast<void*>(callback), user_data, 0);
  if (ret != SUCCESS) return ret;
  speed_limit_update_request();
  return SUCCESS;
}

/* ---- without the limiter ---- */

int socket_proxy_send_browser(s32 sock, const char* buffer, u32 len,
                              socket_proxy_send_handler callback, void* user_data) {
  // A failed post is only returned; the callback is not called for it.
  return post_send(sock, buffer, len, callback, user_data);
}

int socket_proxy_recv_browser(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
                              void* user_data) {
  int ret = post_recv(sock, buffer, len, callback, user_data, 0, SOCKET_PROXY_WHOLE_RECV_TIMEOUT);
  // Without a free record the callback runs before this function returns, and the error is
  // returned as well. Other posting errors come back through the return value only.
  if (ret == SOCKET_PROXY_NO_RECORD && callback) callback(ret, 0, buffer, 0, user_data);
  return ret;
}

int socket_proxy_uncomplete_recv_browser(s32 sock, char* buffer, u32 len,
                                         socket_proxy_recv_handler callback, void* user_data) {
  int ret = post_recv(sock, buffer, len, callback, user_data, 1, SOCKET_PROXY_PARTIAL_RECV_TIMEOUT);
  if (ret == SOCKET_PROXY_NO_RECORD && callback) callback(ret, 0, buffer, 0, user_data);
  return ret;
}

/* ---- released by the speed limiter ---- */

int socket_proxy_recv_impl(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
                           void* user_data, u32 partial) {
  // The owner's call has already been answered with SUCCESS when the limiter releases a request,
  // so a failed post must reach the owner through the callback.
  int ret = post_recv(sock, buffer, len, callback, user_data, partial,
                      partial ? SOCKET_PROXY_PARTIAL_RECV_TIMEOUT : SOCKET_PROXY_WHOLE_RECV_TIMEOUT);
  if (ret != SUCCESS) callback(ret, pending_of(sock, SOCKET_PROXY_TCP), buffer, 0, user_data);
  return ret;
}

int socket_proxy_recvfrom_impl(s32 sock, char* buffer, u32 len,
                               socket_proxy_recvfrom_handler callback, void* user_data) {
  para_noconnsock_rw para{buffer, len, 0, {}};
  int ret = post_socket_op(sock, SOCKET_PROXY_UDP, OP_RECVFROM, &para, MSG_TIMEOUT_NEVER,
                           reinterpret_cast<void*>(callback), user_data);
  // No datagram arrived, so the address is null here; a handler must check errcode before reading
  // it.
  if (ret != SUCCESS)
    callback(ret, pending_of(sock, SOCKET_PROXY_UDP), buffer, 0, nullptr, user_data);
  return ret;
}

int socket_proxy_send_impl(s32 sock, const char* buffer, u32 len, socket_proxy_send_handler callback,
                           void* user_data) {
  int ret = post_send(sock, buffer, len, callback, user_data);
  if (ret != SUCCESS && callback)
    callback(ret, pending_of(sock, SOCKET_PROXY_TCP), buffer, 0, user_data);
  return ret;
}

int socket_proxy_sendto_impl(s32 sock, const char* buffer, u32 len, const ob_sockaddr* address,
                             socket_proxy_send_handler callback, void* user_data) {
  para_noconnsock_rw para{const_cast<char*>(buffer), len, 0, *address};
  int ret = post_socket_op(sock, SOCKET_PROXY_UDP, OP_SENDTO, &para, MSG_TIMEOUT_NEVER,
                           reinterpret_cast<void*>(callback), user_data);
  if (ret != SUCCESS && callback)
    callback(ret, pending_of(sock, SOCKET_PROXY_UDP), buffer, 0, user_data);
  return ret;
}

/* ---- common DNS cache ---- */

int dns_common_cache_query(const char* host, u32* address) {
  if (!host) return -1;
  for (const dns_common_entry& e : g_sp.cache) {
    if (!e.host || std::strcmp(e.host, host) != 0) continue;
    u32 now = 0;
    ob_time(&now);
    // The subtraction is unsigned: stored at 1000 and asked at 1600 gives an age of 600, while a
    // clock set back to 900 gives a huge age, so the entry counts as stale.
    if (e.ip != 0 && now - e.time <= DNS_COMMON_CACHE_MAX_AGE) {
      *address = e.ip;
      return SUCCESS;
    }
    return -1;
  }
  return -1;
}

// Refreshes every slot holding this host and adds none; an unknown host is ignored and still
// returns SUCCESS.
int dns_common_cache_append(const char* host, u32 address) {
  if (!host) return SUCCESS;
  u32 now = 0;
  ob_time(&now);
  for (dns_common_entry& e : g_sp.cache) {
    if (e.host && std::strcmp(e.host, host) == 0) {
      e.ip = address;
      e.time = now;
    }
  }
  return SUCCESS;
}

// Counts sockets, not look-ups: a socket with three ids in its entry counts once.
u32 socket_proxy_dns_node_count(u16 device_type) {
  return static_cast<u32>(set_of(device_type).size());
}
