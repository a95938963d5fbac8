// eMule sources of a build without eMule download.
#include "emule/emule_pipe.h"

#include "connect_manager/resource.h"
#include "p2p_data_pipe/peer_hash.h"

// Stands in for the eMule pipe interface when the feature is absent: creating or opening fails
// with -1 and nulls the output, while close and speed calls report success. Only the peer hash
// does real work.
int emule_resource_create(resource** out, u32 /*user_id*/, u16 /*tcp_port*/, u32 /*second_ip*/,
                          u16 /*second_port*/) {
  if (out != nullptr) *out = nullptr;
  return -1;
}

int emule_resource_destroy(resource** res) {
  if (res == nullptr || *res == nullptr || get_resource_type(*res) != EMULE_RESOURCE_TYPE) {
    return -1;
  }
  *res = nullptr;
  return SUCCESS;
}

// Hashes six bytes, the user id and then the port, both low byte first whatever the machine's byte
// order: id 0x04030201 and port 0x1236 give 01 02 03 04 36 12. The output pointer may be null.
u32 emule_get_peer_hash_value(u32 user_id, u16 port, u32* out) {
  const u8 bytes[6] = {static_cast<u8>(user_id), static_cast<u8>(user_id >> 8),
                       static_cast<u8>(user_id >> 16), static_cast<u8>(user_id >> 24),
                       static_cast<u8>(port), static_cast<u8>(port >> 8)};
  const u32 h = peer_hash_key(peer_hash_mix_signed(0, bytes, sizeof(bytes)));
  if (out != nullptr) *out = h;
  return h;
}

int emule_pipe_create(data_pipe** out, emule_data_manager* /*edm*/, resource* /*res*/) {
  if (out != nullptr) *out = nullptr;
  return -1;
}

int emule_pipe_open(data_pipe* /*pipe*/) { return -1; }

int emule_pipe_close(data_pipe* /*pipe*/) { return SUCCESS; }

int emule_pipe_get_speed(data_pipe* /*pipe*/) { return SUCCESS; }

s32 emule_can_abandon_resource(void* /*data_manager*/, resource* /*res*/) { return 1; }
