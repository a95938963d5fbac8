#include "kom/scheduler/em_modules.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_log_lock;
std::vector<std::string> g_log;

s32 logged(const std::string& what) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log.push_back(what);
  return 0;
}

// The logged text is made from the function's own name, so the two cannot drift apart. The
// anonymous namespace keeps these names from clashing at link time with functions of the same name
// elsewhere.
#define STANDIN(name) \
  s32 name() { return logged(#name); }

STANDIN(init_download_manager_module)
STANDIN(uninit_download_manager_module)
STANDIN(init_vod_module)
STANDIN(uninit_vod_module)
STANDIN(init_tree_manager_module)
STANDIN(uninit_tree_manager_module)
STANDIN(init_mini_task_module)
STANDIN(uninit_mini_task_module)
STANDIN(em_init_tp_module)
STANDIN(em_uninit_tp_module)
STANDIN(init_member_modular)
STANDIN(uninit_member_modular)
STANDIN(init_nubisk_module)
STANDIN(uninit_nubisk_module)
STANDIN(dt_scheduler)
STANDIN(trm_scheduler)
STANDIN(dt_load_tasks)
STANDIN(trm_load_default_tree)
STANDIN(dt_stop_all_waiting_tasks)
STANDIN(dt_clear_running_tasks_before_restart_ko)
STANDIN(dt_restart_tasks)
STANDIN(mini_clear)
STANDIN(trm_clear)
STANDIN(dt_clear)

s32 em_tp_set_default_switch_mode(s32 mode) {
  return logged("em_tp_set_default_switch_mode(" + std::to_string(mode) + ")");
}

// Answers -1 where the others answer 0: nothing here calls back, so a request taken as started
// would stay outstanding until the final pass. With -1 the report goes to the tree instead.
s32 em_http_get_impl_standin(const t_kom_http_get_para*, u32*, s32) {
  logged("em_http_get_impl");
  return -1;
}

// The trailing 1 lets the start go on when that module's init fails.
constexpr em_module kStandinModules[] = {
    {"download_manager", init_download_manager_module, uninit_download_manager_module, 0},
    {"vod_task", init_vod_module, uninit_vod_module, 0},
    {"tree_manager", init_tree_manager_module, uninit_tree_manager_module, 0},
    {"mini_task", init_mini_task_module, uninit_mini_task_module, 0},
    {"torrent_parser", em_init_tp_module, em_uninit_tp_module, 0},
    {"member", init_member_modular, uninit_member_modular, 1},
    {"nubisk", init_nubisk_module, uninit_nubisk_module, 1},
};

// Filled by position, in the order of em_service_modules. Many entries share one function type, so
// two swapped lines would still compile.
constexpr em_service_modules kStandins = {
    kStandinModules,
    sizeof kStandinModules / sizeof kStandinModules[0],
    dt_scheduler,
    trm_scheduler,
    dt_load_tasks,
    trm_load_default_tree,
    dt_stop_all_waiting_tasks,
    dt_clear_running_tasks_before_restart_ko,
    dt_restart_tasks,
    mini_clear,
    trm_clear,
    dt_clear,
    em_tp_set_default_switch_mode,
    em_http_get_impl_standin,
};

// Stored with release and loaded with acquire: a thread that sees a new pointer also sees the
// table contents written before it was set.
std::atomic<const em_service_modules*> g_modules{nullptr};
std::atomic<const em_service_modules*> g_default{nullptr};

}  // namespace

const em_service_modules* em_modules(void) {
  const em_service_modules* m = g_modules.load(std::memory_order_acquire);
  if (m == nullptr) m = g_default.load(std::memory_order_acquire);
  return m ? m : &kStandins;
}

const em_service_modules* em_standin_modules(void) { return &kStandins; }

void em_set_modules(const em_service_modules* modules) {
  g_modules.store(modules, std::memory_order_release);
}

void em_set_default_modules(const em_service_modules* modules) {
  g_default.store(modules, std::memory_order_release);
}

std::vector<std::string> em_test_standin_calls(void) {
  // Copied under the lock, so the caller can walk the result while other threads go on logging.
  std::lock_guard<std::mutex> hold(g_log_lock);
  return g_log;
}

void em_test_clear_standin_calls(void) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log.clear();
}
