// Builders of the peer wire messages.
#include <cstring>

#include "bt_download/bt_data_pipe/bt_cmd.h"
#include "bt_download/torrent_parser/bencode.h"
#include "bt_download/bt_utility/bt_utility.h"
#include "common/bytebuffer_fields.h"
#include "common/mempool.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"

namespace {

// Packs peer wire messages by handing build a total size and a lambda that writes the fields
// through a big-endian writer. Ordinary messages pass through build_message, which puts the length
// and id in front; the handshake, the keep-alive and extended messages call build directly because
// they are framed differently. Messages with a dictionary are first made as a bencode tree and
// rendered into a stack buffer, since their size is unknown until then. The calls share no
// changing state, and a size given to build must agree with what its lambda writes.
constexpr char kProtocol[] = "BitTorrent protocol";
// Serves as both the first byte sent and the character count, so the array's terminating zero
// stays off the wire.
constexpr u32 kProtocolLen = 19;
constexpr u8 kA0Body[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA9, 0xAA, 0xAD, 0xAC, 0xC0};
// The client text of the extension handshake's "v".
constexpr char kClientVersion[] = "\x7C\xA8\xAC" "Torrent 2.2.16";
// Three raw bytes and 14 characters of text; the 1 taken off is the terminating zero.
constexpr u32 kClientVersionLen = sizeof(kClientVersion) - 1;
static_assert(kClientVersionLen == 17);

// Allocates total bytes, lets fill write them, and hands the buffer over only when fill wrote
// exactly that many.
template <typename Fill>
int build(char** buffer, u32* len, u32 total, Fill fill) {
  if (buffer == nullptr || len == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *buffer = nullptr;
  *len = 0;
  void* mem = nullptr;
  int ret = ob_malloc(total, &mem);
  if (ret != SUCCESS) return ret;
  bb_writer_bg w(static_cast<char*>(mem), total);
  fill(w);
  // fill returns nothing, so the writer's result is the one place where a size mismatch shows up.
  ret = w.result();
  if (ret != SUCCESS) {
    ob_free(mem);
    return ret;
  }
  *buffer = static_cast<char*>(mem);
  *len = total;
  return SUCCESS;
}

// A message of the id and the fixed-size payload that fill writes.
template <typename Fill>
int build_message(char** buffer, u32* len, u8 id, u32 payload, Fill fill) {
  // The 5 is the length field plus the id, while the length field counts only the id and payload.
  // A have message has payload 4: 9 bytes in total, with 5 in the length field.
  return build(buffer, len, 5 + payload, [&](bb_writer_bg& w) {
    w.u32v(1 + payload);
    w.u8v(id);
    fill(w);
  });
}

int build_bare(char** buffer, u32* len, u8 id) {
  return build_message(buffer, len, id, 0, [](bb_writer_bg&) {});
}

int build_block(char** buffer, u32* len, u8 id, const bt_piece_data* block) {
  // Checked before the lambda is made, because it dereferences block.
  if (block == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return build_message(buffer, len, id, 12, [&](bb_writer_bg& w) {
    // The wire order is index, begin, length, which differs from the field order of bt_piece_data,
    // so the struct cannot be copied as a whole.
    w.u32v(block->_index);
    w.u32v(block->_begin);
    w.u32v(block->_length);
  });
}

int new_int(u64 value, bc_obj** out) {
  bc_int* v = nullptr;
  int ret = bc_int_create_with_value(value, &v);
  *out = v != nullptr ? &v->_head : nullptr;
  return ret;
}

// Puts an integer under key; the dictionary owns it on success, else it is freed here.
int put_int(bc_dict* dict, const char* key, u64 value) {
  bc_obj* v = nullptr;
  int ret = new_int(value, &v);
  if (ret != SUCCESS) return ret;
  ret = bc_dict_set_value(dict, key, v);
  if (ret != SUCCESS) bc_obj_uninit(v);
  return ret;
}

// Ownership works as in put_int: the dictionary takes the string on success, otherwise it is freed
// here.
int put_str(bc_dict* dict, const char* key, const char* bytes, u32 length) {
  bc_str* v = nullptr;
  int ret = bc_str_create_with_value(bytes, length, &v);
  if (ret != SUCCESS) return ret;
  ret = bc_dict_set_value(dict, key, &v->_head);
  if (ret != SUCCESS) bc_obj_uninit(&v->_head);
  return ret;
}

// Writes the dictionary into room and frames it as an extended message of ex_id; the
// dictionary is freed in every case.
int build_extended(char** buffer, u32* len, u8 ex_id, bc_dict* dict, u32 room) {
  // room is passed on as the limit for this array, so it must not exceed BT_EX_HANDSHAKE_ROOM.
  char body[BT_EX_HANDSHAKE_ROOM];
  u32 n = 0;
  int ret = bc_obj_to_str(&dict->_head, body, room, &n);
  // Freed before the result is looked at, so a failed rendering releases the tree too.
  bc_obj_uninit(&dict->_head);
  if (ret != SUCCESS) return ret;
  // Four length bytes, two id bytes and the dictionary. A metadata request for piece 0 renders to
  // 25 bytes, giving 31 in total and 27 in the length field.
  return build(buffer, len, 6 + n, [&](bb_writer_bg& w) {
    w.u32v(n + 2);
    w.u8v(BT_CMD_EXTENDED);
    w.u8v(ex_id);
    w.bytes(body, n);
  });
}

int make_ex_handshake_dict(bc_dict** out) {
  *out = nullptr;
  bc_dict* m = nullptr;
  int ret = bc_dict_create(&m);
  if (ret != SUCCESS) return ret;
  // The numbers under "m" are the extended ids peers are to use when sending to this client;
  // messages to a peer use the numbers from that peer's own handshake.
  if ((ret = put_int(m, "upload_only", BT_EX_METADATA_ID)) != SUCCESS ||
      (ret = put_int(m, "ut_holepunch", 4)) != SUCCESS ||
      (ret = put_int(m, "ut_metadata", BT_EX_METADATA_ID)) != SUCCESS ||
      (ret = put_int(m, "ut_pex", 1)) != SUCCESS) {
    bc_dict_uninit(m);
    return ret;
  }
  bc_dict* top = nullptr;
  ret = bc_dict_create(&top);
  if (ret != SUCCESS) {
    bc_dict_uninit(m);
    return ret;
  }
  // From here top owns m, and freeing top frees both. If the insertion fails, m is still separate
  // and is freed on its own before top is.
  ret = bc_dict_set_value(top, "m", &m->_head);
  if (ret != SUCCESS) bc_dict_uninit(m);
  if (ret == SUCCESS) ret = put_int(top, "e", 0);
  if (ret == SUCCESS) ret = put_int(top, "p", ptl_get_local_tcp_port());
  if (ret == SUCCESS) ret = put_int(top, "reqq", 512);
  if (ret == SUCCESS) ret = put_str(top, "v", kClientVersion, kClientVersionLen);
  if (ret != SUCCESS) {
    bc_dict_uninit(top);
    return ret;
  }
  *out = top;
  return SUCCESS;
}

}  // namespace

int bt_build_handshake_cmd(char** buffer, u32* len, const u8* info_hash, u32 is_metadata) {
  if (info_hash == nullptr) return OB_ERR_INVALID_ARGUMENT;
  u8 peer_id[BT_PEER_ID_LEN];
  // Fetched before anything is allocated, so a failure needs no cleanup.
  int ret = bt_get_local_peerid(reinterpret_cast<char*>(peer_id), sizeof peer_id);
  if (ret != SUCCESS) return ret;
  // Only byte 5 varies: a nonzero is_metadata sets 0x10, the bit by which BitTorrent peers
  // announce the extension protocol.
  const u8 reserved[BT_RESERVED_LEN] = {
      0x65, 0x78, 0x00, 0x00, 0x00,
      static_cast<u8>(is_metadata != 0 ? BT_RESERVED_METADATA_FLAG : 0x00), 0x00, 0x05};
  // The handshake has no length prefix or message id, hence build and not build_message. The 68
  // bytes are 1 + 19 + 8 + 20 + 20.
  return build(buffer, len, BT_HANDSHAKE_LEN, [&](bb_writer_bg& w) {
    w.u8v(kProtocolLen);
    w.bytes(kProtocol, kProtocolLen);
    w.bytes(reserved, sizeof reserved);
    w.bytes(info_hash, BT_INFO_HASH_LEN);
    w.bytes(peer_id, sizeof peer_id);
  });
}

int bt_build_ex_handshake_cmd(char** buffer, u32* len) {
  // build makes the same check, but the dictionary comes first and can fail by itself, so the
  // outputs are checked and cleared here already.
  if (buffer == nullptr || len == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *buffer = nullptr;
  *len = 0;
  bc_dict* dict = nullptr;
  int ret = make_ex_handshake_dict(&dict);
  if (ret != SUCCESS) return ret;
  return build_extended(buffer, len, BT_EX_HANDSHAKE_ID, dict, BT_EX_HANDSHAKE_ROOM);
}

// peer_ex_id has to be the number the peer announced for "ut_metadata", as
// bt_extract_ex_handshake_cmd returns it. A "msg_type" of 0 marks a request.
int bt_build_metadata_request_cmd(char** buffer, u32* len, u8 peer_ex_id, u32 piece) {
  if (buffer == nullptr || len == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *buffer = nullptr;
  *len = 0;
  bc_dict* dict = nullptr;
  int ret = bc_dict_create(&dict);
  if (ret != SUCCESS) return ret;
  if ((ret = put_int(dict, "msg_type", 0)) != SUCCESS ||
      (ret = put_int(dict, "piece", piece)) != SUCCESS) {
    bc_dict_uninit(dict);
    return ret;
  }
  // build_extended takes over the dictionary, so nothing is freed here whatever it answers.
  return build_extended(buffer, len, peer_ex_id, dict, BT_EX_HANDSHAKE_ROOM);
}

int bt_build_keepalive_cmd(char** buffer, u32* len) {
  return build(buffer, len, 4, [](bb_writer_bg& w) { w.u32v(0); });
}

int bt_build_choke_cmd(char** buffer, u32* len, u32 is_choke) {
  return build_bare(buffer, len, is_choke == 1 ? BT_CMD_CHOKE : BT_CMD_UNCHOKE);
}

int bt_build_interested_cmd(char** buffer, u32* len, u32 is_interested) {
  return build_bare(buffer, len, is_interested == 1 ? BT_CMD_INTERESTED : BT_CMD_NOT_INTERESTED);
}

int bt_build_have_cmd(char** buffer, u32* len, u32 piece) {
  return build_message(buffer, len, BT_CMD_HAVE, 4, [&](bb_writer_bg& w) { w.u32v(piece); });
}

int bt_build_bitfield_cmd(char** buffer, u32* len, const bitmap* pieces) {
  if (pieces == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Rounded up to whole bytes: 10 pieces give (10 + 7) / 8 = 2 bytes.
  const u32 bytes = (bitmap_bit_count(pieces) + 7) / 8;
  const u8* bits = bitmap_get_bits(pieces);
  return build_message(buffer, len, BT_CMD_BITFIELD, bytes,
                       [&](bb_writer_bg& w) { w.bytes(bits, bytes); });
}

int bt_build_request_cmd(char** buffer, u32* len, const bt_piece_data* block) {
  return build_block(buffer, len, BT_CMD_REQUEST, block);
}

int bt_build_piece_cmd(char** buffer, u32* len, const bt_piece_data* block, const char* data) {
  // Null data is accepted only for an empty block. The cap on _length also keeps the u32 size sums
  // below from wrapping.
  if (block == nullptr || (data == nullptr && block->_length != 0) ||
      block->_length > BT_MAX_CMD_LEN) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  // The 8 is the index and begin. A block of 16384 bytes makes a payload of 16392, a buffer of
  // 16397 and a length field of 16393.
  return build_message(buffer, len, BT_CMD_PIECE, 8 + block->_length, [&](bb_writer_bg& w) {
    w.u32v(block->_index);
    w.u32v(block->_begin);
    w.bytes(data, block->_length);
  });
}

int bt_build_cancel_cmd(char** buffer, u32* len, const bt_piece_data* block) {
  return build_block(buffer, len, BT_CMD_CANCEL, block);
}

int bt_build_a0_cmd(char** buffer, u32* len) {
  return build_message(buffer, len, BT_CMD_BITCOMET_A0, sizeof kA0Body,
                       [](bb_writer_bg& w) { w.bytes(kA0Body, sizeof kA0Body); });
}

int bt_build_a1_cmd(char** buffer, u32* len) {
  // The payload of 12 is the three u32 fields; adding a field means changing both.
  return build_message(buffer, len, BT_CMD_BITCOMET_A1, 12, [](bb_writer_bg& w) {
    w.u32v(0);
    w.u32v(28);
    w.u32v(0);
  });
}

int bt_build_a2_cmd(char** buffer, u32* len, const u8* peer_id, const u8* value, u16 random) {
  if (peer_id == nullptr || value == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The 36 bytes are 4 + 4 + 20 + 4 + 2 + 2. value is copied byte for byte, whereas random is
  // written big-endian.
  return build_message(buffer, len, BT_CMD_BITCOMET_A2, 36, [&](bb_writer_bg& w) {
    w.u32v(0);
    w.u32v(28);
    w.bytes(peer_id, BT_PEER_ID_LEN);
    w.bytes(value, 4);
    w.u16v(random);
    w.u16v(0);
  });
}
