// The engine task manager: module start and stop, the task list and its requests, the
// snapshot boards and the one-second refresh.
#include "task_manager/task_manager.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "asyn_frame/msg.h"
#include "bt_download/bt_task.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/list.h"
#include "common/mempool.h"
#include "common/ob_errcode.h"
#include "common/ob_logger.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/sharebrd.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/global_connect_dispatch.h"
#include "data_manager/data_manager.h"
#include "data_manager/file_manager.h"
#include "dispatcher/dispatcher.h"
#include "emule/emule_task.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/mini_http.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2sp_download/p2sp_task.h"
#include "reporter/reporter_interface.h"
#include "res_query/res_query_interface.h"
#include "socket_proxy/cmd_proxy.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "socket_proxy/socket_proxy_speed_limit.h"
#include "task_manager/tm_internal.h"
#include "task_manager/tm_test.h"

namespace {

// A board has one slot per possible task. Both places that set the task limit cap it at
// TM_MAX_TASKS, so the refresh can give every listed task a slot.
constexpr u32 kBoardSlots = TM_MAX_TASKS;
constexpr u32 kUpdateIntervalMs = 1000;
// A busy BT board is tried 4 times with a 1 ms sleep between tries, so at most 3 sleeps, before
// the writer gets SHAREBRD_ERR_BUSY.
constexpr int kBtBoardAttempts = 4;
// A delete must leave no slot behind, so its clear waits longer for the readers' copies.
constexpr int kClearSlotAttempts = 200;

// Belongs to the engine thread and is null outside a successful start. Functions called on other
// threads test g_tm_up instead.
task_manager* g_tm = nullptr;
// Read by other threads: whether the record exists (the boards may be read).
std::atomic<bool> g_tm_up{false};
// The engine thread while the task manager is up (the synchronous call refuses it).
std::atomic<bool> g_engine_thread_known{false};
// Has a meaning only while g_engine_thread_known is true; tm_init stores the thread first and
// raises the flag after it.
std::atomic<pthread_t> g_engine_thread{};

// The call lock and the event live for the process once made, so that a caller racing the
// engine's stop never touches a destroyed lock.
std::mutex g_call_lock;
// One event serves all synchronous calls. That works because g_call_lock is held from the post
// until the wake, so a signal can only belong to the one caller that waits.
simple_event g_event;
std::atomic<bool> g_event_made{false};

// In both boards a slot whose _task_id is 0 is free. Task ids therefore skip 0, and clearing a
// slot means zeroing it.
t_ko_task_info g_task_info_board[kBoardSlots];
bt_file_info_pool g_bt_board_data[kBoardSlots];
// Made at the first start and kept, so that a reader racing the stop never meets a freed board.
std::atomic<rw_sharebrd*> g_bt_board{nullptr};

// Counts the open mini HTTP requests that paused the downloads. The pipes resume when it falls
// back to 0, not at the first close.
u32 g_mini_http_pause_count = 0;

// While a kind's create or delete runs, a completion signal it gives at once is noted here and
// answered by the handler after the kind has returned.
bool g_in_kind_call = false;
bool g_signalled_in_call = false;

// ---- test seams ----
s32 g_fail_index = -1;
s32 g_fail_error = 0;
// Names of the modules stopped by the last failed start or by the last stop, in the order they
// were stopped. The entries point into the module table and are not copies.
const char* g_stopped[64];
u32 g_stopped_count = 0;

// The result must be written before the signal: the waiting caller reads _result as soon as it
// wakes, and the record may be a local of that caller. After this call a handler must not touch
// the record again.
void finish(tm_post_para* head, s32 result) {
  head->_result = result;
  signal_sevent_handle(head->_event);
}

// A handler that finds the task manager gone answers -1.
bool answered_gone(tm_post_para* head) {
  if (g_tm != nullptr) return false;
  finish(head, -1);
  return true;
}

bool on_engine_thread() {
  // The flag is tested first because the stored thread id says nothing before the first start or
  // after a stop.
  return g_engine_thread_known.load() && pthread_equal(g_engine_thread.load(), pthread_self());
}

// ---- module start order ----

bool g_settings_ours = false;

int settings_step_init() {
  // The store normally belongs to the library start-up (seeded before the engine starts).
  g_settings_ours = !ko_os_is_initialized();
  return settings_initialize();
}
int settings_step_uninit() {
  // The store is taken down only if this start brought it up; otherwise the library start-up still
  // owns it and it outlives the engine.
  if (g_settings_ours) settings_uninitialize();
  g_settings_ours = false;
  return SUCCESS;
}

// The module table names these two steps, while their bodies need the record and the boards, so
// they are declared ahead of it.
int init_task_manager_step();
int uninit_task_manager_step();

// A mini HTTP request that paused the downloads gives its pause back when it closes.
int mini_http_step_init() {
  mini_http_set_pause_release(tm_resume_global_pipes_after_close_mini_http);
  return init_mini_http();
}

// An init that does not answer SUCCESS ends the start with its error, and that step's own uninit
// is not run. The answer of uninit is ignored, so one failing stop does not keep the remaining
// modules from being stopped.
struct module_step {
  const char* name;
  int (*init)();
  int (*uninit)();
};

// Basic modules, sub-modules, the command proxy and the task manager's own record; a failed
// start undoes the started ones in reverse, and the stop runs the table backwards.
constexpr module_step kModules[] = {
    {"settings", settings_step_init, settings_step_uninit},
    {"range", init_range_module, uninit_range_module},
    {"dispatcher", init_dispatcher_module, uninit_dispatcher_module},
    {"connect_manager", init_connect_manager_module, uninit_connect_manager_module},
    {"data_manager", init_data_manager_module, uninit_data_manager_module},
    {"file_manager", init_file_manager_module, uninit_file_manager_module},
    {"socket_proxy", init_socket_proxy_module, uninit_socket_proxy_module},
    {"p2p_pipe", init_p2p_module, uninit_p2p_module},
    {"res_query", init_res_query_module, uninit_res_query_module},
    {"p2p_transfer_layer", init_ptl_modular, uninit_ptl_modular},
    {"http_pipe", init_http_pipe_module, uninit_http_pipe_module},
    {"ftp_pipe", init_ftp_pipe_module, uninit_ftp_pipe_module},
    {"reporter", init_reporter_module, uninit_reporter_module},
    {"p2sp_task", init_p2sp_task_module, uninit_p2sp_task_module},
    {"bt", init_bt_download_module, uninit_bt_download_module},
    {"emule", emule_init_modular, emule_uninit_modular},
    {"mini_http", mini_http_step_init, uninit_mini_http},
    {"cmd_proxy", init_cmd_proxy_module, uninit_cmd_proxy_module},
    {"task_manager", init_task_manager_step, uninit_task_manager_step},
};
constexpr u32 kModuleCount = sizeof(kModules) / sizeof(kModules[0]);

void stop_module(u32 index) {
  // The list of names is bounded, but the stop itself is not: a module beyond the last free entry
  // is still stopped, just not recorded.
  if (g_stopped_count < sizeof(g_stopped) / sizeof(g_stopped[0])) {
    g_stopped[g_stopped_count++] = kModules[index].name;
  }
  kModules[index].uninit();
}

// ---- the record ----

const t_ko_proxy_info* g_init_proxy = nullptr;

// This is the last step of the table, so settings and all other modules are up when it runs. g_tm
// is set at the very end; a failure on the way frees the record and leaves g_tm null, which makes
// handlers answer -1.
int init_task_manager_step() {
  void* mem = nullptr;
  int ret = ob_malloc(sizeof(task_manager), &mem);
  if (ret != SUCCESS) return ret;
  auto* tm = static_cast<task_manager*>(mem);
  std::memset(tm, 0, sizeof(*tm));
  u32 max = TM_DEFAULT_MAX_TASKS;
  settings_get_int_item("system.max_tasks", &max);
  // Values above TM_MAX_TASKS are cut so that the tasks cannot outnumber the board slots. A limit
  // of 0 is kept and makes each create answer TM_ERR_TOO_MANY_TASKS.
  tm->_max_task_num = max > TM_MAX_TASKS ? TM_MAX_TASKS : max;
  if (const t_ko_proxy_info* p = g_init_proxy) {
    settings_set_int_item("proxy.type", static_cast<s32>(p->_type));
    // The extra byte holds the terminator when the host fills its whole field. The same buffer
    // then carries user and password, so neither of those fields may be longer than _host.
    char text[sizeof(p->_host) + 1];
    std::memcpy(text, p->_host, sizeof(p->_host));
    text[sizeof(p->_host)] = '\0';
    settings_set_str_item("proxy.host", text);
    settings_set_int_item("proxy.port", static_cast<s32>(p->_port));
    std::memcpy(text, p->_user, sizeof(p->_user));
    text[sizeof(p->_user)] = '\0';
    settings_set_str_item("proxy.user", text);
    std::memcpy(text, p->_password, sizeof(p->_password));
    text[sizeof(p->_password)] = '\0';
    settings_set_str_item("proxy.password", text);
  }
  list_init(&tm->_task_list);
  std::memset(g_task_info_board, 0, sizeof(g_task_info_board));
  // The BT board object survives a stop, so a second start does not build it again. Its data has
  // to be cleared by hand, or ids from the previous run would still be found.
  std::memset(g_bt_board_data, 0, sizeof(g_bt_board_data));
  if (g_bt_board.load() == nullptr) {
    rw_sharebrd* board = nullptr;
    ret = init_customed_rw_sharebrd(g_bt_board_data, &board);
    if (ret != SUCCESS) {
      ob_free(tm);
      return ret;
    }
    g_bt_board.store(board);
  }
  // If this fails, just the record is freed; the BT board stays, because it is kept for the life
  // of the process and the next start takes it over.
  ret = init_default_rw_sharebrd(g_task_info_board);
  if (ret != SUCCESS) {
    ob_free(tm);
    return ret;
  }
  // The flag follows the pointer and both boards, so a reader on another thread that sees it
  // raised finds boards that are ready.
  g_tm = tm;
  g_tm_up.store(true);
  return SUCCESS;
}

int uninit_task_manager_step() {
  if (g_tm == nullptr) return SUCCESS;
  // The timer id lives in the record, so the cancel has to come before the free. An id of 0 means
  // that no timer runs.
  if (g_tm->_update_timer_id != 0) cancel_timer(g_tm->_update_timer_id);
  // Lowered before the default board is taken down, so that later readers answer -1 instead of
  // opening it.
  g_tm_up.store(false);
  // A caller still waiting for a deferred answer gets what was written for it.
  if (g_tm->_pending != nullptr) {
    tm_post_para* pending = g_tm->_pending;
    g_tm->_pending = nullptr;
    signal_sevent_handle(pending->_event);
  }
  // tm_uninit refuses to stop while tasks exist, so no task is lost here.
  list_clear(&g_tm->_task_list);
  uninit_default_rw_sharebrd();
  ob_free(g_tm);
  g_tm = nullptr;
  return SUCCESS;
}

// ---- task list ----

template <typename F>
void for_each_task(F f) {
  // Without a record the walk visits nothing, so the lookups built on it answer "not found"
  // instead of failing.
  if (g_tm == nullptr) return;
  for (list_node* n = list_begin(&g_tm->_task_list); n != list_end(&g_tm->_task_list);
       n = n->_next) {
    // The callback returns false to end the walk. The next node is read from the current one after
    // the callback has returned, so a callback must not erase the node it is called for.
    if (!f(static_cast<download_task*>(n->_data))) return;
  }
}

// 4113 with no tasks, 4107 when no task has the id.
int find_task(u32 task_id, download_task** out, list_node** node = nullptr) {
  *out = nullptr;
  // The caller must have checked g_tm. On both failures *out is null; on success the optional node
  // lets a delete erase the entry without a second search.
  if (g_tm->_task_num == 0 || list_size(&g_tm->_task_list) == 0) return TM_ERR_NO_TASKS;
  for (list_node* n = list_begin(&g_tm->_task_list); n != list_end(&g_tm->_task_list);
       n = n->_next) {
    auto* task = static_cast<download_task*>(n->_data);
    if (task->_task_id == task_id) {
      *out = task;
      if (node != nullptr) *node = n;
      return SUCCESS;
    }
  }
  return TM_ERR_NO_SUCH_TASK;
}

// TRUE when a task of that kind answers the test.
template <typename Test>
s32 any_task_of(s32 kind, Test test) {
  s32 found = FALSE;
  for_each_task([&](download_task* task) {
    // The kind is checked before the test runs, because the tests call functions that expect a
    // task of that kind. The first match ends the walk.
    if (task->_task_type == kind) found = test(task);
    return !found;
  });
  return found ? TRUE : FALSE;
}

// Decides which tasks are asked for new figures. A task in another state is still copied to the
// board, with the figures its record last held.
bool running(const download_task* task) {
  return task->_task_status == TASK_S_RUNNING || task->_task_status == TASK_S_VOD;
}

// ---- boards ----

void copy_to_slot(const download_task* task, t_ko_task_info* slot) {
  // The caller must hold the board for writing. The figures are copied as they stand in the
  // record, so a running task has to be refreshed before this call.
  slot->_task_id = task->_task_id;
  slot->_speed = task->_speed;
  slot->_server_speed = task->_server_speed;
  slot->_peer_speed = task->_peer_speed;
  slot->_upload_speed = task->_upload_speed;
  slot->_percent = task->_percent;
  slot->_working_server_pipe_num = task->_working_server_pipe_num;
  slot->_connecting_server_pipe_num = task->_connecting_server_pipe_num;
  slot->_working_peer_pipe_num = task->_working_peer_pipe_num;
  slot->_connecting_peer_pipe_num = task->_connecting_peer_pipe_num;
  slot->_file_size = task->_file_size;
  slot->_task_status = task->_task_status;
  slot->_failed_code = task->_failed_code;
  slot->_start_time = task->_start_time;
  slot->_last_running_time = task->_last_running_time;
  slot->_file_create_status = task->_file_create_status;
  slot->_downloaded_data_size = task->_downloaded_data_size;
  slot->_written_data_size = task->_written_data_size;
}

// What each kind does for the task manager, by kind number.
struct kind_ops {
  int (*start)(download_task*);
  int (*stop)(download_task*);
  // May answer TM_ERR_ANSWER_DEFERRED: the record then goes later, and the kind reports the end
  // through tm_signal_sevent_handle.
  int (*remove)(download_task*);
  int (*refresh)(download_task*);
};
// Indexed directly by _task_type, so the rows must stay in the order of the type numbers; a new
// kind needs its row at its own number.
constexpr kind_ops kKinds[] = {
    {pt_start_task, pt_stop_task, pt_delete_task, pt_update_task_info},
    {bt_start_task, bt_stop_task, bt_delete_task, bt_update_info},
    {emule_start_task, emule_stop_task, emule_delete_task, emule_update_task_info},
};

const kind_ops* kind_of(const download_task* task) {
  const s32 kind = task->_task_type;
  // A type outside the table gives null instead of reading past it, and start, stop and delete
  // turn that null into TM_ERR_KIND_NOT_HANDLED.
  return kind >= 0 && kind < static_cast<s32>(sizeof(kKinds) / sizeof(kKinds[0])) ? &kKinds[kind]
                                                                                   : nullptr;
}

int refresh_by_kind(download_task* task) {
  const kind_ops* ops = kind_of(task);
  return ops != nullptr ? ops->refresh(task) : TM_ERR_KIND_NOT_HANDLED;
}

void clear_task_info_slot(u32 task_id) {
  // Each busy try is followed by a 1 ms sleep on the engine thread, so a reader that holds the
  // board can delay a delete by 200 sleeps, roughly 200 ms or more. After the last try the
  // function returns without reporting it.
  for (int i = 0; i < kClearSlotAttempts; ++i) {
    void* data = nullptr;
    if (begin_write_data(&data) == SUCCESS) {
      auto* slots = static_cast<t_ko_task_info*>(data);
      for (u32 s = 0; s < kBoardSlots; ++s) {
        if (slots[s]._task_id == task_id) std::memset(&slots[s], 0, sizeof(slots[s]));
      }
      end_write_data();
      return;
    }
    ob_sleep(1);
  }
}

// On SUCCESS the board is held and the caller must release it with cus_rws_end_write_data; on
// SHAREBRD_ERR_BUSY nothing is held.
int begin_write_bt_board(bt_file_info_pool** out) {
  for (int i = 0; i < kBtBoardAttempts; ++i) {
    void* data = nullptr;
    if (cus_rws_begin_write_data(g_bt_board.load(), &data) == SUCCESS) {
      *out = static_cast<bt_file_info_pool*>(data);
      return SUCCESS;
    }
    // No sleep follows the last try, since nothing would be tried after it.
    if (i + 1 < kBtBoardAttempts) ob_sleep(1);
  }
  return SHAREBRD_ERR_BUSY;
}

int tm_add_bt_file_info_to_pool(download_task* task) {
  bt_file_info_pool* slots = nullptr;
  int ret = begin_write_bt_board(&slots);
  if (ret != SUCCESS) return ret;
  for (u32 s = 0; s < kBoardSlots; ++s) {
    if (slots[s]._task_id != 0) continue;
    ret = bt_get_file_info_pool(task, &slots[s]);
    // The id marks the slot as taken and is written here after the kind has filled the rest. When
    // filling fails this step is skipped and the error goes to the creator.
    if (ret == SUCCESS) slots[s]._task_id = task->_task_id;
    break;
  }
  cus_rws_end_write_data(g_bt_board.load());
  return ret;
}

int tm_clear_bt_file_info_in_pool(u32 task_id) {
  bt_file_info_pool* slots = nullptr;
  int ret = begin_write_bt_board(&slots);
  if (ret != SUCCESS) return ret;
  for (u32 s = 0; s < kBoardSlots; ++s) {
    if (slots[s]._task_id == task_id) std::memset(&slots[s], 0, sizeof(slots[s]));
  }
  cus_rws_end_write_data(g_bt_board.load());
  return SUCCESS;
}

// ---- creating ----

int tm_create_task_tag(download_task* task, u32* task_id_out) {
  // Reached after the kind has created the task, when create_common answers the caller itself.
  // Nothing may stay pending, or a later signal would answer the same request twice.
  g_tm->_pending = nullptr;
  u32 id = g_tm->_last_task_id + 1;
  // Id 0 means a free board slot, so the counter skips it when it wraps: after 4294967295 the sum
  // is 0 and the task gets id 1.
  if (id == 0) id = 1;
  ++g_tm->_task_num;
  int ret = list_push(&g_tm->_task_list, task);
  if (ret != SUCCESS) {
    // A failed push takes the count back, and _last_task_id has not moved yet, so the failure uses
    // up no id.
    --g_tm->_task_num;
    return ret;
  }
  g_tm->_last_task_id = id;
  task->_task_id = id;
  if (task_id_out != nullptr) *task_id_out = id;
  return SUCCESS;
}

void delete_untagged(download_task* task) {
  // For a task that was created but could not be listed. The pending request is already cleared by
  // then, so a completion signal given during the removal finds no one to answer.
  if (const kind_ops* ops = kind_of(task)) ops->remove(task);
}

// create(&task) runs the kind's creation. A failure that hands back a record defers the
// answer until the kind has cleaned up (tm_signal_sevent_handle).
template <typename Create>
s32 create_common(tm_post_para* head, u32* task_id_out, Create create) {
  if (answered_gone(head)) return -1;
  // The limit is compared before the kind does any work. With a limit of 5 and 5 listed tasks the
  // sixth create is refused here and nothing has to be undone.
  if (g_tm->_task_num >= g_tm->_max_task_num) {
    finish(head, TM_ERR_TOO_MANY_TASKS);
    return TM_ERR_TOO_MANY_TASKS;
  }
  // There is room for one deferred answer. While an earlier create or delete still waits for its
  // kind, a second one is refused instead of overwriting the first caller's record.
  if (g_tm->_pending != nullptr) {
    finish(head, TM_ERR_REQUEST_PENDING);
    return TM_ERR_REQUEST_PENDING;
  }
  // Set before the kind runs, because tm_signal_sevent_handle ignores a signal while nothing is
  // pending; a signal given inside the call would be lost.
  g_tm->_pending = head;
  download_task* task = nullptr;
  g_in_kind_call = true;
  g_signalled_in_call = false;
  int ret = create(&task);
  g_in_kind_call = false;
  if (ret != SUCCESS) {
    // A failure without a record, or one whose signal already came during the call, is answered at
    // once below. A record without a signal means the kind is still closing: the error is stored,
    // the request stays pending and the caller keeps waiting.
    if (task != nullptr && !g_signalled_in_call) {
      head->_result = ret;  // answered when the kind signals
      return ret;
    }
    g_tm->_pending = nullptr;
    finish(head, ret);
    return ret;
  }
  ret = tm_create_task_tag(task, task_id_out);
  if (ret != SUCCESS) delete_untagged(task);
  if (ret == SUCCESS && task->_task_type == BT_TASK_TYPE) ret = tm_add_bt_file_info_to_pool(task);
  finish(head, ret);
  return ret;
}

typedef int (*pt_create_fn)(const p2sp_create_para*, download_task**);

s32 create_p2sp(void* para, pt_create_fn fn) {
  auto* p = static_cast<tm_create_p2sp_para*>(para);
  // The P2SP creates share one parameter record and differ just in the function that builds the
  // task, so the limit, pending and answer rules are those of create_common.
  return create_common(&p->_head, p->_task_id,
                       [&](download_task** out) { return fn(&p->_para, out); });
}

bool g_refreshing = false;  // a refresh is on the engine thread's stack

int refresh_boards() {
  void* data = nullptr;
  int ret = begin_write_data(&data);
  // When readers keep the board busy this pass is dropped whole: no kind is asked for new figures
  // and the board keeps its old content.
  if (ret != SUCCESS) return ret;
  auto* slots = static_cast<t_ko_task_info*>(data);
  // The board is built anew on each pass, in list order, which also removes slots of tasks that
  // are no longer listed. Readers cannot see the half-filled state because the write side is held
  // until the end.
  std::memset(slots, 0, sizeof(t_ko_task_info) * kBoardSlots);
  u32 at = 0;
  for_each_task([&](download_task* task) {
    // Runs while the board is held. A kind that finds its download ended here may ask for a
    // refresh of its own; g_refreshing in tm_update_task_info turns that request away.
    if (running(task)) refresh_by_kind(task);
    if (at < kBoardSlots) copy_to_slot(task, &slots[at++]);
    return true;
  });
  end_write_data();
  return SUCCESS;
}

// A task's download ended: its board shows it now, beside the one-second refresh.
void refresh_boards_now() { tm_update_task_info(); }

}  // namespace

int tm_update_task_info(void) {
  // With no tasks there is nothing to show. A nested call answers SUCCESS without work, since the
  // outer pass already holds the board and a second write would have to wait for itself.
  if (g_tm == nullptr || g_tm->_task_num == 0 || g_refreshing) return SUCCESS;
  g_refreshing = true;
  const int ret = refresh_boards();
  g_refreshing = false;
  return ret;
}

// ---- posting ----

namespace {

// A call that the engine thread will never run (it stopped or failed with the call queued) is
// answered with the mailbox's code, so that its caller does not wait for ever.
void answer_dropped_call(void* arg, s32 code) {
  auto* para = static_cast<tm_post_para*>(arg);
  para->_result = code;
  signal_sevent_handle(para->_event);
}

// The one call posted without waiting carries a copy from ob_malloc, which a drop frees.
void free_dropped_copy(void* arg, s32) { ob_free(arg); }

}  // namespace

int tm_post_function(tm_handler handler, tm_post_para* para) {
  if (handler == nullptr || para == nullptr) return -1;
  // The engine thread would wait for a handler that only it can run, so it is refused. Before the
  // first start there is no event to wait on.
  if (on_engine_thread() || !g_event_made.load()) return -1;
  std::lock_guard<std::mutex> lock(g_call_lock);
  // The record is not copied: the handler writes its outputs and _result straight into the
  // caller's memory. It stays valid because the caller is blocked here until finish, a deferred
  // signal or a dropped call wakes it.
  para->_event = &g_event;
  int ret = post_message_from_other_thread_with_drop(handler, para, answer_dropped_call);
  if (ret == SUCCESS) ret = wait_sevent_handle(&g_event);
  para->_event = nullptr;
  // An error of the post or the wait comes first, because in that case _result need not have been
  // written by a handler.
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  return para->_result;
}

int tm_post_function_unblock(tm_handler handler, void* para, s32* result) {
  if (handler == nullptr || on_engine_thread()) return -1;
  // Takes neither the lock nor the event, as no one waits. A handler posted this way must free the
  // copy itself and must not call finish; tm_set_speed_limit does so.
  int ret = post_message_from_other_thread_with_drop(handler, para, free_dropped_copy);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  // Says that the call was queued, not that the handler has run or succeeded.
  if (result != nullptr) *result = SUCCESS;
  return SUCCESS;
}

void tm_signal_sevent_handle(void) {
  if (g_tm == nullptr || g_tm->_pending == nullptr) return;
  // The kind has not returned yet, so its result is unknown. The signal is only noted; the create
  // or delete around the call then answers with the right code.
  if (g_in_kind_call) {
    g_signalled_in_call = true;
    return;
  }
  // Taken out of the record before the signal, because the woken caller may drop its record at
  // once. The result was stored when the answer was deferred.
  tm_post_para* pending = g_tm->_pending;
  g_tm->_pending = nullptr;
  signal_sevent_handle(pending->_event);
}

// ---- handlers ----

s32 tm_create_new_task_by_url(void* para) { return create_p2sp(para, pt_create_new_task_by_url); }
s32 tm_create_continue_task_by_url(void* para) {
  return create_p2sp(para, pt_create_continue_task_by_url);
}
s32 tm_create_new_task_by_tcid(void* para) { return create_p2sp(para, pt_create_new_task_by_tcid); }
s32 tm_create_continue_task_by_tcid(void* para) {
  return create_p2sp(para, pt_create_continue_task_by_tcid);
}
s32 tm_create_task_by_tcid_file_size_gcid(void* para) {
  return create_p2sp(para, pt_create_task_by_tcid_file_size_gcid);
}

s32 tm_create_bt_task(void* para) {
  auto* p = static_cast<bt_task_create_para*>(para);
  return create_common(&p->_head, p->_task_id, [&](download_task** out) {
    download_task* task = nullptr;
    int ret = bt_create_task(&task);
    if (ret != SUCCESS) return ret;
    const bt_task_para bt{p->_seed_file_full_path, p->_seed_file_full_path_len, p->_data_path,
                          p->_data_path_len,          p->_download_file_index_array,
                          p->_file_num,               p->_encoding_switch_mode};
    // Tells two failures of bt_init_task apart. Nonzero means that the record is still closing, so
    // it is handed back and the answer waits for the signal; with 0 no record is handed back and
    // the error is answered at once.
    u32 closing = 0;
    ret = bt_init_task(&bt, task, &closing);
    *out = ret == SUCCESS || closing ? task : nullptr;
    return ret;
  });
}

s32 tm_create_emule_task(void* para) {
  auto* p = static_cast<emule_task_create_para*>(para);
  return create_common(&p->_head, p->_task_id,
                       [&](download_task** out) {
                         // The engine API's texts fill their fields; a full one is cut here.
                         p->_ed2k_link[sizeof p->_ed2k_link - 1] = '\0';
                         p->_file_path[sizeof p->_file_path - 1] = '\0';
                         p->_file_name[sizeof p->_file_name - 1] = '\0';
                         // Holds pointers into the caller's record, not copies. They stay valid
                         // during the create because the caller is blocked until it is answered.
                         const emule_create_record record{p->_ed2k_link, p->_file_path, p->_file_name};
                         return emule_create_task(&record, out);
                       });
}

s32 tm_start_task(void* para) {
  auto* p = static_cast<tm_task_id_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  download_task* task = nullptr;
  int ret = find_task(p->_task_id, &task);
  // A task can be started once, from idle. A stopped task is refused as well and has to be created
  // again.
  if (ret == SUCCESS && task->_task_status != TASK_S_IDLE) ret = TM_ERR_TASK_STARTED;
  if (ret == SUCCESS) {
    const kind_ops* ops = kind_of(task);
    ret = ops != nullptr ? ops->start(task) : TM_ERR_KIND_NOT_HANDLED;
  }
  if (ret == SUCCESS) {
    // Puts the new state on the board before the caller is answered, so that a query right after
    // the start need not wait for the next tick.
    tm_update_task_info();
    // One timer serves all tasks. It begins with the first started task and ends when the last one
    // is deleted. If it cannot be started the id stays 0, the task still counts as started, and
    // the next successful start tries again.
    if (g_tm->_update_timer_id == 0) {
      u32 id = 0;
      if (start_timer(tm_handle_update_info_timeout, MSG_REPEAT_FOREVER, kUpdateIntervalMs, 0, 0,
                      &id) == SUCCESS) {
        g_tm->_update_timer_id = id;
      }
    }
  }
  finish(&p->_head, ret);
  return ret;
}

s32 tm_stop_task(void* para) {
  auto* p = static_cast<tm_task_id_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  download_task* task = nullptr;
  int ret = find_task(p->_task_id, &task);
  // Tasks that have ended by themselves pass this test: they must still be stopped, because a
  // delete accepts nothing but idle or stopped tasks.
  if (ret == SUCCESS &&
      (task->_task_status == TASK_S_IDLE || task->_task_status == TASK_S_STOPPED)) {
    ret = TM_ERR_TASK_NOT_RUNNING;
  }
  if (ret == SUCCESS) {
    // Takes the last figures while the task still counts as running; after the stop the refresh
    // would no longer ask the kind for them.
    if (running(task)) tm_update_task_info();
    const kind_ops* ops = kind_of(task);
    ret = ops != nullptr ? ops->stop(task) : TM_ERR_KIND_NOT_HANDLED;
  }
  finish(&p->_head, ret);
  return ret;
}

s32 tm_delete_task(void* para) {
  auto* p = static_cast<tm_task_id_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  download_task* task = nullptr;
  list_node* node = nullptr;
  int ret = find_task(p->_task_id, &task, &node);
  // The task must be at rest before its record goes: a running one is refused here and has to be
  // stopped first.
  if (ret == SUCCESS && task->_task_status != TASK_S_IDLE &&
      task->_task_status != TASK_S_STOPPED) {
    ret = TM_ERR_TASK_RUNNING;
  }
  if (ret == SUCCESS && g_tm->_pending != nullptr) ret = TM_ERR_REQUEST_PENDING;
  if (ret != SUCCESS) {
    finish(&p->_head, ret);
    return ret;
  }
  g_tm->_pending = &p->_head;
  // Id and kind are copied now because the removal may free the task record; from there on the
  // code uses the copies and the list node.
  const u32 task_id = task->_task_id;
  const s32 kind = task->_task_type;
  const kind_ops* ops = kind_of(task);
  g_in_kind_call = true;
  g_signalled_in_call = false;
  ret = ops != nullptr ? ops->remove(task) : TM_ERR_KIND_NOT_HANDLED;
  g_in_kind_call = false;
  if (kind == BT_TASK_TYPE) tm_clear_bt_file_info_in_pool(task_id);
  // No kind took the task, so nothing was removed and it stays in the list. Other answers go on
  // and unlist it, even an error, which is then just passed to the caller.
  if (ret == TM_ERR_KIND_NOT_HANDLED) {
    g_tm->_pending = nullptr;
    finish(&p->_head, ret);
    return ret;
  }
  // The record may already be gone (a deferred kind frees it when its file is closed).
  clear_task_info_slot(task_id);
  list_erase(&g_tm->_task_list, node);
  --g_tm->_task_num;
  // With the last task gone there is nothing to refresh. The id must return to 0, or the next
  // start would believe that the timer still runs.
  if (g_tm->_task_num == 0 && g_tm->_update_timer_id != 0) {
    cancel_timer(g_tm->_update_timer_id);
    g_tm->_update_timer_id = 0;
  }
  if (ret == TM_ERR_ANSWER_DEFERRED) {
    // Without a signal so far, the request stays pending with SUCCESS stored and
    // tm_signal_sevent_handle wakes the caller later. If the signal came during the removal, no
    // other will follow, so the answer is given below.
    if (!g_signalled_in_call) {
      p->_head._result = SUCCESS;  // answered when the kind signals
      return SUCCESS;
    }
    ret = SUCCESS;
  }
  g_tm->_pending = nullptr;
  finish(&p->_head, ret);
  return ret;
}

s32 tm_get_task_file_name(void* para) {
  auto* p = static_cast<tm_get_task_file_name_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  download_task* task = nullptr;
  int ret = find_task(p->_task_id, &task);
  if (ret == SUCCESS) {
    // The order of the tests sets the rules: eMule is asked in any state, BT is refused in any
    // state, and a P2SP task must have left idle.
    if (task->_task_type == EMULE_TASK_TYPE) {
      ret = emule_get_task_file_name(task, p->_file_name_buffer, p->_buffer_size);
    } else if (task->_task_type == BT_TASK_TYPE) {
      ret = TM_ERR_NOT_FOR_BT;
    } else if (task->_task_status == TASK_S_IDLE) {
      ret = TM_ERR_TASK_NOT_RUNNING;
    } else {
      ret = pt_get_task_file_name(task, p->_file_name_buffer, p->_buffer_size);
    }
  }
  finish(&p->_head, ret);
  return ret;
}

s32 tm_get_task_tcid(void* para) {
  auto* p = static_cast<tm_get_task_tcid_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  download_task* task = nullptr;
  int ret = find_task(p->_task_id, &task);
  if (ret == SUCCESS) {
    // Unlike the file name, the content id needs a started task for eMule too, so the idle test
    // stands before the eMule branch.
    if (task->_task_type == BT_TASK_TYPE) {
      ret = TM_ERR_NOT_FOR_BT;
    } else if (task->_task_status == TASK_S_IDLE) {
      ret = TM_ERR_TASK_NOT_RUNNING;
    } else if (task->_task_type == EMULE_TASK_TYPE) {
      ret = emule_get_task_cid(task, p->_tcid);
    } else {
      ret = pt_get_task_tcid(task, p->_tcid);
    }
  }
  finish(&p->_head, ret);
  return ret;
}

s32 tm_add_task_resource(void* para) {
  auto* p = static_cast<tm_add_task_resource_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  download_task* task = nullptr;
  int ret = find_task(p->_task_id, &task);
  if (ret == SUCCESS) ret = dt_add_task_res(task, p->_res);
  finish(&p->_head, ret);
  return ret;
}

s32 tm_get_origin_tries(void* para) {
  auto* p = static_cast<tm_origin_tries_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  download_task* task = nullptr;
  int ret = find_task(p->_task_id, &task);
  if (ret == SUCCESS && task->_task_type == BT_TASK_TYPE) ret = TM_ERR_NOT_FOR_BT;
  if (ret == SUCCESS && task->_task_type == EMULE_TASK_TYPE) ret = TM_ERR_INVALID_ARGUMENT;
  if (ret == SUCCESS) {
    const resource* origin = task->_connect_manager._origin_res;
    // Without an origin resource the first three values are 0. The maximum is shown only once a
    // retry has happened: 2 retries of at most 5 give 2 and 5, while 0 retries give 0 and 0.
    p->_failed = origin != nullptr ? origin->_retry_time : 0;
    p->_most = origin != nullptr && origin->_retry_time != 0 ? origin->_max_retry_time : 0;
    p->_last_error = origin != nullptr ? origin->_err_code : 0;
    p->_hub_queries = pt_running_queries(task);
  }
  finish(&p->_head, ret);
  return ret;
}

s32 tm_get_all_task_id(void* para) {
  auto* p = static_cast<tm_get_all_task_id_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  // The length is read as the capacity in ids, not bytes, and is written back as the number of
  // tasks, so it must be saved before it is overwritten.
  const u32 capacity = *p->_buffer_len;
  std::memset(p->_task_id_buffer, 0, sizeof(u32) * capacity);
  int ret = SUCCESS;
  if (g_tm->_task_num == 0) {
    ret = TM_ERR_NO_TASKS;
  } else if (capacity < g_tm->_task_num) {
    *p->_buffer_len = g_tm->_task_num;
    ret = TM_ERR_ID_ARRAY_TOO_SMALL;
  } else {
    *p->_buffer_len = g_tm->_task_num;
    u32 at = 0;
    for_each_task([&](download_task* task) {
      p->_task_id_buffer[at++] = task->_task_id;
      // Ends the walk when the array is full, so a write past its end is impossible.
      return at < capacity;
    });
  }
  finish(&p->_head, ret);
  return ret;
}

s32 tm_set_task_num(void* para) {
  auto* p = static_cast<tm_u32_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  // A limit below the present number of tasks removes none of them; creates are refused until
  // enough tasks are deleted. The new limit is in force even if saving it fails.
  g_tm->_max_task_num = p->_value > TM_MAX_TASKS ? TM_MAX_TASKS : p->_value;
  const int ret = settings_set_int_item("system.max_tasks", static_cast<s32>(g_tm->_max_task_num));
  finish(&p->_head, ret);
  return ret;
}

s32 tm_set_speed_limit(void* para) {
  auto* p = static_cast<tm_speed_limit_para*>(para);
  if (g_tm != nullptr) {
    s32 enabled = TRUE;
    settings_get_bool_item("system.enable_limit_speed", &enabled);
    // With the switch off the new limits are neither applied nor stored.
    if (enabled) {
      sl_set_speed_limit(p->_download_limit_speed, p->_upload_limit_speed);
      // The unlimited value 0xFFFFFFFF becomes -1 in the signed setting, the same value the
      // limiter uses as its default at the next start.
      settings_set_int_item("system.download_limit_speed",
                            static_cast<s32>(p->_download_limit_speed));
      settings_set_int_item("system.upload_limit_speed", static_cast<s32>(p->_upload_limit_speed));
    }
  }
  // The record is the copy posted without waiting, so this handler owns it and frees it on each
  // path, also when the task manager is gone.
  ob_free(p);
  return SUCCESS;
}

s32 tm_set_task_connection_limit(void* para) {
  auto* p = static_cast<tm_u32_para*>(para);
  // The limit goes to the connection managers as a whole, not to one task, and is not touched once
  // the task manager has stopped.
  const int ret = g_tm == nullptr ? -1 : cm_set_task_max_pipe(p->_value);
  finish(&p->_head, ret);
  return ret;
}

s32 tm_set_seed_switch_type(void* para) {
  auto* p = static_cast<tm_u32_para*>(para);
  const int ret = g_tm == nullptr ? -1 : tp_set_default_switch_mode(p->_value);
  finish(&p->_head, ret);
  return ret;
}

s32 tm_set_system_path(void* para) {
  auto* p = static_cast<tm_text_para*>(para);
  const int ret = g_tm == nullptr ? -1 : settings_set_str_item("system.system_path", p->_text);
  finish(&p->_head, ret);
  return ret;
}

namespace {

s32 http_start(void* para, int (*start)(t_ko_http_request*, u32*)) {
  auto* p = static_cast<tm_http_para*>(para);
  if (answered_gone(&p->_head)) return -1;
  // Zero counts as a request to pause; a negative value leaves the downloads running.
  const bool pauses = p->_request->_is_pause_download >= 0;
  if (pauses) cm_pause_global_pipes();
  const int ret = start(p->_request, p->_request_id);
  if (ret == SUCCESS) {
    // Counted after the start has succeeded, because a request that failed will not close and
    // could not give its pause back. On failure the pipes resume unless another request still
    // needs them paused: if A holds the count at 1 and B fails, they wait for A.
    if (pauses) ++g_mini_http_pause_count;
  } else if (pauses && g_mini_http_pause_count == 0) {
    cm_resume_global_pipes();
  }
  finish(&p->_head, ret);
  return ret;
}

}  // namespace

s32 tm_http_get(void* para) { return http_start(para, ob_http_get); }
s32 tm_http_post(void* para) { return http_start(para, ob_http_post); }

s32 tm_http_close(void* para) {
  auto* p = static_cast<tm_http_close_para*>(para);
  // The pause count is not lowered here. The mini HTTP module does that through the hook set at
  // its start, so a close that comes about in another way gives its pause back too.
  const int ret = g_tm == nullptr ? -1 : ob_http_close(p->_request_id);
  finish(&p->_head, ret);
  return ret;
}

s32 tm_http_clear(void* para) {
  auto* p = static_cast<tm_post_para*>(para);
  const int ret = g_tm == nullptr ? -1 : ob_http_clear();
  finish(p, ret);
  return ret;
}

s32 tm_logout(void* para) {
  auto* p = static_cast<tm_post_para*>(para);
  // Changes nothing; it only tells the caller whether the task manager is up.
  const int ret = g_tm == nullptr ? -1 : SUCCESS;
  finish(p, ret);
  return ret;
}

// ---- start and stop ----

s32 tm_init(void* arg) {
  // A second start is refused before anything is touched, so the running engine keeps its state.
  if (g_tm != nullptr) return TM_ERR_ALREADY_STARTED;
  g_mini_http_pause_count = 0;
  if (!g_event_made.load()) {
    const int ret = init_simple_event(&g_event);
    if (ret != SUCCESS) return ret;
    g_event_made.store(true);
  }
  g_engine_thread.store(pthread_self());
  g_engine_thread_known.store(true);
  // The module steps take no arguments, so the proxy record reaches the last step through this
  // pointer. It is cleared on both ways out, so the caller's record is needed only during this
  // call.
  g_init_proxy = static_cast<const t_ko_proxy_info*>(arg);
  g_stopped_count = 0;
  // Taken and reset before the loop, so a planned failure hits one start and the next runs
  // normally.
  const s32 fail_index = g_fail_index;
  g_fail_index = -1;
  for (u32 i = 0; i < kModuleCount; ++i) {
    // The failed module is not stopped, just those before it: a failure at index 3 stops 2, 1 and
    // 0, in that order, and the error is returned.
    const int ret = static_cast<s32>(i) == fail_index ? g_fail_error : kModules[i].init();
    if (ret != SUCCESS) {
      while (i-- > 0) stop_module(i);
      g_init_proxy = nullptr;
      g_engine_thread_known.store(false);
      return ret;
    }
  }
  g_init_proxy = nullptr;
  // The modules reach the task list through these hooks, which are set after the whole table has
  // started, when there is a list to search.
  const pt_task_manager_ops ops = {tm_is_task_exist, tm_is_task_exist_by_url,
                                   tm_is_task_exist_by_cid, tm_signal_sevent_handle,
                                   refresh_boards_now};
  pt_set_task_manager_ops(&ops);
  const bt_task_manager_ops bt_ops = {tm_is_task_exist_by_info_hash, tm_signal_sevent_handle};
  bt_set_task_manager_ops(&bt_ops);
  emule_set_task_manager_ops(tm_signal_sevent_handle);
  const p2p_task_manager_ops p2p_ops = {tm_is_task_exist, tm_get_task_connect_manager};
  p2p_set_task_manager_ops(&p2p_ops);
  tm_check_network_reset();
  tm_check_network_server_start();
  return SUCCESS;
}

s32 tm_uninit(void*) {
  tm_check_network_uninit();
  // Nothing has been taken down at this point, so the caller can delete the remaining tasks and
  // call again.
  if (g_tm != nullptr && g_tm->_task_num != 0) return TM_ERR_TASK_RUNNING;
  // The hooks are removed before the first module stops, because the record they search is freed
  // as the first step of the backward run.
  pt_set_task_manager_ops(nullptr);
  bt_set_task_manager_ops(nullptr);
  emule_set_task_manager_ops(nullptr);
  p2p_set_task_manager_ops(nullptr);
  g_stopped_count = 0;
  for (u32 i = kModuleCount; i-- > 0;) stop_module(i);
  write_urgent_to_file("tm_uninit SUCCESS Bye-bye!");
  g_engine_thread_known.store(false);
  return SUCCESS;
}

// ---- direct functions ----

int tm_get_task_info(u32 task_id, t_ko_task_info* out) {
  if (!g_tm_up.load()) return -1;
  // Id 0 is refused because it would match the first free slot and return an empty record as a
  // task.
  if (task_id == 0 || out == nullptr) return TM_ERR_NO_SUCH_TASK;
  void* data = nullptr;
  int ret = begin_read_data_block(&data);
  if (ret != SUCCESS) return ret;
  // A read that has begun must be ended on this path too, or the board would stay held and writers
  // would find it busy.
  if (data == nullptr) {
    end_read_data();
    return -1;
  }
  ret = TM_ERR_NO_SUCH_TASK;
  const auto* slots = static_cast<const t_ko_task_info*>(data);
  for (u32 s = 0; s < kBoardSlots; ++s) {
    if (slots[s]._task_id == task_id) {
      *out = slots[s];
      ret = SUCCESS;
      break;
    }
  }
  end_read_data();
  return ret;
}

int tm_get_bt_file_info(u32 task_id, s32 file_index, bt_file_info_for_user* out) {
  if (!g_tm_up.load()) return -1;
  rw_sharebrd* board = g_bt_board.load();
  if (board == nullptr || task_id == 0) return TM_ERR_NO_SUCH_TASK;
  void* data = nullptr;
  int ret = cus_rws_begin_read_data(board, &data);
  if (ret != SUCCESS) return ret;
  // Also the answer for a task of another kind, since only BT tasks are given a slot on this
  // board.
  ret = TM_ERR_NO_SUCH_TASK;
  auto* slots = static_cast<bt_file_info_pool*>(data);
  for (u32 s = 0; s < kBoardSlots; ++s) {
    if (slots[s]._task_id == task_id) {
      ret = bt_get_file_info(&slots[s], out, static_cast<u32>(file_index));
      break;
    }
  }
  cus_rws_end_read_data(board);
  return ret;
}

void tm_resume_global_pipes_after_close_mini_http(void) {
  // Guards the unsigned count, which would otherwise wrap from 0 to 4294967295 and keep later
  // pauses from being released. With two paused requests the first close leaves 1 and the second
  // resumes the pipes.
  if (g_mini_http_pause_count == 0) return;
  if (--g_mini_http_pause_count == 0) cm_resume_global_pipes();
}

s32 tm_is_task_exist(const u8* gcid) {
  s32 found = FALSE;
  for_each_task([&](download_task* task) {
    // The task kinds keep their content ids in different places, so each is asked through its own
    // function. A task of unknown kind leaves the result FALSE and the walk goes on.
    switch (task->_task_type) {
      case P2SP_TASK_TYPE:
        found = pt_is_task_exist_by_gcid(task, gcid);
        break;
      case BT_TASK_TYPE:
        found = bt_is_task_exist_by_gcid(task, gcid);
        break;
      case EMULE_TASK_TYPE:
        found = emule_is_task_exist_by_gcid(task, gcid);
        break;
      default:
        break;
    }
    return !found;
  });
  return found ? TRUE : FALSE;
}

s32 tm_is_task_exist_by_url(const char* url) {
  return any_task_of(P2SP_TASK_TYPE, [&](download_task* t) { return pt_is_task_exist_by_url(t, url); });
}

s32 tm_is_task_exist_by_cid(const u8* cid) {
  return any_task_of(P2SP_TASK_TYPE, [&](download_task* t) { return pt_is_task_exist_by_cid(t, cid); });
}

s32 tm_is_task_exist_by_info_hash(const u8* info_hash) {
  return any_task_of(BT_TASK_TYPE, [&](download_task* t) {
    // Tasks marked as magnet are left out of the search, and only the answer 1 counts as a match.
    return bt_of(t)->_is_magnet == 0 && bt_is_task_exist_by_info_hash(t, info_hash) == 1;
  });
}

connect_manager* tm_get_task_connect_manager(const u8* gcid, s32* file_index) {
  connect_manager* found = nullptr;
  for_each_task([&](download_task* task) {
    switch (task->_task_type) {
      case P2SP_TASK_TYPE:
        if (pt_is_task_exist_by_gcid(task, gcid)) {
          found = &task->_connect_manager;
          // -1 tells the caller that the match is a whole P2SP task; for BT the index of the file
          // inside the task is given. The index is written only when a task was found.
          if (file_index != nullptr) *file_index = -1;
        }
        break;
      case BT_TASK_TYPE: {
        u32 index = 0;
        found = bt_get_task_connect_manager(task, gcid, &index);
        if (found != nullptr && file_index != nullptr) *file_index = static_cast<s32>(index);
        break;
      }
      case EMULE_TASK_TYPE:
        found = &task->_connect_manager;
        if (file_index != nullptr) *file_index = 0;
        break;
      default:
        break;
    }
    return found == nullptr;
  });
  return found;
}

int tm_pause_download_except_task(download_task* except, s32 pause) {
  if (g_tm == nullptr) return -1;
  void* data = nullptr;
  // The board is held for writing during the whole walk. If it is busy, no task is touched and the
  // error goes back to the caller.
  int ret = begin_write_data(&data);
  if (ret != SUCCESS) return ret;
  for_each_task([&](download_task* task) {
    if (task == except || task->_task_type != P2SP_TASK_TYPE || !running(task)) return true;
    connect_manager* cm = &task->_connect_manager;
    if (pause) {
      // A task already paused is skipped, so repeating a pause is harmless, and the resume branch
      // likewise touches only paused tasks.
      if (cm_is_pause_pipes(cm)) return true;
      ret = cm_pause_pipes(cm);
      // The first failed pause ends the walk. Tasks paused before it stay paused, and the caller
      // gets the error.
      if (ret != SUCCESS) return false;
      // The dispatcher stops after its pipes are paused, and on resume it starts again only after
      // the pipes have been resumed.
      ds_stop_dispatcher(&task->_dispatcher);
    } else if (cm_is_pause_pipes(cm)) {
      pt_set_cdn_mode(task, 1);
      cm_resume_pipes(cm);
      ds_start_dispatcher(&task->_dispatcher);
    }
    return true;
  });
  end_write_data();
  return ret;
}

u32 vdm_get_vod_task_num(void) { return 0; }

namespace {
// Every kind's pipes count: a closing FTP or peer pipe holds its record and buffers until its
// socket operations are back, as an HTTP one does.
s32 tm_count_closing_pipes(void* para) {
  u32 count = 0;
  for (s32 kind = 0; kind < CM_KIND_COUNT; ++kind) {
    const cm_kind_ops* ops = cm_kind_ops_at(kind);
    // A kind may have no entry or no counting function; it then adds nothing.
    if (ops != nullptr && ops->pipe_records_in_use != nullptr) count += ops->pipe_records_in_use();
  }
  // The count travels back as the call's result, so tm_wait_for_closing_pipes reads 0 as done and
  // a negative value as a call that could not be made.
  finish(static_cast<tm_post_para*>(para), static_cast<s32>(count));
  return SUCCESS;
}
}  // namespace

int tm_wait_for_closing_pipes(u32 max_ms) {
  // The wait runs on real time: it bounds a shutdown, and the engine's clock may be a test's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    tm_post_para para{};
    // Counting is done on the engine thread, so this function must run on another one; on the
    // engine thread the post is refused and the answer is -1.
    int ret = tm_post_function(tm_count_closing_pipes, &para);
    if (ret < 0) return -1;
    if (ret == 0) return 0;
    // Tested after a count, so even with max_ms 0 the pipes are looked at once. The answers are 0
    // for none left and 1 for time used up.
    if (std::chrono::steady_clock::now() >= deadline) return 1;
    ob_sleep(5);
  }
}

int tm_force_close_resource(void) {
  tm_check_network_force_close();
  force_close_res_query_module_res();
  force_close_report_module_res();
  force_close_ptl_modular_res();
  force_close_emule_module_res();
  socket_proxy_release_lookups();
  return SUCCESS;
}

// ---- the one-second timer ----

void tm_handle_update_info_timeout(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED) return;
  // After a critical error the periodic work stops, although the timer itself keeps firing.
  if (get_critical_error() != 0) return;
  // A tick that is not from the current update timer skips the task work but still reaches the hub
  // update at the end.
  if (g_tm != nullptr && msgid == g_tm->_update_timer_id) {
    tm_update_task_info();
    // Follows the refresh, so the connections are shared out after the running tasks have brought
    // their figures up to date.
    gcm_do_global_connect_dispatch();
    for_each_task([](download_task* task) {
      // The periodic data work is for running tasks only. A BT task that still has a magnet task
      // attached is left out until that is gone.
      if (running(task) && task->_task_type == P2SP_TASK_TYPE) {
        dm_handle_extra_things(&pt_of(task)->_data_manager);
      } else if (running(task) && task->_task_type == BT_TASK_TYPE &&
                 bt_of(task)->_magnet_task == nullptr) {
        bdm_on_time(&bt_of(task)->_data_manager);
      }
      return true;
    });
    tm_check_network_status();
  }
  res_query_update_hub();
}

// ---- shared with the check and the tests ----

task_manager* tm_record(void) { return g_tm; }

void tm_test_set_last_task_id(u32 last) {
  // The next task gets this value plus one, so 4294967295 lets a test see the wrap to id 1.
  if (g_tm != nullptr) g_tm->_last_task_id = last;
}

u32 tm_test_module_count(void) { return kModuleCount; }
const char* tm_test_module_name(u32 index) {
  return index < kModuleCount ? kModules[index].name : nullptr;
}
void tm_test_fail_module_start(s32 index, s32 error) {
  // Takes effect at the next tm_init, which uses it once; -1 matches no module and means no
  // planned failure.
  g_fail_index = index;
  g_fail_error = error;
}
u32 tm_test_stopped_modules(const char** out, u32 capacity) {
  for (u32 i = 0; i < g_stopped_count && i < capacity; ++i) out[i] = g_stopped[i];
  // The full number is returned even when the caller's array was too small to take all the names.
  return g_stopped_count;
}

download_task* tm_test_find_task(u32 task_id) {
  download_task* task = nullptr;
  // find_task reads the record without checking it, so the test has to be made here; without a
  // record the answer is null.
  if (g_tm != nullptr) find_task(task_id, &task);
  return task;
}

u32 tm_test_update_timer_id(void) { return g_tm != nullptr ? g_tm->_update_timer_id : 0; }
