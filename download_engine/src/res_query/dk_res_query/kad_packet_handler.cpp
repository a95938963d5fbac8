// The KAD socket's receive handling: bootstrap and hello packets bring nodes into the table,
// find-node requests are answered from it, find-node answers go to the lookup that asked and
// source answers to the search that asked.
#include <cstring>
#include <vector>

#include "common/bytebuffer.h"
#include "common/mempool.h"
#include "common/ob_utility.h"
#include "emule/emule_utility/emule_tag.h"
#include "interface/ob_zlib.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/dk_socket_handler.h"
#include "res_query/dk_res_query/find_source_handler.h"
#include "res_query/dk_res_query/kad_task.h"
#include "res_query/dk_res_query/routing_table.h"

namespace {

// Read position in a packet and the bytes left after it. The reading functions get both by
// address, so each read goes on where the last one ended.
struct reader {
  char* cursor;
  s32 left;
};

int read_id(reader* r, u8* id) {
  // The swap needs a second buffer: kad_write_id would overwrite bytes it still has to read if it
  // worked in place. On a short packet id is left untouched.
  u8 raw[DK_KAD_ID_LEN];
  const int ret = ob_get_bytes(&r->cursor, &r->left, reinterpret_cast<char*>(raw), DK_KAD_ID_LEN);
  if (ret == SUCCESS) kad_write_id(id, raw);  // the group order is its own inverse
  return ret;
}

// The wire holds the address as a little-endian number, the engine keeps it in network order: the
// bytes 04 03 02 01 read as 0x01020304, which becomes 1.2.3.4.
int read_ip(reader* r, u32* ip) {
  u32 value = 0;
  const int ret = ob_get_int32_from_lt(&r->cursor, &r->left, &value);
  if (ret == SUCCESS) *ip = ob_htonl(value);
  return ret;
}

int read_contact(reader* r, kad_contact* c) {
  int ret = read_id(r, c->_id);
  if (ret == SUCCESS) ret = read_ip(r, &c->_ip);
  if (ret == SUCCESS) ret = ob_get_int16_from_lt(&r->cursor, &r->left, &c->_udp_port);
  if (ret == SUCCESS) ret = ob_get_int16_from_lt(&r->cursor, &r->left, &c->_tcp_port);
  if (ret == SUCCESS) ret = ob_get_int8(&r->cursor, &r->left, &c->_version);
  return ret;
}

// count comes from the packet, so the vector grows only by contacts actually decoded, and a count
// larger than the data ends in the reader's error. The contacts read until then stay in out; the
// callers discard them on failure.
int read_contacts(reader* r, u32 count, std::vector<kad_contact>* out) {
  for (u32 i = 0; i < count; ++i) {
    kad_contact c{};
    const int ret = read_contact(r, &c);
    if (ret != SUCCESS) return ret;
    out->push_back(c);
  }
  return SUCCESS;
}

// A node record of the KAD kind offered to the table (freed when not taken).
void enter_table(const u8* id, u32 ip, u16 udp_port, u16 tcp_port, u8 version) {
  dk_routing_table* table = rt_ptr(DK_TYPE_KAD);
  if (table == nullptr) return;
  k_node* node = nullptr;
  if (k_node_create(DK_TYPE_KAD, id, DK_KAD_ID_LEN, ip, udp_port, &node) != SUCCESS) return;
  // The remaining fields are filled in before the offer, because on success the record belongs to
  // the table.
  node->_tcp_port = tcp_port;
  node->_version = version;
  if (rt_add_rout_node(table, node) != SUCCESS) k_node_destory(node);
}

// Contacts named by another node are pinged and offered to the table at once, without waiting for
// their answers. A contact that replies with a hello answer is offered again by dispatch, then
// under the address its packet came from.
void ping_and_enter(const std::vector<kad_contact>& contacts) {
  for (const kad_contact& c : contacts) {
    rt_ping_node(DK_TYPE_KAD, c._ip, c._udp_port, c._version, 0);
    enter_table(c._id, c._ip, c._udp_port, c._tcp_port, c._version);
  }
}

// Sends a packet built in the work buffer without a response handler.
int kad_send_data(const char* work, const char* end, u32 ip, u16 port) {
  char* bytes = nullptr;
  u32 length = 0;
  int ret = dk_get_cmd_buffer(work, static_cast<u32>(end - work), &bytes, &length);
  if (ret != SUCCESS) return ret;
  ret = sh_send_packet(sh_ptr(DK_TYPE_KAD), ip, port, bytes, length, nullptr, 0);
  // A buffer that was sent is left to the socket handler; only a refused one is freed here.
  if (ret != SUCCESS) ob_free(bytes);
  return ret;
}

// Form 1 answers a KAD1 hello with 0x18, form 2 a KAD2 hello with 0x19. Without a usable local id
// kad_fill_my_detail fails and nothing is sent.
int answer_hello(u32 form, u32 ip, u16 port) {
  char work[DK_CMD_BUFFER_SIZE];
  char* cursor = work;
  s32 room = sizeof(work);
  ob_set_int8(&cursor, &room, static_cast<s8>(KAD_PROTOCOL));
  ob_set_int8(&cursor, &room, static_cast<s8>(form == 1 ? 0x18 : 0x19));
  const int ret = kad_fill_my_detail(form, &cursor, &room);
  if (ret != SUCCESS) return ret;
  return kad_send_data(work, cursor, ip, port);
}

// Answers with the table's nodes nearest to the target. The request must name a valid number of
// contacts and this node's own id as receiver; otherwise it ends in an error code and no answer
// goes out.
int kad_on_query_find_node(reader* r, u32 ip, u16 port) {
  u8 type = 0;
  u8 target[DK_KAD_ID_LEN];
  u8 receiver[DK_KAD_ID_LEN];
  int ret = ob_get_int8(&r->cursor, &r->left, &type);
  if (ret == SUCCESS) ret = read_id(r, target);
  if (ret == SUCCESS) ret = read_id(r, receiver);
  if (ret != SUCCESS) return ret;
  // The low five bits are the number of contacts wanted: 0x0B asks for 11, and so does 0x2B. Zero
  // and anything above the bucket size are refused.
  const u32 wanted = type & 0x1F;
  if (wanted < 1 || wanted > g_dk_setting._kad_bucket_k) return DK_ERR_KAD_BAD_PACKET;
  dk_routing_table* table = rt_ptr(DK_TYPE_KAD);
  if (table == nullptr) return DK_ERR_NO_ROUTING_TABLE;
  const k_distance* local = rt_get_local_id(table);
  // The length check has to come before the memcmp, which reads 16 bytes of the local id.
  if (k_distance_bit_count(local) != DK_KAD_ID_LEN * 8) return DK_ERR_KAD_BAD_TYPE;
  if (std::memcmp(k_distance_bytes(local), receiver, DK_KAD_ID_LEN) != 0) return DK_ERR_KAD_BAD_PACKET;
  k_distance t{};
  ret = k_distance_init_with_bytes(&t, target, DK_KAD_ID_LEN);
  if (ret != SUCCESS) return ret;
  std::vector<k_node*> near;
  // count carries the wanted number into the search. The nodes in near stay the table's: they are
  // only read below and must not be freed here.
  u32 count = wanted;
  rt_get_nearest_nodes(table, &t, &near, &count);
  k_distance_uninit(&t);
  char work[DK_CMD_BUFFER_SIZE];
  char* cursor = work;
  s32 room = sizeof(work);
  u8 encoded[DK_KAD_ID_LEN];
  // The answer is a 19-byte head (protocol, opcode, target, count) and 25 bytes for each node, so
  // 11 nodes make 294 bytes. The field order has to match read_contact, which decodes the same
  // layout.
  ob_set_int8(&cursor, &room, static_cast<s8>(KAD_PROTOCOL));
  ob_set_int8(&cursor, &room, 0x29);
  kad_write_id(encoded, target);
  ob_set_bytes(&cursor, &room, reinterpret_cast<const char*>(encoded), DK_KAD_ID_LEN);
  ob_set_int8(&cursor, &room, static_cast<s8>(near.size()));
  for (const k_node* n : near) {
    kad_write_id(encoded, k_distance_bytes(&n->_id));
    ob_set_bytes(&cursor, &room, reinterpret_cast<const char*>(encoded), DK_KAD_ID_LEN);
    // Inverse of read_ip: network order to a number, written little-endian.
    ob_set_int32_to_lt(&cursor, &room, static_cast<s32>(ob_ntohl(n->_ip)));
    ob_set_int16_to_lt(&cursor, &room, static_cast<s16>(n->_port));
    ob_set_int16_to_lt(&cursor, &room, static_cast<s16>(n->_tcp_port));
    ob_set_int8(&cursor, &room, static_cast<s8>(n->_version));
  }
  return kad_send_data(work, cursor, ip, port);
}

// Decodes the whole answer before acting on it, so a truncated one reaches neither the lookup nor
// the table.
int kad_on_response_find_node(reader* r, u32 ip, u16 port, u32 extra) {
  u8 target[DK_KAD_ID_LEN];
  u8 count = 0;
  int ret = read_id(r, target);
  if (ret == SUCCESS) ret = ob_get_int8(&r->cursor, &r->left, &count);
  std::vector<kad_contact> contacts;
  if (ret == SUCCESS) ret = read_contacts(r, count, &contacts);
  if (ret != SUCCESS) return ret;
  void* lookup = nullptr;
  // The target echoed in the answer leads back to the lookup: kad_build_find_node_cmd made its
  // request id from the same target with the same 16, 16. With nothing registered lookup stays
  // null and the contacts only go to the table.
  sh_get_resp_handler_from(sh_ptr(DK_TYPE_KAD), dk_calc_key(16, 16, target, DK_KAD_ID_LEN), ip,
                           port, &lookup);
  if (lookup != nullptr) {
    auto* l = static_cast<find_node_handler*>(lookup);
    if (l->_response != nullptr && fnh_get_status(l) != FNH_ENDED) l->_response(l, ip, port, extra, &contacts);
  }
  ping_and_enter(contacts);
  return SUCCESS;
}

// Reads the entries one by one and hands each to the search's callback as soon as its tags are
// complete. Entries delivered before a damaged one therefore remain delivered, although the
// function then returns an error.
int kad_on_response_find_source(reader* r, u32 ip, u16 port, bool with_sender) {
  u8 id[DK_KAD_ID_LEN];
  u8 target[DK_KAD_ID_LEN];
  u16 count = 0;
  // The sender's id is read only to move the cursor on to the target.
  int ret = with_sender ? read_id(r, id) : SUCCESS;
  if (ret == SUCCESS) ret = read_id(r, target);
  if (ret == SUCCESS) ret = ob_get_int16_from_lt(&r->cursor, &r->left, &count);
  if (ret != SUCCESS) return ret;
  void* registered = nullptr;
  // Same key as in kad_build_find_source_cmd; 1024 in place of the find-node key's 16 gives source
  // searches keys of their own for the same target.
  sh_get_resp_handler_from(sh_ptr(DK_TYPE_KAD), dk_calc_key(1024, 1024, target, DK_KAD_ID_LEN), ip,
                           port, &registered);
  auto* res = static_cast<find_source_res*>(registered);
  if (res == nullptr || res->_callback == nullptr) return SUCCESS;
  for (u16 i = 0; i < count; ++i) {
    u8 entry[DK_KAD_ID_LEN];
    u8 tag_count = 0;
    ret = read_id(r, entry);
    if (ret == SUCCESS) ret = ob_get_int8(&r->cursor, &r->left, &tag_count);
    if (ret != SUCCESS) return ret;
    emule_tag_list tags;
    emule_tag_list_init(&tags);
    for (u8 t = 0; t < tag_count && ret == SUCCESS; ++t) {
      emule_tag* tag = nullptr;
      ret = emule_tag_from_buffer(&tag, &r->cursor, &r->left);
      // A tag that the list did not take has no other owner and is destroyed here; the entry goes
      // on without it.
      if (ret == SUCCESS && emule_tag_list_add(&tags, tag) != SUCCESS) emule_destroy_tag(tag);
    }
    // The list is released right after the call, so the callback must not keep a pointer to it.
    if (ret == SUCCESS) res->_callback(res, ip, port, entry, &tags);
    emule_tag_list_uninit(&tags, 1);
    if (ret != SUCCESS) return ret;
    // The callback may have ended the search.
    registered = nullptr;
    sh_get_resp_handler_from(sh_ptr(DK_TYPE_KAD), dk_calc_key(1024, 1024, target, DK_KAD_ID_LEN),
                             ip, port, &registered);
    // The pointers are compared before res is read, since res may no longer exist once its search
    // has ended. The remaining entries are then dropped without an error.
    if (registered != res || res->_callback == nullptr) return SUCCESS;
  }
  return SUCCESS;
}

// Decodes the body by opcode. Senders enter the table under ip and port, the address the packet
// came from, not under one stated in the body.
int dispatch(u8 opcode, reader* r, u32 ip, u16 port) {
  u8 id[DK_KAD_ID_LEN];
  int ret = SUCCESS;
  switch (opcode) {
    case 0x00:    // KAD1 bootstrap request: id, address, UDP port, TCP port, type
    case 0x18: {  // KAD1 hello answer, the same details
      // The stated address and UDP port are read only to reach the fields behind them.
      u32 body_ip = 0;
      u16 udp = 0, tcp = 0;
      u8 type = 0;
      ret = read_id(r, id);
      if (ret == SUCCESS) ret = read_ip(r, &body_ip);
      if (ret == SUCCESS) ret = ob_get_int16_from_lt(&r->cursor, &r->left, &udp);
      if (ret == SUCCESS) ret = ob_get_int16_from_lt(&r->cursor, &r->left, &tcp);
      if (ret == SUCCESS) ret = ob_get_int8(&r->cursor, &r->left, &type);
      if (ret == SUCCESS) enter_table(id, ip, port, tcp, type);
      return ret;
    }
    // The contact count has 16 bits in both bootstrap answers, but 8 in a find-node answer.
    case 0x08: {  // KAD1 bootstrap answer
      u16 count = 0;
      std::vector<kad_contact> contacts;
      ret = ob_get_int16_from_lt(&r->cursor, &r->left, &count);
      if (ret == SUCCESS) ret = read_contacts(r, count, &contacts);
      if (ret == SUCCESS) ping_and_enter(contacts);
      return ret;
    }
    case 0x09: {  // KAD2 bootstrap answer
      u16 tcp = 0, count = 0;
      u8 version = 0;
      std::vector<kad_contact> contacts;
      ret = read_id(r, id);
      if (ret == SUCCESS) ret = ob_get_int16_from_lt(&r->cursor, &r->left, &tcp);
      if (ret == SUCCESS) ret = ob_get_int8(&r->cursor, &r->left, &version);
      if (ret == SUCCESS) ret = ob_get_int16_from_lt(&r->cursor, &r->left, &count);
      if (ret == SUCCESS) ret = read_contacts(r, count, &contacts);
      if (ret != SUCCESS) return ret;
      // The sender enters only after all contacts were decoded, so a truncated answer changes
      // nothing.
      enter_table(id, ip, port, tcp, version);
      ping_and_enter(contacts);
      return SUCCESS;
    }
    // The request's details are not read and its sender is not entered; it only gets the answer.
    case 0x10:
      return answer_hello(1, ip, port);
    case 0x11:    // KAD2 hello request: the sender enters, and is answered
    case 0x19: {  // KAD2 hello answer (its tags are not read)
      u16 tcp = 0;
      u8 version = 0;
      ret = read_id(r, id);
      if (ret == SUCCESS) ret = ob_get_int16_from_lt(&r->cursor, &r->left, &tcp);
      if (ret == SUCCESS) ret = ob_get_int8(&r->cursor, &r->left, &version);
      if (ret != SUCCESS) return ret;
      enter_table(id, ip, port, tcp, version);
      // Only the request is answered. Answering 0x19 as well would let two nodes exchange hellos
      // without end.
      return opcode == 0x11 ? answer_hello(2, ip, port) : SUCCESS;
    }
    case 0x20:
    case 0x21:
      return kad_on_query_find_node(r, ip, port);
    case 0x28:
    case 0x29:
      return kad_on_response_find_node(r, ip, port, opcode == 0x28 ? 0 : 2);
    // 0x3B has the sender's id in front of the target, 0x38 starts with the target.
    case 0x38:
    case 0x3B:
      return kad_on_response_find_source(r, ip, port, opcode == 0x3B);
    default:  // 0x01, 0x30, 0x34, 0x40, 0x44, 0x5A and the rest: not handled
      return SUCCESS;
  }
}

}  // namespace

int kad_find_node_response_handler(find_node_handler* lookup, u32 ip, u16 port, u32 /*extra*/,
                                   void* answer) {
  // answer must point to the vector that kad_on_response_find_node passes. It lives on that
  // function's stack, so nothing here may hold on to it.
  for (const kad_contact& c : *static_cast<std::vector<kad_contact>*>(answer)) {
    fnh_handler_new_peer(lookup, c._ip, c._udp_port, c._version, c._id, DK_KAD_ID_LEN);
  }
  return find_node_remove_node_info(lookup, ip, port);
}

int kad_recv_handle_recv_packet(u32 ip, u16 port, char* bytes, u32 length) {
  reader r{bytes, static_cast<s32>(length)};
  u8 protocol = 0;
  u8 opcode = 0;
  int ret = ob_get_int8(&r.cursor, &r.left, &protocol);
  if (ret == SUCCESS) ret = ob_get_int8(&r.cursor, &r.left, &opcode);
  if (ret != SUCCESS) return ret;
  // These two protocol bytes are ignored without an error, while other unknown ones are reported
  // below.
  if (protocol == 0xC5 || protocol == 0xF1) return SUCCESS;
  // Only the body is packed: protocol and opcode stand in front of it uncompressed, so the opcode
  // already read also applies to the inflated data.
  if (protocol == KAD_PACKED_PROTOCOL) {
    char* inflated = nullptr;
    u32 inflated_length = 0;
    ret = ob_zlib_uncompress(r.cursor, static_cast<u32>(r.left), &inflated, &inflated_length);
    if (ret != SUCCESS) return ret;
    reader unpacked{inflated, static_cast<s32>(inflated_length)};
    ret = dispatch(opcode, &unpacked, ip, port);
    // The inflated body goes once dispatch returns, so no handler may keep a pointer into it.
    ob_free(inflated);
    return ret;
  }
  if (protocol != KAD_PROTOCOL) return DK_ERR_KAD_BAD_PACKET;
  return dispatch(opcode, &r, ip, port);
}
