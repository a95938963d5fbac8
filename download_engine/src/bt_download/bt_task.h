/* The BitTorrent task module as the engine's task manager calls it: module start and stop,
 * task create, init, start, stop, delete and refresh, and the look-ups the task manager and
 * the reporter make.
 *
 * This build has no BitTorrent download: the module start and stop only bring up and take down
 * the torrent parser (with the bencode slabs the tracker client reads its answers with) and the
 * range switch's pools, bt_init_task and
 * bt_start_task answer 15365, and the other operations do nothing and answer 0 (look-ups find
 * nothing). Engine thread only. The task record stays the caller's. */
#ifndef BT_DOWNLOAD_BT_TASK_H
#define BT_DOWNLOAD_BT_TASK_H

#include "bt_download/bt_define.h"
#include "download_task/download_task.h"

struct connect_manager;
/* The creation record, filled by the engine API and defined by the task manager above. */
struct bt_task_create_para;

int init_bt_download_module(void);
int uninit_bt_download_module(void);

/* *out: the new task record (none in this build). */
int bt_create_task(struct download_task** out);
/* *out_closing: 1 when the record was kept for a deferred answer, 0 when it was freed. */
int bt_init_task(struct bt_task_create_para* para, struct download_task* task, u32* out_closing);
int bt_start_task(struct download_task* task);
int bt_stop_task(struct download_task* task);
int bt_delete_task(struct download_task* task);
int bt_update_info(struct download_task* task);
s32 bt_is_task_exist_by_info_hash(struct download_task* task, const u8* info_hash);
s32 bt_is_task_exist_by_gcid(struct download_task* task, const u8* gcid);
/* The connect manager of the first file with that GCID, its index in *file_index; none. */
struct connect_manager* bt_get_task_connect_manager(struct download_task* task, const u8* gcid,
                                                    u32* file_index);
int bt_get_file_info_pool(struct download_task* task, struct bt_file_info_pool* slot);
/* 15364 when the file index is not there. */
int bt_get_file_info(struct bt_file_info_pool* slot, struct bt_file_info_for_user* out, u32 file_index);
/* The peer adder that the tracker and DHT queries call. */
int bt_add_bt_peer_resource(struct download_task* task, u32 ip, u16 port);

#endif
