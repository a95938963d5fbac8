/*
 * Keeps the life cycle of a search apart from its kind: the status, the owned key copy and the
 * wait between runs live here, the work behind a table of functions per kind.
 * dk_task_set_logic_func must fill a kind's row before dk_create_task accepts it. After that
 * dk_task_start begins a run, and dk_task_timeout, called per tick, steps it and later restarts
 * it.
 */
#include "res_query/dk_res_query/dk_task.h"

#include <cstring>

#include "common/mempool.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"

dk_logic_func g_dk_logic_func[2] = {};

int dk_task_set_logic_func(u32 kind, dk_task_create_fn create, dk_task_op_fn init,
                           dk_task_op_fn update, dk_task_op_fn uninit, dk_task_op_fn destroy) {
  if (kind > DK_TYPE_KAD) return -1;
  g_dk_logic_func[kind] = dk_logic_func{create, init, update, uninit, destroy};
  return SUCCESS;
}

// Tasks must be destroyed before this, since dk_task_destory calls through the table.
int dk_task_clear_logic_func(void) {
  g_dk_logic_func[0] = dk_logic_func{};
  g_dk_logic_func[1] = dk_logic_func{};
  return SUCCESS;
}

int dk_create_task(u32 kind, const u8* key, u32 key_len, void* requester, dk_task** out) {
  if (kind > DK_TYPE_KAD || g_dk_logic_func[kind]._create == nullptr) return -1;
  void* copy = nullptr;
  // A key of length 0 still gets a one-byte block.
  int ret = ob_malloc(key_len == 0 ? 1 : key_len, &copy);
  if (ret != SUCCESS) return ret;
  std::memcpy(copy, key, key_len);
  dk_task* task = nullptr;
  ret = g_dk_logic_func[kind]._create(&task);
  if (ret != SUCCESS) {
    ob_free(copy);
    return ret;
  }
  task->_kind = kind;
  task->_key = static_cast<u8*>(copy);
  task->_key_len = key_len;
  task->_requester = requester;
  task->_status = DK_TASK_IDLE;
  task->_finished_ticks = 0;
  *out = task;
  return SUCCESS;
}

// Does nothing for a running task. If init fails the status stays as it was, so a finished task
// waits another full interval before the next try.
int dk_task_start(dk_task* task) {
  if (task->_status != DK_TASK_RUNNING) {
    const int ret = g_dk_logic_func[task->_kind]._init(task);
    if (ret != SUCCESS) return ret;
  }
  task->_status = DK_TASK_RUNNING;
  return SUCCESS;
}

int dk_task_timeout(dk_task* task) {
  const dk_logic_func& logic = g_dk_logic_func[task->_kind];
  if (task->_status == DK_TASK_RUNNING) return logic._update(task);
  if (task->_status != DK_TASK_FINISHED) return SUCCESS;
  // Zero marks the first tick after the finish, so uninit runs once per wait. With an interval of
  // 360 the restart comes on the 361st tick.
  if (task->_finished_ticks == 0) logic._uninit(task);
  ++task->_finished_ticks;
  if (task->_finished_ticks > g_dk_setting._res_query_interval) {
    task->_finished_ticks = 0;
    return dk_task_start(task);
  }
  return SUCCESS;
}

int dk_task_destory(dk_task* task) {
  if (task == nullptr) return SUCCESS;
  const dk_logic_func& logic = g_dk_logic_func[task->_kind];
  if (task->_status == DK_TASK_RUNNING) logic._uninit(task);
  ob_free(task->_key);
  task->_key = nullptr;
  return logic._destroy(task);
}
