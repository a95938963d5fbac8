// The eMule module and task of a build without eMule download.
#include "emule/emule_task.h"

#include "connect_manager/cm_kind_table.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_pipe/emule_pipe.h"

namespace {

// The engine's own codes for a task without a file name or a content id.

}  // namespace

namespace {

download_task* task_of(void* sink) { return emule_get_task_ptr(static_cast<emule_data_manager*>(sink)); }

}  // namespace

int emule_init_modular(void) {
  cm_kind_register(CM_KIND_EMULE, &emule_kind_ops);
  cm_sink_ops sink{};
  sink.get_task = task_of;
  cm_sink_register(CM_SINK_EMULE, &sink);
  return SUCCESS;
}

int emule_uninit_modular(void) {
  cm_sink_register(CM_SINK_EMULE, nullptr);
  cm_kind_register(CM_KIND_EMULE, nullptr);
  return SUCCESS;
}

int emule_create_task(emule_task_create_para* /*para*/, download_task** out) {
  if (out != nullptr) *out = nullptr;
  return EMULE_ERR_DISABLED;
}

int emule_start_task(download_task* /*task*/) { return SUCCESS; }

int emule_stop_task(download_task* /*task*/) { return SUCCESS; }

int emule_delete_task(download_task* /*task*/) { return SUCCESS; }

int emule_update_task_info(download_task* /*task*/) { return SUCCESS; }

s32 emule_is_task_exist_by_gcid(download_task* /*task*/, const u8* /*gcid*/) { return 0; }

int emule_get_task_file_name(download_task* /*task*/, char* /*buffer*/, u32* /*length*/) {
  return DT_ERR_INVALID_FILE_NAME;
}

int emule_get_task_cid(download_task* /*task*/, u8* /*cid*/) { return DT_ERR_NO_CID; }
