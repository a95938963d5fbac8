/* The eMule source resource (kind 105) and pipe (type 205) as the connect manager calls them.
 *
 * A source is a client id (a network-order IPv4 address for a high id, 2^24 or more), its TCP
 * port, the server it is known to and its user hash (zero unless known). A pipe connects to it
 * (TCP for a high id; a low id through a callback request to the connected server, or through
 * NAT traversal when its user hash marks an eMule client), exchanges hellos, asks for the file,
 * waits in the peer's queue (state 3) or downloads (state 4) ten units at a time into the data
 * buffers of its interface, and serves the file's verified parts to the peer when asked. A
 * queued pipe whose connection the peer closes (or falls silent for a whole receive's timeout)
 * reasks over UDP every 30 s and reconnects 300 s after its last queue rank; a peer that leaves
 * the upload request unanswered, or stops sending requested data, for that timeout is connected
 * to again 30 s later (state 1; the units still out are asked for again), the third such
 * connection in a row without data failing with the timeout's -1. Other errors put the pipe in
 * state 5 with the code on its resource;
 * emule_pipe_close frees it (at once, or when its device has closed).
 *
 * Engine thread only. */
#ifndef EMULE_EMULE_PIPE_EMULE_PIPE_H
#define EMULE_EMULE_PIPE_EMULE_PIPE_H

#include "common/ob_define.h"
#include "common/range.h"

struct resource;
struct data_pipe;
struct emule_data_manager;
struct emule_socket_device_callback_table;

struct cm_kind_ops;
/* The kind's entry in the connect manager's kind table (cm_kind_table.h), registered by the
 * module's start; a test that runs the connect manager without the module registers it itself. */
extern const struct cm_kind_ops emule_kind_ops;

int emule_resource_create(struct resource** out, u32 user_id, u16 tcp_port, u32 second_ip,
                          u16 second_port);
/* -1 unless the resource is of kind 105; else it is freed and the pointer cleared. */
int emule_resource_destroy(struct resource** res);
/* The user hash of a source (from a source list that carries one). */
int emule_resource_set_user_hash(struct resource* res, const u8 hash[16]);
/* The 31-bit key of a source (client id and port, least significant byte first), also written
 * to out. */
u32 emule_get_peer_hash_value(u32 user_id, u16 port, u32* out);

int emule_pipe_create(struct data_pipe** out, struct emule_data_manager* edm,
                      struct resource* res);
/* State 1 and the connection started; -1 for a low-id source that can be reached neither by a
 * callback nor by NAT traversal, or the device's error. */
int emule_pipe_open(struct data_pipe* pipe);
int emule_pipe_close(struct data_pipe* pipe);
/* Only in state 4: the uncomplete ranges become this range, then data is requested. */
int emule_pipe_change_ranges(struct data_pipe* pipe, const struct range* r, s32 reset);
int emule_pipe_get_speed(struct data_pipe* pipe);
/* The pipe records alive, closing ones included. */
u32 emule_pipe_records_in_use(void);
/* The peer's last queue rank (0xFFFFFFFF before one); the pipes waiting in peers' queues. */
u32 emule_pipe_queue_rank(struct data_pipe* pipe);
/* 1 while the pipe waits without a connection on its timer: in a peer's queue, reasking, or to
 * connect again to a peer that fell silent. */
int emule_pipe_reasking(struct data_pipe* pipe);
u32 emule_download_queue_size(void);
/* The abandon callback of an eMule connect manager; 1. */
s32 emule_can_abandon_resource(void* data_manager, struct resource* res);

/* A peer's UDP packet, after its 0xC5 byte, from ip (network order) and port: a reask
 * acknowledgement (0x91) sets the queue rank of the queued pipe of that address and UDP port. */
int emule_handle_recv_udp_cmd(const char* buffer, u32 length, u32 ip, u16 port);
/* The same as the UDP socket's handler of the first byte 0xC5 (emule_udp_set_handler). */
s32 emule_pipe_udp_handler(char* buffer, u32 length, u32 ip, u16 port);

/* The six slots the pipe gives its socket devices. */
extern const struct emule_socket_device_callback_table g_emule_pipe_device_callback_table;

#endif
