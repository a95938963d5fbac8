// The service's module table: the modules built so far in place of their stand-ins.
#include <string>

#include "kom/build_em/kom_api_internal.h"
#include "kom/download_manager/download_task_impl.h"
#include "kom/download_manager/download_task_interface.h"
#include "kom/download_manager/mini_task_interface.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"
#include "kom/member/member_client.h"
#include "kom/nubisk/nb_client.h"
#include "kom/scheduler/em_modules.h"
#include "kom/tree_manager/tree_manager.h"
#include "kom/vod_task/vod_task.h"

namespace {

// One object holds both the module array and the table that points to it, so the two share one
// lifetime. The array has room for 16 modules.
struct service_table {
  em_module modules[16];
  em_service_modules table;
};

service_table make_table() {
  service_table t{};
  const em_service_modules* standins = em_standin_modules();
  t.table = *standins;
  for (u32 i = 0; i < standins->module_count && i < 16; ++i) {
    t.modules[i] = standins->modules[i];
    const std::string name = t.modules[i].name;
    if (name == "download_manager") {
      t.modules[i].init = init_download_manager_module;
      t.modules[i].uninit = uninit_download_manager_module;
    }
    if (name == "mini_task") {
      t.modules[i].init = init_mini_task_module;
      t.modules[i].uninit = uninit_mini_task_module;
    }
    if (name == "torrent_parser") {
      t.modules[i].init = em_init_tp_module;
      t.modules[i].uninit = em_uninit_tp_module;
    }
    if (name == "tree_manager") {
      t.modules[i].init = init_tree_manager_module;
      t.modules[i].uninit = uninit_tree_manager_module;
    }
    if (name == "vod_task") {
      t.modules[i].init = init_vod_module;
      t.modules[i].uninit = uninit_vod_module;
    }
    if (name == "nubisk") {
      t.modules[i].init = init_nubisk_module;
      t.modules[i].uninit = uninit_nubisk_module;
    }
    if (name == "member") {
      t.modules[i].init = init_member_modular;
      t.modules[i].uninit = uninit_member_modular;
    }
  }
  t.table.modules = t.modules;
  t.table.mini_clear = mini_clear;
  t.table.em_tp_set_default_switch_mode = em_tp_set_default_switch_mode;
  t.table.trm_scheduler = trm_scheduler;
  t.table.trm_load_default_tree = trm_load_default_tree;
  t.table.trm_clear = trm_clear;
  t.table.http_get = em_http_get_impl;
  t.table.dt_scheduler = dt_scheduler;
  t.table.dt_load_tasks = dt_load_tasks;
  t.table.dt_clear = dt_clear;
  t.table.dt_stop_all_waiting_tasks = dt_stop_all_waiting_tasks;
  t.table.dt_clear_running_tasks_before_restart_ko = dt_clear_running_tasks_before_restart_ko;
  t.table.dt_restart_tasks = dt_restart_tasks;
  return t;
}

}  // namespace

const em_service_modules* kom_service_modules(void) {
  // Built on the first call and only once, even if threads race for it, as the language guarantees
  // for local statics. Later calls return the same pointer, which stays valid until the program
  // ends.
  static const service_table table = make_table();
  return &table.table;
}
