// Stand-in for the statistics reporter until its reports are built: nothing is sent.
#include "reporter/reporter_interface.h"

#include "asyn_frame/notice.h"

namespace {

s32 answer(void* para) {
  auto* head = static_cast<tm_post_para*>(para);
  head->_result = SUCCESS;
  signal_sevent_handle(head->_event);
  return SUCCESS;
}

}  // namespace

int init_reporter_module(void) { return SUCCESS; }
int uninit_reporter_module(void) { return SUCCESS; }
int force_close_report_module_res(void) { return SUCCESS; }

s32 reporter_set_version_handle(void* para) { return answer(para); }
s32 reporter_new_install_handle(void* para) { return answer(para); }

// The directory is not kept yet (no user-action file is written); its length limit holds.
int reporter_init(const char*, u32 length) { return length > 492 ? -1 : SUCCESS; }
int reporter_uninit(void) { return SUCCESS; }
