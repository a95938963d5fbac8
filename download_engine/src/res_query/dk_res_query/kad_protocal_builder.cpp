// The KAD packets that the engine sends.
#include <cstring>

#include "common/bytebuffer.h"
#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "common/ob_utility.h"
#include "emule/emule_utility/emule_tag.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/routing_table.h"

namespace {

// Ids are kept in plain byte order in memory and regrouped only here, on their way into a packet.
int put_id(char** cursor, s32* room, const u8* id) {
  u8 encoded[DK_KAD_ID_LEN];
  kad_write_id(encoded, id);
  return ob_set_bytes(cursor, room, reinterpret_cast<const char*>(encoded), DK_KAD_ID_LEN);
}

// Returns the table's own bytes, not a copy, and null while there is no KAD table or its id is not
// 128 bits long. Callers must treat null as unable to build the packet.
const u8* local_id() {
  const dk_routing_table* table = rt_ptr(DK_TYPE_KAD);
  if (table == nullptr) return nullptr;
  const k_distance* id = rt_get_local_id(table);
  return k_distance_bit_count(id) == DK_KAD_ID_LEN * 8 ? k_distance_bytes(id) : nullptr;
}

int put_u32_tag(char** cursor, s32* room, u8 name, u32 value) {
  // The tag name is a single byte passed as a one-character string.
  const char text[2] = {static_cast<char>(name), 0};
  emule_tag* tag = nullptr;
  int ret = emule_create_u32_tag(&tag, text, value);
  if (ret != SUCCESS) return ret;
  ret = emule_tag_to_buffer(tag, cursor, room);
  // The tag is only needed for the encoding and is destroyed whether or not it fitted.
  emule_destroy_tag(tag);
  return ret;
}

// 0xE4 and the opcode at the start of the work buffer.
char* start(char* work, s32* room, u8 opcode) {
  char* cursor = work;
  ob_set_int8(&cursor, room, static_cast<s8>(KAD_PROTOCOL));
  ob_set_int8(&cursor, room, static_cast<s8>(opcode));
  return cursor;
}

}  // namespace

void kad_write_id(u8* out, const u8* id) {
  // Reverses the bytes inside each group of four and leaves the groups in place: 00 01 02 03
  // becomes 03 02 01 00, and out[4] comes from id[7]. Applying it twice gives the id back, so
  // reading and writing share it. out and id must not overlap.
  for (u32 group = 0; group < 4; ++group) {
    for (u32 i = 0; i < 4; ++i) out[group * 4 + i] = id[group * 4 + 3 - i];
  }
}

// Form 1 writes 25 bytes: id, address, UDP port, TCP port and a zero byte. Form 2 writes id, TCP
// port, version and a tag list. Each step runs only if the one before succeeded, so the first
// error is what the caller gets.
int kad_fill_my_detail(u32 form, char** cursor, s32* room) {
  const u8* id = local_id();
  if (id == nullptr) return DK_ERR_NO_ROUTING_TABLE;
  int ret = put_id(cursor, room, id);
  if (form == 1) {
    if (ret == SUCCESS) {
      ret = ob_set_int32_to_lt(cursor, room, static_cast<s32>(ob_ntohl(ob_get_local_ip())));
    }
    if (ret == SUCCESS) {
      ret = ob_set_int16_to_lt(cursor, room, static_cast<s16>(g_dk_setting._kad_udp_port));
    }
    if (ret == SUCCESS) ret = ob_set_int16_to_lt(cursor, room, KAD_TCP_PORT_FIELD);
    if (ret == SUCCESS) ret = ob_set_int8(cursor, room, 0);
    return ret;
  }
  if (ret == SUCCESS) ret = ob_set_int16_to_lt(cursor, room, KAD_TCP_PORT_FIELD);
  if (ret == SUCCESS) ret = ob_set_int8(cursor, room, KAD_VERSION);
  // The number of tags that follow; it must change together with the two calls below.
  if (ret == SUCCESS) ret = ob_set_int8(cursor, room, 2);
  if (ret == SUCCESS) ret = put_u32_tag(cursor, room, 0xF4, 0);
  if (ret == SUCCESS) ret = put_u32_tag(cursor, room, 0xF5, 0);
  return ret;
}

int kad_build_ping_cmd(const node_info* node, char** bytes, u32* length) {
  if (node == nullptr) return -1;
  const bool ready = rt_is_ready(DK_TYPE_KAD) != 0;
  const bool kad2 = node->_version > 1;
  char work[DK_CMD_BUFFER_SIZE];
  s32 room = sizeof(work);
  // The node's version picks the dialect (0 and 1 are KAD1) and the table's state the purpose: a
  // ready table sends a hello, 0x11 or 0x10, and one that is not ready a bootstrap request, 0x01
  // or 0x00.
  const u8 opcode = kad2 ? (ready ? 0x11 : 0x01) : (ready ? 0x10 : 0x00);
  char* cursor = start(work, &room, opcode);
  // The KAD2 bootstrap request has no body and goes out as two bytes; the other three need the
  // local details and so fail without a local id.
  if (!(kad2 && !ready)) {
    const int ret = kad_fill_my_detail(kad2 ? 2 : 1, &cursor, &room);
    if (ret != SUCCESS) return ret;
  }
  return dk_get_cmd_buffer(work, static_cast<u32>(cursor - work), bytes, length);
}

int kad_build_find_node_cmd(const node_info* candidate, const k_distance* target, u8 lookup_type,
                            char** bytes, u32* length, u32* request_id) {
  u8 type = 0;
  // The type byte is the number of contacts asked for, 11, 2 or 4 depending on the lookup.
  // kad_on_query_find_node reads the same byte as its count.
  switch (lookup_type) {
    case 0: case 1: type = 11; break;
    case 2: case 3: case 8: type = 2; break;
    case 4: case 5: case 6: case 7: type = 4; break;
    default: return DK_ERR_KAD_BAD_TYPE;
  }
  // The candidate's id goes into the packet as the receiver, and a node with another id refuses
  // the request, so a candidate of unknown id cannot be asked.
  if (candidate->_id == nullptr) return DK_ERR_KAD_BAD_ID;
  if (k_distance_bit_count(target) != DK_KAD_ID_LEN * 8) return DK_ERR_KAD_BAD_TYPE;
  char work[DK_CMD_BUFFER_SIZE];
  s32 room = sizeof(work);
  char* cursor = start(work, &room, candidate->_version > 1 ? 0x21 : 0x20);
  ob_set_int8(&cursor, &room, static_cast<s8>(type));
  put_id(&cursor, &room, k_distance_bytes(target));
  put_id(&cursor, &room, candidate->_id);
  *request_id = dk_calc_key(16, 16, k_distance_bytes(target), DK_KAD_ID_LEN);
  return dk_get_cmd_buffer(work, static_cast<u32>(cursor - work), bytes, length);
}

int kad_build_find_source_cmd(u32 /*ip*/, u16 /*port*/, u8 version, const u8* target,
                              u64 file_size, char** bytes, u32* length, u32* request_id) {
  char work[DK_CMD_BUFFER_SIZE];
  s32 room = sizeof(work);
  char* cursor = start(work, &room, version <= 1 ? 0x30 : 0x34);
  put_id(&cursor, &room, target);
  // The file size goes to KAD2 nodes only: their request has 28 bytes, the KAD1 form 19.
  if (version <= 1) {
    ob_set_int8(&cursor, &room, 1);
  } else {
    ob_set_int16_to_lt(&cursor, &room, 0);
    ob_set_int64_to_lt(&cursor, &room, static_cast<s64>(file_size));
  }
  *request_id = dk_calc_key(1024, 1024, target, DK_KAD_ID_LEN);
  return dk_get_cmd_buffer(work, static_cast<u32>(cursor - work), bytes, length);
}

int kad_build_announce_source_cmd(u8 version, const u8* target, emule_tag_list* tags,
                                  char** bytes, u32* length) {
  const u8* id = local_id();
  if (id == nullptr) return DK_ERR_NO_ROUTING_TABLE;
  char work[DK_CMD_BUFFER_SIZE];
  s32 room = sizeof(work);
  char* cursor = start(work, &room, version <= 1 ? 0x40 : 0x44);
  put_id(&cursor, &room, target);
  if (version <= 1) ob_set_int16_to_lt(&cursor, &room, 1);
  put_id(&cursor, &room, id);
  // This changes the caller's list, and has to happen before the list is encoded.
  emule_tag_list_set_count_type(tags, 0);
  // The tags vary in length, so this result is checked: a list that does not fit must not go out
  // cut short.
  const int ret = emule_tag_list_to_buffer(tags, &cursor, &room);
  if (ret != SUCCESS) return ret;
  return dk_get_cmd_buffer(work, static_cast<u32>(cursor - work), bytes, length);
}
