// Extractors of the peer wire messages.
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "bt_download/bt_data_pipe/bt_cmd.h"
#include "bt_download/torrent_parser/bencode.h"
#include "common/bytebuffer_fields.h"

namespace {

// Reads received messages into out values. Fixed-size messages go through extract_exactly, which
// takes the field widths from the out pointers' types, so an extractor's parameters are also its
// wire layout. Extension payloads go through parse_dict, and int_at picks integers from the tree,
// which is freed before the extractor returns. The bitfield and metadata extractors hand out
// pointers into the caller's bytes, which must therefore outlive their use.
constexpr char kProtocol[] = "BitTorrent protocol";
constexpr u32 kProtocolLen = 19;

// Pairs each pointer with the value at the same position and stores them left to right, skipping
// null pointers.
template <typename... T, size_t... I>
void hand_out(const std::tuple<T*...>& outs, const std::tuple<T...>& values,
              std::index_sequence<I...>) {
  ((std::get<I>(outs) != nullptr ? (void)(*std::get<I>(outs) = std::get<I>(values)) : void()), ...);
}

// A fixed-size message: the id, then the fields in order, using the bytes up exactly; the outs
// (any may be null) are written only then.
template <typename... T>
int extract_exactly(const char* data, u32 len, T*... outs) {
  // The reader takes a signed count, so a larger length would turn negative in the cast.
  if (data == nullptr || len > 0x7FFFFFFF) return -1;
  bb_reader_bg r(const_cast<char*>(data), static_cast<s32>(len), -1);
  u8 id = 0;
  // The id is read past but not compared; the caller must have chosen the extractor by it.
  r.get(&id);
  std::tuple<T...> values{};
  std::apply([&](auto&... v) { (r.get(&v), ...); }, values);
  // A request needs 1 + 3 * 4 = 13 bytes, so 12 or 14 both answer -1. A port message, with its
  // u16, needs 3.
  if (!r.ok() || r.left() != 0) return -1;
  hand_out(std::tuple<T*...>(outs...), values, std::index_sequence_for<T...>{});
  return SUCCESS;
}

// Parses one bencoded dictionary from the payload; *used: the bytes it takes. The root is the
// caller's (bc_obj_uninit). The codec wants a window of at least 16 bytes, so a short payload
// is read from a copy.
int parse_dict(const char* payload, u32 len, bc_obj** root, bc_dict** dict, u32* used) {
  *root = nullptr;
  *dict = nullptr;
  *used = 0;
  if (payload == nullptr && len != 0) return OB_ERR_INVALID_ARGUMENT;
  // The payload is copied whatever its length. Padding only widens the window: the true length
  // goes to the parser separately, so "de" is given as 2 bytes in a window of 16.
  std::vector<char> window(payload, payload + len);
  if (window.size() < BC_MIN_WINDOW) window.resize(BC_MIN_WINDOW);
  bc_parser* parser = nullptr;
  int ret = bc_parser_create(window.data(), static_cast<u32>(window.size()), len, &parser);
  if (ret != SUCCESS) return ret;
  ret = bc_parser_str(parser, root);
  if (ret == SUCCESS) ret = bc_parser_get_used_str_len(parser, used);
  bc_parser_destory(parser);
  // A list or an integer can parse well and still end here, as the callers need a dictionary at
  // the root.
  if (ret == SUCCESS && (*dict = bc_as_dict(*root)) == nullptr) ret = BT_ERR_BAD_BENCODE;
  // On failure the tree is released here, so callers free root only after SUCCESS.
  if (ret != SUCCESS) {
    bc_obj_uninit(*root);
    *root = nullptr;
  }
  return ret;
}

// The integer under key, when there is one.
bool int_at(bc_dict* dict, const char* key, u64* out) {
  bc_obj* value = nullptr;
  // A null dictionary, a missing key and a value of another type all answer false and leave *out
  // alone, so callers preset their default.
  if (dict == nullptr || bc_dict_get_value(dict, key, &value) != SUCCESS) return false;
  bc_int* n = bc_as_int(value);
  if (n == nullptr) return false;
  *out = n->_value;
  return true;
}

}  // namespace

int bt_extract_handshake_cmd(const char* data, u32 len, u8* reserved, u8* info_hash,
                             u8* peer_id) {
  if (data == nullptr || len != BT_HANDSHAKE_LEN) return -1;
  bb_reader_bg r(const_cast<char*>(data), static_cast<s32>(len), -1);
  u8 pstrlen = 0;
  char protocol[kProtocolLen];
  u8 res[BT_RESERVED_LEN];
  u8 hash[BT_INFO_HASH_LEN];
  u8 id[BT_PEER_ID_LEN];
  r.get(&pstrlen);
  r.bytes(protocol, kProtocolLen);
  r.bytes(res, sizeof res);
  r.bytes(hash, sizeof hash);
  r.bytes(id, sizeof id);
  // The fields were read into locals, so a refused handshake leaves the caller's buffers
  // untouched.
  if (!r.ok() || r.left() != 0 || pstrlen != kProtocolLen ||
      std::memcmp(protocol, kProtocol, kProtocolLen) != 0) {
    return -1;
  }
  if (reserved != nullptr) std::memcpy(reserved, res, sizeof res);
  if (info_hash != nullptr) std::memcpy(info_hash, hash, sizeof hash);
  if (peer_id != nullptr) std::memcpy(peer_id, id, sizeof id);
  return SUCCESS;
}

int bt_extract_have_cmd(const char* data, u32 len, u32* piece) {
  return extract_exactly(data, len, piece);
}

int bt_extract_bitfield_cmd(const char* data, u32 len, const char** bits, u32* bits_len) {
  // A message of the id alone gives a null pointer and length 0.
  const bool any = data != nullptr && len > 1;
  if (bits != nullptr) *bits = any ? data + 1 : nullptr;
  if (bits_len != nullptr) *bits_len = any ? len - 1 : 0;
  return SUCCESS;
}

int bt_extract_request_cmd(const char* data, u32 len, u32* index, u32* begin, u32* length) {
  return extract_exactly(data, len, index, begin, length);
}

int bt_extract_cancel_cmd(const char* data, u32 len, u32* index, u32* begin, u32* length) {
  return extract_exactly(data, len, index, begin, length);
}

int bt_extract_piece_cmd(const char* data, u32 len, u32* index, u32* begin) {
  return extract_exactly(data, len, index, begin);
}

int bt_extract_port_cmd(const char* data, u32 len, u16* port) {
  return extract_exactly(data, len, port);
}

int bt_extract_ex_handshake_cmd(const char* payload, u32 len, u32* ut_metadata,
                                u32* metadata_size) {
  bc_obj* root = nullptr;
  bc_dict* top = nullptr;
  u32 used = 0;
  int ret = parse_dict(payload, len, &root, &top, &used);
  if (ret != SUCCESS) return ret;
  bc_obj* m_value = nullptr;
  // The answer is ignored because a handshake without "m" is accepted; the numbers then keep their
  // 0 or come from the top level.
  bc_dict_get_value(top, "m", &m_value);
  bc_dict* m = bc_as_dict(m_value);
  u64 number = 0;
  u64 size = 0;
  int_at(m, "ut_metadata", &number);
  if (!int_at(m, "metadata_size", &size)) int_at(top, "metadata_size", &size);
  bc_obj_uninit(root);
  if (ut_metadata != nullptr) *ut_metadata = static_cast<u32>(number);
  // Capped, not cut to its low bits: 5000000000 becomes 4294967295, where a plain cast would give
  // 705032704.
  if (metadata_size != nullptr) *metadata_size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(size);
  return SUCCESS;
}

int bt_extract_metadata(const char* payload, u32 len, u32* piece, const char** data,
                        u32* data_len) {
  bc_obj* root = nullptr;
  bc_dict* dict = nullptr;
  u32 used = 0;
  int ret = parse_dict(payload, len, &root, &dict, &used);
  if (ret != SUCCESS) return ret;
  u64 type = 0;
  u64 number = 0;
  u64 total = 0;
  // Requests and rejects also carry a "piece", so the type has to be 1 before the number counts.
  const bool is_data = int_at(dict, "msg_type", &type) && type == 1 &&
                       int_at(dict, "piece", &number) && number <= 0xFFFFFFFFu;
  int_at(dict, "total_size", &total);  // looked at, not required
  bc_obj_uninit(root);
  if (!is_data) return BT_ERR_NOT_METADATA_DATA;
  if (piece != nullptr) *piece = static_cast<u32>(number);
  // The data starts right after the dictionary. With "msg_type" 1, "piece" 0 and "total_size"
  // 20000 the dictionary takes 45 bytes, so a payload of 16429 leaves 16384 bytes of data.
  if (data != nullptr) *data = used < len ? payload + used : nullptr;
  if (data_len != nullptr) *data_len = used < len ? len - used : 0;
  return SUCCESS;
}
