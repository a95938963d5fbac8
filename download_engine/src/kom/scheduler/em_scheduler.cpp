#include "kom/scheduler/em_scheduler.h"

#include "common/ob_logger.h"
#include "common/ob_string.h"
#include "interface/ob_network.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/settings/em_settings.h"

s32 em_init(void* system_path) {
  const char* path = static_cast<const char*>(system_path);
  if (!path || path[0] == '\0') return KOM_ERR_BAD_PATH;
  em_set_system_path(path, ob_strlen(path));
  return em_settings_initialize();
}

s32 em_uninit(void*) {
  em_settings_uninitialize();
  write_urgent_to_file("em_uninit SUCCESS Bye-bye!");
  return 0;
}

s32 em_clear(void* para) { return em_post_answer(static_cast<em_post_para*>(para), 0); }

s32 em_get_network_status(void* para) {
  auto* p = static_cast<kom_s32_out_para*>(para);
  *p->_value = ob_get_network_status();
  return em_post_answer(&p->_head, 0);
}
