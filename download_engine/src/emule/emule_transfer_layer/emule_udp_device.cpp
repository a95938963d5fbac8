// The eMule module's UDP socket. See emule_udp_device.h.
#include "emule/emule_transfer_layer/emule_udp_device.h"

#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "interface/ob_socket.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// Runs the module's one UDP socket out of a single global record: the socket, its port, the posted
// receive's buffer and the handler table. Creating the device binds the socket and posts a
// receive; on_recvfrom hands a datagram to its handler and posts again, so reception feeds itself.
// Closing with operations pending only marks and cancels; the callback that sees none left calls
// close_now. A close leaves the handler table alone, so registrations hold for the next socket.
struct udp_state {
  s32 socket = -1;
  u16 port = 0;
  bool closing = false;
  bool recv_posted = false;
  char* buffer = nullptr;  // the posted receive's
  emule_udp_handler handlers[3] = {};
};
udp_state g_udp;

int slot_of(u8 first_byte) {
  switch (first_byte) {
    case EMULE_UDP_PEER: return 0;
    case EMULE_UDP_NAT: return 1;
    case EMULE_UDP_SERVER: return 2;
    default: return -1;
  }
}

void close_now() {
  if (g_udp.socket >= 0) socket_proxy_close(g_udp.socket);
  ob_free(g_udp.buffer);
  g_udp.socket = -1;
  g_udp.port = 0;
  g_udp.closing = false;
  g_udp.recv_posted = false;
  g_udp.buffer = nullptr;
}

// The last answer after a close shuts the socket.
bool absorbed_by_close(int errcode, u32 pending) {
  // Once closing, even a success is swallowed, so a datagram that beat the cancel reaches no
  // handler. A -2 that arrives without a close call starts the closing state by itself.
  if (errcode != -2 && !g_udp.closing) return false;
  g_udp.closing = true;
  if (pending == 0) close_now();
  return true;
}

int on_sent(int errcode, u32 pending, const char* buffer, u32, void* user) {
  // The user pointer is just a flag from free_mark: non-null means the buffer was handed over and
  // is freed here, whatever the result.
  if (user != nullptr) ob_free(const_cast<char*>(buffer));
  absorbed_by_close(errcode, pending);
  return SUCCESS;
}

int on_recvfrom(int errcode, u32 pending, char* buffer, u32 had_recv, ob_sockaddr* from, void*) {
  // Cleared first, or emule_udp_recvfrom below would take the finished receive for one still
  // posted.
  g_udp.recv_posted = false;
  if (absorbed_by_close(errcode, pending)) return SUCCESS;
  if (errcode == SUCCESS && had_recv > 0 && from != nullptr) {
    const int slot = slot_of(static_cast<u8>(buffer[0]));
    emule_udp_handler handler = slot < 0 ? nullptr : g_udp.handlers[slot];
    if (handler != nullptr && handler(buffer, had_recv, from->addr, ob_ntohs(from->port)) == 1)
      g_udp.buffer = nullptr;  // kept by the handler
  }
  // Also reached after a receive error or a dropped datagram. The handler may have closed the
  // device meanwhile, hence the fresh check.
  if (g_udp.socket >= 0 && !g_udp.closing) emule_udp_recvfrom();
  return SUCCESS;
}

int send_failed(char* buffer, s32 free_flag, int ret) {
  // A send that could not be started gets no on_sent, so a buffer handed over is freed here.
  if (free_flag == 1) ob_free(buffer);
  return ret;
}

void* free_mark(s32 free_flag) { return free_flag == 1 ? &g_udp : nullptr; }

}  // namespace

int emule_udp_set_handler(u8 first_byte, emule_udp_handler handler) {
  const int slot = slot_of(first_byte);
  if (slot < 0) return -1;
  g_udp.handlers[slot] = handler;
  return SUCCESS;
}

int emule_create_udp_device(void) {
  if (g_udp.closing) close_now();  // a close whose cancelled operations never came back
  if (g_udp.socket >= 0) return SUCCESS;
  u32 port = EMULE_UDP_DEFAULT_PORT;
  settings_get_int_item("emule.udp_socket_port", &port);
  s32 sock = -1;
  int ret = socket_proxy_create(&sock, OB_SOCK_DGRAM);
  if (ret != SUCCESS) return ret;
  ob_sockaddr address{OB_AF_INET, ob_htons(static_cast<u16>(port)), 0};
  ret = socket_proxy_bind(sock, &address);
  ob_sockaddr bound{};
  // The bind may have settled on a later port than the one asked for, so the port is read back
  // from the socket.
  if (ret == SUCCESS) ret = ob_getsockname(sock, &bound);
  if (ret != SUCCESS) {
    socket_proxy_close(sock);
    return ret;
  }
  g_udp.socket = sock;
  g_udp.port = ob_ntohs(bound.port);
  g_udp.closing = false;
  ret = emule_udp_recvfrom();
  if (ret != SUCCESS) close_now();
  return ret;
}

int emule_close_udp_device(void) {
  if (g_udp.socket < 0 || g_udp.closing) return SUCCESS;
  u32 pending = 0;
  socket_proxy_peek_op_count(g_udp.socket, SOCKET_PROXY_UDP, &pending);
  if (pending == 0) {
    close_now();
    return SUCCESS;
  }
  // Set before the cancel, so that whatever comes back from now on is absorbed.
  g_udp.closing = true;
  return socket_proxy_cancel(g_udp.socket, SOCKET_PROXY_UDP);
}

s32 emule_udp_device_is_open(void) { return g_udp.socket >= 0 ? 1 : 0; }

u16 emule_udp_local_port(void) { return g_udp.socket >= 0 ? g_udp.port : 0; }

s32 emule_udp_socket(void) { return g_udp.socket; }

int emule_udp_sendto(char* buffer, u32 length, u32 ip, u16 port, s32 free_flag) {
  if (buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (g_udp.socket < 0 || g_udp.closing) return send_failed(buffer, free_flag, -1);
  const ob_sockaddr to{OB_AF_INET, ob_htons(port), ip};
  // With free_flag 0 the buffer has to stay valid until the send has ended, and the caller is not
  // told when that is.
  const int ret = socket_proxy_sendto(g_udp.socket, buffer, length, &to, on_sent, free_mark(free_flag));
  return ret == SUCCESS ? ret : send_failed(buffer, free_flag, ret);
}

int emule_udp_sendto_by_domain(char* buffer, u32 length, const char* host, u16 port, s32 free_flag) {
  if (buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (g_udp.socket < 0 || g_udp.closing || host == nullptr) return send_failed(buffer, free_flag, -1);
  const int ret = socket_proxy_sendto_by_domain(g_udp.socket, buffer, length, host, port, on_sent, free_mark(free_flag));
  return ret == SUCCESS ? ret : send_failed(buffer, free_flag, ret);
}

int emule_udp_recvfrom(void) {
  if (g_udp.socket < 0 || g_udp.closing) return -1;
  if (g_udp.recv_posted) return SUCCESS;
  // Null at the first receive and after a handler kept the last buffer; otherwise the old buffer
  // serves again.
  if (g_udp.buffer == nullptr) {
    void* block = nullptr;
    const int ret = ob_malloc(EMULE_UDP_BUFFER_SIZE, &block);
    if (ret != SUCCESS) return ret;
    g_udp.buffer = static_cast<char*>(block);
  }
  const int ret = socket_proxy_recvfrom(g_udp.socket, g_udp.buffer, EMULE_UDP_BUFFER_SIZE, on_recvfrom, nullptr);
  if (ret == SUCCESS) g_udp.recv_posted = true;
  return ret;
}
