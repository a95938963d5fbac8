/* HTTP client encapsulation: a TCP socket whose byte stream travels inside HTTP requests and
 * responses. What the owner sends goes out as the body of one POST; what it receives comes from
 * the bodies of the responses, and when no request is outstanding a GET goes out first so that
 * there is a response to read. Every POST and GET is answered by one response.
 *
 * The socket proxy's send, receive and partial receive divert here for a socket with an HTTP
 * client record (socket_proxy_create_http_client); every socket operation of ours goes through
 * the speed limiter (socket_proxy_send_function, socket_proxy_recv_function).
 *
 * Callbacks have the socket proxy's shapes. A send completes when header and body are out, with
 * the body length; only a POST reaches the owner's send callback. A receive completes when the
 * owner's buffer is full or, for a partial receive, once some bytes were delivered; an error of
 * a socket operation arrives with 0 bytes. The pending counts are the socket proxy's, and a
 * receive that ends while our GET is still going out is called back after that GET completes.
 *
 * Threads: the engine thread only. A callback may close the socket. */
#ifndef SOCKET_PROXY_SOCKET_PROXY_ENCAP_HTTP_CLIENT_H
#define SOCKET_PROXY_SOCKET_PROXY_ENCAP_HTTP_CLIENT_H

#include "common/ob_define.h"
#include "socket_proxy/socket_proxy_interface.h"

#define SOCKET_ENCAP_PATH "/p2p/index.html"

/* A POST (body_len > 0) or GET (0) header for host:port; 1424 when it does not fit. */
int socket_encap_http_client_build_http_send_header(const char* host, u32 port, u32 body_len,
                                                    char* buffer, u32 size, u32* out_len);
/* The header's length with its blank line and its "Content-Length:" value; 0 while the header
 * is not complete, -1 when it is not complete within 127 bytes, -2 when "Content-Length:" is
 * missing, stands after the header's end or holds no number that fits 32 bits. */
int socket_encap_http_client_parse_header(const char* text, u32 length, u32* content_length);

/* 0, or the error of the first socket operation (no callback then); -1 for a record of another
 * kind or while a POST of the owner is still going out or parked. */
int socket_encap_http_client_send(s32 sock, const char* buffer, u32 len,
                                  socket_proxy_send_handler callback, void* user_data);
/* -1 for a record of another kind or while a receive of the owner runs. */
int socket_encap_http_client_recv(s32 sock, char* buffer, u32 len,
                                  socket_proxy_recv_handler callback, void* user_data);
int socket_encap_http_client_uncomplete_recv(s32 sock, char* buffer, u32 len,
                                             socket_proxy_recv_handler callback, void* user_data);

#endif
