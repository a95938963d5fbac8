/* The connect manager's inner steps: making and closing single pipes by kind, destroying
 * resources, the pipe-creation round (status update, failure passes, retry scores, the CDN
 * pass, new pipes within the limits) and the list moves that pauses and modes use. Callers are
 * the connect manager's own files and the global connect manager.
 *
 * Threads: the engine thread only.
 * Ownership and failure: as in connect_manager_interface.h. A pipe handed to a destroy function
 * is closed through its kind and must not be used afterwards; the counts of its resource and of
 * the manager are lowered whether or not the close reports success, never below 0. */
#ifndef CONNECT_MANAGER_CONNECT_MANAGER_IMP_H
#define CONNECT_MANAGER_CONNECT_MANAGER_IMP_H

#include "connect_manager/connect_manager_interface.h"

/* Lists, maps, counters and creation time; no interface, no callback. */
int cm_init_struct(struct connect_manager* cm);

/* The manager of a file index (-1: cm itself); null without one. */
struct connect_manager* cm_get_target_manager(struct connect_manager* cm, s32 file_index);

/* Removes the first node holding data; 1 when found, else 0. */
s32 cm_list_remove(struct list* l, void* data);
/* Moves res from one list to another when it is on the first; 1 when moved. */
s32 cm_move_res(struct list* from, struct list* to, struct resource* res);

/* The resource hash maps: 1 when the hash is in the known or destroyed map of that side. */
s32 cm_is_hash_known(struct connect_manager* cm, u32 hash, s32 is_server);

/* Forgets res as origin, moves its hash to the destroyed map, destroys it through its kind and
 * lowers the manager's and the module's resource counts (not for CDN-list resources). */
int cm_destroy_res(struct connect_manager* cm, struct resource* res);
int cm_destroy_cdn_res(struct connect_manager* cm, struct resource* res);

/* Create, attach the interface, count, open; on an open failure the pipe is destroyed and the
 * error answered; on success the pipe is on the side's connecting list. */
int cm_create_single_server_pipe(struct connect_manager* cm, struct resource* res);
int cm_create_single_active_peer_pipe(struct connect_manager* cm, struct resource* res);
int cm_create_single_cdn_pipe(struct connect_manager* cm, struct resource* res);
/* Closes through the kind and lowers the resource's and the manager's pipe counts. */
int cm_destroy_single_pipe(struct connect_manager* cm, struct data_pipe* pipe);
/* Closes through the kind and lowers the resource's pipe count once. */
int cm_destroy_single_cdn_pipe(struct connect_manager* cm, struct data_pipe* pipe);
int cm_update_data_pipe_speed(struct data_pipe* pipe);
/* A downloading pipe's speed asked afresh from the pipe; any other pipe's set to 0. Answers the
 * speed. */
u32 cm_refresh_pipe_speed(struct data_pipe* pipe);

/* Destroys every pipe of the list for which keep is null or answers 0 (given the context),
 * lowering the resource's connecting count on a connecting list. */
typedef s32 (*cm_keep_pipe_func)(void* context, struct data_pipe* pipe);
int cm_destroy_pipe_list(struct connect_manager* cm, struct list* pipes, s32 is_connecting,
                         cm_keep_pipe_func keep, void* context);
/* Every resource of the using peer and server lists except keep to the side's candidate list. */
int cm_move_using_to_candidate(struct connect_manager* cm, struct resource* keep);
int cm_destroy_cdn_pipe_list(struct connect_manager* cm);
/* Server, then peer pipes (working and connecting), then CDN pipes. */
int cm_destroy_all_pipes(struct connect_manager* cm);
int cm_destroy_all_pipes_except_cdn(struct connect_manager* cm);
/* Every resource of every list (server lists, peer lists, CDN list); maps cleared. */
int cm_destroy_all_res(struct connect_manager* cm);

/* ---- the round ---- */

int cm_update_cdn_pipes(struct connect_manager* cm);
int cm_update_connect_status(struct connect_manager* cm);
/* The low-speed filter's place in the round (connect_filter_manager.cpp). */
int cm_filter_pipes(struct connect_manager* cm);
int cm_create_server_pipes(struct connect_manager* cm);
int cm_create_active_peer_pipes(struct connect_manager* cm);
u32 cm_get_new_server_pipe_num(struct connect_manager* cm);
u32 cm_get_new_peer_pipe_num(struct connect_manager* cm);
u32 cm_calc_res_retry_score(struct list* retry_list, struct resource* res);
int cm_move_res_to_order_list(struct list* retry_list, struct resource* res);
int cm_calc_res_retry_para(struct connect_manager* cm, struct resource* res);
/* The failures that a failed pipe's try counts for, when its resource delivered nothing since
 * the last counted failure: for a server (HTTP, FTP) one per "connect_manager.pipe_retry_interval"
 * seconds that its connection lasted, at least one (a pipe that never connected counts one), so
 * a slow try uses the tries up no slower than the fast tries it took the place of; for a peer
 * one, whatever its connection lasted. */
u32 cm_failed_try_weight(const struct data_pipe* pipe, u32 now);
u32 cm_get_choke_pipe_score(struct data_pipe* pipe, u32 now);
/* Refreshes the list's pipe speeds; answers the sum; *stalled = every pipe waits for a buffer. */
u32 cm_update_list_pipe_speed(struct list* pipes, s32* stalled);

/* Report counters: a peer offered, and a resource whose first pipe connected. */
int cm_add_peer_res_report_para(struct connect_manager* cm, u8 capability, u8 kind);
int cm_valid_res_report_para(struct connect_manager* cm, struct resource* res);

#endif
