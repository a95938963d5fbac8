// The P2P kind's entry in the connect manager's kind table.
#include "connect_manager/cm_kind_table.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_data_pipe/p2p_pipe_internal.h"

namespace {

// Fills the table through which the connect manager drives peers of this kind. Most slots take the
// module's functions directly; the small adapters cover slots whose signature or answer differs. A
// pipe created through the table gets no accepted device, so it has to open its own connection.
int create_pipe(void* dm, resource* res, data_pipe** out) {
  return p2p_pipe_create(dm, res, out, nullptr);
}
u32 no_range(resource*) { return 0; }
s32 no_file_name(resource*, char*, u32, u32) { return 0; }
// The id length is passed as a constant, not measured, so peer_id must have 16 readable bytes; a
// null id gives -1.
s32 peer_hash(const char* peer_id, u32 ip, u16 tcp_port, u32* hash) {
  return get_peer_hash_value(peer_id, P2P_PEER_ID_LEN, ip, tcp_port, hash);
}
// The kind is not checked here: a resource of another kind would be read with the wrong layout.
void peer_address(const resource* res, u32* ip, u16* tcp_port) {
  const auto* peer = reinterpret_cast<const p2p_resource*>(res);
  *ip = peer->_ip;
  *tcp_port = peer->_tcp_port;
}

// Fields not set stay null: the connect manager asks this kind nothing there.
constexpr cm_kind_ops make_ops() {
  cm_kind_ops ops{};
  ops.p2p_res_create = p2p_resource_create;
  ops.res_destroy = p2p_resource_destroy;
  ops.res_is_support_range = no_range;
  ops.res_get_file_name = no_file_name;
  ops.pipe_create = create_pipe;
  ops.pipe_open = p2p_pipe_open;
  ops.pipe_close = p2p_pipe_close;
  ops.pipe_records_in_use = p2p_pipe_records_in_use;
  ops.pipe_get_speed = p2p_pipe_get_speed;
  ops.pipe_change_ranges = p2p_pipe_change_ranges;
  ops.pipe_is_ever_unchoke = p2p_is_ever_unchoke;
  ops.peer_get_capability = p2p_get_capability;
  ops.peer_get_from = p2p_get_from;
  ops.peer_get_level = p2p_get_res_level;
  ops.peer_get_address = peer_address;
  ops.peer_is_same = is_peer_res_equal;
  ops.peer_copy_lack_info = p2p_resource_copy_lack_info;
  ops.p2p_peer_hash = peer_hash;
  return ops;
}

}  // namespace

extern const cm_kind_ops p2p_kind_ops = make_ops();
