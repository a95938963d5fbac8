/*
 * Starts, drives and ends the searches of both kinds, with at most one manager per kind. A
 * registration makes the manager if needed, then creates a task, lists it and starts it; from
 * there the repeating timer ticks the listed tasks and the routing table until the manager has
 * been idle too long. Results travel the other way, through the two notify functions to the
 * registered handlers. dk_init_module has to come first, because managers and tasks rely on the
 * settings, the logic table and the slabs it prepares.
 */
#include "res_query/dk_res_query/dk_manager.h"

#include <algorithm>
#include <cstring>

#include "asyn_frame/msg.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "res_query/dk_res_query/dht_task.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/dk_socket_handler.h"
#include "res_query/dk_res_query/find_node_handler.h"
#include "res_query/dk_res_query/k_bucket.h"
#include "res_query/dk_res_query/k_node.h"
#include "res_query/dk_res_query/kad_task.h"
#include "res_query/dk_res_query/routing_table.h"

namespace {

// Indexed by kind; an entry is null while that kind has no manager.
dk_manager* g_managers[2] = {nullptr, nullptr};
dht_res_handler g_dht_handler = nullptr;
kad_res_handler g_kad_handler = nullptr;

// Either match is enough: the same requester, or the same key under another requester. With a null
// key only the requester counts, which is how a search is found again after its registration.
dk_task* find_task(dk_manager* m, void* requester, const u8* key, u32 key_len) {
  for (dk_task* task : m->_tasks) {
    if (task->_requester == requester) return task;
    if (key != nullptr && task->_key_len == key_len && std::memcmp(task->_key, key, key_len) == 0) {
      return task;
    }
  }
  return nullptr;
}

// This also runs after a failed dk_init_module, so each call here may come without its own init
// having run.
void undo_module(void) {
  sh_uninit_slabs();
  fnh_uninit_slabs();
  kb_uninit_slabs();
  k_node_uninit_slabs();
  dk_task_clear_logic_func();
  dk_setting_uninit();
}

}  // namespace

void dk_manager_time_out(msg_info* info, s32 errcode, s16 /*remain_count*/, u32 /*elapsed*/,
                         u32 /*msgid*/) {
  // Only a real expiry counts as a tick; any other code returns before the manager is looked up.
  if (errcode != MSG_ERR_TIMEOUT) return;
  // The timer carries the kind and not a pointer, so a tick that arrives after the manager is gone
  // finds null.
  const u32 kind = static_cast<u32>(info->user_data);
  dk_manager* m = dk_manager_ptr(kind);
  if (m == nullptr) return;
  // The idle count is still that of the previous tick, so the table is also updated on the first
  // tick after the last search left, and then no more until a tick has seen a task again.
  if (m->_idle_count == 0 && rt_ptr(kind) != nullptr) rt_update(rt_ptr(kind));
  // A task's tick may not unregister tasks; a copy keeps the walk safe all the same.
  const std::vector<dk_task*> tasks = m->_tasks;
  for (dk_task* task : tasks) dk_task_timeout(task);
  if (!m->_tasks.empty()) {
    m->_idle_count = 0;
    return;
  }
  ++m->_idle_count;
  // With a limit of 5 the sixth tick in a row without a task destroys the manager. It must stay
  // the last statement, as m is deleted by it.
  if (m->_idle_count > g_dk_setting._manager_idle_count) dk_manager_destroy(kind);
}

// An existing manager is a success, so each registration can call this. The parts are made in the
// order socket, table, timer, and a failure takes back those already made; the entry is set last,
// so a failed start leaves it null.
int dk_manager_create(u32 kind) {
  if (kind > DK_TYPE_KAD) return -1;
  if (g_managers[kind] != nullptr) return SUCCESS;
  int ret = sh_create(kind);
  if (ret != SUCCESS) return ret;
  ret = dk_routing_table_create(kind);
  if (ret != SUCCESS) {
    sh_try_destory(kind);
    return ret;
  }
  auto* m = new dk_manager;
  m->_kind = kind;
  ret = start_timer(dk_manager_time_out, MSG_REPEAT_FOREVER, g_dk_setting._time_out_interval, 0,
                    kind, &m->_timer_id);
  if (ret != SUCCESS) {
    delete m;
    dk_routing_table_destory(kind);
    sh_try_destory(kind);
    return ret;
  }
  g_managers[kind] = m;
  return SUCCESS;
}

int dk_manager_destroy(u32 kind) {
  dk_manager* m = dk_manager_ptr(kind);
  if (m == nullptr) return SUCCESS;
  // The entry is cleared first, so that whatever asks for this manager during the teardown finds
  // none.
  g_managers[kind] = nullptr;
  dk_routing_table_destory(kind);
  sh_try_destory(kind);
  for (dk_task* task : m->_tasks) dk_task_destory(task);
  cancel_timer(m->_timer_id);
  delete m;
  return SUCCESS;
}

dk_manager* dk_manager_ptr(u32 kind) { return kind > DK_TYPE_KAD ? nullptr : g_managers[kind]; }

int dk_init_module(void) {
  dht_reset_counters();
  int ret = dk_setting_init();
  if (ret == SUCCESS) {
    ret = dk_task_set_logic_func(DK_TYPE_DHT, dht_task_logic_create, dht_task_logic_init,
                                 dht_task_logic_update, dht_task_logic_uninit,
                                 dht_task_logic_destory);
  }
  if (ret == SUCCESS) {
    ret = dk_task_set_logic_func(DK_TYPE_KAD, kad_task_logic_create, kad_task_logic_init,
                                 kad_task_logic_update, kad_task_logic_uninit,
                                 kad_task_logic_destory);
  }
  if (ret == SUCCESS) ret = k_node_init_slabs();
  if (ret == SUCCESS) ret = fnh_init_slabs();
  if (ret == SUCCESS) ret = kb_init_slabs();
  if (ret == SUCCESS) ret = sh_init_slabs();
  if (ret != SUCCESS) undo_module();
  return ret;
}

int dk_uninit_module(void) {
  // The managers go before undo_module, while the logic table and the slabs used by their tasks
  // and nodes still exist.
  dk_manager_destroy(DK_TYPE_DHT);
  dk_manager_destroy(DK_TYPE_KAD);
  undo_module();
  g_dht_handler = nullptr;
  g_kad_handler = nullptr;
  return SUCCESS;
}

int dk_force_release(void) { return sh_force_release(); }

int dk_register_qeury(const u8* key, u32 key_len, void* requester, u64 file_size, u32 kind) {
  if (kind > DK_TYPE_KAD || key == nullptr) return -1;
  int ret = dk_manager_create(kind);
  if (ret != SUCCESS) return ret;
  dk_manager* m = dk_manager_ptr(kind);
  // The check covers the key too, so a second requester for the same hash is refused with 19460
  // and does not share the running search.
  if (find_task(m, requester, key, key_len) != nullptr) return DK_ERR_QUERY_EXIST;
  dk_task* task = nullptr;
  ret = dk_create_task(kind, key, key_len, requester, &task);
  if (ret != SUCCESS) return ret;
  // The file size has to be in the task before it starts below.
  if (kind == DK_TYPE_KAD) kad_task_set_file_size(task, file_size);
  m->_tasks.push_back(task);
  return dk_task_start(task);
}

int dk_unregister_qeury(void* requester, u32 kind) {
  dk_manager* m = dk_manager_ptr(kind);
  if (m == nullptr) return SUCCESS;
  dk_task* task = find_task(m, requester, nullptr, 0);
  if (task == nullptr) return SUCCESS;
  // The task leaves the list before it is destroyed, so no tick can meet a dead pointer. An
  // unknown requester is a success, which makes a second call harmless.
  std::erase(m->_tasks, task);
  return dk_task_destory(task);
}

int dht_add_routing_nodes(void* requester, list* nodes) {
  dk_manager* m = dk_manager_ptr(DK_TYPE_DHT);
  if (m == nullptr || nodes == nullptr) return SUCCESS;
  dk_task* task = find_task(m, requester, nullptr, 0);
  if (task == nullptr) return SUCCESS;
  for (list_node* it = list_begin(nodes); it != list_end(nodes); it = it->_next) {
    const auto* node = static_cast<const tp_dht_node*>(it->_data);
    // Each node serves twice: the ping gives it a chance to enter the routing table, and the
    // lookup gets it as a candidate at once. Neither result is checked, so one refused node does
    // not stop the rest; the list stays the caller's.
    rt_ping_node(DK_TYPE_DHT, node->_ip, node->_port, 0, 1);
    dht_add_node(task, node->_ip, node->_port);
  }
  return SUCCESS;
}

int kad_add_routing_node(u32 ip, u16 udp_port, u8 version) {
  return rt_ping_node(DK_TYPE_KAD, ip, udp_port, version, 1);
}

// There is one handler per kind: a later registration replaces the earlier one, and null stops the
// delivery.
int dht_register_res_handler(dht_res_handler handler) {
  g_dht_handler = handler;
  return SUCCESS;
}

int kad_register_res_handler(kad_res_handler handler) {
  g_kad_handler = handler;
  return SUCCESS;
}

void dht_res_nofity(void* requester, u32 ip, u16 port) {
  // Without a handler the found peer is dropped, not kept for later.
  if (g_dht_handler != nullptr) g_dht_handler(requester, ip, port);
}

void kad_res_nofity(void* requester, const u8* id, emule_tag_list* tags) {
  if (g_kad_handler != nullptr) g_kad_handler(requester, id, tags);
}
