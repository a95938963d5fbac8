// The BitTorrent task module of a build without BitTorrent download.
#include "bt_download/bt_task.h"

#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "bt_download/bt_pipe_tables.h"
#include "connect_manager/cm_kind_table.h"
#include "bt_download/torrent_parser/torrent_parser.h"

// The parser brings up the bencode values, which serve the tracker client even without
// BitTorrent tasks.
int init_bt_download_module(void) {
  int ret = init_tp_module();
  if (ret == SUCCESS) ret = brs_init_module();
  if (ret == SUCCESS) ret = init_bt_data_pipe();
  if (ret != SUCCESS) {
    brs_uninit_module();
    uninit_tp_module();
    return ret;
  }
  cm_kind_register(CM_KIND_BT, &bt_kind_ops);
  build_speedup_pipe_function_table();
  return build_bt_pipe_function_table();
}

int uninit_bt_download_module(void) {
  clear_bt_pipe_function_tables();
  cm_kind_register(CM_KIND_BT, nullptr);
  uninit_bt_data_pipe();
  brs_uninit_module();
  return uninit_tp_module();
}

int bt_create_task(download_task** out) {
  if (out != nullptr) *out = nullptr;
  return SUCCESS;
}

int bt_init_task(bt_task_create_para* /*para*/, download_task* /*task*/, u32* out_closing) {
  if (out_closing != nullptr) *out_closing = 0;
  return BT_ERR_DISABLED;
}

int bt_start_task(download_task* /*task*/) { return BT_ERR_DISABLED; }

int bt_stop_task(download_task* /*task*/) { return SUCCESS; }

int bt_delete_task(download_task* /*task*/) { return SUCCESS; }

int bt_update_info(download_task* /*task*/) { return SUCCESS; }

s32 bt_is_task_exist_by_info_hash(download_task* /*task*/, const u8* /*info_hash*/) { return 0; }

s32 bt_is_task_exist_by_gcid(download_task* /*task*/, const u8* /*gcid*/) { return 0; }

connect_manager* bt_get_task_connect_manager(download_task* /*task*/, const u8* /*gcid*/,
                                             u32* /*file_index*/) {
  return nullptr;
}

int bt_get_file_info_pool(download_task* /*task*/, bt_file_info_pool* /*slot*/) { return SUCCESS; }

int bt_get_file_info(bt_file_info_pool* /*slot*/, bt_file_info_for_user* /*out*/, u32 /*file_index*/) {
  return BT_ERR_FILE_INDEX;
}

int bt_add_bt_peer_resource(download_task* /*task*/, u32 /*ip*/, u16 /*port*/) { return SUCCESS; }
