// The connect manager's side of the dispatcher: its round and its pipe lists.
#include "connect_manager/connect_manager_interface.h"
#include "dispatcher/dispatcher.h"

namespace {

// Maps a ds_pipe_list_kind to the manager's own list, which is returned as it is and not copied.
// An unknown kind gives null, which classify_list skips.
list* pipe_list(connect_manager* cm, u32 kind) {
  switch (kind) {
    case DS_WORKING_SERVER_PIPES:
      return cm_get_working_server_pipe_list(cm);
    case DS_CONNECTING_SERVER_PIPES:
      return cm_get_connecting_server_pipe_list(cm);
    case DS_WORKING_PEER_PIPES:
      return cm_get_working_peer_pipe_list(cm);
    case DS_CONNECTING_PEER_PIPES:
      return cm_get_connecting_peer_pipe_list(cm);
    case DS_CDN_PIPES:
      return cm_get_cdn_pipe_list(cm);
    default:
      return nullptr;
  }
}

// Filled by position, so the order has to follow the members of ds_connect_manager_ops.
const ds_connect_manager_ops g_manager_ops = {cm_create_pipes, cm_get_connect_manager_list,
                                              pipe_list};

}  // namespace

// The table is static, so the pointer stays valid throughout the program.
const ds_connect_manager_ops* ds_default_connect_manager_ops(void) { return &g_manager_ops; }
