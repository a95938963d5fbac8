/*
 * Tracks the registered connect managers and their shared resource count, and switches all their
 * pipes off and on. Managers register after gcm_init_struct; a pause then walks the list, closing
 * pipes and moving resources back to candidates, and a resume walks it again to create pipes. The
 * cm_ functions at the end only forward to the functions above them.
 */
#include "connect_manager/global_connect_manager.h"

#include <new>

#include "common/mempool.h"
#include "common/url.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/connect_manager_imp.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"

namespace {

// Null before gcm_init_struct and after gcm_uninit_struct; the functions below accept that and
// treat it as no managers and a count of 0.
global_connect_manager* g_gcm = nullptr;
// Kept outside the record, so a pause is remembered even when no record exists.
u8 g_is_pause_global_pipes = 0;

// An HTTP resource whose URL host is a private-network address.
bool is_private_http_res(resource* res) {
  if (res == nullptr || res->_resource_type != HTTP_RESOURCE) return false;
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  url_object* url = ops->server_get_url_object != nullptr ? ops->server_get_url_object(res) : nullptr;
  return url != nullptr && ob_check_if_in_nat_host(url->host) == 1;
}

// Filter for cm_destroy_pipe_list: 1 spares the pipe, 0 lets it be closed.
s32 keep_private_http_pipe(void*, data_pipe* pipe) {
  return pipe->_data_pipe_type == HTTP_PIPE && is_private_http_res(pipe->_p_resource) ? 1 : 0;
}

void pause_manager(connect_manager* cm) {
  cm_destroy_pipe_list(cm, &cm->_working_server_pipe_list, 0, keep_private_http_pipe, nullptr);
  cm_destroy_pipe_list(cm, &cm->_connecting_server_pipe_list, 1, keep_private_http_pipe, nullptr);
  cm_destroy_pipe_list(cm, &cm->_working_peer_pipe_list, 0, nullptr, nullptr);
  cm_destroy_pipe_list(cm, &cm->_connecting_peer_pipe_list, 1, nullptr, nullptr);
  cm_destroy_cdn_pipe_list(cm);
  // Runs after the pipes are closed. The origin resource is named only when its host is private,
  // matching the HTTP pipes spared above.
  cm_move_using_to_candidate(cm, is_private_http_res(cm->_origin_res) ? cm->_origin_res : nullptr);
}

}  // namespace

int gcm_init_struct(void) {
  if (g_gcm != nullptr) return SUCCESS;
  void* block = nullptr;
  const int ret = ob_malloc(sizeof(global_connect_manager), &block);
  if (ret != SUCCESS) return ret;
  g_gcm = new (block) global_connect_manager{};
  list_init(&g_gcm->_connect_manager_list);
  g_gcm->_res_num = 0;
  g_is_pause_global_pipes = 0;
  return SUCCESS;
}

int gcm_uninit_struct(void) {
  if (g_gcm == nullptr) return SUCCESS;
  list_clear(&g_gcm->_connect_manager_list);
  ob_free(g_gcm);
  g_gcm = nullptr;
  g_is_pause_global_pipes = 0;
  return SUCCESS;
}

int gcm_register_connect_manager(connect_manager* cm) {
  // Without a record this answers success but stores nothing, so a later pause would not reach the
  // manager.
  if (g_gcm == nullptr || cm == nullptr) return SUCCESS;
  return list_push(&g_gcm->_connect_manager_list, cm);
}

int gcm_unregister_connect_manager(connect_manager* cm) {
  if (g_gcm != nullptr) cm_list_remove(&g_gcm->_connect_manager_list, cm);
  return SUCCESS;
}

int gcm_add_res_num(void) {
  if (g_gcm != nullptr) ++g_gcm->_res_num;
  return SUCCESS;
}

int gcm_sub_res_num(void) {
  // The count is unsigned: going below 0 would wrap to 4294967295 and make gcm_is_need_more_res
  // refuse further resources.
  if (g_gcm != nullptr && g_gcm->_res_num > 0) --g_gcm->_res_num;
  return SUCCESS;
}

u32 gcm_get_res_num(void) { return g_gcm != nullptr ? g_gcm->_res_num : 0; }

// The limit itself is already full: with a limit of 10, a count of 9 answers 1 and a count of 10
// answers 0.
u32 gcm_is_need_more_res(void) { return gcm_get_res_num() < cm_max_res_num() ? 1 : 0; }

u32 gcm_is_global_strategy(void) { return 0; }

int pause_global_pipes(void) {
  if (g_is_pause_global_pipes != 0) return SUCCESS;
  if (g_gcm != nullptr) {
    list* managers = &g_gcm->_connect_manager_list;
    // _next is read after the manager has been paused, so pausing must not unregister that
    // manager.
    for (list_node* node = list_begin(managers); node != list_end(managers); node = node->_next) {
      pause_manager(static_cast<connect_manager*>(node->_data));
    }
  }
  g_is_pause_global_pipes = 1;
  return SUCCESS;
}

int resume_global_pipes(void) {
  if (g_is_pause_global_pipes == 0) return SUCCESS;
  // Cleared before the round, so code that asks is_pause_global_pipes while pipes are being
  // created sees 0.
  g_is_pause_global_pipes = 0;
  if (g_gcm == nullptr) return SUCCESS;
  list* managers = &g_gcm->_connect_manager_list;
  for (list_node* node = list_begin(managers); node != list_end(managers); node = node->_next) {
    cm_create_pipes(static_cast<connect_manager*>(node->_data));
  }
  return SUCCESS;
}

u32 is_pause_global_pipes(void) { return g_is_pause_global_pipes; }

int cm_pause_global_pipes(void) { return pause_global_pipes(); }

int cm_resume_global_pipes(void) { return resume_global_pipes(); }

u32 cm_is_global_need_more_res(void) { return gcm_is_need_more_res(); }
