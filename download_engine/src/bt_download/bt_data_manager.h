/* The BitTorrent data manager and its range switch as the engine core calls them: the pipe
 * function tables of BitTorrent tasks, the connect manager and the reporter.
 *
 * The range switch (bt_data_manager/bt_range_switch.h) maps between the task's padded unit
 * space (each file starts on a whole unit) and a file's units or the torrent's byte stream.
 *
 * This build has no BitTorrent data manager: nothing is known (getters answer 0 and write
 * nothing, status look-ups answer 15364), no range is needed, there is no range switch; buffers
 * still come from and go back to the data-buffer pool, and data handed over is refused and its
 * buffer returned to the pool. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_MANAGER_H
#define BT_DOWNLOAD_BT_DATA_MANAGER_H

#include "bt_download/bt_define.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"
#include "download_task/download_task.h"

struct data_pipe;
struct resource;

#define BT_REPORT_PARA_COUNT 17

int bdm_on_time(struct bt_data_manager* bdm);
u64 bdm_get_file_size(struct bt_data_manager* bdm);
u64 bdm_get_sub_file_size(struct bt_data_manager* bdm, u32 file_index);
/* 0 when the size equals the known one, else 6153 (the size is never changed). */
int bdm_set_sub_file_size(struct bt_data_manager* bdm, u32 file_index, u64 size);
s32 bdm_get_sub_file_type(struct bt_data_manager* bdm, u32 file_index);
/* The content ids of a sub-file: 1 when known (copied to out), else 0. */
s32 bdm_get_cid(struct bt_data_manager* bdm, u32 file_index, u8* cid);
s32 bdm_get_shub_gcid(struct bt_data_manager* bdm, u32 file_index, u8* gcid);
s32 bdm_get_calc_gcid(struct bt_data_manager* bdm, u32 file_index, u8* gcid);
s32 bdm_get_bcids(struct bt_data_manager* bdm, u32 file_index, u32* count, u8** bcids);
u32 bdm_get_file_block_size(struct bt_data_manager* bdm, u32 file_index);
u32 bdm_get_file_download_time(struct bt_data_manager* bdm, u32 file_index);
/* Byte counters by source; any out may be null. */
int bdm_get_sub_file_dl_bytes(struct bt_data_manager* bdm, u32 file_index, u64* server_bytes,
                              u64* peer_bytes, u64* cdn_bytes, u64* cloud_bytes);
int bdm_get_dl_bytes(struct bt_data_manager* bdm, u64* server_bytes, u64* peer_bytes,
                     u64* cdn_bytes);
/* 15364 when the index is not selected. */
s32 bdm_get_file_status(struct bt_data_manager* bdm, u32 file_index);
s32 bdm_is_waited_success_close_file(struct bt_data_manager* bdm, u32 file_index);
s32 bdm_get_file_err_code(struct bt_data_manager* bdm, u32 file_index);
u32 bdm_get_sub_file_percent(struct bt_data_manager* bdm, u32 file_index);
s32 bdm_is_vod_mode(struct bt_data_manager* bdm);
/* The sub-file's 17 report counters. */
const u64* bdm_get_report_para(struct bt_data_manager* bdm, u32 file_index);
/* A buffer from the data-buffer pool (the pool's answer). */
int bdm_get_data_buffer(struct bt_data_manager* bdm, char** buffer, u32* length);
int bdm_free_data_buffer(struct bt_data_manager* bdm, char** buffer, u32 length);
/* Take the buffer in every case (*buffer cleared). */
int bdm_speedup_pipe_put_data(struct bt_data_manager* bdm, u32 file_index, const struct range* r,
                              char** buffer, u32 data_length, u32 buffer_length,
                              struct resource* res);
int bdm_bt_pipe_put_data(struct bt_data_manager* bdm, const struct range* r, char** buffer,
                         u32 data_length, u32 buffer_length, struct resource* res);
/* -1: nothing stored to read. */
int bdm_asyn_read_data_buffer(struct bt_data_manager* bdm, struct range_data_buffer* buffer,
                              pipe_read_data_callback callback, void* user_data, u32 file_index);
int bdm_notify_dispatch_data_finish(struct bt_data_manager* bdm, struct data_pipe* pipe);
/* 1 when the range overlaps the ranges still needed. */
s32 bdm_range_is_in_need_range(struct bt_data_manager* bdm, const struct range* r);
struct range_list* bdm_get_check_range_list(struct bt_data_manager* bdm, u32 file_index);
struct bt_range_switch* bdm_get_range_switch(struct bt_data_manager* bdm);
/* The abandon callback of a BitTorrent connect manager; 1. */
s32 bdm_can_abandon_resource(void* data_manager, struct resource* res);
/* The task that owns the data manager; null when none. */
struct download_task* bdm_get_task_ptr(struct bt_data_manager* bdm);

#endif
