// The BitTorrent peer kind's entry in the connect manager's kind table.
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "connect_manager/cm_kind_table.h"

namespace {

// Fills the table of function pointers through which the connect manager reaches BitTorrent peers.
// Functions whose signatures already fit are entered directly, while small adapters cast the
// untyped data manager or settle the integer type. Range support and file names get constant zero
// answers.
int create_pipe(void* dm, resource* res, data_pipe** out) {
  return bt_pipe_create(static_cast<bt_data_manager*>(dm), res, out);
}
// Zero for every resource, without looking at it.
u32 no_range(resource*) { return 0; }
s32 no_file_name(resource*, char*, u32, u32) { return 0; }
s32 notify_have_piece(data_pipe* pipe, u32 piece_index) {
  return bt_pipe_notify_have_piece(pipe, piece_index);
}
s32 update_can_download_range(data_pipe* pipe) { return bt_pipe_update_can_download_range(pipe); }

// Fields not set stay null: the connect manager asks this kind nothing there.
constexpr cm_kind_ops make_ops() {
  cm_kind_ops ops{};
  ops.bt_res_create = bt_resource_create;
  ops.res_destroy = bt_resource_destroy;
  ops.res_is_support_range = no_range;
  ops.res_get_file_name = no_file_name;
  ops.pipe_create = create_pipe;
  ops.pipe_open = bt_pipe_open;
  ops.pipe_close = bt_pipe_close;
  ops.pipe_get_speed = bt_pipe_get_speed;
  ops.pipe_records_in_use = bt_pipe_records_in_use;
  ops.pipe_is_ever_unchoke = bt_pipe_is_ever_unchoke;
  ops.pipe_notify_have_piece = notify_have_piece;
  ops.pipe_update_can_download_range = update_can_download_range;
  ops.bt_peer_hash = bt_get_peer_hash_value;
  ops.pipe_set_magnet_mode = bt_pipe_set_magnet_mode;
  return ops;
}

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes the table visible to
// other translation units.
extern const cm_kind_ops bt_kind_ops = make_ops();
