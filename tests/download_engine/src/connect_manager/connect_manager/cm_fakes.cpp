/*
 * Builds heap records for resources and pipes and tracks the live ones in one shared state.
 * install_fakes resets that state and puts the fake functions into the HTTP and P2P kind tables,
 * after which the connect manager reaches them through those tables. Create functions add a record
 * to its live set, and the destroy and close functions take it out before freeing it, so whatever
 * remains in a set has not been released.
 */
#include "cm_fakes.h"

#include <cstring>

#include "common/mempool.h"
#include "common/url.h"
#include "http_data_pipe/http_protocol.h"

namespace cmtest {

fake_state& fakes() {
  static fake_state state;
  return state;
}

namespace {

// The pipe type follows from the resource type, which lets one create function serve both kinds.
u32 pipe_kind_of(const resource* res) { return res->_resource_type + 100; }

int fake_server_res(const char* url, u32 url_len, const char*, u32, u32 is_origin,
                    resource** out) {
  auto* res = new http_resource{};
  init_resource_info(&res->_base, HTTP_RESOURCE);
  // A URL that does not parse ends here, before the record enters the live set, so the failure
  // leaves nothing to release.
  if (ob_url_to_object(url, url_len, &res->_url) != 0) {
    delete res;
    *out = nullptr;
    return HTTP_ERR_BAD_URL;
  }
  res->_is_origin = is_origin;
  res->_is_support_range = 1;
  if (is_origin) res->_base._level = RESOURCE_MAX_LEVEL;
  fakes().resources.insert(&res->_base);
  *out = &res->_base;
  return 0;
}

int fake_p2p_res(resource** out, const char* peer_id, const u8* gcid, u64 file_size,
                 u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from) {
  auto* res = new p2p_resource{};
  init_resource_info(&res->_base, P2P_RESOURCE);
  // Copies P2P_PEER_ID_LEN bytes unconditionally, so the caller must pass an id at least that
  // long. A null gcid is accepted and leaves the field zeroed.
  std::memcpy(res->_peer_id, peer_id, P2P_PEER_ID_LEN);
  if (gcid != nullptr) std::memcpy(res->_gcid, gcid, P2P_GCID_LEN);
  res->_file_size = file_size;
  res->_peer_capability = capability;
  res->_ip = ip;
  res->_tcp_port = tcp_port;
  res->_udp_port = udp_port;
  res->_res_from = from;
  res->_base._level = level;
  fakes().resources.insert(&res->_base);
  *out = &res->_base;
  return 0;
}

int fake_res_destroy(resource** res) {
  // The set is checked before the pointer is followed, so a record already destroyed is refused
  // without being read.
  if (fakes().resources.erase(*res) != 1) return -1;  // a double destroy shows as a leak check
  if ((*res)->_resource_type == HTTP_RESOURCE) {
    // The cast back to the full record relies on _base being its first member, and delete needs
    // the type that was allocated.
    auto* http = reinterpret_cast<http_resource*>(*res);
    ob_free(http->_cookies);
    delete http;
  } else {
    delete reinterpret_cast<p2p_resource*>(*res);
  }
  *res = nullptr;
  return 0;
}

u32 fake_range(resource* res) {
  return reinterpret_cast<http_resource*>(res)->_is_support_range;
}

s32 fake_file_name(resource* res, char* buffer, u32 size, u32) {
  const url_object* url = &reinterpret_cast<http_resource*>(res)->_url;
  const char* name = url_object_file_name(url);
  // The terminating zero must fit too: "big.bin" has 7 characters and needs a size of 8. With 7
  // the answer is 0 and the buffer stays unwritten.
  if (name == nullptr || url->file_name_len + 1 > size) return 0;
  std::memcpy(buffer, name, url->file_name_len);
  buffer[url->file_name_len] = 0;
  return 1;
}

int fake_pipe_create(void* dm, resource* res, data_pipe** out) {
  auto* pipe = new data_pipe{};
  init_pipe_info(pipe, pipe_kind_of(res), res, dm);
  fakes().pipes.insert(pipe);
  // Closing a pipe does not lower this count, unlike the live set.
  ++fakes().pipes_made[res];
  *out = pipe;
  return 0;
}

int fake_pipe_open(data_pipe* pipe) {
  // A scripted error leaves the pipe's state alone and the pipe alive, so it still has to be
  // closed.
  if (fakes().open_result != 0) return fakes().open_result;
  pipe->_pipe_state = PIPE_CONNECTING;
  return 0;
}

int fake_pipe_close(data_pipe* pipe) {
  // Counts attempts, including those refused just below for an unknown pipe.
  ++fakes().closes;
  if (fakes().pipes.erase(pipe) != 1) return -1;
  uninit_pipe_info(pipe);
  delete pipe;
  // The pipe is already freed here, even when the scripted result is an error.
  return fakes().close_result;
}

// The test sets the speed field itself.
int fake_pipe_speed(data_pipe*) { return 0; }

}  // namespace

void install_fakes() {
  // Replacing the state forgets live records without freeing them, so install before creating any.
  fakes() = fake_state{};
  // The fake resources are the kinds' own records, so the kinds' questions about them (a peer's
  // origin, a server's URL) are the real ones; the fake pipes take no ranges.
  cm_kind_ops server = http_kind_ops;
  server.server_res_create = fake_server_res;
  server.res_destroy = fake_res_destroy;
  server.res_is_support_range = fake_range;
  server.res_get_file_name = fake_file_name;
  server.pipe_change_ranges = nullptr;
  cm_kind_ops peer = p2p_kind_ops;
  peer.p2p_res_create = fake_p2p_res;
  peer.res_destroy = fake_res_destroy;
  peer.res_is_support_range = nullptr;
  peer.res_get_file_name = nullptr;
  peer.pipe_change_ranges = nullptr;
  for (cm_kind_ops* kind : {&server, &peer}) {
    kind->pipe_create = fake_pipe_create;
    kind->pipe_open = fake_pipe_open;
    kind->pipe_close = fake_pipe_close;
    kind->pipe_get_speed = fake_pipe_speed;
  }
  cm_kind_table_set(CM_KIND_HTTP, &server);
  cm_kind_table_set(CM_KIND_P2P, &peer);
}

// The result is a copy, so a caller can close pipes while walking it. Its order follows the set's
// pointer order, not the order of creation.
std::vector<data_pipe*> pipes_of(resource* res) {
  std::vector<data_pipe*> out;
  for (data_pipe* pipe : fakes().pipes) {
    if (pipe->_p_resource == res) out.push_back(pipe);
  }
  return out;
}

}  // namespace cmtest
