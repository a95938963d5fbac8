/* The connect manager: the sources (resources) of one download and the connections (data
 * pipes) that fetch from them. Every P2SP, BitTorrent and eMule task owns one; a BitTorrent
 * file fetched over P2SP-style sources gets a sub-manager, an eMule task one sub-manager for its
 * file. Resources come from the task, the hub and CDN queries, the cloud client and incoming
 * peers; the manager decides which get pipes, opens and closes pipes of the right kind
 * (cm_kind_table.h), keeps failed resources for a scored retry and gives up on exhausted ones.
 * The dispatcher runs a pipe-creation round (cm_create_pipes) every dispatch period.
 *
 * File index arguments: -1 is the manager itself, any other value the sub-manager filed under
 * it; when there is none, adders answer 0, queries as stated, cm_get_sub_connect_manager 7171.
 *
 * Threads: the engine thread only; nothing here locks.
 * Ownership: the record lives where its owner puts it (inside the task record); sub-managers
 * are allocated here. Resources and pipes made through the manager belong to it until it
 * destroys them (at a round, a pause or its uninit). Lists handed out are the manager's and are
 * valid until its next call.
 * Failure: 7169 to 7175 and 4200 as below; a container or allocation error is answered as is
 * and leaves the lists as they were. Adders that refuse for policy reasons answer 0. */
#ifndef CONNECT_MANAGER_CONNECT_MANAGER_INTERFACE_H
#define CONNECT_MANAGER_CONNECT_MANAGER_INTERFACE_H

#include "common/list.h"
#include "common/map.h"
#include "common/ob_define.h"
#include "connect_manager/pipe_interface.h"

struct data_pipe;
struct resource;
struct pipe_function_table;

#define CONNECT_MANAGER_ERRORS(X)                                                             \
  X(CM_ERR_ORIGIN_SCHEME, 4200, "the URL is not valid: not a scheme that the engine fetches") \
  X(CM_ERR_PASSIVE_NOT_WANTED, 7169, "an incoming peer that the manager does not want")       \
  X(CM_ERR_PASSIVE_CONNECTED, 7170, "the incoming peer is connected already")                 \
  X(CM_ERR_NO_MANAGER, 7171, "no connect manager (or sub-manager) for this file")             \
  X(CM_ERR_SERVER_KNOWN, 7172, "the server resource is known already")                        \
  X(CM_ERR_PEER_KNOWN, 7173, "the peer resource is known already")                            \
  X(CM_ERR_BT_PEER_KNOWN, 7174, "the BitTorrent peer is known already")                       \
  X(CM_ERR_EMULE_PEER_KNOWN, 7175, "the eMule peer is known already")

enum connect_manager_error {
  CONNECT_MANAGER_ERRORS(NB_ERROR_ENUM)
};

/* Resource kind 106 given to cm_add_server_resource marks a CDN server. */
#define CM_CDN_SERVER_RES_TYPE 106
/* The report counters (cm_get_report_para), in the reporter's order. Peers are counted in pairs
 * of slots: offered at intake at the slot named, connected (their first pipe out of connecting)
 * at the next one (+ CM_REPORT_CONNECTED). */
enum cm_report_slot {
  CM_REPORT_SERVERS = 0,          /* server resources offered; + 1 connected */
  CM_REPORT_KIND_2_PEERS = 2,     /* peers of origin kind 2 (CDN query) */
  CM_REPORT_KIND_3_PEERS = 4,     /* peers of origin kind 3 */
  CM_REPORT_MOST_CDN = 6,         /* the most CDN resources held at once */
  CM_REPORT_CDN_PIPES_FAILED = 7, /* CDN pipes closed as failed or idle */
  CM_REPORT_NAT_OPEN_PEERS = 8,   /* this host behind a NAT, the peer not */
  CM_REPORT_NAT_NAT_PEERS = 10,   /* both behind NATs */
  CM_REPORT_SAME_NAT_PEERS = 12,  /* ... behind the same NAT (also counted in the slot above) */
  CM_REPORT_OPEN_OPEN_PEERS = 14, /* neither behind a NAT */
  CM_REPORT_OPEN_NAT_PEERS = 16,  /* only the peer behind a NAT */
  CM_REPORT_KIND_1_PEERS = 18,    /* peers of origin kind 1 */
  CM_REPORT_KIND_0_PEERS = 20,    /* peers of origin kind 0 */
  CM_REPORT_PARA_NUM = 22,
  CM_REPORT_CONNECTED = 1         /* added to an offered slot for the connected count */
};

/* Called before a discarded resource is destroyed, so that the data side forgets it. */
typedef s32 (*cm_abandon_res_func)(void* data_manager, struct resource* res);

struct filter_para {
  u32 _task_speed;
  u32 _threshold;
  u32 _filter_time;
};

struct connect_manager {
  void* _data_manager;
  struct list _idle_server_res_list;
  struct list _idle_peer_res_list;
  struct list _using_server_res_list;
  struct list _using_peer_res_list;
  struct list _candidate_server_res_list;
  struct list _candidate_peer_res_list;
  struct list _retry_server_res_list;   /* ascending retry score */
  struct list _retry_peer_res_list;
  struct list _discard_server_res_list;
  struct list _discard_peer_res_list;
  struct list _connecting_server_pipe_list;
  struct list _connecting_peer_pipe_list;
  struct list _working_server_pipe_list;
  struct list _working_peer_pipe_list;
  struct filter_para _filter_para;
  u32 _res_num;                 /* resources made here, the CDN list excluded */
  u32 _pipe_num;                /* server and peer pipes made here */
  u32 _is_only_using_origin_server;
  u32 _is_idle;
  struct resource* _origin_res;
  u32 _idle_ticks;
  u32 _round_count;             /* bit 0 picks the creation order */
  struct map _server_hash_map;  /* key: the resource hash (u32), value: the resource */
  struct map _peer_hash_map;
  struct map _destroy_server_hash_map;
  struct map _destroy_peer_hash_map;
  u32 _need_more_server;
  u32 _need_more_peer;
  u32 _is_refuse;
  u32 _server_speed;
  u32 _peer_speed;
  u32 _upload_speed;
  u32 _max_server_speed;
  u32 _max_peer_speed;
  u32 _server_low_ticks;
  u32 _peer_low_ticks;
  u32 _start_time;
  u32 _is_stalled;
  struct map _sub_manager_map;  /* key: file index (s32), value: the sub-manager */
  struct pipe_interface _pipe_interface;
  cm_abandon_res_func _abandon_func;
  struct list _cdn_res_list;
  struct list _cdn_pipe_list;
  u32 _cdn_mode;
  u32 _max_cdn_speed;
  u32 _is_cdn_only;
  u32 _report_para[CM_REPORT_PARA_NUM];
  u32 _is_paused;
  u32 _failed_res_num;          /* resources that went to a discard list (failed for good) */
};

/* ---- module ---- */

/* Builds the global pipe function tables, loads the settings, creates the module record. */
int init_connect_manager_module(void);
int uninit_connect_manager_module(void);

/* ---- life cycle ---- */

int cm_init_connect_manager(struct connect_manager* cm, void* data_manager,
                            cm_abandon_res_func abandon);
int cm_init_bt_connect_manager(struct connect_manager* cm, void* data_manager,
                               cm_abandon_res_func abandon);
int cm_create_sub_connect_manager(struct connect_manager* cm, s32 file_index);
int cm_init_emule_connect_manager(struct connect_manager* cm, void* data_manager,
                                  cm_abandon_res_func abandon, struct pipe_function_table* table);
int cm_uninit_connect_manager(struct connect_manager* cm);
int cm_uninit_bt_connect_manager(struct connect_manager* cm);
int cm_delete_sub_connect_manager(struct connect_manager* cm, s32 file_index);
int cm_uninit_emule_connect_manager(struct connect_manager* cm);
/* A BitTorrent connect manager for a magnet task's metadata pipes: each pipe it makes is put in
 * metadata mode and gets no pipe interface; data_manager is the magnet task's collector. */
int cm_init_bt_magnet_connect_manager(struct connect_manager* cm, void* data_manager);
int cm_uninit_bt_magnet_connect_manager(struct connect_manager* cm);
/* 7171 without such a sub-manager. */
int cm_get_sub_connect_manager(struct connect_manager* cm, s32 file_index,
                               struct connect_manager** out);

/* ---- resource intake ---- */

int cm_add_server_resource(struct connect_manager* cm, s32 file_index, const char* url,
                           u32 url_len, const char* ref, u32 ref_len, u32 res_type);
int cm_add_cdn_server_resource(struct connect_manager* cm, s32 file_index, const char* url,
                               u32 url_len, const char* ref, u32 ref_len);
int cm_add_nubisk_server_resource(struct connect_manager* cm, s32 file_index, const char* url,
                                  u32 url_len, const char* ref, u32 ref_len, const char* cookie,
                                  u32 cookie_len);
int cm_add_origin_server_resource(struct connect_manager* cm, s32 file_index, const char* url,
                                  u32 url_len, const char* ref, u32 ref_len,
                                  struct resource** out);
int cm_add_active_peer_resource(struct connect_manager* cm, s32 file_index, const char* peer_id,
                                const u8* gcid, u64 file_size, u8 capability, u32 ip,
                                u16 tcp_port, u16 udp_port, u8 level, u8 kind);
int cm_add_cdn_peer_resource(struct connect_manager* cm, s32 file_index, const char* peer_id,
                             const u8* gcid, u64 file_size, u8 capability, u32 ip, u16 tcp_port,
                             u16 udp_port, u8 level, u8 kind);
/* Adopts a peer that connected to this host with its connected pipe. */
int cm_add_passive_peer(struct connect_manager* cm, s32 file_index, struct resource* res,
                        struct data_pipe* pipe);
int cm_add_bt_resource(struct connect_manager* cm, u32 ip, u16 port, const u8* peer_id);
int cm_add_emule_resource(struct connect_manager* cm, u32 user_id, u16 tcp_port, u32 second_ip,
                          u16 second_port);

/* ---- rounds and control ---- */

int cm_create_pipes(struct connect_manager* cm);
int cm_create_sub_manager_pipes(struct connect_manager* cm, s32 file_index);
int cm_pause_pipes(struct connect_manager* cm);
int cm_resume_pipes(struct connect_manager* cm);
u32 cm_is_pause_pipes(struct connect_manager* cm);
int cm_set_origin_download_mode(struct connect_manager* cm, struct resource* origin);
int cm_set_origin_mode(struct connect_manager* cm, u32 flag);
u32 cm_get_origin_mode(struct connect_manager* cm);
int cm_set_cdn_mode(struct connect_manager* cm, s32 file_index, u32 mode);
/* Caps the count at 20 on a network type of at least 0x40000, else at 10. */
int cm_set_task_max_pipe(u32 count);
int cm_set_not_idle_status(struct connect_manager* cm, s32 file_index);

/* ---- queries ---- */

u32 cm_is_need_more_server_res(struct connect_manager* cm, s32 file_index);
u32 cm_is_need_more_peer_res(struct connect_manager* cm, s32 file_index);
u32 cm_is_global_need_more_res(void);
u32 cm_is_need_more_cdn_res(struct connect_manager* cm, s32 file_index);
u32 cm_is_idle_status(struct connect_manager* cm, s32 file_index);
/* 1 when the manager (its sub-managers aside) has seen a resource fail for good and holds
 * nothing that may still deliver: no resource waiting, in use, in reserve or to retry, no pipe,
 * no CDN source. Sources that queries or callers add later make it 0 again. */
u32 cm_is_all_res_failed(struct connect_manager* cm);
u32 cm_get_current_task_speed(struct connect_manager* cm);
u32 cm_get_current_task_server_speed(struct connect_manager* cm);
u32 cm_get_current_task_peer_speed(struct connect_manager* cm);
u32 cm_get_current_connect_manager_cdn_speed(struct connect_manager* cm);
u32 cm_get_cdn_speed(struct connect_manager* cm);
u32 cm_get_upload_speed(struct connect_manager* cm);
u32 cm_get_sub_manager_upload_speed(struct connect_manager* cm);
/* out[0] = 1, out[1] = cloud-acceleration resources on the CDN list, out[2] = their speed. */
int cm_get_nubisk_info(struct connect_manager* cm, s32 file_index, u32 out[3]);

struct list* cm_get_connecting_server_pipe_list(struct connect_manager* cm);
struct list* cm_get_working_server_pipe_list(struct connect_manager* cm);
struct list* cm_get_connecting_peer_pipe_list(struct connect_manager* cm);
struct list* cm_get_working_peer_pipe_list(struct connect_manager* cm);
struct list* cm_get_cdn_pipe_list(struct connect_manager* cm);
u32 cm_get_connecting_server_pipe_num(struct connect_manager* cm);
u32 cm_get_working_server_pipe_num(struct connect_manager* cm);
u32 cm_get_connecting_peer_pipe_num(struct connect_manager* cm);
u32 cm_get_working_peer_pipe_num(struct connect_manager* cm);
u32 cm_get_working_cdn_pipe_num(struct connect_manager* cm);
/* Appends the manager, then each sub-manager. */
int cm_get_connect_manager_list(struct connect_manager* cm, struct list* out);
/* 1 with a name the first using server (or the origin) vouches for; 0 without origin. */
s32 cm_get_excellent_filename(struct connect_manager* cm, char* buffer, u32 size);
/* The 22 report counters; null without such a sub-manager. */
u32* cm_get_report_para(struct connect_manager* cm, s32 file_index);
int cm_notify_have_piece(struct connect_manager* cm, u32 piece_index);
int cm_update_pipe_can_download_range(struct connect_manager* cm);

int cm_do_global_connect_dispatch(void);
int cm_pause_global_pipes(void);
int cm_resume_global_pipes(void);

#endif
