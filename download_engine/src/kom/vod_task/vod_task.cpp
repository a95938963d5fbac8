/*
 * Answers status queries for streaming tasks by asking the engine and translating its state
 * through one shared mapping. The information query goes through the registry g, from the
 * service's task id to a record that holds the engine's id. The running status computes the engine
 * id instead and leaves g alone, so it needs no lock against the service thread's changes to the
 * registry. Shutdown is the same work as clearing all tasks, so the engine must still be usable
 * while records are left.
 */
#include "kom/vod_task/vod_task.h"

#include <map>
#include <memory>

#include "interface/ob_os.h"
#include "kom/em_common/em_engine.h"
#include "kom/em_common/em_post.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/scheduler/em_scheduler.h"
#include "kom/settings/em_settings.h"

namespace {

// The map is keyed by the task id that vod_get_task_info looks up, and it owns the records:
// removing an entry frees its record.
struct registry {
  std::map<u32, std::unique_ptr<vod_task_record>> records;
  u32 next_id = VOD_RECORD_ID_START;
  char cache_path[EM_SETTINGS_ITEM_SIZE]{};
  s32 cache_size = 0;
};

registry g;

}  // namespace

// Both status readers pass their output's own state word, so after an unmapped engine state the
// caller finds whatever it had put there.
void vod_map_state(u32 engine_state, u32* state) {
  switch (engine_state) {
    case 0: *state = KOM_TASK_WAITING; break;
    case 1:
    case 2: *state = KOM_TASK_RUNNING; break;
    case 3: *state = KOM_TASK_SUCCESS; break;
    case 4: *state = KOM_TASK_FAILED; break;
    case 5: *state = KOM_TASK_PAUSED; break;
    default: break;
  }
}

s32 init_vod_module(void) {
  g.records.clear();
  g.next_id = VOD_RECORD_ID_START;
  g.cache_path[0] = '\0';
  // A failed read empties the path again, whatever the call left in the buffer.
  if (em_settings_get_str_item("system.vod_cache_path", g.cache_path) != 0) g.cache_path[0] = '\0';
  if (em_settings_get_int_item("system.vod_cache_size", &g.cache_size) != 0) g.cache_size = 0;
  return 0;
}

s32 vod_clear_tasks(void) {
  for (const auto& [id, record] : g.records) {
    // Neither answer is checked, so a task that the engine refuses to stop or delete does not keep
    // the later ones from their turn.
    em_engine()->stop_task(record->_engine_task_id);
    em_engine()->delete_task(record->_engine_task_id);
  }
  // The records go only after the loop, which still walks the map and reads the engine ids from
  // them.
  g.records.clear();
  return 0;
}

s32 uninit_vod_module(void) { return vod_clear_tasks(); }

s32 vod_get_task_info(void* para) {
  auto* p = static_cast<kom_get_task_info_para*>(para);
  auto it = g.records.find(p->_task_id);
  if (it == g.records.end()) return em_post_answer(&p->_head, KOM_ERR_NO_SUCH_TASK);
  // The id is checked before the network, so an unknown id gets KOM_ERR_NO_SUCH_TASK even when the
  // network is down.
  if (em_is_net_ok(0) != 1) return em_post_answer(&p->_head, KOM_ERR_NETWORK_DOWN);
  const vod_task_record& r = *it->second;
  t_ko_task_info e{};
  const s32 ret = em_engine()->get_task_info(r._engine_task_id, &e);
  if (ret != 0) return em_post_answer(&p->_head, ret);
  t_kom_task_info* out = p->_info;
  out->_task_id = p->_task_id;
  vod_map_state(e._task_status, &out->_state);
  out->_type = r._flags;
  out->_file_size = e._file_size;
  out->_downloaded_size = e._downloaded_data_size;
  out->_start_time = e._start_time;
  u32 now = 0;
  ob_time(&now);
  out->_finish_time = now;
  out->_failed_code = e._failed_code;
  out->_is_dropped = 0;
  out->_reserved = r._words[0];
  out->_is_no_disk = r._words[1];
  return em_post_answer(&p->_head, 0);
}

s32 vod_get_task_running_status(u32 task_id, t_kom_running_status* out) {
  t_ko_task_info e{};
  // Id 0xA0000005 asks for engine task 5. On an error *out is left as the caller passed it.
  const s32 ret = em_engine()->get_task_info(task_id - VOD_ENGINE_ID_BASE, &e);
  if (ret != 0) return ret;
  vod_map_state(e._task_status, &out->_state);
  out->_file_size = e._file_size;
  out->_downloaded_size = e._downloaded_data_size;
  out->_download_speed = e._speed;
  out->_upload_speed = e._upload_speed;
  out->_working_connections = e._working_server_pipe_num + e._working_peer_pipe_num;
  out->_connecting_connections = e._connecting_server_pipe_num + e._connecting_peer_pipe_num;
  return 0;
}
