// The BitTorrent data manager of a build without BitTorrent download.
#include "bt_download/bt_data_manager.h"

#include "data_manager/data_buffer.h"

namespace {

constexpr u64 kNoReport[BT_REPORT_PARA_COUNT] = {};

void zero(u64* counter) {
  if (counter != nullptr) *counter = 0;
}

// No data is wanted: the buffer goes back to the pool.
int refuse_data(char** buffer, u32 buffer_length) {
  if (buffer != nullptr && *buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
  return SUCCESS;
}

}  // namespace

int bdm_on_time(bt_data_manager* /*bdm*/) { return SUCCESS; }

u64 bdm_get_file_size(bt_data_manager* /*bdm*/) { return 0; }

u64 bdm_get_sub_file_size(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return 0; }

int bdm_set_sub_file_size(bt_data_manager* /*bdm*/, u32 /*file_index*/, u64 size) {
  if (size != 0) return BT_ERR_SUB_FILE_SIZE;
  return SUCCESS;
}

s32 bdm_get_sub_file_type(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return 0; }

s32 bdm_get_cid(bt_data_manager* /*bdm*/, u32 /*file_index*/, u8* /*cid*/) { return 0; }

s32 bdm_get_shub_gcid(bt_data_manager* /*bdm*/, u32 /*file_index*/, u8* /*gcid*/) { return 0; }

s32 bdm_get_calc_gcid(bt_data_manager* /*bdm*/, u32 /*file_index*/, u8* /*gcid*/) { return 0; }

s32 bdm_get_bcids(bt_data_manager* /*bdm*/, u32 /*file_index*/, u32* /*count*/, u8** /*bcids*/) {
  return 0;
}

u32 bdm_get_file_block_size(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return 0; }

u32 bdm_get_file_download_time(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return 0; }

int bdm_get_sub_file_dl_bytes(bt_data_manager* /*bdm*/, u32 /*file_index*/, u64* server_bytes,
                              u64* peer_bytes, u64* cdn_bytes, u64* cloud_bytes) {
  zero(server_bytes);
  zero(peer_bytes);
  zero(cdn_bytes);
  zero(cloud_bytes);
  return SUCCESS;
}

int bdm_get_dl_bytes(bt_data_manager* /*bdm*/, u64* server_bytes, u64* peer_bytes,
                     u64* cdn_bytes) {
  zero(server_bytes);
  zero(peer_bytes);
  zero(cdn_bytes);
  return SUCCESS;
}

s32 bdm_get_file_status(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return BT_ERR_FILE_INDEX; }

s32 bdm_is_waited_success_close_file(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return 0; }

s32 bdm_get_file_err_code(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return 0; }

u32 bdm_get_sub_file_percent(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return 0; }

s32 bdm_is_vod_mode(bt_data_manager* /*bdm*/) { return 0; }

const u64* bdm_get_report_para(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return kNoReport; }

int bdm_get_data_buffer(bt_data_manager* /*bdm*/, char** buffer, u32* length) {
  return dm_get_buffer_from_data_buffer(length, buffer);
}

int bdm_free_data_buffer(bt_data_manager* /*bdm*/, char** buffer, u32 length) {
  return dm_free_buffer_to_data_buffer(length, buffer);
}

int bdm_speedup_pipe_put_data(bt_data_manager* /*bdm*/, u32 /*file_index*/, const range* /*r*/,
                              char** buffer, u32 /*data_length*/, u32 buffer_length,
                              resource* /*res*/) {
  return refuse_data(buffer, buffer_length);
}

int bdm_bt_pipe_put_data(bt_data_manager* /*bdm*/, const range* /*r*/, char** buffer,
                         u32 /*data_length*/, u32 buffer_length, resource* /*res*/) {
  return refuse_data(buffer, buffer_length);
}

int bdm_asyn_read_data_buffer(bt_data_manager* /*bdm*/, range_data_buffer* /*buffer*/,
                              pipe_read_data_callback /*callback*/, void* /*user_data*/,
                              u32 /*file_index*/) {
  return -1;
}

int bdm_notify_dispatch_data_finish(bt_data_manager* /*bdm*/, data_pipe* /*pipe*/) {
  return SUCCESS;
}

s32 bdm_range_is_in_need_range(bt_data_manager* /*bdm*/, const range* /*r*/) { return 0; }

range_list* bdm_get_check_range_list(bt_data_manager* /*bdm*/, u32 /*file_index*/) {
  return nullptr;
}

bt_range_switch* bdm_get_range_switch(bt_data_manager* /*bdm*/) { return nullptr; }

s32 bdm_can_abandon_resource(void* /*data_manager*/, resource* /*res*/) { return 1; }

download_task* bdm_get_task_ptr(bt_data_manager* /*bdm*/) { return nullptr; }
