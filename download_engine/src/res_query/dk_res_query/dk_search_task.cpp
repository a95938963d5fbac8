// The two rows of the logic table: a DHT search for peers and a KAD search for sources, each a
// task head followed by its lookup.
#include "common/mempool.h"
#include "res_query/dk_res_query/dht_task.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/get_peers_handler.h"
#include "res_query/dk_res_query/kad_task.h"

namespace {

// Resets the fresh block to defaults and hands it out by its head. The task code fills the head's
// fields afterwards, and the lookup gets its content only from a later init.
template <typename T>
int search_create(dk_task** out) {
  void* block = nullptr;
  const int ret = ob_malloc(sizeof(T), &block);
  if (ret != SUCCESS) return ret;
  auto* task = static_cast<T*>(block);
  *task = T{};
  // With the lookup marked ended, destroying a task that was never started makes fnh_uninit return
  // at once instead of walking a null candidate queue.
  task->_lookup._status = FNH_ENDED;
  *out = &task->_head;
  return SUCCESS;
}

// Turns a head pointer back into the whole record. This needs _head to be the first member of T,
// and ob_free(task) relies on the same layout.
template <typename T>
T* as(dk_task* task) {
  return reinterpret_cast<T*>(task);
}

// Steps the lookup once. If it ended during this step the task becomes finished, and
// dk_task_timeout calls the kind's uninit on the next tick.
template <typename T>
int search_update(dk_task* task) {
  find_node_handler* lookup = &as<T>(task)->_lookup;
  fnh_update(lookup);
  if (fnh_get_status(lookup) == FNH_ENDED) task->_status = DK_TASK_FINISHED;
  return SUCCESS;
}

// Covers a task in any status, since fnh_uninit does nothing for a lookup that has already ended.
template <typename T>
int search_destroy(dk_task* task) {
  fnh_uninit(&as<T>(task)->_lookup);
  return ob_free(task);
}

}  // namespace

int dht_task_logic_create(dk_task** out) { return search_create<dht_task>(out); }

int dht_task_logic_init(dk_task* task) {
  dht_task* t = as<dht_task>(task);
  t->_requester = task->_requester;
  return get_peers_init(&t->_lookup, task->_key, task->_key_len, task->_requester);
}

int dht_task_logic_update(dk_task* task) { return search_update<dht_task>(task); }

int dht_task_logic_uninit(dk_task* task) {
  dht_task* t = as<dht_task>(task);
  t->_requester = nullptr;
  return get_peers_uninit(&t->_lookup);
}

int dht_task_logic_destory(dk_task* task) { return search_destroy<dht_task>(task); }

// Extra nodes are taken while the lookup is seeding and dropped with SUCCESS once it is finding;
// an ended lookup answers -1 through fnh_add_node. The node's id is unknown here, hence null and
// 0.
int dht_add_node(dk_task* task, u32 ip, u16 port) {
  find_node_handler* lookup = &as<dht_task>(task)->_lookup;
  if (fnh_get_status(lookup) == FNH_FINDING) return SUCCESS;
  return fnh_add_node(lookup, ip, port, 0, nullptr, 0);
}

int kad_task_logic_create(dk_task** out) {
  void* block = nullptr;
  const int ret = ob_malloc(sizeof(kad_task), &block);
  if (ret != SUCCESS) return ret;
  auto* task = static_cast<kad_task*>(block);
  *task = kad_task{};
  // The lookup sits one level deeper than in dht_task, inside _search, so search_create cannot
  // build this record.
  task->_search._lookup._status = FNH_ENDED;
  *out = &task->_head;
  return SUCCESS;
}

int kad_task_logic_init(dk_task* task) {
  return find_source_init(&as<kad_task>(task)->_search, task->_key, task->_key_len,
                          task->_requester);
}

int kad_task_logic_update(dk_task* task) {
  find_source_handler* search = &as<kad_task>(task)->_search;
  find_source_update(search);
  if (fnh_get_status(&search->_lookup) == FNH_ENDED) task->_status = DK_TASK_FINISHED;
  return SUCCESS;
}

int kad_task_logic_uninit(dk_task* task) { return find_source_uninit(&as<kad_task>(task)->_search); }

int kad_task_logic_destory(dk_task* task) {
  find_source_uninit(&as<kad_task>(task)->_search);
  return ob_free(task);
}

int kad_task_set_file_size(dk_task* task, u64 file_size) {
  as<kad_task>(task)->_search._file_size = file_size;
  return SUCCESS;
}
