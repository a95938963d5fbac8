/* The eMule module and its download task, as the engine's task manager, connect manager and
 * reporter call them.
 *
 * The module's start (emule_init_modular) runs nine steps and stops at the first failure with
 * its code: the module switch ("emule.enable_emule_download"); the eMule record pools; the UDP
 * socket (bound at "emule.udp_socket_port"); the local peer (emule_local_peer.h); the first UDP
 * receive; the server client (when "emule.enable_server"); the task list and its 60 s timer;
 * the UDT device pool and the NAT registration; the KAD source handler (when
 * "emule.enable_kad"). A failure takes down what the earlier steps set up. The stop closes the
 * server client, the UDT pool and the UDP socket, and then releases the local peer's tags and
 * the pools.
 *
 * A task is made from an ed2k file link (emule_create_task): its data manager, its connect
 * manager with the eMule pipe table, the link's "s=" address as a server source and its
 * dispatcher. Starting it adds it to the task list and asks for sources: the eMule hub (when
 * "emule.enable_p2sp"), KAD, the eD2k servers and the link's own sources. Once the hub knows the
 * file, the server-resource hub (at most three times), the peer hub, the tracker and the CDN
 * manager are asked too; the 60 s timer asks again while the connect manager wants sources.
 *
 * Threads: engine thread only. */
#ifndef EMULE_EMULE_TASK_H
#define EMULE_EMULE_TASK_H

#include "common/ob_define.h"
#include "download_task/download_task.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_utility.h"

#define EMULE_ERRORS(X) X(EMULE_ERR_DISABLED, 20483, "eMule download is switched off")

enum emule_error {
  EMULE_ERRORS(NB_ERROR_ENUM)
};

/* Failure code of a running task left without sources. */
#define EMULE_TASK_NO_SOURCE 130
/* The server-resource hub is asked at most this many times per task. */
#define EMULE_SHUB_MAX_QUERIES 3
#define EMULE_TASK_TIMER_MS 60000

/* States of the task's hub queries. */
enum emule_task_query_state {
  EMULE_TQ_NEVER = 0,
  EMULE_TQ_RUNNING = 1,
  EMULE_TQ_ANSWERED = 2,
  EMULE_TQ_FAILED = 3
};

enum emule_task_query {
  EMULE_TQ_EMULE_HUB = 0,
  EMULE_TQ_SHUB = 1,
  EMULE_TQ_PHUB = 2,
  EMULE_TQ_TRACKER = 3,
  EMULE_TQ_CDN = 4,
  EMULE_TQ_COUNT = 5
};

/* What a task is made from (the task manager fills it from the engine API's record). */
struct emule_create_record {
  const char* _ed2k_link; /* the ed2k file link, terminated */
  const char* _file_path; /* the download directory, terminated */
  const char* _file_name; /* null or empty: the link's; else at most 505 bytes are taken */
};
#define EMULE_CALLER_NAME_ROOM 505

struct emule_task {
  struct download_task _task; /* must stay first */
  struct emule_data_manager* _data_manager;
  /* The identity and user data of the task's hub queries (its _task points back here). */
  struct res_query_user_data _hub_handle;
  struct emule_ed2k_source* _link_sources; /* ob_malloc'ed, until the start adds them */
  u32 _link_source_count;
  u32 _query_state[EMULE_TQ_COUNT];
  u32 _tracker_value;
  u32 _shub_seq;
  u32 _shub_count;
  u32 _hub_unaware;
  u32 _kad_running;
  u32 _cdn_start_ms;
  u8 _file_hash[16];
  u64 _file_size;
  u32 _delete_pending; /* deleted while its file closes: freed on the close */
};

int emule_init_modular(void);
int emule_uninit_modular(void);
/* After the engine thread has ended: frees the server connections and socket devices whose
 * closes never came back (the stop ran after the loop's last cycle). */
int force_close_emule_module_res(void);
/* The module's entries in the connect manager's kind and sink tables, the task base's kind
 * hooks and the hooks of the other eMule parts (on 1), or out again (0). The start does this
 * first and the stop last; a test of those tables alone calls it without a loop. */
void emule_install_tables(s32 on);

/* 0, 20483, 4201, 20482 (a link or a name that cannot be used), 4216, or an allocation, data
 * manager or dispatcher error. A failure that hands out the record (*out set) frees it once
 * its file has closed and then calls the task manager's signal. */
int emule_create_task(const struct emule_create_record* para, struct download_task** out);
/* What the module asks of the task manager: the signal that answers a deferred delete. */
void emule_set_task_manager_ops(void (*signal_delete)(void));
int emule_start_task(struct download_task* task);
int emule_stop_task(struct download_task* task);
int emule_delete_task(struct download_task* task);
int emule_update_task_info(struct download_task* task);
s32 emule_is_task_exist_by_gcid(struct download_task* task, const u8* gcid);
/* *length in: the buffer's room; out: the room needed when 4215 is answered. */
int emule_get_task_file_name(struct download_task* task, char* buffer, u32* length);
int emule_get_task_cid(struct download_task* task, u8* cid);

/* ---- the task list ---- */

int emule_add_task(struct emule_task* task);
int emule_remove_task(struct emule_task* task);
/* The running task of the 16-byte file hash, or null. */
struct emule_task* emule_find_task(const u8* file_hash);
/* The running tasks (read only). */
struct list* emule_get_task_list(void);

/* ---- what the other eMule parts tell the task ---- */

void emule_notify_task_failed(struct download_task* task, u32 code);
void emule_notify_task_success(struct download_task* task);
void emule_notify_task_delete(struct download_task* task);
void emule_notify_client_id_change(u32 client_id);
void emule_notify_find_source(const u8* file_hash, u32 client_id, u16 port, u32 server_ip,
                              u16 server_port);
void emule_notify_get_cid_info(struct download_task* task, const u8* cid, const u8* gcid);
/* The KAD source handler: tag 0xFE (u32, the address) and 0xFD (the port, low 16 bits) must be
 * there; an address above 0xFFFFFF is turned from host to network order, a smaller one is a low
 * id and stays. */
void emule_kad_notify_find_sources(void* task, const u8* id, struct emule_tag_list* tags);
/* The address a KAD source's tag 0xFE gives: network order for a high id, else as it is. */
u32 emule_kad_source_address(u32 value);

/* One 60 s round of the task list (the timer's work). */
void emule_task_list_tick(void);

/* ---- test seams ---- */

/* The module start fails at step (1 to 9) with code, once; 0 clears. */
void emule_test_fail_start_step(u32 step, s32 code);
/* The start steps and stop steps run so far, in order ("1".."9" for the start; the stop's:
 * "server", "udt", "udp", "peer", "pools"), cleared by each start. */
const char* emule_test_step_log(void);

#endif
