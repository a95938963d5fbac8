// The query to the service's eMule hub. See emule_query.h.
#include "emule/emule_query/emule_query.h"

#include <cstring>

#include "common/bytebuffer_fields.h"
#include "common/mempool.h"
#include "common/ob_peerid.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_packet.h"

namespace {

// Builds the hub query, queues it and spreads its answer. emule_query_emule_info has the request
// built, encrypted and committed with the task as user data; the result function later gets that
// task back, parses the packet and reports through g_hooks. Every outcome for a live task passes
// through the set_state hook. The body built here is 68 bytes, and the packet builder relies on
// that sum matching the fields it writes.
constexpr u32 kBodyLength = 4 + 2 + 2 + (4 + 16) + (4 + 16) + 8 + 4 + 4 + 4;
constexpr u32 kHeaderRoom = 512;

void no_state(download_task*, s32) {}
void no_event(download_task*) {}
void no_cid(download_task*, const u8*, const u8*) {}
emule_data_manager* no_dm(download_task*) { return nullptr; }
// Do-nothing defaults, so the query code can call every hook without a null check.
const emule_query_hooks kDefaults = {no_state, no_event, no_cid, no_dm};
emule_query_hooks g_hooks = kDefaults;

// Reads a 20-byte id behind its u32 length. Any other length fails the reader with -1, which the
// parser returns as its result.
void id20(bb_reader* r, u8* out) {
  u32 n = 0;
  r->get(&n);
  if (r->ok() && n != EMULE_HUB_ID_LENGTH) r->fail(-1);
  r->bytes(out, EMULE_HUB_ID_LENGTH);
}

}  // namespace

void emule_query_set_hooks(const emule_query_hooks* hooks) {
  // Starts again from the defaults, so a null table or a null member switches that hook off
  // instead of keeping an earlier one.
  g_hooks = kDefaults;
  if (hooks == nullptr) return;
  if (hooks->set_state) g_hooks.set_state = hooks->set_state;
  if (hooks->hub_unaware) g_hooks.hub_unaware = hooks->hub_unaware;
  if (hooks->cid_info) g_hooks.cid_info = hooks->cid_info;
  if (hooks->data_manager) g_hooks.data_manager = hooks->data_manager;
}

int emule_query_build_packet(const u8 peer_id[16], const u8 file_hash[16], u64 size, char* out, u32* length) {
  if (peer_id == nullptr || file_hash == nullptr || out == nullptr || length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u32 total = HUB_PACKET_HEADER_LEN + kBodyLength;
  // On entry length is the room in out, on success the bytes written; too little room fails before
  // anything is written.
  if (*length < total) return OB_ERR_BUFFER_SHORT;
  bb_writer w(out, total);
  w.u32v(HUB_VERSION_SHUB);
  w.u32v(0);  // sequence
  w.u32v(kBodyLength);
  w.u32v(0);
  w.u16v(0);
  w.u16v(EMULE_HUB_COMMAND);
  w.block(peer_id, 16);
  w.block(file_hash, 16);
  w.u64v(size);
  w.u32v(1);
  w.u32v(0);  // the extra block, empty
  w.u32v(0);
  *length = total;
  return w.result();
}

int emule_query_build_request(const u8 file_hash[16], u64 size, char** request, u32* length) {
  if (file_hash == nullptr || request == nullptr || length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  char peer_id[PEER_ID_SIZE + 1] = {};
  get_peerid(peer_id, sizeof peer_id);
  // The 16 spare bytes leave room for the encryption, which works in place and may change the
  // packet's length.
  const u32 packet_room = HUB_PACKET_HEADER_LEN + kBodyLength + 16;
  void* block = nullptr;
  int ret = ob_malloc(kHeaderRoom + packet_room, &block);
  if (ret != SUCCESS) return ret;
  // The header's size is known only after encryption, because it needs the final packet length.
  // The packet is therefore built behind 512 reserved bytes and the header is written in front of
  // it afterwards.
  char* packet = static_cast<char*>(block) + kHeaderRoom;
  u32 packet_length = packet_room;
  ret = emule_query_build_packet(reinterpret_cast<const u8*>(peer_id), file_hash, size, packet, &packet_length);
  if (ret == SUCCESS) ret = res_query_aes_encrypt(packet, &packet_length);
  u32 header_length = kHeaderRoom;
  if (ret == SUCCESS) ret = build_http_header(static_cast<char*>(block), &header_length, packet_length, RQ_KIND_EMULE_HUB);
  if (ret != SUCCESS) {
    ob_free(block);
    return ret;
  }
  // Closes the gap between header and packet: with a 200-byte header the packet moves from offset
  // 512 to 200. memmove is needed because a header close to 512 bytes makes the two ranges
  // overlap.
  std::memmove(static_cast<char*>(block) + header_length, packet, packet_length);
  *request = static_cast<char*>(block);
  *length = header_length + packet_length;
  return SUCCESS;
}

int emule_query_parse_answer(const char* packet, u32 length, emule_hub_answer* out) {
  if (packet == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = emule_hub_answer{};
  bb_reader r(const_cast<char*>(packet), static_cast<s32>(length), OB_ERR_BUFFER_SHORT);
  r.skip(HUB_PACKET_HEADER_LEN + 4 + 2 + 2);  // header, reserved, the answer's command
  r.get(&out->_result);
  // The early returns give success when the reader is still good, so callers must look at _result
  // and _has_info before using the hashes; those stay zero or null here.
  if (!r.ok() || out->_result == 0) return r.result();
  r.get(&out->_has_info);
  if (!r.ok() || out->_has_info == 0) return r.result();
  id20(&r, out->_aich);
  const char* set = nullptr;
  r.block(&set, &out->_part_hash_len);
  // Points into the packet, so the answer must not be used after the packet's buffer is gone.
  out->_part_hash = reinterpret_cast<const u8*>(set);
  id20(&r, out->_cid);
  id20(&r, out->_gcid);
  r.skip(12);
  return r.result();
}

int emule_query_emule_info(download_task* task, const u8 file_hash[16], u64 size) {
  char* request = nullptr;
  u32 length = 0;
  int ret = emule_query_build_request(file_hash, size, &request, &length);
  // The task travels as plain user data and comes back in the result function, which treats a null
  // one as cancelled.
  if (ret == SUCCESS) ret = res_query_commit_request(RQ_KIND_EMULE_HUB, 0, &request, length,
                                                     emule_notify_query_emule_info_result, task);
  g_hooks.set_state(task, ret == SUCCESS ? EMULE_QUERY_RUNNING : EMULE_QUERY_ENDED);
  return ret;
}

int emule_notify_query_emule_info_result(s32 error, const char* packet, u32 length, void* user_data) {
  auto* task = static_cast<download_task*>(user_data);
  if (task == nullptr) return SUCCESS;  // cancelled
  if (error != SUCCESS) {
    g_hooks.set_state(task, EMULE_QUERY_ENDED);
    return SUCCESS;
  }
  emule_hub_answer answer;
  const int ret = emule_query_parse_answer(packet, length, &answer);
  if (ret != SUCCESS) {
    // An answer that cannot be read ends the query, so that the task's timer asks again.
    g_hooks.set_state(task, EMULE_QUERY_ENDED);
    return ret;
  }
  // Both forms of "nothing known" are a good answer to the transport, so the call succeeds, but
  // the task is marked ended and told that the hub lacks the file.
  if (answer._result == 0 || answer._has_info == 0) {
    g_hooks.set_state(task, EMULE_QUERY_ENDED);
    g_hooks.hub_unaware(task);
    return SUCCESS;
  }
  g_hooks.set_state(task, EMULE_QUERY_ANSWERED);
  g_hooks.cid_info(task, answer._cid, answer._gcid);
  // A task without a data manager still gets its state and ids. The part hashes are handed over
  // here because they lie in the packet, which this function does not keep.
  if (emule_data_manager* edm = g_hooks.data_manager(task)) {
    emule_set_hub_info(edm, answer._cid, answer._gcid);
    emule_set_part_hash(edm, answer._part_hash, answer._part_hash_len);
    emule_set_aich_hash(edm, answer._aich, EMULE_HUB_ID_LENGTH);
  }
  return SUCCESS;
}
