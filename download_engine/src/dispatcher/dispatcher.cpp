// The dispatcher's module, life cycle, timers and the single-range offer. The cycle modes are in
// dispatcher_cycle.cpp, the per-pipe dispatch in dispatcher_pipe.cpp.
#include "dispatcher/dispatcher.h"

#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "dispatcher/dispatcher_internal.h"

namespace {

// In order: the cycle interval in seconds, the smallest block in units, and the number of map
// items reserved per cycle.
ds_settings g_settings = {2, 1, 128};
// Null selects the connect manager module's own table, looked up on each call of ds_cm_ops.
const ds_connect_manager_ops* g_cm_ops = nullptr;
const ds_timer_ops g_real_timer_ops = {start_timer, cancel_timer};
// A copy of the installed table: callers may pass one that does not outlive the call.
ds_timer_ops g_installed_timer_ops{};
const ds_timer_ops* g_timer_ops = &g_real_timer_ops;
s32 (*g_rand)(void) = ob_rand;

// Serves both timers: device_id carries the tag given at the start and user_data the dispatcher.
// Codes other than an expiry return before the dispatcher is touched.
void ds_timer_handler(msg_info* info, s32 errcode, s16 /*remain*/, u32 /*elapsed*/,
                      u32 /*msgid*/) {
  if (errcode != MSG_ERR_TIMEOUT || info == nullptr) return;
  dispatcher* ds = reinterpret_cast<dispatcher*>(info->user_data);
  if (ds == nullptr) return;
  // Cleared before the cycle runs, so that a request made during the cycle can start a new
  // one-shot. A stale id would make ds_start_dispatcher_immediate answer success without starting
  // anything. The cycle timer keeps its id because it repeats.
  if (info->device_id == DS_IMMEDIATE_TIMER_TAG) ds->_immediate_timer_id = 0;
  if (info->device_id == DS_CYCLE_TIMER_TAG || info->device_id == DS_IMMEDIATE_TIMER_TAG)
    ds_do_dispatch(ds);
}

// Zeroing the id makes a repeated stop do nothing and lets a later start set up the timer again.
void cancel_if_running(u32* id) {
  if (*id != 0) g_timer_ops->_cancel(*id);
  *id = 0;
}

}  // namespace

const ds_settings& ds_get_settings(void) { return g_settings; }

const ds_connect_manager_ops& ds_cm_ops(void) {
  return g_cm_ops != nullptr ? *g_cm_ops : *ds_default_connect_manager_ops();
}

s32 ds_rand(void) { return g_rand(); }

// Keeps the pointer itself, unlike ds_set_timer_ops, so the table has to live for as long as it is
// installed.
void ds_set_connect_manager_ops(const ds_connect_manager_ops* ops) { g_cm_ops = ops; }
void ds_set_timer_ops(const ds_timer_ops* ops) {
  if (ops != nullptr) g_installed_timer_ops = *ops;
  g_timer_ops = ops != nullptr ? &g_installed_timer_ops : &g_real_timer_ops;
}
void ds_set_rand_func(s32 (*rand_func)(void)) { g_rand = rand_func != nullptr ? rand_func : ob_rand; }

// A point is a range of one unit, position 40 being {40, 1}, so that double_up can subtract points
// from range lists.
int ds_add_point(range_list* points, u32 pos) {
  range r{pos, 1};
  return range_list_add_range(points, &r, nullptr, nullptr);
}

int init_dispatcher_module(void) {
  // Defaults go in first, so a second init does not carry over values read by an earlier one.
  g_settings = ds_settings{2, 1, 128};
  settings_get_int_item("dispatcher.dispatcher_time_interval_s", &g_settings._interval_s);
  settings_get_int_item("dispatcher.min_dispatch_block_num", &g_settings._min_block);
  settings_get_int_item("dispatcher.min_alloc_dispatch_item_num", &g_settings._item_block);
  // A block of 0 units would never move a cut forward.
  if (g_settings._min_block == 0) g_settings._min_block = 1;
  // Only a reserve size: build_map takes the larger of this and its event count, so it never
  // limits the map.
  if (g_settings._item_block == 0) g_settings._item_block = 128;
  return SUCCESS;
}

int uninit_dispatcher_module(void) { return SUCCESS; }

int ds_init_dispatcher(dispatcher* ds, const dispatcher_data_info* info, connect_manager* cm) {
  if (ds == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Without an interface every callback is null, and a cycle ends after letting the manager create
  // pipes.
  ds->_data_info = info != nullptr ? *info : dispatcher_data_info{};
  ds->_p_connect_manager = cm;
  range_list_init(&ds->_start_points);
  range_list_init(&ds->_crowded_points);
  ds->_head_pos = -1;
  ds->_cycle_timer_id = 0;
  ds->_immediate_timer_id = 0;
  return SUCCESS;
}

int ds_unit_dispatcher(dispatcher* ds) {
  if (ds == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // A timer left running would call back into a record that its task is about to free.
  ds_stop_dispatcher(ds);
  ds->_data_info = dispatcher_data_info{};
  ds->_p_connect_manager = nullptr;
  range_list_clear(&ds->_start_points);
  range_list_clear(&ds->_crowded_points);
  ds->_head_pos = -1;
  return SUCCESS;
}

int ds_start_dispatcher(dispatcher* ds) {
  if (ds == nullptr) return OB_ERR_INVALID_ARGUMENT;
  int ret = SUCCESS;
  // A second start keeps the running timer but still runs a cycle below.
  if (ds->_cycle_timer_id == 0) {
    // The setting is in seconds and the timer in milliseconds: 2 becomes 2000.
    ret = g_timer_ops->_start(ds_timer_handler, MSG_REPEAT_FOREVER, g_settings._interval_s * 1000u,
                              DS_CYCLE_TIMER_TAG, reinterpret_cast<uintptr_t>(ds),
                              &ds->_cycle_timer_id);
    // Zero marks the timer as not running, so that stop will not cancel it and the next start
    // tries again.
    if (ret != SUCCESS) ds->_cycle_timer_id = 0;
  }
  ds_do_dispatch(ds);
  return OB_PASS_UP(ret);
}

int ds_stop_dispatcher(dispatcher* ds) {
  if (ds == nullptr) return OB_ERR_INVALID_ARGUMENT;
  cancel_if_running(&ds->_cycle_timer_id);
  cancel_if_running(&ds->_immediate_timer_id);
  return SUCCESS;
}

int ds_start_dispatcher_immediate(dispatcher* ds) {
  if (ds == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (ds->_immediate_timer_id != 0) return SUCCESS;
  // One expiry after 0 ms runs the cycle from the engine loop and not inside the caller, who may
  // be in the middle of changing a pipe.
  int ret = g_timer_ops->_start(ds_timer_handler, 1, 0, DS_IMMEDIATE_TIMER_TAG,
                                reinterpret_cast<uintptr_t>(ds), &ds->_immediate_timer_id);
  if (ret != SUCCESS) ds->_immediate_timer_id = 0;
  return OB_PASS_UP(ret);
}

int ds_do_dispatch(dispatcher* ds) {
  if (ds == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const ds_connect_manager_ops& ops = ds_cm_ops();
  // Pipes are created before the mode is chosen, so the lists read below can already hold the new
  // ones.
  if (ops._create_pipes != nullptr && ds->_p_connect_manager != nullptr)
    ops._create_pipes(ds->_p_connect_manager);
  if (ds->_data_info._get_file_size == nullptr) return SUCCESS;
  void* user = ds->_data_info._user_data;
  // Size 0 means not known yet: there are no parts to divide, so one server pipe is offered
  // everything from unit 0.
  if (ds->_data_info._get_file_size(user) == 0) return ds_dispatch_at_no_filesize(ds);
  if (ds->_data_info._is_only_using_origin_res != nullptr &&
      ds->_data_info._is_only_using_origin_res(user) == 1)
    return ds_dispatch_at_origin_res(ds);
  return ds_dispatch_at_muti_res_nomal(ds);
}

int ds_dispatch_at_pipe(dispatcher* ds, data_pipe* pipe) {
  if (ds == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return ds_dispatch_at_pipe_normal(ds, pipe);
}

s32 ds_assigned_range_to_pipe(data_pipe* pipe, const range* r) {
  if (pipe == nullptr || r == nullptr) return 0;
  // Answered without calling the pipe, so a pending reset flag stays set for the next real offer.
  if (r->_num == 0) return 1;
  // An empty can-download list means no restriction. With a list holding only {0, 100}, the range
  // {90, 20} is refused because it ends at 110.
  if (range_list_size(&pipe->_can_download_ranges) != 0 &&
      !range_list_is_include(&pipe->_can_download_ranges, r))
    return 0;
  // classify_pipe sets this flag when a pipe's assigned range is no longer wanted. It is cleared
  // before the call, so a refusal uses it up too.
  s32 reset = (s32)pipe->_dispatcher_reset_flag;
  pipe->_dispatcher_reset_flag = 0;
  return pi_pipe_change_range(pipe, r, reset) == SUCCESS ? 1 : 0;
}
