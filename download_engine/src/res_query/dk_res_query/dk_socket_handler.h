/* The UDP socket of one Kademlia kind: a send queue, the request ids of the lookups that wait
 * for answers, and one receive of up to 4096 bytes always pending.
 *
 * Sends go out one at a time in queue order; a failed send (other than a cancellation) is
 * repeated at once, up to three more times, then dropped. The queue takes a packet's bytes
 * (from ob_malloc) and frees them when the record ends. Every completed receive arms the next,
 * whatever it brought; only a cancellation ends it.
 * Addresses are IPv4 in network byte order, ports in host order. Threads: engine thread only. */
#ifndef DK_RES_QUERY_DK_SOCKET_HANDLER_H
#define DK_RES_QUERY_DK_SOCKET_HANDLER_H

#include <deque>
#include <map>
#include <set>

#include "common/ob_define.h"

#define DK_RECV_BUFFER_SIZE 4096
#define DK_SEND_RETRIES 3

/* The kind's handling of a datagram: source address and port, the bytes. */
typedef int (*sh_recv_operation)(u32 ip, u16 port, char* bytes, u32 length);

struct dk_socket_handler;

/* Requests that wait for answers under one id: the lookup that sent them and every address
 * and port they went to (KAD lookups send all their requests under one id). */
struct sh_resp_entry {
  void* _lookup;
  std::set<u64> _sent_to; /* ip << 16 | port */
};

struct sh_request {
  u32 _ip;
  u16 _port;
  char* _bytes;
  u32 _length;
  u32 _resend_count;
  dk_socket_handler* _owner;
};

struct dk_socket_handler {
  s32 _sock = -1;
  u16 _port = 0;                       /* the bound port */
  std::map<u32, sh_resp_entry> _resp_handlers; /* request id -> who sent it, and to whom */
  std::deque<sh_request*> _requests;   /* the front one is in flight while _sending */
  std::set<char*> _domain_sends;       /* bytes of sends by host name still out */
  char* _recv_buffer = nullptr;
  u32 _kind = 0;
  sh_recv_operation _recv = nullptr;
  bool _sending = false;
  bool _receiving = false;
  bool _closing = false;
  u32 _in_callback = 0;
};

int sh_init_slabs(void);
int sh_uninit_slabs(void);

/* Binds the kind's socket ("dk_setting._dht_udp_port" or "_kad_udp_port", its low 16 bits, on
 * all addresses or the test's bind address) and arms the receive. */
int sh_create(u32 kind);
dk_socket_handler* sh_ptr(u32 kind);
/* -1 when more than "dk_setting._socket_packet_max_num" records wait (the caller keeps the
 * bytes). With a lookup, request_id is registered for it: 19462 when the id belongs to another
 * lookup (the bytes are freed). Otherwise the record takes the bytes. */
int sh_send_packet(dk_socket_handler* handler, u32 ip, u16 port, char* bytes, u32 length,
                   void* lookup, u32 request_id);
/* Resolves the host and sends once; the bytes are freed when the send ends (also on an error
 * answered here). */
int sh_send_packet_by_domain(dk_socket_handler* handler, const char* host, u16 port, char* bytes,
                             u32 length);
/* The lookup registered under the id, or null with -1. */
int sh_get_resp_handler(dk_socket_handler* handler, u32 request_id, void** lookup);
/* The same, for an answer from ip:port: -1 (and null) unless the request went there, so that
 * a sender who guessed the id reaches no lookup. */
int sh_get_resp_handler_from(dk_socket_handler* handler, u32 request_id, u32 ip, u16 port,
                             void** lookup);
/* Forgets every id of the lookup. */
int sh_clear_resp_handler(dk_socket_handler* handler, void* lookup);
u16 sh_get_udp_port(dk_socket_handler* handler);
/* Cancels what is pending and frees the handler with the last completion, or at once. */
int sh_try_destory(u32 kind);
/* After the loop has stopped: frees the handlers still waiting for completions. */
int sh_force_release(void);


#endif
