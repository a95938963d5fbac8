// The connect manager's side of the dispatcher: its round and its pipe lists.
#include "dispatcher/dispatcher.h"

namespace {
const ds_connect_manager_ops g_no_manager_ops = {nullptr, nullptr, nullptr};
}  // namespace

const ds_connect_manager_ops* ds_default_connect_manager_ops(void) { return &g_no_manager_ops; }
