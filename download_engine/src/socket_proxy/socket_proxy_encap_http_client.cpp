#include "socket_proxy/socket_proxy_encap_http_client.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/ob_utility.h"
#include "interface/ob_socket.h"
#include "socket_proxy/socket_proxy_encap.h"

namespace {

constexpr u32 kHeaderMax = SOCKET_ENCAP_HEADER_BUF - 1;

// The socket's HTTP client record; null for none and for another kind.
socket_encap_prop* client_of(s32 sock) {
  socket_encap_prop* prop = nullptr;
  get_socket_encap_prop_by_sock(sock, &prop);
  return prop && prop->kind == SOCKET_ENCAP_HTTP_CLIENT ? prop : nullptr;
}

// Our own operations carry the socket number; the record is looked up again at completion, so
// that a completion arriving after the owner closed the socket finds nothing and is dropped.
void* context_of(s32 sock) { return reinterpret_cast<void*>(static_cast<intptr_t>(sock)); }
s32 sock_of(void* context) { return static_cast<s32>(reinterpret_cast<intptr_t>(context)); }

int send_handler(int errcode, u32 pending, const char* buffer, u32 had_send, void* context);
int recv_handler(int errcode, u32 pending, char* buffer, u32 had_recv, void* context);

int send_piece(socket_encap_prop* prop, const char* from, u32 len) {
  return socket_proxy_send_function(prop->sock, from, len, send_handler, context_of(prop->sock));
}

// Formats the request header for the connected peer and sends it.
int start_request(socket_encap_prop* prop, u32 state, const char* body, u32 body_len) {
  ob_sockaddr peer{};
  int ret = ob_getpeername(prop->sock, &peer);
  if (ret != SUCCESS) return ret;
  char host[16] = {};
  ob_inet_ntoa(peer.addr, host, sizeof host);
  ret = socket_encap_http_client_build_http_send_header(host, ob_ntohs(peer.port), body_len,
                                                        prop->request_header,
                                                        sizeof prop->request_header,
                                                        &prop->header_len);
  if (ret != SUCCESS) return ret;
  prop->send_state = state;
  prop->send_phase = 0;
  prop->header_sent = 0;
  prop->body_sent = 0;
  prop->body = body;
  prop->body_len = body_len;
  ret = send_piece(prop, prop->request_header, prop->header_len);
  if (ret != SUCCESS) {
    prop->send_state = ENCAP_SEND_IDLE;
    return ret;
  }
  // Set when the request starts rather than when it has gone out: a response read before the
  // send's completion is processed must not leave the flag set for good.
  prop->request_sent = 1;
  return SUCCESS;
}

int start_post(socket_encap_prop* prop, const char* body, u32 len,
               socket_proxy_send_handler callback, void* user_data) {
  prop->send_callback = callback;
  prop->send_user_data = user_data;
  return start_request(prop, ENCAP_SEND_POST, body, len);
}

int send_http_get(socket_encap_prop* prop) {
  if (prop->send_state != ENCAP_SEND_IDLE) return SUCCESS;
  return start_request(prop, ENCAP_SEND_GET, nullptr, 0);
}

// Ends the owner's receive; the callback is the last thing done with the record.
void finish_recv(socket_encap_prop* prop, int errcode, u32 pending) {
  if (prop->send_state == ENCAP_SEND_GET) {
    prop->recv_deferred = 1;
    prop->recv_deferred_err = errcode;
    return;
  }
  socket_proxy_recv_handler callback = prop->recv_callback;
  void* user_data = prop->recv_user_data;
  char* buffer = prop->user_buf;
  u32 delivered = errcode == SUCCESS ? prop->delivered : 0;
  prop->recv_callback = nullptr;
  prop->recv_deferred = 0;
  callback(errcode, pending, buffer, delivered, user_data);
}

// One round: parses the next response header when no body bytes are held, then moves held
// body bytes into the owner's buffer. *progress is 0 when nothing changed. 0, or the parse's
// -1 / -2.
int get_body_once_from_header_buf(socket_encap_prop* prop, u32* progress) {
  *progress = 0;
  if (prop->body_in_header == 0) {
    u32 length = 0;
    int header =
        socket_encap_http_client_parse_header(prop->header_buf, prop->header_held, &length);
    if (header <= 0) return header;
    u32 after = prop->header_held - static_cast<u32>(header);
    prop->content_length = length;
    prop->body_to_come = length;
    prop->body_in_header = std::min(after, length);
    std::memmove(prop->header_buf, prop->header_buf + header, after);
    prop->header_held = after;
    *progress = static_cast<u32>(header);
    if (length == 0) {
      prop->request_sent = 0;  // consumed at once
      return SUCCESS;
    }
  }
  u32 take = std::min(prop->body_in_header, prop->user_len - prop->delivered);
  std::memcpy(prop->user_buf + prop->delivered, prop->header_buf, take);
  prop->delivered += take;
  prop->body_in_header -= take;
  prop->body_to_come -= take;
  prop->header_held -= take;
  std::memmove(prop->header_buf, prop->header_buf + take, prop->header_held);
  if (prop->body_to_come == 0) prop->request_sent = 0;
  *progress += take;
  return SUCCESS;
}

int get_body_from_header_buf(socket_encap_prop* prop) {
  u32 progress = 1;
  while (progress > 0 && prop->delivered < prop->user_len && prop->header_held > 0) {
    int ret = get_body_once_from_header_buf(prop, &progress);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

// Asks for the next bytes: a GET first when no request is outstanding, then into the header
// buffer (header phase, always partial) or straight into the owner's buffer (body phase).
int recv_impl(socket_encap_prop* prop) {
  if (!prop->request_sent) {
    int ret = send_http_get(prop);
    if (ret != SUCCESS) return ret;
  }
  u32 partial = 1;
  if (prop->recv_phase == ENCAP_RECV_HEADER) {
    prop->cur_recv_ptr = prop->header_buf + prop->header_held;
    prop->cur_recv_len = kHeaderMax - prop->header_held;
  } else {
    prop->cur_recv_ptr = prop->user_buf + prop->delivered;
    prop->cur_recv_len = std::min(prop->user_len - prop->delivered, prop->body_to_come);
    partial = prop->user_partial;
  }
  return socket_proxy_recv_function(prop->sock, prop->cur_recv_ptr, prop->cur_recv_len,
                                    recv_handler, context_of(prop->sock), partial);
}

int recv_handler(int errcode, u32 pending, char* /*buffer*/, u32 had_recv, void* context) {
  socket_encap_prop* prop = client_of(sock_of(context));
  if (!prop || !prop->recv_callback || prop->recv_deferred) return SUCCESS;
  if (errcode != SUCCESS) {
    finish_recv(prop, errcode, pending);
    return SUCCESS;
  }
  if (prop->recv_phase == ENCAP_RECV_HEADER) {
    if (prop->cur_recv_ptr == prop->header_buf + prop->header_held) prop->header_held += had_recv;
    if (get_body_from_header_buf(prop) != SUCCESS) {
      finish_recv(prop, SOCKET_PROXY_BAD_RESPONSE, pending);
      return SUCCESS;
    }
    // The rest of the current body comes straight into the owner's buffer.
    if (prop->header_held == 0 && prop->body_to_come > 0) prop->recv_phase = ENCAP_RECV_BODY;
  } else {
    prop->delivered += had_recv;
    prop->body_to_come -= std::min(had_recv, prop->body_to_come);
    if (prop->body_to_come == 0) {
      prop->request_sent = 0;
      prop->recv_phase = ENCAP_RECV_HEADER;
    }
  }
  bool more = prop->delivered < prop->user_len && !(prop->user_partial && prop->delivered > 0);
  if (more) {
    int ret = recv_impl(prop);
    if (ret != SUCCESS) finish_recv(prop, ret, pending);
    return SUCCESS;
  }
  finish_recv(prop, SUCCESS, pending);
  return SUCCESS;
}

// A request is out (or failed): a parked POST follows a GET, and the owner hears of a POST only.
void request_done(socket_encap_prop* prop, int errcode, u32 pending) {
  u32 was = prop->send_state;
  prop->send_state = ENCAP_SEND_IDLE;
  socket_proxy_send_handler callback = nullptr;
  void* user_data = nullptr;
  const char* body = nullptr;
  u32 sent = 0;
  int result = errcode;
  if (was == ENCAP_SEND_POST) {
    callback = prop->send_callback;
    user_data = prop->send_user_data;
    body = prop->body;
    sent = prop->body_sent;
  } else if (prop->parked) {
    prop->parked = 0;
    body = prop->parked_body;
    if (errcode == SUCCESS) {
      result = start_post(prop, prop->parked_body, prop->parked_len, prop->parked_callback,
                          prop->parked_user_data);
      if (result == SUCCESS) ++pending;  // the POST's header is now on its way
    }
    if (result != SUCCESS) {
      callback = prop->parked_callback;
      user_data = prop->parked_user_data;
    }
  }
  // A receive waiting for this GET is called back first, the owner's send callback last;
  // either may close the socket, and neither is followed by a use of the record.
  if (was == ENCAP_SEND_GET && prop->recv_deferred && prop->recv_callback)
    finish_recv(prop, prop->recv_deferred_err, pending);
  if (callback) callback(result, pending, body, result == SUCCESS ? sent : 0, user_data);
}

int send_handler(int errcode, u32 pending, const char* /*buffer*/, u32 had_send, void* context) {
  socket_encap_prop* prop = client_of(sock_of(context));
  if (!prop || prop->send_state == ENCAP_SEND_IDLE) return SUCCESS;
  if (errcode != SUCCESS) {
    request_done(prop, errcode, pending);
    return SUCCESS;
  }
  int ret = SUCCESS;
  if (prop->send_phase == 0) {
    prop->header_sent += had_send;
    if (prop->header_sent < prop->header_len) {
      ret = send_piece(prop, prop->request_header + prop->header_sent,
                       prop->header_len - prop->header_sent);
    } else if (prop->send_state == ENCAP_SEND_POST) {
      prop->send_phase = 1;
      ret = send_piece(prop, prop->body, prop->body_len);
    } else {
      request_done(prop, SUCCESS, pending);
      return SUCCESS;
    }
  } else {
    prop->body_sent += had_send;
    if (prop->body_sent < prop->body_len) {
      ret = send_piece(prop, prop->body + prop->body_sent, prop->body_len - prop->body_sent);
    } else {
      request_done(prop, SUCCESS, pending);
      return SUCCESS;
    }
  }
  if (ret != SUCCESS) request_done(prop, ret, pending);
  return SUCCESS;
}

int start_recv(s32 sock, char* buffer, u32 len, socket_proxy_recv_handler callback,
               void* user_data, u32 partial) {
  if (!callback || !buffer) return SOCKET_PROXY_BAD_ARGUMENT;
  socket_encap_prop* prop = client_of(sock);
  if (!prop || prop->recv_callback) return -1;
  prop->user_buf = buffer;
  prop->user_len = len;
  prop->user_partial = partial;
  prop->recv_callback = callback;
  prop->recv_user_data = user_data;
  prop->recv_deferred = 0;
  prop->delivered = 0;
  int ret;
  if (prop->header_held > 0) {
    // Bytes already held (a body, or the next response's header): the delivery runs from the
    // completion of an empty receive.
    prop->cur_recv_ptr = buffer;
    prop->cur_recv_len = 0;
    ret = socket_proxy_recv_function(sock, buffer, 0, recv_handler, context_of(sock), 0);
  } else {
    ret = recv_impl(prop);
  }
  if (ret != SUCCESS) prop->recv_callback = nullptr;
  return ret;
}

}  // namespace

int socket_encap_http_client_build_http_send_header(const char* host, u32 port, u32 body_len,
                                                    char* buffer, u32 size, u32* out_len) {
  if (!host || !buffer || !out_len) return OB_ERR_INVALID_ARGUMENT;
  int n;
  if (body_len > 0) {
    n = std::snprintf(buffer, size,
                      "POST " SOCKET_ENCAP_PATH " HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\n"
                      "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                      host, port, body_len);
  } else {
    n = std::snprintf(buffer, size,
                      "GET " SOCKET_ENCAP_PATH " HTTP/1.1\r\nHost: %s:%u\r\n"
                      "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                      host, port);
  }
  if (n < 0 || static_cast<u32>(n) >= size) return OB_ERR_BUFFER_SHORT;
  *out_len = static_cast<u32>(n);
  return SUCCESS;
}

int socket_encap_http_client_parse_header(const char* text, u32 length, u32* content_length) {
  std::string_view held(text, length);
  size_t end = held.find("\r\n\r\n");
  if (end == std::string_view::npos) return length >= kHeaderMax ? -1 : 0;
  constexpr std::string_view kKey = "Content-Length:";
  size_t key = held.find(kKey);
  if (key == std::string_view::npos || key > end) return -2;
  size_t at = key + kKey.size();
  while (at < end && (held[at] == ' ' || held[at] == '\t')) ++at;
  u64 value = 0;
  size_t digits = 0;
  for (; at < end && held[at] >= '0' && held[at] <= '9'; ++at, ++digits) {
    value = value * 10 + static_cast<u64>(held[at] - '0');
    if (value > 0xFFFFFFFFull) return -2;
  }
  if (digits == 0) return -2;
  *content_length = static_cast<u32>(value);
  return static_cast<int>(end + 4);
}

int socket_encap_http_client_send(s32 sock, const char* buffer, u32 len,
                                  socket_proxy_send_handler callback, void* user_data) {
  if (!callback || !buffer || len == 0) return SOCKET_PROXY_BAD_ARGUMENT;
  socket_encap_prop* prop = client_of(sock);
  if (!prop || prop->send_state == ENCAP_SEND_POST || prop->parked) return -1;
  if (prop->send_state == ENCAP_SEND_GET) {
    prop->parked = 1;
    prop->parked_body = buffer;
    prop->parked_len = len;
    prop->parked_callback = callback;
    prop->parked_user_data = user_data;
    return SUCCESS;
  }
  return start_post(prop, buffer, len, callback, user_data);
}

int socket_encap_http_client_recv(s32 sock, char* buffer, u32 len,
                                  socket_proxy_recv_handler callback, void* user_data) {
  return start_recv(sock, buffer, len, callback, user_data, 0);
}

int socket_encap_http_client_uncomplete_recv(s32 sock, char* buffer, u32 len,
                                             socket_proxy_recv_handler callback, void* user_data) {
  return start_recv(sock, buffer, len, callback, user_data, 1);
}
