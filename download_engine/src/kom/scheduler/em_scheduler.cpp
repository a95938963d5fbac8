/*
 * Starts and stops the service, drives it with a timer and keeps network and engine in step.
 * em_init checks the directory, opens the settings, starts the modules, then starts the repeating
 * tick and posts a first step that loads the tasks. The tick polls the connection, reacts to
 * engine errors, starts a waiting engine and then runs the modules' ticks and the reports. These
 * parts meet in g_s: a network change stops a running engine and can set ko_start_pending, which
 * the tick picks up after a connection result. At most one next step is pending at a time.
 */
#include "kom/scheduler/em_scheduler.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/ob_logger.h"
#include "common/ob_string.h"
#include "interface/ob_fs.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/em_engine.h"
#include "kom/em_common/em_link.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/ko_interface/ko_interface.h"
#include "kom/scheduler/em_http_report.h"
#include "kom/scheduler/em_modules.h"
#include "kom/settings/em_settings.h"

namespace {

constexpr u32 kTickMs = 1000;
constexpr u32 kReleaseDelayMs = 1000;
constexpr u32 kRecentReleaseSeconds = 1000;
constexpr u32 kEngineStartGapMs = 1000;
constexpr u32 kEngineStartPauseMs = 50;
constexpr u32 kMaxDownloadPathLen = EM_SETTINGS_ITEM_SIZE - 1;

/* Scheduler state: the service thread's, except the automatic-start flag. */
struct scheduler_state {
  s32 net_state = EM_NET_DOWN;
  bool net_result = false;       /* the platform reported a result since the last tick */
  bool connect_request = false;  /* a network start asked for while a next step was pending */
  bool ko_running = false;
  // The engine is wanted but has to wait for the network; the tick starts it after a successful
  // connection result.
  bool ko_start_pending = false;
  u32 release_time = 0;          /* wall-clock seconds; 0 = never released */
  // Tells "no start yet" from a start stamped at 0 ms, a value the counter may really have.
  bool start_stamped = false;
  u32 last_start_ms = 0;
  bool version_changed = false;
  // A version was set that the engine's reporter has not been told of yet.
  bool version_pending = false;
  t_kom_task_state_callback state_callback = nullptr;
  // The ids of the running timer and of the pending next step, 0 for none. Callbacks compare their
  // message id with these to recognise a stale message.
  u32 tick_id = 0;
  u32 next_id = 0;
};

scheduler_state g_s;
std::atomic<s32> g_auto_start{0};

const em_service_modules* M() { return em_modules(); }
const em_engine_ops* E() { return em_engine(); }

s32 get_int(const char* key, s32 fallback) {
  // Preset, so a read that fills nothing in yields the fallback.
  s32 value = fallback;
  em_settings_get_int_item(key, &value);
  return value;
}

s32 get_bool(const char* key, s32 fallback) {
  s32 value = fallback;
  em_settings_get_bool_item(key, &value);
  return value;
}

u32 now_seconds() {
  u32 s = 0;
  ob_time(&s);
  return s;
}

/* ---- modules ---- */

/* Stops the first count modules, last first. */
void stop_modules(u32 count) {
  const em_service_modules* m = M();
  // The test decrements first: count 3 visits 2, 1, 0 and count 0 visits nothing. A module whose
  // failed start was ignored is stopped like the others.
  for (u32 i = count; i-- > 0;) m->modules[i].uninit();
}

/* 0, or the first failing module's error with those before it stopped again. */
s32 start_modules() {
  const em_service_modules* m = M();
  for (u32 i = 0; i < m->module_count; ++i) {
    s32 ret = m->modules[i].init();
    if (ret != 0 && !m->modules[i].result_ignored) {
      // The failing module itself is left out: if entry 4 fails, entries 3 to 0 are stopped.
      stop_modules(i);
      return ret;
    }
  }
  return 0;
}

/* The engine stopped when it runs, and the settings store. */
void basic_stop() {
  if (g_s.ko_running) iko_uninit();
  g_s.ko_running = false;
  em_settings_uninitialize();
}

/* ---- next steps and the tick ---- */

void cancel_next_and_tick() {
  if (g_s.next_id != 0) em_cancel_message_by_msgid(g_s.next_id);
  if (g_s.tick_id != 0) em_cancel_timer(g_s.tick_id);
  // With the ids at 0, a callback that still arrives late finds no match and does nothing.
  g_s.next_id = 0;
  g_s.tick_id = 0;
}

/* A next-step callback acts once, for the pending message only. */
bool take_next_step(s32 errcode, u32 msgid) {
  if (msgid != g_s.next_id) return false;
  // Freed before the step does its work, so the step may post another. A message that ended in any
  // other way than its delay running out frees the slot too, but its step is not carried out.
  g_s.next_id = 0;
  return errcode == MSG_ERR_TIMEOUT;
}

s32 post_next(msg_handler callback, u32 delay_ms) {
  if (g_s.next_id != 0) return KOM_ERR_NEXT_STEP_PENDING;
  msg_info info{};
  info.reserved = 2;
  return em_post_message(&info, callback, 1, delay_ms, &g_s.next_id);
}

s32 start_network(u32 access_point_id) {
  s32 ret = ob_init_network(access_point_id, em_notify_init_network);
  if (ret == 0) g_s.net_state = EM_NET_CONNECTING;
  return ret;
}

void do_next(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  if (!take_next_step(errcode, msgid)) return;
  // A request that em_init_network could not post, because this step held the slot, is carried out
  // here.
  if (g_s.connect_request) {
    g_s.connect_request = false;
    if (ob_get_network_status() == OB_NET_STATUS_NONE)
      em_init_network_impl(static_cast<u32>(get_int("system.ui_iap_id", 0)));
  }
  if (g_s.net_state == EM_NET_CONNECTING) ob_check_net_connection_result();
  M()->dt_load_tasks();
  M()->trm_load_default_tree();
}

void do_net_connection(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  if (!take_next_step(errcode, msgid)) return;
  // This step also serves requests that came while it waited. The access point is read from the
  // settings only now, so the latest one wins: 5 posted, then 7 asked for, connects with 7.
  g_s.connect_request = false;
  if (ob_get_network_status() == OB_NET_STATUS_NONE)
    em_init_network_impl(static_cast<u32>(get_int("system.ui_iap_id", 0)));
}

void tick(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  if (msgid != g_s.tick_id) return;
  if (errcode != MSG_ERR_TIMEOUT) {
    // A cancelled timer gives up its id; any other error skips just this round.
    if (errcode == MSG_ERR_CANCELLED) g_s.tick_id = 0;
    return;
  }
  if (g_s.net_state == EM_NET_CONNECTING) ob_check_net_connection_result();
  if (g_s.ko_running) {
    // On a network-down error the engine is stopped and marked for a new start, and a connection
    // is begun with access point id -1. On a refusal the waiting tasks are stopped as well and no
    // reconnect is tried. Other errors restart the engine and leave the network alone.
    const s32 critical = E()->check_critical_error();
    if (critical == KOM_ERR_NETWORK_DOWN) {
      em_uninit_network_impl(0);
      if (g_s.net_state != EM_NET_CONNECTING) em_init_network_impl(static_cast<u32>(-1));
    } else if (critical == KOM_ERR_NETWORK_REFUSED) {
      em_uninit_network_impl(1);
    } else if (critical != 0) {
      em_restart_ko();
    }
  }
  // em_notify_init_network only records a result; the engine is started from here. Each result is
  // looked at once, and without a pending start it just clears the flag.
  if (g_s.net_result) {
    g_s.net_result = false;
    if (g_s.net_state == EM_NET_UP && g_s.ko_start_pending) em_start_ko_sub_step();
  }
  M()->dt_scheduler();
  M()->trm_scheduler();
  em_http_report_from_file();
}

/* The free-disk guard of the start. */
s32 check_free_disk(const char* path) {
  u64 kib = 0;
  s32 ret = ob_get_free_disk(path, &kib);
  if (ret != 0) return ret;
  // When space is low the reserve file is given up to gain some, and the start goes on without
  // measuring again. Without that file, a start this low on space ends with KOM_ERR_NO_SPACE.
  if (kib > EM_MIN_FREE_DISK_KIB) return 0;
  char reserve[OB_MAX_PATH];
  ob_snprintf(reserve, sizeof reserve, "%s/%s", path, EM_RESERVE_FILE_NAME);
  if (!ob_file_exist(reserve)) return KOM_ERR_NO_SPACE;
  return ob_delete_file(reserve);
}

s32 check_writable(const char* path) {
  char dir[OB_MAX_PATH];
  const u32 len = ob_strlen(path);
  // Adds a slash only where the path does not end in one: "/data" becomes "/data/", while "/data/"
  // stays as it is.
  ob_snprintf(dir, sizeof dir, len > 0 && path[len - 1] == '/' ? "%s" : "%s/", path);
  return ob_test_path_writable(dir);
}

constexpr iko_starter kStarter = {em_is_ko_running, em_start_ko};

/* The engine's "system.ui_*" settings and its reporter's version; the OR of the first two
 * settings' results. */
s32 push_ui_version_to_engine(const char* version, s32 product, s32 partner_id) {
  // A plain | makes both calls even if one fails. Two different errors mix their bits, so only
  // zero or non-zero can be read from the result.
  s32 ret = E()->settings_set_str_item("system.ui_version", version) |
            E()->settings_set_int_item("system.ui_product", product);
  E()->settings_set_int_item("system.ui_partner_id", partner_id);
  E()->reporter_set_version(version, product, partner_id);
  return ret;
}

}  // namespace

// ---- module life ----

s32 em_init(void* system_path) {
  const char* path = static_cast<const char*>(system_path);
  if (!path || path[0] == '\0') return KOM_ERR_BAD_PATH;
  s32 ret = check_free_disk(path);
  if (ret != 0) return ret;
  ret = check_writable(path);
  if (ret != 0) return ret;
  // Set before the modules start and the tick runs: the report tree builds its file path from it.
  em_set_system_path(path, ob_strlen(path));
  // No id, flag or callback of an earlier run survives into this one.
  g_s = scheduler_state{};
  g_auto_start.store(0);
  ret = em_settings_initialize();
  if (ret != 0) return ret;
  ret = start_modules();
  if (ret != 0) {
    basic_stop();
    return ret;
  }
  g_auto_start.store(get_bool("system.task_auto_start", 0));
  ret = em_start_timer(tick, MSG_REPEAT_FOREVER, kTickMs, 0, 0, &g_s.tick_id);
  // Loading is left to do_next, which ignores the loaders' results, so a failing load does not
  // fail the start.
  if (ret == 0) ret = post_next(do_next, 0);
  if (ret != 0) {
    // Undone from the top: the messages first, so no tick reaches a stopped module, then the
    // modules, then the settings.
    cancel_next_and_tick();
    g_auto_start.store(0);
    stop_modules(M()->module_count);
    basic_stop();
    return ret;
  }
  // Set last, so a failed start leaves none of these hooks behind.
  iko_set_starter(&kStarter);
  em_link_set_setting_reader(em_settings_get_str_item);
  em_link_set_ed2k_parser(iko_extract_ed2k_url);
  return 0;
}

s32 em_uninit(void*) {
  // Reports go first: ending them can write to the tree and closes their requests, so the tree
  // manager and the engine must still be up. After em_clear this finds an empty list unless new
  // reports came in between.
  em_http_report_stop();
  cancel_next_and_tick();
  g_auto_start.store(0);
  stop_modules(M()->module_count);
  if (g_s.ko_running) iko_uninit();
  g_s.ko_running = false;
  iko_set_starter(nullptr);
  em_link_set_setting_reader(nullptr);
  em_link_set_ed2k_parser(nullptr);
  em_settings_uninitialize();
  write_urgent_to_file("em_uninit SUCCESS Bye-bye!");
  return 0;
}

s32 em_clear(void* para) {
  // Cancelled first, so no tick runs the modules or resends reports once the clearing has begun.
  cancel_next_and_tick();
  em_http_report_stop();
  M()->trm_clear();
  M()->dt_clear();
  M()->mini_clear();
  return em_post_answer(static_cast<em_post_para*>(para), 0);
}

s32 em_is_task_auto_start(void) { return g_auto_start.load(); }

void em_notify_task_state_changed(u32 task_id, const t_kom_task_info* info) {
  if (g_s.state_callback) g_s.state_callback(task_id, info, 0);
}

s32 em_get_download_path_imp(char* buffer) {
  return em_settings_get_str_item("system.download_path", buffer);
}

// ---- network ----

s32 em_get_network_state(void) { return g_s.net_state; }

s32 em_init_network_impl(u32 access_point_id) {
  M()->mini_clear();
  // A running engine is stopped for the change and marked to start again; the tick does that when
  // the new connection is up.
  if (g_s.ko_running) {
    em_stop_ko_sub_step();
    g_s.ko_start_pending = true;
  }
  if (ob_get_network_status() != OB_NET_STATUS_NONE) ob_uninit_network();
  // Forgets a result of the previous connection before the new attempt can report, or the tick
  // could take the old one for news.
  g_s.net_result = false;
  return start_network(access_point_id);
}

s32 em_notify_init_network(u32 access_point_id, s32 result, u32) {
  g_s.net_result = true;
  if (result == 0) {
    g_s.net_state = EM_NET_UP;
    // Records the access point that worked, for em_init_default_network; system.ui_iap_id stays
    // what the application last asked for.
    em_settings_set_int_item("system.iap_id", static_cast<s32>(access_point_id));
  } else if (result == KOM_ERR_NETWORK_REFUSED) {
    g_s.net_state = EM_NET_REFUSED;
  } else {
    g_s.net_state = EM_NET_DOWN;
  }
  return 0;
}

s32 em_uninit_network_impl(s32 stop_waiting) {
  M()->mini_clear();
  if (g_s.ko_running) {
    em_stop_ko_sub_step();
    // With 1 the waiting tasks are stopped and no new engine start is asked for; any other value
    // marks the engine to start with the next connection.
    if (stop_waiting == 1)
      M()->dt_stop_all_waiting_tasks();
    else
      g_s.ko_start_pending = true;
  }
  // Stamped only when there was a network to release; em_init_network uses it to delay a reconnect
  // that follows soon after.
  if (ob_get_network_status() != OB_NET_STATUS_NONE) g_s.release_time = now_seconds();
  ob_uninit_network();
  g_s.net_result = false;
  g_s.net_state = EM_NET_DOWN;
  return 0;
}

s32 em_init_default_network(void) {
  // An attempt under way is left to finish, and ko_start_pending keeps its value.
  if (g_s.net_state == EM_NET_CONNECTING) return 0;
  s32 ret = start_network(static_cast<u32>(get_int("system.iap_id", 0)));
  if (ret == 0) g_s.ko_start_pending = true;
  return ret;
}

s32 em_is_net_ok(s32 start) {
  if (g_s.net_state == EM_NET_CONNECTING) ob_check_net_connection_result();
  // Read again, because the poll may have brought the result through em_notify_init_network.
  if (g_s.net_state == EM_NET_CONNECTING) return 0;
  if (g_s.net_state == EM_NET_UP) return 1;
  // Beginning a connection still answers 0; the caller has to ask again later.
  if (start == 1) start_network(static_cast<u32>(get_int("system.ui_iap_id", -1)));
  return 0;
}

// ---- the engine ----

s32 em_start_ko(void) {
  g_s.ko_start_pending = false;
  if (em_is_net_ok(1) == 0) {
    // The 0 returned here means no error, not a running engine, so callers must look at
    // ko_running.
    g_s.ko_start_pending = true;
    return 0;
  }
  s32 ret = iko_init();
  if (ret == KOM_ERR_ALREADY_INIT) {
    // An engine that is still initialised is ended and brought up afresh, with a single retry.
    iko_uninit();
    ret = iko_init();
  }
  if (ret != 0) return ret;
  const char* path = em_get_system_path();
  if (path[0] != '\0') {
    ret = iko_set_download_record_file_path(path, ob_strlen(path));
    // An engine that does not support a record path goes on without it; any other error ends the
    // engine again.
    if (ret != 0 && ret != KO_ERR_NOT_SUPPORTED) {
      iko_uninit();
      return ret;
    }
  }
  E()->set_system_path(path);
  ret = em_set_ko_config();
  if (ret != 0) return ret;
  // Set only once the configuration went through; until then the rest of the scheduler treats the
  // engine as stopped.
  g_s.ko_running = true;
  return 0;
}

s32 em_set_ko_config(void) {
  iko_set_seed_switch_type(static_cast<u32>(get_int("system.encoding_mode", 2)));
  s32 ret = iko_set_max_tasks(static_cast<u32>(get_int("system.max_running_tasks", 3)));
  if (ret != 0) return ret;
  // A limit of -1, the default, reaches the engine as 4294967295 after the cast.
  iko_set_limit_speed(static_cast<u32>(get_int("system.download_limit_speed", -1)),
                      static_cast<u32>(get_int("system.upload_limit_speed", -1)));
  ret = iko_set_max_task_connection(static_cast<u32>(get_int("system.max_task_connection", 20)));
  if (ret != 0) return ret;
  // With 0 the call is left out and the engine keeps its own size. Other values are multiplied by
  // 1024: 2048 is passed as 2097152.
  const s32 vod_size = get_int("system.vod_buffer_size", 0);
  if (vod_size != 0) {
    ret = iko_vod_set_vod_buffer_size(static_cast<u32>(vod_size) * 1024);
    if (ret != 0 && ret != KO_ERR_NOT_SUPPORTED) return ret;
  }
  const s32 vod_time = get_int("system.vod_buffer_time", 0);
  if (vod_time != 0) {
    ret = iko_vod_set_buffer_time(static_cast<u32>(vod_time));
    if (ret != 0 && ret != KO_ERR_NOT_SUPPORTED) return ret;
  }
  char version[EM_SETTINGS_ITEM_SIZE] = "";
  em_settings_get_str_item("system.ui_version", version);
  const s32 product = get_int("system.ui_product", 0);
  const s32 partner_id = get_int("system.ui_partner_id", 0);
  if (version[0] != '\0') {
    push_ui_version_to_engine(version, product, partner_id);
    // A version set while the engine was stopped is reported now, once; later restarts push the
    // version again but report no new install.
    if (g_s.version_pending) {
      E()->reporter_new_install(g_s.version_changed ? 1 : 0);
      g_s.version_pending = false;
    }
  }
  // Copied from the service's settings into the engine's, under the same names.
  E()->settings_set_int_item("system.p2p_mode", get_int("system.p2p_mode", 0));
  E()->settings_set_int_item("system.enable_cdn_mode", get_bool("system.enable_cdn_mode", 1));
  E()->settings_set_int_item("system.disable_cdn_speed", get_int("system.disable_cdn_speed", 20));
  E()->settings_set_int_item("system.enable_cdn_speed", get_int("system.enable_cdn_speed", 10));
  return 0;
}

s32 em_is_ko_running(void) {
  // More than a query: an engine that should run but does not is restarted here. The answer is
  // read afterwards, so it is 0 when the restart failed or still waits for the network.
  if (g_s.ko_running && !E()->check_running()) {
    write_urgent_to_file("em_is_ko_running:critical error !!! ");
    std::printf("em_is_ko_running:critical error !!! \n");
    if (em_restart_ko() != 0) g_s.ko_running = false;
  }
  return g_s.ko_running ? 1 : 0;
}

s32 em_restart_ko(void) {
  em_stop_ko_sub_step();
  return em_start_ko_sub_step();
}

s32 em_start_ko_sub_step(void) {
  const u32 now = em_get_current_timestamp();
  // The signed difference survives the counter's wrap: last 0xFFFFFF00 and now 0x100 give 512 ms,
  // below 1000, so too soon. The stamp is set before the attempt, so a start that fails counts as
  // well.
  if (g_s.start_stamped && static_cast<s32>(now - g_s.last_start_ms) < static_cast<s32>(kEngineStartGapMs))
    return KOM_ERR_ENGINE_START_TOO_SOON;
  g_s.start_stamped = true;
  g_s.last_start_ms = now;
  // The previous engine thread finishes in the meantime.
  ob_sleep(kEngineStartPauseMs);
  s32 ret = em_start_ko();
  // em_start_ko also answers 0 when it only waits for the network, hence the second test.
  if (ret == 0 && g_s.ko_running) M()->dt_restart_tasks();
  return ret;
}

s32 em_stop_ko_sub_step(void) {
  // The tasks are cleared while the engine still runs; if that fails, the engine is left running
  // and the error is returned.
  s32 ret = M()->dt_clear_running_tasks_before_restart_ko();
  if (ret != 0) return ret;
  if (g_s.ko_running) iko_uninit();
  g_s.ko_running = false;
  return 0;
}

// ---- handlers ----

s32 em_init_network(void* para) {
  auto* p = static_cast<kom_s32_para*>(para);
  if (ob_get_network_status() != OB_NET_STATUS_NONE) return em_post_answer(&p->_head, -1);
  em_settings_set_int_item("system.iap_id", p->_value);
  em_settings_set_int_item("system.ui_iap_id", p->_value);
  const u32 now = now_seconds();
  // Released at 5000 s, a request at 5600 s is recent (600 < 1000) and waits 1000 ms; at 6000 s it
  // is posted without delay. A clock set back gives a negative difference, which counts as recent.
  const bool recent = g_s.release_time != 0 &&
                      static_cast<s32>(now - g_s.release_time) < static_cast<s32>(kRecentReleaseSeconds);
  s32 ret = post_next(do_net_connection, recent ? kReleaseDelayMs : 0);
  // The pending step will find the flag, so the request counts as accepted. An answer of 0 does
  // not say that the connection came up, only that it will be tried.
  if (ret == KOM_ERR_NEXT_STEP_PENDING) {
    g_s.connect_request = true;
    ret = 0;
  }
  return em_post_answer(&p->_head, ret);
}

s32 em_get_network_status(void* para) {
  auto* p = static_cast<kom_s32_out_para*>(para);
  *p->_value = ob_get_network_status();
  return em_post_answer(&p->_head, 0);
}

s32 em_set_default_encoding_mode(void* para) {
  auto* p = static_cast<kom_s32_para*>(para);
  s32 ret = em_settings_set_int_item("system.encoding_mode", p->_value);
  // A stopped engine gets the stored mode from em_set_ko_config at its next start. The torrent
  // parser is told in either case, even when storing failed.
  if (ret == 0 && g_s.ko_running) iko_set_seed_switch_type(static_cast<u32>(p->_value));
  M()->em_tp_set_default_switch_mode(p->_value);
  return em_post_answer(&p->_head, ret);
}

s32 em_set_download_path(void* para) {
  auto* p = static_cast<kom_text_para*>(para);
  // The store keeps at most 255 characters: a longer path would be kept cut, naming another one.
  if (p->_length > kMaxDownloadPathLen) return em_post_answer(&p->_head, KOM_ERR_BAD_PATH);
  char path[EM_SETTINGS_ITEM_SIZE];
  std::memcpy(path, p->_text, p->_length);
  path[p->_length] = '\0';
  return em_post_answer(&p->_head, em_settings_set_str_item("system.download_path", path));
}

s32 em_set_task_state_changed_callback(void* para) {
  auto* p = static_cast<kom_set_task_state_callback_para*>(para);
  g_s.state_callback = p->_callback;
  return em_post_answer(&p->_head, 0);
}

s32 em_set_download_limit_speed(void* para) {
  auto* p = static_cast<kom_s32_para*>(para);
  s32 ret = em_settings_set_int_item("system.download_limit_speed", p->_value);
  if (ret == 0 && g_s.ko_running) {
    // The engine takes both limits in one call, so the stored upload limit is passed along to keep
    // it.
    iko_set_limit_speed(static_cast<u32>(p->_value),
                        static_cast<u32>(get_int("system.upload_limit_speed", -1)));
  }
  return em_post_answer(&p->_head, ret);
}

s32 em_set_task_auto_start(void* para) {
  auto* p = static_cast<kom_s32_para*>(para);
  // Only the store changes here: em_is_task_auto_start answers from g_auto_start, which em_init
  // fills at the next start.
  return em_post_answer(&p->_head, em_settings_set_bool_item("system.task_auto_start", p->_value));
}

s32 em_set_ui_version(void* para) {
  auto* p = static_cast<kom_set_ui_version_para*>(para);
  char stored[EM_SETTINGS_ITEM_SIZE] = "";
  s32 stored_product = 0;
  const s32 read_version = em_settings_get_str_item("system.ui_version", stored);
  const s32 read_product = em_settings_get_int_item("system.ui_product", &stored_product);
  // Compared before the store is overwritten. Stored "1.0" and new "1.1" lead to
  // reporter_new_install(1); with no earlier version to read, this is not counted as a change.
  if (read_version == 0 && read_product == 0 && std::strcmp(stored, p->_version) != 0)
    g_s.version_changed = true;
  g_s.version_pending = true;
  const s32 r1 = em_settings_set_str_item("system.ui_version", p->_version);
  const s32 r2 = em_settings_set_int_item("system.ui_product", p->_product);
  em_settings_set_int_item("system.ui_partner_id", p->_partner_id);
  s32 ret = r1 | r2;
  // Without a running engine version_pending stays set, and em_set_ko_config makes the report when
  // the engine starts.
  if (r1 == 0 && r2 == 0 && g_s.ko_running) {
    ret = push_ui_version_to_engine(p->_version, p->_product, p->_partner_id);
    E()->reporter_new_install(g_s.version_changed ? 1 : 0);
    g_s.version_pending = false;
  }
  return em_post_answer(&p->_head, ret);
}

s32 em_extract_ed2k_url(void* para) {
  auto* p = static_cast<kom_extract_ed2k_url_para*>(para);
  // The check also begins a connection when there is none, so a call answered with
  // KOM_ERR_NETWORK_DOWN can succeed when repeated later.
  s32 ret = em_is_net_ok(1) ? iko_extract_ed2k_url(p->_url, p->_info) : KOM_ERR_NETWORK_DOWN;
  return em_post_answer(&p->_head, OB_PASS_UP(ret));
}
