/* The eD2k server connection: one TCP connection per engine to a server of "server.met" (or to
 * the server named by "emule.server_ip" and "emule.server_port"), its login, the client id it
 * gives, and the asking for sources over TCP and, to every known server, over UDP.
 *
 * Choosing a server: when the priority list is empty it is filled with the designated server
 * when both settings are set, else with every known server in the set's order; the first is
 * taken. The connection logs in once it is up (after the obfuscation handshake when
 * "emule.enable_obfuscation" is on), then reads packets: a 5-byte header (protocol 0xE3, 0xC5
 * or 0xD4, length of at most 819,200 bytes) and the body, handed to emule_server_handle_packet.
 * Any error closes the connection; once it has closed the next server of the list is tried at
 * once (a new list is made when it is empty), round and round.
 *
 * Sources over UDP go to each server's TCP port + 4; the servers' answers come back on the
 * module's UDP socket (first byte 0xE3, registered by the start).
 *
 * Threads: engine thread only. The list file's path is a test seam. */
#ifndef EMULE_EMULE_SERVER_EMULE_SERVER_H
#define EMULE_EMULE_SERVER_EMULE_SERVER_H

#include "common/ob_define.h"

#define EMULE_SERVER_LIST_FILE "server.met"
#define EMULE_SERVER_UDP_OFFSET 4

/* Empties the server set and the priority list, loads the list file (a failure is not fatal)
 * and tries the first server. */
int emule_server_start(void);
/* Closes the connection and forgets every server. */
int emule_server_stop(void);
/* Takes the next server of the priority list and connects to it (nothing when there is none). */
int emule_try_connect_server(void);

/* When servers are enabled: the TCP get-sources when logged in (a send error ends the call with
 * it), then the UDP get-sources to every known server; the last send's result. */
int emule_server_query_source(const u8 file_hash[16], u64 size);
/* The callback request for a source of a low id, on the current connection. */
int emule_server_request_callback(u32 low_id);
/* 1 when the current server has this address (network order) and port. */
s32 emule_is_local_server(u32 ip, u16 port);
/* The current server's address and port, or 0 and 0 (none, or servers disabled). */
int emule_get_local_server(u32* ip, u16* port);
struct emule_server;
/* A copy of the current server's record (its flags as the client id gave them): 0, or -1 when
 * there is none. */
int emule_server_current(struct emule_server* out);
/* 1 once the current connection has its client id. */
s32 emule_server_is_logged_in(void);

/* Once the engine thread has ended: frees the connections the stop closed whose close never
 * came back (the socket devices' own release frees their devices). */
void emule_server_force_release(void);

/* Test seam: the list file read by the start (null: "server.met" in the current directory). */
void emule_server_set_list_path(const char* path);

#endif
