// The reporter's posted calls (see tm_reporter_calls.h).
#include "task_manager/tm_reporter_calls.h"

#include <cstring>

#include "asyn_frame/notice.h"
#include "common/ob_version.h"
#include "reporter/reporter_mobile.h"

namespace {

s32 finish_post(tm_post_para* head, int ret) {
  head->_result = ret;
  signal_sevent_handle(head->_event);
  return SUCCESS;
}

}  // namespace

s32 reporter_set_version_handle(void* para) {
  auto* p = static_cast<reporter_set_version_para*>(para);
  set_partner_id(p->_partner_id);
  const char* ver = p->_ver != nullptr ? p->_ver : "";
  return finish_post(&p->_head, reporter_set_version(ver, static_cast<u32>(std::strlen(ver)),
                                                     p->_product, p->_partner_id));
}

s32 reporter_new_install_handle(void* para) {
  auto* p = static_cast<reporter_new_install_para*>(para);
  const int ret = reporter_new_install(p->_value);
  // A reporter without its directory (the service did not give one) records nothing.
  return finish_post(&p->_head, ret == -1 ? SUCCESS : ret);
}
