/*
 * Runs one UDP socket for each of the two kinds on top of the asynchronous socket proxy. sh_create
 * binds it and arms a receive; on_recvfrom hands a datagram to the kind's handler and arms again.
 * sh_send_packet queues a record under its request id, handle_request_list puts the front record
 * in flight, and on_sendto retries or drops it and moves on. sh_try_destory takes a handler out of
 * g_handlers and parks it until finish_if_closed finds nothing owed, while sh_force_release frees
 * what is still parked once the loop has stopped.
 */
#include "res_query/dk_res_query/dk_socket_handler.h"

#include <vector>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/ob_utility.h"
#include "res_query/dk_res_query/dht_task.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/kad_task.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// Indexed by kind. A closing handler leaves this table at once, so sh_ptr no longer finds it and
// sh_create can build a new one while the old one is still parked.
dk_socket_handler* g_handlers[2] = {nullptr, nullptr};
std::vector<dk_socket_handler*> g_parked;  // closing, waiting for their last completions
slab* g_request_slab = nullptr;
// Zero binds to all local addresses.
u32 g_bind_address = 0;

void free_request(sh_request* r) {
  if (r->_bytes != nullptr) ob_free(r->_bytes);
  mpool_free_slip(g_request_slab, r);
}

// Releases what the handler owns: the socket, queued records with their bytes, host name sends and
// the receive buffer. Erasing from g_parked does nothing for a handler that was never parked, as
// when sh_create fails late.
void free_handler(dk_socket_handler* h) {
  std::erase(g_parked, h);
  socket_proxy_close(h->_sock);
  for (sh_request* r : h->_requests) free_request(r);
  for (char* bytes : h->_domain_sends) ob_free(bytes);
  if (h->_recv_buffer != nullptr) ob_free(h->_recv_buffer);
  delete h;
}

// A closing handler is freed once nothing of it is pending and no callback of it runs.
void finish_if_closed(dk_socket_handler* h) {
  // _in_callback holds back the free when the kind's handler closes this socket from within _recv;
  // on_recvfrom still touches h after that call returns.
  if (!h->_closing || h->_in_callback != 0) return;
  u32 pending = 0;
  socket_proxy_peek_op_count(h->_sock, SOCKET_PROXY_UDP, &pending);
  if (pending == 0 && !h->_sending && !h->_receiving && h->_domain_sends.empty()) free_handler(h);
}

int on_recvfrom(int errcode, u32 pending, char* buffer, u32 had_recv, ob_sockaddr* from,
                void* user_data);

int arm_receive(dk_socket_handler* h) {
  const int ret = socket_proxy_recvfrom(h->_sock, h->_recv_buffer, DK_RECV_BUFFER_SIZE,
                                        on_recvfrom, h);
  h->_receiving = ret == SUCCESS;
  return ret;
}

int on_recvfrom(int errcode, u32 /*pending*/, char* buffer, u32 had_recv, ob_sockaddr* from,
                void* user_data) {
  auto* h = static_cast<dk_socket_handler*>(user_data);
  h->_receiving = false;
  // A cancelled or closing receive is not armed again, otherwise a parked handler would keep an
  // operation pending and not be freed.
  if (errcode == MSG_ERR_CANCELLED || h->_closing) {
    finish_if_closed(h);
    return 0;
  }
  if (errcode == SUCCESS && had_recv > 0 && from != nullptr && h->_recv != nullptr) {
    ++h->_in_callback;
    h->_recv(from->addr, ob_ntohs(from->port), buffer, had_recv);
    --h->_in_callback;
  }
  // Checked a second time because _recv may have called sh_try_destory.
  if (h->_closing) {
    finish_if_closed(h);
    return 0;
  }
  arm_receive(h);
  return 0;
}

int on_sendto(int errcode, u32 pending, const char* buffer, u32 had_send, void* user_data);

// Sends the queue's first record unless one is in flight; records that cannot even be handed
// over count their tries like failed sends.
void handle_request_list(dk_socket_handler* h) {
  while (!h->_sending && !h->_closing && !h->_requests.empty()) {
    sh_request* r = h->_requests.front();
    // The address is in network order already and goes in as it is; the port is kept in host order
    // and needs the swap.
    const ob_sockaddr to{OB_AF_INET, ob_htons(r->_port), r->_ip};
    const int ret = socket_proxy_sendto(h->_sock, r->_bytes, r->_length, &to, on_sendto, h);
    if (ret == SUCCESS) {
      h->_sending = true;
      return;
    }
    // The count is shared with on_sendto, so a record gets four tries in total, one plus
    // DK_SEND_RETRIES, whichever way they fail.
    if (r->_resend_count < DK_SEND_RETRIES) {
      ++r->_resend_count;
      continue;
    }
    h->_requests.pop_front();
    free_request(r);
  }
}

int on_sendto(int errcode, u32 /*pending*/, const char* /*buffer*/, u32 /*had_send*/,
              void* user_data) {
  auto* h = static_cast<dk_socket_handler*>(user_data);
  h->_sending = false;
  // The completed send belongs to the front record, since one record is in flight at a time and
  // new ones join at the back. On a retry it keeps its place, so queue order holds.
  if (!h->_requests.empty()) {
    sh_request* r = h->_requests.front();
    const bool again = errcode != SUCCESS && errcode != MSG_ERR_CANCELLED &&
                       r->_resend_count < DK_SEND_RETRIES && !h->_closing;
    if (again) {
      ++r->_resend_count;
    } else {
      h->_requests.pop_front();
      free_request(r);
    }
  }
  if (h->_closing) {
    finish_if_closed(h);
    return 0;
  }
  handle_request_list(h);
  return 0;
}

int on_domain_sendto(int /*errcode*/, u32 /*pending*/, const char* buffer, u32 /*had_send*/,
                     void* user_data) {
  auto* h = static_cast<dk_socket_handler*>(user_data);
  char* bytes = const_cast<char*>(buffer);
  // Whoever removes the pointer from the set frees the bytes. sh_send_packet_by_domain makes the
  // same test on an error, so they are freed once whichever of the two comes first.
  if (h->_domain_sends.erase(bytes) != 0) ob_free(bytes);
  finish_if_closed(h);
  return 0;
}

}  // namespace

int sh_init_slabs(void) {
  return mpool_create_slab_once(&g_request_slab, sizeof(sh_request), 64);
}

int sh_uninit_slabs(void) { return mpool_destroy_slab_once(&g_request_slab); }

// Opens the kind's socket, or answers SUCCESS if it is already open. Until the handler exists, a
// failure has just the socket to close; after that free_handler undoes everything.
int sh_create(u32 kind) {
  if (kind > DK_TYPE_KAD) return -1;
  if (g_handlers[kind] != nullptr) return SUCCESS;
  const u32 port = kind == DK_TYPE_DHT ? g_dk_setting._dht_udp_port : g_dk_setting._kad_udp_port;
  s32 sock = -1;
  int ret = socket_proxy_create(&sock, OB_SOCK_DGRAM);
  if (ret != SUCCESS) return ret;
  ob_sockaddr address{OB_AF_INET, ob_htons(static_cast<u16>(port & 0xFFFF)), g_bind_address};
  ret = socket_proxy_bind(sock, &address);
  ob_sockaddr bound{};
  // Asks for the port actually bound, because with a configured port of 0 the system picks one.
  if (ret == SUCCESS) ret = ob_getsockname(sock, &bound);
  void* buffer = nullptr;
  if (ret == SUCCESS) ret = ob_malloc(DK_RECV_BUFFER_SIZE, &buffer);
  if (ret != SUCCESS) {
    socket_proxy_close(sock);
    return ret;
  }
  auto* h = new dk_socket_handler;
  h->_sock = sock;
  h->_port = ob_ntohs(bound.port);
  h->_recv_buffer = static_cast<char*>(buffer);
  h->_kind = kind;
  h->_recv = kind == DK_TYPE_DHT ? dht_recv_handle_recv_packet : kad_recv_handle_recv_packet;
  // The handler enters g_handlers after its first receive is armed, so a failure here leaves no
  // entry behind.
  ret = arm_receive(h);
  if (ret != SUCCESS) {
    free_handler(h);
    return ret;
  }
  g_handlers[kind] = h;
  return SUCCESS;
}

dk_socket_handler* sh_ptr(u32 kind) { return kind > DK_TYPE_KAD ? nullptr : g_handlers[kind]; }

int sh_send_packet(dk_socket_handler* handler, u32 ip, u16 port, char* bytes, u32 length,
                   void* lookup, u32 request_id) {
  if (handler == nullptr || handler->_closing || bytes == nullptr) return -1;
  // The test comes before the push, so with a limit of 50 the queue can grow to 51 records.
  if (handler->_requests.size() > g_dk_setting._socket_packet_max_num) return -1;
  if (lookup != nullptr) {
    // try_emplace leaves an existing entry alone. The same lookup may reuse its id and just adds
    // an address, while another lookup's id is refused.
    auto [it, fresh] = handler->_resp_handlers.try_emplace(request_id, sh_resp_entry{lookup, {}});
    if (!fresh && it->second._lookup != lookup) {
      ob_free(bytes);
      return DK_ERR_REQUEST_ID_USED;
    }
    // Packs the address and port into 48 bits: address 0x0100007F with port 6881 (0x1AE1) gives
    // 0x0100007F1AE1. sh_get_resp_handler_from must build the key the same way.
    it->second._sent_to.insert(static_cast<u64>(ip) << 16 | port);
  }
  void* item = nullptr;
  const int ret = mpool_get_slip(g_request_slab, &item);
  // The bytes still belong to the caller here, as with -1 above; the record takes them over from
  // the next step on.
  if (ret != SUCCESS) return ret;
  auto* r = static_cast<sh_request*>(item);
  *r = sh_request{ip, port, bytes, length, 0, handler};
  handler->_requests.push_back(r);
  handle_request_list(handler);
  return SUCCESS;
}

int sh_send_packet_by_domain(dk_socket_handler* handler, const char* host, u16 port, char* bytes,
                             u32 length) {
  if (bytes == nullptr) return -1;
  if (handler == nullptr || handler->_closing) {
    ob_free(bytes);
    return -1;
  }
  handler->_domain_sends.insert(bytes);
  const int ret = socket_proxy_sendto_by_domain(handler->_sock, bytes, length, host, port,
                                                on_domain_sendto, handler);
  if (ret != SUCCESS && handler->_domain_sends.erase(bytes) != 0) ob_free(bytes);
  return ret;
}

int sh_get_resp_handler(dk_socket_handler* handler, u32 request_id, void** lookup) {
  *lookup = nullptr;
  if (handler == nullptr) return -1;
  auto it = handler->_resp_handlers.find(request_id);
  if (it == handler->_resp_handlers.end()) return -1;
  *lookup = it->second._lookup;
  return SUCCESS;
}

int sh_get_resp_handler_from(dk_socket_handler* handler, u32 request_id, u32 ip, u16 port,
                             void** lookup) {
  *lookup = nullptr;
  if (handler == nullptr) return -1;
  auto it = handler->_resp_handlers.find(request_id);
  if (it == handler->_resp_handlers.end() ||
      it->second._sent_to.count(static_cast<u64>(ip) << 16 | port) == 0) {
    return -1;
  }
  *lookup = it->second._lookup;
  return SUCCESS;
}

// Has to run before a lookup is freed or reused, because the entries hold its bare pointer and a
// late answer would still be led to it.
int sh_clear_resp_handler(dk_socket_handler* handler, void* lookup) {
  if (handler == nullptr) return SUCCESS;
  std::erase_if(handler->_resp_handlers, [lookup](const auto& p) { return p.second._lookup == lookup; });
  return SUCCESS;
}

u16 sh_get_udp_port(dk_socket_handler* handler) { return handler == nullptr ? 0 : handler->_port; }

int sh_try_destory(u32 kind) {
  dk_socket_handler* h = sh_ptr(kind);
  if (h == nullptr) return SUCCESS;
  g_handlers[kind] = nullptr;
  h->_closing = true;
  g_parked.push_back(h);
  u32 pending = 0;
  socket_proxy_peek_op_count(h->_sock, SOCKET_PROXY_UDP, &pending);
  // Cancelled operations still report back, and their callbacks then call finish_if_closed. With
  // nothing pending, the call below frees the handler right away.
  if (pending != 0) socket_proxy_cancel(h->_sock, SOCKET_PROXY_UDP);
  finish_if_closed(h);
  return SUCCESS;
}

int sh_force_release(void) {
  // The loop has stopped: the completions still owed will never come.
  const std::vector<dk_socket_handler*> parked = g_parked;
  for (dk_socket_handler* h : parked) {
    h->_sending = h->_receiving = false;
    for (char* bytes : h->_domain_sends) ob_free(bytes);
    // free_handler frees the members of this set as well, so it must be empty by then.
    h->_domain_sends.clear();
    free_handler(h);
  }
  return SUCCESS;
}

// Read when sh_create binds, so it has no effect on a socket that is already open.
void dk_test_set_bind_address(u32 ip) { g_bind_address = ip; }
