// The eMule module (start and stop), its task list and the eMule download task.
#include "emule/emule_task.h"

#include <cstring>
#include <string>

#include "common/list.h"
#include "common/mempool.h"
#include "common/ob_utility.h"
#include "connect_manager/cm_kind_table.h"
#include "emule/emule_pipe/emule_pipe.h"
#include "emule/emule_pipe/emule_pipe_hooks.h"
#include "emule/emule_pipe/emule_pipe_table.h"
#include "emule/emule_query/emule_query.h"
#include "emule/emule_server/emule_server.h"
#include "emule/emule_server/emule_server_protocol.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "emule/emule_transfer_layer/emule_udt.h"
#include "emule/emule_utility/emule_local_peer.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "emule/emule_utility/emule_setting.h"
#include "emule/emule_utility/emule_tag.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "reporter/reporter_interface.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/res_query_interface.h"

namespace {

// ---- module state ----

struct module_state {
  // Read from the settings in start step 1. While it is 0 emule_create_task refuses with
  // EMULE_ERR_DISABLED; a stop leaves it as it was.
  s32 enabled = 1;
  u32 steps_up = 0;  // start steps done, for the undo
  bool server_started = false;
  list tasks{};
  bool tasks_up = false;
  u32 timer = 0;
  void (*signal_delete)() = nullptr;
  // Number of the start step to fail once. Steps count from 1, so 0 fails none.
  u32 fail_step = 0;
  s32 fail_code = 0;
  std::string step_log;
};
module_state g_mod;

// Words are joined by single spaces. A full start and stop with the server on reads "1 2 3 4 5 6 7
// 8 9 server udp peer pools".
void log_step(const char* step) {
  if (!g_mod.step_log.empty()) g_mod.step_log += ' ';
  g_mod.step_log += step;
}

// Works only while _task is the first member of emule_task, so that both pointers hold the same
// address.
emule_task* et_of(download_task* task) { return reinterpret_cast<emule_task*>(task); }

// The hub searches carry &et->_hub_handle as user data. Its _task is filled in at the end of
// emule_create_task; until then this gives null and the answer is dropped.
emule_task* task_of_user_data(void* user_data) {
  auto* ud = static_cast<res_query_user_data*>(user_data);
  return ud != nullptr && ud->_task != nullptr ? et_of(ud->_task) : nullptr;
}

// ---- hub-query bookkeeping ----

u32* stat_start(emule_task* et, u32 kind) {
  res_query_report_para& r = et->_task._res_query_report_para;
  // Any kind other than SHUB and PHUB lands on the tracker's start time, so a further kind needs a
  // branch of its own here.
  return kind == RQ_STAT_SHUB ? &r._shub_start_time
         : kind == RQ_STAT_PHUB ? &r._phub_start_time
                                : &r._tracker_start_time;
}

// The answer time and outcome of a query of kind (RQ_STAT_*).
void count_answer(emule_task* et, u32 kind, bool ok) {
  dt_count_res_query_answer(&et->_task, kind, *stat_start(et, kind), ok ? 1 : 0);
}

bool hub_info_known(emule_task* et) {
  return et->_data_manager != nullptr && et->_data_manager->_hub_info_valid != 0;
}

bool is_running(emule_task* et) {
  // A task in TASK_S_VOD counts as running everywhere in this module.
  return et->_task._task_status == TASK_S_RUNNING || et->_task._task_status == TASK_S_VOD;
}

// ---- hub answers ----

int on_shub(void* user_data, s32 error, u32 no_result, u64, const u8*, const u8*, u32, const u8*, u32, u32,
            u8, const char*, u32) {
  emule_task* et = task_of_user_data(user_data);
  // Only an answer to a running query counts. cancel_searches sets the state to EMULE_TQ_FAILED,
  // so an answer that comes after a cancel changes nothing.
  if (et == nullptr || et->_query_state[EMULE_TQ_SHUB] != EMULE_TQ_RUNNING) return SUCCESS;
  const bool ok = error == SUCCESS;
  count_answer(et, RQ_STAT_SHUB, ok);
  et->_query_state[EMULE_TQ_SHUB] = ok ? EMULE_TQ_ANSWERED : EMULE_TQ_FAILED;
  // An answer without a result still counts as answered; it only opens no pipes.
  if (ok && no_result == 0) cm_create_pipes(&et->_task._connect_manager);
  return SUCCESS;
}

int on_phub(void* user_data, s32 error, u32 result, u32) {
  emule_task* et = task_of_user_data(user_data);
  if (et == nullptr || et->_query_state[EMULE_TQ_PHUB] != EMULE_TQ_RUNNING) return SUCCESS;
  const bool ok = error == SUCCESS;
  count_answer(et, RQ_STAT_PHUB, ok);
  et->_query_state[EMULE_TQ_PHUB] = ok ? EMULE_TQ_ANSWERED : EMULE_TQ_FAILED;
  if (ok && result == 0) cm_create_pipes(&et->_task._connect_manager);
  return SUCCESS;
}

int on_tracker(void* user_data, s32 error, u32 result, u32, u32 cookie) {
  emule_task* et = task_of_user_data(user_data);
  if (et == nullptr || et->_query_state[EMULE_TQ_TRACKER] != EMULE_TQ_RUNNING) return SUCCESS;
  const bool ok = error == SUCCESS;
  count_answer(et, RQ_STAT_TRACKER, ok);
  et->_query_state[EMULE_TQ_TRACKER] = ok ? EMULE_TQ_ANSWERED : EMULE_TQ_FAILED;
  if (ok) {
    // Kept for the next tracker query, which sends it back in peer_res_query. It is stored even
    // when the answer brought no result.
    et->_tracker_value = cookie;
    if (result == 0) cm_create_pipes(&et->_task._connect_manager);
  }
  return SUCCESS;
}

// Can be called several times for one query: the state stays EMULE_TQ_RUNNING while hosts arrive
// and changes only on an error or on the call with is_end set.
int on_cdn(s32 error, void* user_data, u32, u32 is_end, const char* host, u16 port) {
  emule_task* et = task_of_user_data(user_data);
  if (et == nullptr || et->_query_state[EMULE_TQ_CDN] != EMULE_TQ_RUNNING) return SUCCESS;
  if (error != SUCCESS) {
    et->_query_state[EMULE_TQ_CDN] = EMULE_TQ_FAILED;
    return SUCCESS;
  }
  u32 ip = 0;
  // A host on the closing call is not added, and one that does not convert to an address is
  // skipped without failing the query.
  if (host != nullptr && is_end == 0 && ob_inet_aton(host, &ip) == SUCCESS) {
    u8 gcid[EMULE_HUB_ID_SIZE];
    if (emule_get_gcid(et->_data_manager, gcid) == 1) {
      cm_add_cdn_peer_resource(&et->_task._connect_manager, -1, nullptr, gcid, et->_file_size, 0, ip, port, 0, 0, 2);
    }
  }
  // Pipes are created once, after the last host, and not for each one.
  if (is_end != 0) {
    et->_query_state[EMULE_TQ_CDN] = EMULE_TQ_ANSWERED;
    cm_create_pipes(&et->_task._connect_manager);
  }
  return SUCCESS;
}

// ---- source searches ----

void shub_res_query(emule_task* et) {
  // One query at a time, and no more than EMULE_SHUB_MAX_QUERIES for a task. The count goes up
  // even for a query that is refused, so a failing hub is not asked forever.
  if (et->_query_state[EMULE_TQ_SHUB] == EMULE_TQ_RUNNING || et->_shub_count >= EMULE_SHUB_MAX_QUERIES) return;
  u8 cid[EMULE_HUB_ID_SIZE];
  u8 gcid[EMULE_HUB_ID_SIZE];
  // Without a cid nothing is touched: neither the state nor the count changes, and a later tick
  // can try again.
  if (emule_get_shub_cid(et->_data_manager, cid) != 1) return;
  const bool has_gcid = emule_get_gcid(et->_data_manager, gcid) == 1;
  // Set before the query goes out, because on_shub ignores an answer unless the state is
  // EMULE_TQ_RUNNING.
  et->_query_state[EMULE_TQ_SHUB] = EMULE_TQ_RUNNING;
  *stat_start(et, RQ_STAT_SHUB) = ob_now_ms();
  ++et->_shub_count;
  const u32 seq = et->_shub_seq++;
  // The two calls differ in the flag after the size: 1 with the gcid, 0 with a fixed URL text in
  // its place.
  const int ret = has_gcid ? res_query_shub_by_cid(&et->_hub_handle, on_shub, cid, et->_file_size, 1, gcid, 1, 20, 20, seq, 0)
                           : res_query_shub_by_cid(&et->_hub_handle, on_shub, cid, et->_file_size, 0,
                                                   "http://127.0.0.1", 1, 20, 20, seq, 0);
  // A refused query gets no answer to wait for. Leaving EMULE_TQ_RUNNING here would block every
  // later query of the task.
  if (ret != SUCCESS) et->_query_state[EMULE_TQ_SHUB] = EMULE_TQ_FAILED;
}

void peer_res_query(emule_task* et) {
  u8 cid[EMULE_HUB_ID_SIZE];
  u8 gcid[EMULE_HUB_ID_SIZE];
  // All three searches below need the gcid, so none starts until both ids are known.
  if (emule_get_shub_cid(et->_data_manager, cid) != 1 || emule_get_gcid(et->_data_manager, gcid) != 1) return;
  // Each search has its own state. A slow one does not hold up the others, and a repeated call
  // restarts only those that are not running.
  if (et->_query_state[EMULE_TQ_PHUB] != EMULE_TQ_RUNNING) {
    et->_query_state[EMULE_TQ_PHUB] = EMULE_TQ_RUNNING;
    *stat_start(et, RQ_STAT_PHUB) = ob_now_ms();
    if (res_query_phub(&et->_hub_handle, on_phub, cid, gcid, et->_file_size, 20, 4) != SUCCESS) {
      et->_query_state[EMULE_TQ_PHUB] = EMULE_TQ_FAILED;
    }
  }
  if (et->_query_state[EMULE_TQ_TRACKER] != EMULE_TQ_RUNNING) {
    et->_query_state[EMULE_TQ_TRACKER] = EMULE_TQ_RUNNING;
    *stat_start(et, RQ_STAT_TRACKER) = ob_now_ms();
    // _tracker_value is 0 on the first query, as the task starts zeroed, and afterwards the cookie
    // of the last good answer.
    if (res_query_tracker(&et->_hub_handle, on_tracker, et->_tracker_value, gcid, et->_file_size, 20, 20, 0, 0) !=
        SUCCESS) {
      et->_query_state[EMULE_TQ_TRACKER] = EMULE_TQ_FAILED;
    }
  }
  if (et->_query_state[EMULE_TQ_CDN] != EMULE_TQ_RUNNING) {
    et->_query_state[EMULE_TQ_CDN] = EMULE_TQ_RUNNING;
    // Kept apart from the times stat_start finds, since on_cdn does not go through count_answer.
    et->_cdn_start_ms = ob_now_ms();
    if (res_query_cdn_manager(1, gcid, et->_file_size, on_cdn, &et->_hub_handle) != SUCCESS) {
      et->_query_state[EMULE_TQ_CDN] = EMULE_TQ_FAILED;
    }
  }
}

// The state of this query is not set here: the query part reports it through q_set_state.
void emule_hub_query(emule_task* et) {
  emule_query_emule_info(&et->_task, et->_file_hash, et->_file_size);
}

// Has no state to track. Sources come back one by one through emule_notify_find_source, which
// finds the task by its file hash.
void server_query(emule_task* et) {
  if (emule_enable_server() == 1) emule_server_query_source(et->_file_hash, et->_file_size);
}

void add_link_sources(emule_task* et) {
  for (u32 i = 0; i < et->_link_source_count; ++i) {
    // A source the connect manager refuses (one it has already) is skipped.
    cm_add_emule_resource(&et->_task._connect_manager, et->_link_sources[i]._ip, et->_link_sources[i]._port, 0, 0);
  }
  // The sources are used up by the first start. Clearing the pointer and the count makes a restart
  // add none and keeps free_task from freeing the block again.
  ob_free(et->_link_sources);
  et->_link_sources = nullptr;
  et->_link_source_count = 0;
}

void cancel_searches(emule_task* et) {
  if (et->_kad_running != 0) {
    // The Kad search was started with the task itself as requester, so it is cancelled by that
    // pointer and not by the hub handle.
    res_query_cancel(et, RQ_KIND_KAD);
    et->_kad_running = 0;
  }
  struct {
    u32 query;
    void* user_data;
    u32 kind;
  } const queries[] = {{EMULE_TQ_EMULE_HUB, &et->_task, RQ_KIND_EMULE_HUB},
                       {EMULE_TQ_SHUB, &et->_hub_handle, RQ_KIND_SHUB},
                       {EMULE_TQ_PHUB, &et->_hub_handle, RQ_KIND_PHUB},
                       {EMULE_TQ_TRACKER, &et->_hub_handle, RQ_KIND_TRACKER},
                       {EMULE_TQ_CDN, &et->_hub_handle, RQ_KIND_CDN_MANAGER}};
  // Each row must name the same user data the query was started with: the hub query got
  // &et->_task, the other four &et->_hub_handle.
  for (const auto& q : queries) {
    if (et->_query_state[q.query] == EMULE_TQ_RUNNING) {
      res_query_cancel(q.user_data, q.kind);
      // Makes the answer callbacks drop whatever still arrives, and lets a later start or tick
      // query again.
      et->_query_state[q.query] = EMULE_TQ_FAILED;
    }
  }
}

// Frees memory only. The connect manager and the data manager must be down before this, and the
// pointer is dead afterwards.
void free_task(emule_task* et) {
  ob_free(et->_link_sources);
  ob_free(et);
}

// ---- the timer ----

void on_task_timer(msg_info*, s32 errcode, s16, u32, u32) {
  if (errcode == -2) return;
  emule_task_list_tick();
}

// ---- hooks for the other eMule parts ----

s32 dm_is_running(download_task* task) { return is_running(et_of(task)) ? 1 : 0; }
void dm_file_created(download_task* task, s32 state, s32) { task->_file_create_status = static_cast<u32>(state); }
void dm_task_failed(download_task* task, s32 code) { emule_notify_task_failed(task, static_cast<u32>(code)); }
void dm_file_complete(download_task* task) {
  emule_task* et = et_of(task);
  reporter_emule_download_stat(task);
  // _hub_unaware is set by the query part through q_hub_unaware; only then is the finished file
  // also reported as a new resource.
  if (et->_hub_unaware != 0) reporter_emule_insert_res(task);
}
void dm_task_succeeded(download_task* task) { emule_notify_task_success(task); }
// Ends in free_task, so the caller must not use the task after this hook returns.
void dm_task_closed(download_task* task) { emule_notify_task_delete(task); }
s32 dm_deletes_files(download_task* task) { return task->_is_delete_file == 1 ? 1 : 0; }

void q_set_state(download_task* task, s32 state) { et_of(task)->_query_state[EMULE_TQ_EMULE_HUB] = static_cast<u32>(state); }
void q_hub_unaware(download_task* task) { et_of(task)->_hub_unaware = 1; }
emule_data_manager* q_data_manager(download_task* task) { return et_of(task)->_data_manager; }

void server_client_id(u32 client_id) { emule_notify_client_id_change(client_id); }
void server_login_info(emule_login_info* info) {
  const emule_local_peer* peer = emule_get_local_peer();
  std::memcpy(info->_user_hash, peer->_user_hash, EMULE_USER_HASH_SIZE);
  info->_client_id = peer->_client_id;
  // Static because info keeps the pointer after this function returns. The next call overwrites
  // the text.
  static char nickname[EMULE_NICKNAME_MAX + 1];
  emule_get_nickname(nickname);
  info->_nickname = nickname;
  info->_version = 60;
}

// Returns the caller's own gcid buffer, or null while the gcid is unknown; *size is then left
// unset. A null size is allowed.
const u8* peer_gcid(download_task* task, s32, u8* gcid, u64* size) {
  emule_task* et = et_of(task);
  if (emule_get_gcid(et->_data_manager, gcid) != 1) return nullptr;
  if (size != nullptr) *size = et->_file_size;
  return gcid;
}

void pipe_user_hash(u8 out[16]) { std::memcpy(out, emule_get_local_peer()->_user_hash, EMULE_USER_HASH_SIZE); }
u32 pipe_client_id() { return emule_get_local_peer()->_client_id; }
void pipe_server(u32* ip, u16* port) { emule_get_local_server(ip, port); }

download_task* sink_task(void* sink) { return emule_get_task_ptr(static_cast<emule_data_manager*>(sink)); }

// Switches the hooks and tables that tie the task to the other eMule parts. Start calls it before
// the first step and undo_start after the last one, so the hooks are in force during both.
void install_hooks(bool on) {
  if (!on) {
    emule_pipe_set_peer_hooks(nullptr);
    emule_dm_set_task_hooks(nullptr);
    emule_server_set_hooks(nullptr);
    dt_set_kind_hooks(EMULE_TASK_TYPE, nullptr);
    cm_sink_register(CM_SINK_EMULE, nullptr);
    cm_kind_register(CM_KIND_EMULE, nullptr);
    return;
  }
  cm_kind_register(CM_KIND_EMULE, &emule_kind_ops);
  cm_sink_ops sink{};
  sink.get_task = sink_task;
  cm_sink_register(CM_SINK_EMULE, &sink);
  // Filled by position. Several of these hooks share one signature, so two swapped names would
  // still compile; keep the order of the struct's fields.
  const emule_dm_task_hooks dm{dm_is_running,     dm_file_created, dm_task_failed,  dm_file_complete,
                               dm_task_succeeded, dm_task_closed,  dm_deletes_files};
  emule_dm_set_task_hooks(&dm);
  const emule_query_hooks q{q_set_state, q_hub_unaware, emule_notify_get_cid_info, q_data_manager};
  emule_query_set_hooks(&q);
  const emule_server_hooks s{server_client_id, emule_notify_find_source, server_login_info};
  emule_server_set_hooks(&s);
  dt_kind_hooks kind{};
  kind.peer_gcid = peer_gcid;
  dt_set_kind_hooks(EMULE_TASK_TYPE, &kind);
  // Found sources and callback requests keep the pipe's own (the task's connect manager, the
  // server client).
  emule_pipe_peer_hooks pipe{};
  pipe.user_hash = pipe_user_hash;
  pipe.client_id = pipe_client_id;
  pipe.server = pipe_server;
  pipe.hello_tags = emule_local_peer_add_hello_tags;
  pipe.user_id_type = emule_get_user_id_type;
  pipe.kad_enabled = emule_enable_kad;
  emule_pipe_set_peer_hooks(&pipe);
}

// One start step, with the test seam's failure.
int step(u32 n, int (*run)()) {
  log_step(std::to_string(n).c_str());
  // The planned failure replaces the step's work and clears itself, so the next start runs
  // normally.
  if (g_mod.fail_step == n) {
    g_mod.fail_step = 0;
    return g_mod.fail_code;
  }
  // A step without a function, such as step 5, only logs its number and counts as done.
  const int ret = run != nullptr ? run() : SUCCESS;
  if (ret == SUCCESS) g_mod.steps_up = n;
  return ret;
}

int start_task_list() {
  list_init(&g_mod.tasks);
  // Set before the timer starts: if start_timer fails, stop_task_list still clears the list.
  g_mod.tasks_up = true;
  return start_timer(on_task_timer, -1, EMULE_TASK_TIMER_MS, 0, 0, &g_mod.timer);
}

void stop_task_list() {
  if (g_mod.timer != 0) cancel_timer(g_mod.timer);
  g_mod.timer = 0;
  if (g_mod.tasks_up) list_clear(&g_mod.tasks);
  g_mod.tasks_up = false;
}

// Takes down what the steps up to g_mod.steps_up set up.
void undo_start() {
  // Each part goes down if its step number was reached. The order is the reverse of the start,
  // except that the UDP device (step 3) closes before the local peer (step 4) goes.
  const u32 up = g_mod.steps_up;
  if (up >= 9 && emule_enable_kad() == 1) res_query_register_kad_res_handler(nullptr);
  if (up >= 8) emule_udt_uninit();
  if (up >= 7) stop_task_list();
  // Step 6 also succeeds with the server disabled, so the step number alone does not tell whether
  // there is a client to stop.
  if (up >= 6 && g_mod.server_started) {
    log_step("server");
    emule_server_stop();
    g_mod.server_started = false;
  }
  if (up >= 3) {
    log_step("udp");
    // The handler is detached before the device closes, so the pipe gets no packet during the
    // close.
    emule_udp_set_handler(EMULE_UDP_PEER, nullptr);
    emule_close_udp_device();
  }
  if (up >= 4) {
    log_step("peer");
    emule_local_peer_uninit();
  }
  if (up >= 2) {
    log_step("pools");
    emule_uninit_memory_slab();
  }
  install_hooks(false);
  // Makes a following emule_uninit_modular do nothing.
  g_mod.steps_up = 0;
}

}  // namespace

// ---- module ----

int emule_init_modular(void) {
  g_mod.step_log.clear();
  g_mod.steps_up = 0;
  // Has to come before the steps: the server client started in step 6 asks for the login data
  // through these hooks.
  install_hooks(true);
  int ret = step(1, [] {
    g_mod.enabled = emule_enable_emule_download();
    return static_cast<int>(SUCCESS);
  });
  if (ret == SUCCESS) ret = step(2, emule_init_memory_slab);
  if (ret == SUCCESS) {
    ret = step(3, [] {
      int r = emule_create_udp_device();
      // Device and handler belong to one step, so undo_start takes both down under number 3.
      if (r == SUCCESS) r = emule_udp_set_handler(EMULE_UDP_PEER, emule_pipe_udp_handler);
      return r;
    });
  }
  // The local peer is given the UDP port, so the device of step 3 must be open by now.
  if (ret == SUCCESS) ret = step(4, [] { return emule_local_peer_init(emule_udp_local_port()); });
  // The download queue belongs to the peer pipe; the UDP device posts its first receive itself.
  if (ret == SUCCESS) ret = step(5, nullptr);
  if (ret == SUCCESS) {
    ret = step(6, [] {
      // The cast gives both returns the type int; the lambda needs one return type and must
      // convert to the int (*)() that step takes.
      if (emule_enable_server() != 1) return static_cast<int>(SUCCESS);
      // Set before the start call, so that a start that fails halfway is stopped by undo_start as
      // well.
      g_mod.server_started = true;
      return emule_server_start();
    });
  }
  if (ret == SUCCESS) ret = step(7, start_task_list);
  if (ret == SUCCESS) {
    ret = step(8, [] {
      // Needs the user hash set up by the local peer in step 4.
      int r = emule_udt_init(emule_get_local_peer()->_user_hash);
      if (r == SUCCESS) r = emule_nat_server_init();
      return r;
    });
  }
  if (ret == SUCCESS) {
    ret = step(9, [] {
      if (emule_enable_kad() == 1) res_query_register_kad_res_handler(emule_kad_notify_find_sources);
      return static_cast<int>(SUCCESS);
    });
  }
  // steps_up counts finished steps, so it is raised by one to include the failing one. If step 4
  // fails, it goes from 3 to 4 and the undo covers UDP, the local peer and the pools.
  if (ret != SUCCESS) {
    // The failing step may have done part of its work.
    if (g_mod.steps_up < 9) ++g_mod.steps_up;
    undo_start();
  }
  return ret;
}

int emule_uninit_modular(void) {
  // Also the case after a failed start, which has already undone itself.
  if (g_mod.steps_up == 0) return SUCCESS;
  undo_start();
  return SUCCESS;
}

// ---- tasks ----

void emule_install_tables(s32 on) { install_hooks(on != 0); }

// The callback runs after a task whose deletion was deferred has been freed; null turns it off.
void emule_set_task_manager_ops(void (*signal_delete)(void)) { g_mod.signal_delete = signal_delete; }

int emule_create_task(const emule_create_record* para, download_task** out) {
  // On failure the caller sees null here, with one exception: when closing the data manager is
  // deferred, an error is returned together with the task.
  if (out != nullptr) *out = nullptr;
  if (para == nullptr || out == nullptr || para->_ed2k_link == nullptr || para->_file_path == nullptr) {
    return DT_ERR_INVALID_ARGUMENT;
  }
  if (g_mod.enabled == 0) return EMULE_ERR_DISABLED;
  const char* directory = para->_file_path;
  if (directory[0] == '\0' || ob_file_exist_ex(directory, 1) != 1) return DT_ERR_INVALID_DIR;
  void* block = nullptr;
  int ret = ob_malloc(sizeof(emule_task), &block);
  if (ret != SUCCESS) return ret;
  // The rest relies on the zeros: search states, query counts, the tracker value, and the source
  // pointer that free_task passes on if creation stops early.
  std::memset(block, 0, sizeof(emule_task));
  auto* et = static_cast<emule_task*>(block);
  download_task* task = &et->_task;
  init_task(task, EMULE_TASK_TYPE);

  emule_ed2k_link_info* link = nullptr;
  ret = ob_malloc(sizeof(emule_ed2k_link_info), reinterpret_cast<void**>(&link));
  if (ret != SUCCESS) {
    free_task(et);
    return ret;
  }
  if (emule_extract_ed2k_link(para->_ed2k_link, link) != SUCCESS) {
    ob_free(link);
    free_task(et);
    return EMULE_ERR_LINK;
  }
  // A null or empty name keeps the one from the link. A longer one is cut after
  // EMULE_CALLER_NAME_ROOM bytes.
  if (para->_file_name != nullptr && para->_file_name[0] != '\0') {
    const size_t n = strnlen(para->_file_name, EMULE_CALLER_NAME_ROOM);
    std::memcpy(link->_file_name, para->_file_name, n);
    link->_file_name[n] = '\0';
  }
  // The way out for failures before the connect manager exists; from then on the teardown further
  // down applies.
  auto give_up = [&](int code) {
    emule_ed2k_link_info_free(link);
    ob_free(link);
    free_task(et);
    return code;
  };
  // Looks only at the task list, which a task enters in emule_start_task and leaves when stopped;
  // one that was created but not started is not found.
  if (emule_find_task(link->_file_hash) != nullptr) return give_up(DT_ERR_TASK_EXISTS);

  std::memcpy(et->_file_hash, link->_file_hash, sizeof et->_file_hash);
  et->_file_size = link->_file_size;
  task->_file_size = link->_file_size;
  et->_link_sources = link->_sources;
  et->_link_source_count = link->_source_count;
  // The source array now belongs to the task. Clearing the link's pointer keeps
  // emule_ed2k_link_info_free from freeing it too.
  link->_sources = nullptr;
  link->_source_count = 0;
  // The name and the hashes point into link, so link must outlive the create call below.
  const emule_dm_file file{link->_file_name,
                           static_cast<u32>(std::strlen(link->_file_name)),
                           link->_file_size,
                           link->_file_hash,
                           link->_part_hash,
                           link->_part_hash_len,
                           nullptr,
                           0};
  ret = emule_create_data_manager(&et->_data_manager, &file, directory, task);
  if (ret != SUCCESS) return give_up(ret == EMULE_ERR_LINK ? static_cast<int>(EMULE_ERR_LINK) : ret);
  bool cm_up = false;
  ret = cm_init_emule_connect_manager(&task->_connect_manager, et->_data_manager, emule_can_abandon_resource,
                                      emule_get_pipe_function_table());
  if (ret == SUCCESS) {
    cm_up = true;
    // The link's own URL is an extra source. The result is not checked, so a refused URL does not
    // fail the creation.
    if (link->_source_url[0] != '\0') {
      cm_add_server_resource(&task->_connect_manager, -1, link->_source_url,
                             static_cast<u32>(std::strlen(link->_source_url)), "", 0, 0);
    }
    dispatcher_data_info info{};
    ret = emule_set_dispatch_interface(et->_data_manager, &info);
    if (ret == SUCCESS) ret = ds_init_dispatcher(&task->_dispatcher, &info, &task->_connect_manager);
  }
  emule_ed2k_link_info_free(link);
  ob_free(link);
  if (ret != SUCCESS) {
    // The connect manager goes down before the data manager it was set up with is closed.
    if (cm_up) cm_uninit_emule_connect_manager(&task->_connect_manager);
    task->_cm_released = 1;
    // On a deferred close the file is still in use, so the task has to live on;
    // emule_notify_task_delete frees it once the file has closed.
    if (emule_close_data_manager(et->_data_manager) == EMULE_DM_CLOSE_DEFERRED) {
      et->_delete_pending = 1;  // freed when the file has closed
      *out = task;
      return ret;
    }
    free_task(et);
    return ret;
  }
  et->_hub_handle._task = task;
  et->_hub_handle._file_index = -1;
  *out = task;
  return SUCCESS;
}

int emule_start_task(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  emule_task* et = et_of(task);
  // Listed before start_task, so that sources reported for the hash find the task. A failed start
  // takes it off the list again.
  emule_add_task(et);
  int ret = start_task(task);
  if (ret != SUCCESS) {
    emule_remove_task(et);
    return ret;
  }
  // A file that is already whole needs no sources: the task succeeds at once and no search starts.
  if (emule_is_complete(et->_data_manager) == 1) {
    emule_notify_task_success(task);
    return SUCCESS;
  }
  if (emule_enable_p2sp() == 1 && et->_query_state[EMULE_TQ_EMULE_HUB] != EMULE_TQ_RUNNING && !hub_info_known(et)) {
    emule_hub_query(et);
  }
  // _kad_running is set only for an accepted search, so cancel_searches never cancels one that did
  // not start.
  if (emule_enable_kad() == 1 && res_query_kad(et, et->_file_hash, et->_file_size) == SUCCESS) et->_kad_running = 1;
  server_query(et);
  add_link_sources(et);
  return SUCCESS;
}

int emule_stop_task(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  if (task->_task_status == TASK_S_STOPPED) return DT_ERR_NOT_RUNNING;
  emule_task* et = et_of(task);
  // Read before stop_task, which may change the status; only a task that was running is reported.
  const bool was_running = is_running(et);
  cancel_searches(et);
  if (was_running) {
    u32 record[17] = {};
    // The last argument tells the report of a stop (1) from that of a failure (4, in
    // emule_notify_task_failed).
    emb_reporter_emule_stop_task(task, record, 1);
  }
  emule_remove_task(et);
  stop_task(task);
  return SUCCESS;
}

// Searches are cancelled by emule_stop_task, not here, so stop the task first. On SUCCESS the task
// is gone; on EMULE_DM_CLOSE_DEFERRED it stays until the file has closed.
int emule_delete_task(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  emule_task* et = et_of(task);
  emule_remove_task(et);
  delete_task(task);
  if (emule_close_data_manager(et->_data_manager) == EMULE_DM_CLOSE_DEFERRED) {
    et->_delete_pending = 1;
    return EMULE_DM_CLOSE_DEFERRED;
  }
  free_task(et);
  return SUCCESS;
}

int emule_update_task_info(download_task* task) {
  if (task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  if (task->_task_status != TASK_S_RUNNING && task->_task_status != TASK_S_VOD) return DT_ERR_NOT_RUNNING;
  emule_task* et = et_of(task);
  connect_manager* cm = &task->_connect_manager;
  // The task fails only when the connect manager is idle for both index -1 and index 0. The
  // figures below are still brought up to date afterwards.
  if (cm_is_idle_status(cm, -1) == 1 && cm_is_idle_status(cm, 0) == 1) {
    emule_notify_task_failed(task, EMULE_TASK_NO_SOURCE);
  }
  file_info* fi = &et->_data_manager->_file_info;
  task->_percent = file_info_get_file_percent(fi);
  task->_file_size = et->_file_size;
  task->_downloaded_data_size = file_info_get_download_data_size(fi);
  task->_written_data_size = file_info_get_writed_data_size(fi);
  task->_upload_speed = cm_get_upload_speed(cm) + cm_get_sub_manager_upload_speed(cm);
  return dt_update_task_info(task);
}

s32 emule_is_task_exist_by_gcid(download_task* task, const u8* gcid) {
  if (task == nullptr || gcid == nullptr) return 0;
  u8 own[EMULE_HUB_ID_SIZE];
  // An unknown gcid matches nothing, so a task without one gives 0.
  return emule_get_gcid(et_of(task)->_data_manager, own) == 1 && std::memcmp(own, gcid, sizeof own) == 0 ? 1 : 0;
}

int emule_get_task_file_name(download_task* task, char* buffer, u32* length) {
  if (task == nullptr || buffer == nullptr || length == nullptr) return DT_ERR_INVALID_ARGUMENT;
  file_info* fi = &et_of(task)->_data_manager->_file_info;
  char* name = nullptr;
  if (file_info_get_file_name(fi, &name) != 1) name = nullptr;
  return dt_give_file_name(name, fi->_has_postfix, buffer, length);
}

int emule_get_task_cid(download_task* task, u8* cid) {
  if (task == nullptr || cid == nullptr) return OB_ERR_BUFFER_TOO_SMALL;
  emule_data_manager* edm = et_of(task)->_data_manager;
  // The cid from the hub comes first; the data manager's own is the fallback.
  if (emule_get_shub_cid(edm, cid) == 1 || emule_get_cid(edm, cid) == 1) return SUCCESS;
  return DT_ERR_NO_CID;
}

// ---- the task list ----

int emule_add_task(emule_task* task) {
  if (!g_mod.tasks_up || task == nullptr) return DT_ERR_INVALID_ARGUMENT;
  // Adding a listed task again succeeds and leaves a single entry.
  if (emule_find_task(task->_file_hash) == task) return SUCCESS;
  return list_push(&g_mod.tasks, task);
}

int emule_remove_task(emule_task* task) {
  if (!g_mod.tasks_up) return SUCCESS;
  for (list_node* n = list_begin(&g_mod.tasks); n != list_end(&g_mod.tasks); n = n->_next) {
    if (n->_data == task) {
      list_erase(&g_mod.tasks, n);
      // The loop must end here, since the erased node can no longer lead to the next one.
      break;
    }
  }
  return SUCCESS;
}

emule_task* emule_find_task(const u8* file_hash) {
  if (!g_mod.tasks_up || file_hash == nullptr) return nullptr;
  for (list_node* n = list_begin(&g_mod.tasks); n != list_end(&g_mod.tasks); n = n->_next) {
    auto* et = static_cast<emule_task*>(n->_data);
    if (std::memcmp(et->_file_hash, file_hash, sizeof et->_file_hash) == 0) return et;
  }
  return nullptr;
}

list* emule_get_task_list(void) { return g_mod.tasks_up ? &g_mod.tasks : nullptr; }

void emule_task_list_tick(void) {
  if (!g_mod.tasks_up) return;
  for (list_node* n = list_begin(&g_mod.tasks); n != list_end(&g_mod.tasks); n = n->_next) {
    auto* et = static_cast<emule_task*>(n->_data);
    // Asked again for each task, so the tick stops adding searches as soon as the global need is
    // met.
    if (!is_running(et) || cm_is_global_need_more_res() != 1) continue;
    connect_manager* cm = &et->_task._connect_manager;
    if (emule_enable_p2sp() == 1) {
      // The other hub searches need the ids the eMule hub supplies. While that query runs or once
      // the ids are known they are tried, and they return by themselves if an id is absent;
      // otherwise the eMule hub is asked again.
      if (et->_query_state[EMULE_TQ_EMULE_HUB] == EMULE_TQ_RUNNING || hub_info_known(et)) {
        if (cm_is_need_more_server_res(cm, -1) == 1) shub_res_query(et);
        if (cm_is_need_more_peer_res(cm, -1) == 1) peer_res_query(et);
      } else {
        emule_hub_query(et);
      }
    }
    // Does not depend on the p2sp setting, unlike the hub searches above.
    server_query(et);
  }
}

// ---- notices ----

void emule_notify_task_failed(download_task* task, u32 code) {
  // A task that has already failed is left alone, so the first code stands and a failure is
  // reported once.
  if (task == nullptr || task->_task_status == TASK_S_FAILED) return;
  dt_failure_exit(task, code);
  u32 record[17] = {};
  emb_reporter_emule_stop_task(task, record, 4);
}

void emule_notify_task_success(download_task* task) {
  // Changes the status only. Searches and the list entry stay until the task is stopped or
  // deleted.
  if (task != nullptr) task->_task_status = TASK_S_SUCCESS;
}

void emule_notify_task_delete(download_task* task) {
  if (task == nullptr) return;
  emule_task* et = et_of(task);
  // Read before free_task, as the flag lies in the memory being freed.
  const bool signal = et->_delete_pending != 0;
  free_task(et);
  if (signal && g_mod.signal_delete != nullptr) g_mod.signal_delete();
}

void emule_notify_client_id_change(u32 client_id) {
  emule_get_local_peer()->_client_id = client_id;
  // The server starts in step 6 and the list in step 7, so an id can arrive without a list. It is
  // stored all the same.
  if (!g_mod.tasks_up) return;
  for (list_node* n = list_begin(&g_mod.tasks); n != list_end(&g_mod.tasks); n = n->_next) {
    auto* et = static_cast<emule_task*>(n->_data);
    if (cm_is_need_more_peer_res(&et->_task._connect_manager, -1) == 1) server_query(et);
  }
}

void emule_notify_find_source(const u8* file_hash, u32 client_id, u16 port, u32 server_ip, u16 server_port) {
  emule_task* et = emule_find_task(file_hash);
  // A source for a hash that is not in the list is dropped.
  if (et != nullptr) cm_add_emule_resource(&et->_task._connect_manager, client_id, port, server_ip, server_port);
}

void emule_notify_get_cid_info(download_task* task, const u8* cid, const u8* gcid) {
  if (task == nullptr) return;
  emule_task* et = et_of(task);
  // Must come first: both queries below read the ids back from the data manager.
  emule_set_hub_info(et->_data_manager, cid, gcid);
  shub_res_query(et);
  peer_res_query(et);
}

u32 emule_kad_source_address(u32 value) {
  // Values up to 0xFFFFFF are low ids and stay as they are. Anything above is an address whose
  // bytes are reversed: 0x01020304 becomes 0x04030201.
  if (value <= 0xFFFFFF) return value;
  return ((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

void emule_kad_notify_find_sources(void* requester, const u8*, emule_tag_list* tags) {
  if (requester == nullptr || tags == nullptr) return;
  // The requester is the emule_task that emule_start_task gave to res_query_kad.
  auto* et = static_cast<emule_task*>(requester);
  // A tag name here is a single byte. The cast is needed because 0xFE does not fit a signed char
  // and braces forbid narrowing.
  const char address_name[2] = {static_cast<char>(0xFE), '\0'};
  const char port_name[2] = {static_cast<char>(0xFD), '\0'};
  emule_tag* address = emule_tag_list_get(tags, address_name);
  emule_tag* port = emule_tag_list_get(tags, port_name);
  if (address == nullptr || emule_tag_is_u32(address) != 1 || port == nullptr) return;
  // The port is a number of any width; a text or hash tag holds none.
  u32 port_value = 0;
  switch (port->_type) {
    case EMULE_TAG_U8: port_value = port->_value._u8; break;
    case EMULE_TAG_U16: port_value = port->_value._u16; break;
    case EMULE_TAG_U32: port_value = port->_value._u32; break;
    case EMULE_TAG_U64: port_value = static_cast<u32>(port->_value._u64); break;
    default: return;
  }
  // Only the low 16 bits of the port are used: 0x11236 gives 0x1236. The two zeros stand for no
  // server, as the source came over Kad.
  cm_add_emule_resource(&et->_task._connect_manager, emule_kad_source_address(address->_value._u32),
                        static_cast<u16>(port_value & 0xFFFF), 0, 0);
}

// ---- test seams ----

void emule_test_fail_start_step(u32 step_number, s32 code) {
  g_mod.fail_step = step_number;
  g_mod.fail_code = code;
}

// The pointer holds only until the log next changes, for example in the next start or stop.
const char* emule_test_step_log(void) { return g_mod.step_log.c_str(); }
