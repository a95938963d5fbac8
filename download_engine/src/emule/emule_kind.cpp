// The eMule source kind's entry in the connect manager's kind table.
#include "connect_manager/cm_kind_table.h"
#include "emule/emule_pipe/emule_pipe.h"

namespace {

int create_pipe(void* dm, resource* res, data_pipe** out) {
  return emule_pipe_create(out, static_cast<emule_data_manager*>(dm), res);
}
u32 no_range(resource*) { return 0; }
s32 no_file_name(resource*, char*, u32, u32) { return 0; }

// Fields not set stay null: the connect manager asks this kind nothing there.
constexpr cm_kind_ops make_ops() {
  cm_kind_ops ops{};
  ops.emule_res_create = emule_resource_create;
  ops.res_destroy = emule_resource_destroy;
  ops.res_is_support_range = no_range;
  ops.res_get_file_name = no_file_name;
  ops.pipe_create = create_pipe;
  ops.pipe_open = emule_pipe_open;
  ops.pipe_close = emule_pipe_close;
  ops.pipe_get_speed = emule_pipe_get_speed;
  ops.pipe_change_ranges = emule_pipe_change_ranges;
  ops.pipe_records_in_use = emule_pipe_records_in_use;
  ops.emule_peer_hash = emule_get_peer_hash_value;
  return ops;
}

}  // namespace

extern const cm_kind_ops emule_kind_ops = make_ops();
