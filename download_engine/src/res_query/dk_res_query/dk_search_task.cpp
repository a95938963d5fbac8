// The two rows of the logic table: a DHT search for peers and a KAD search for sources, each a
// task head followed by its lookup.
#include "common/mempool.h"
#include "res_query/dk_res_query/dht_task.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/get_peers_handler.h"
#include "res_query/dk_res_query/kad_task.h"

namespace {

template <typename T>
int search_create(dk_task** out) {
  void* block = nullptr;
  const int ret = ob_malloc(sizeof(T), &block);
  if (ret != SUCCESS) return ret;
  auto* task = static_cast<T*>(block);
  *task = T{};
  task->_lookup._status = FNH_ENDED;
  *out = &task->_head;
  return SUCCESS;
}

template <typename T>
T* as(dk_task* task) {
  return reinterpret_cast<T*>(task);
}

template <typename T>
int search_update(dk_task* task) {
  find_node_handler* lookup = &as<T>(task)->_lookup;
  fnh_update(lookup);
  if (fnh_get_status(lookup) == FNH_ENDED) task->_status = DK_TASK_FINISHED;
  return SUCCESS;
}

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

int dht_add_node(dk_task* task, u32 ip, u16 port) {
  find_node_handler* lookup = &as<dht_task>(task)->_lookup;
  if (fnh_get_status(lookup) == FNH_FINDING) return SUCCESS;
  return fnh_add_node(lookup, ip, port, 0, nullptr, 0);
}

int kad_build_find_node_cmd(const node_info* /*candidate*/, const k_distance* /*target*/,
                            u8 /*lookup_type*/, char** /*bytes*/, u32* /*length*/,
                            u32* /*request_id*/) {
  return -1;
}

int kad_find_node_response_handler(find_node_handler* /*lookup*/, u32 /*ip*/, u16 /*port*/,
                                   u32 /*extra*/, void* /*answer*/) {
  return SUCCESS;
}

int kad_task_logic_create(dk_task** out) { return search_create<kad_task>(out); }

int kad_task_logic_init(dk_task* task) {
  return fnh_init(DK_TYPE_KAD, &as<kad_task>(task)->_lookup, task->_key, task->_key_len,
                  FNH_TYPE_KAD_SOURCE);
}

int kad_task_logic_update(dk_task* task) { return search_update<kad_task>(task); }

int kad_task_logic_uninit(dk_task* task) { return fnh_uninit(&as<kad_task>(task)->_lookup); }

int kad_task_logic_destory(dk_task* task) { return search_destroy<kad_task>(task); }

int kad_task_set_file_size(dk_task* task, u64 file_size) {
  as<kad_task>(task)->_file_size = file_size;
  return SUCCESS;
}

int kad_recv_handle_recv_packet(u32 /*ip*/, u16 /*port*/, char* /*bytes*/, u32 /*length*/) {
  return SUCCESS;
}
