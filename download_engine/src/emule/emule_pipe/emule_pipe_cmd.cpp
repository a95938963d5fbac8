// The eMule client-to-client packets. See emule_pipe_cmd.h.
#include "emule/emule_pipe/emule_pipe_cmd.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/bytebuffer_fields.h"
#include "common/container_define.h"
#include "emule/emule_utility/emule_tag.h"

namespace {

// Client ids below this are low ids, so 0x00FFFFFF is low and 0x01000000 is already high.
constexpr u32 kLowIdLimit = 1u << 24;
// The first file position that no longer fits in 32 bits; the part packets switch to their 64-bit
// forms around it.
constexpr u64 k4G = 1ull << 32;
// These tags have one-byte names, matched as strings in emule_peer_options_from_tags.
constexpr char kMiscOptionsTag[] = "\xFA";
constexpr char kUdpPortsTag[] = "\xF9";
constexpr char kMiscOptions2Tag[] = "\xFE";

// A packet being built: the header's length field is set when it is finished.
class packet {
 public:
  // Lays out the six header bytes: protocol at 0, four zero bytes at 1 to 4 held for the length,
  // opcode at 5. finish relies on these offsets.
  packet(u8 protocol, u8 opcode) {
    bytes_.push_back(protocol);
    bytes_.resize(5);
    bytes_.push_back(opcode);
  }
  void u8v(u8 v) { bytes_.push_back(v); }
  void u16v(u16 v) { put(v, 2); }
  void u32v(u32 v) { put(v, 4); }
  void u64v(u64 v) { put(v, 8); }
  // The address is already in network order, so its bytes are copied as they lie in memory; put
  // would reverse them on a big-endian host.
  void ipv4(u32 address) { raw(&address, 4); }
  void raw(const void* p, u32 n) {
    const u8* b = static_cast<const u8*>(p);
    if (n != 0) bytes_.insert(bytes_.end(), b, b + n);
  }
  // Appends the serialised list. On failure the error is returned and the packet holds a
  // half-written tail, so callers must return without calling finish.
  int tags(emule_tag_list* list) {
    const u32 size = list != nullptr ? emule_tag_list_size(list) : 0;
    if (size == 0) {
      u32v(0);  // an empty list still has its count
      return SUCCESS;
    }
    const size_t at = bytes_.size();
    bytes_.resize(at + size);
    // Taken only after the resize, which may move the storage and would leave an earlier pointer
    // dangling.
    char* cursor = reinterpret_cast<char*>(bytes_.data() + at);
    s32 left = static_cast<s32>(size);
    return emule_tag_list_to_buffer(list, &cursor, &left);
  }
  // The whole packet into out, with `extra` bytes still to follow it (a sending part's data).
  void finish(std::vector<u8>* out, u32 extra = 0) {
    // The length counts the opcode and everything after it, but not the protocol byte or itself. A
    // packet with only a hash is 22 bytes, so its field is 17, stored as 11 00 00 00. The swap
    // takes the bytes away, so finish must be the last call on a packet.
    const u32 length = static_cast<u32>(bytes_.size()) - 5 + extra;
    for (int i = 0; i < 4; ++i) bytes_[1 + i] = static_cast<u8>(length >> (8 * i));
    out->swap(bytes_);
  }

 private:
  void put(u64 v, int n) {
    // Least significant byte first whatever the host's order: 0x1234 in two bytes goes out as 34
    // 12.
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<u8>(v >> (8 * i)));
  }
  std::vector<u8> bytes_;
};

bb_reader reader_of(const u8* at, u32 length) {
  // The reader takes a mutable char pointer, hence the const_cast; the functions here only read
  // through it. The length is narrowed to s32, so it must stay below 2^31.
  return bb_reader(reinterpret_cast<char*>(const_cast<u8*>(at)), static_cast<s32>(length), OB_ERR_BUFFER_SHORT);
}

// Reads the 16-byte hash and compares it with the file's: -1 for another file.
void expect_hash(bb_reader& r, const u8* file_hash) {
  u8 hash[EMULE_HASH_SIZE];
  r.bytes(hash, EMULE_HASH_SIZE);
  // Compared only when the read succeeded, so a short packet keeps its own error instead of -1.
  // The failure stays in the reader, which lets callers read on and test ok() once afterwards.
  if (r.ok() && std::memcmp(hash, file_hash, EMULE_HASH_SIZE) != 0) r.fail(-1);
}

// The part that a hello and its answer share. If the tags can't be written it returns before
// finish, so out keeps its former content.
int hello_body(packet& p, const u8* user_hash, u32 client_id, u16 port, emule_tag_list* tags, u32 server_ip,
               u16 server_port, std::vector<u8>* out) {
  p.raw(user_hash, EMULE_HASH_SIZE);
  p.u32v(client_id);
  p.u16v(port);
  const int ret = p.tags(tags);
  if (ret != SUCCESS) return ret;
  p.ipv4(server_ip);
  p.u16v(server_port);
  p.finish(out);
  return SUCCESS;
}

// The byte count is the caller's and isn't derived from part_count. It has to be (part_count + 7)
// / 8, because emule_read_part_bitmap computes that from the count: 9 parts take 2 bytes.
void bitmap(packet& p, u16 part_count, const u8* bits, u32 bytes) {
  p.u16v(part_count);
  p.raw(bits, bytes);
}

}  // namespace

// Splits the fixed header that precedes each TCP packet. The outputs are written only on success,
// so a caller can't pick up a half-parsed header.
int emule_peer_parse_header(const u8 header[EMULE_PEER_HEADER], u8* protocol, u32* length, u8* opcode) {
  if (header == nullptr || protocol == nullptr || length == nullptr || opcode == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u8 prot = header[0];
  // Little-endian, the reverse of packet::finish. The size check below adds 5 in 64 bits, since a
  // length near 2^32 would wrap to a small number in 32 bits and pass.
  const u32 len = static_cast<u32>(header[1]) | static_cast<u32>(header[2]) << 8 | static_cast<u32>(header[3]) << 16 |
                  static_cast<u32>(header[4]) << 24;
  if (prot != EMULE_PEER_EDONKEY && prot != EMULE_PEER_EMULE) return -1;
  // The length counts the opcode, so 0 is no packet.
  if (len == 0 || static_cast<u64>(len) + 5 > EMULE_PEER_MAX_PACKET) return -1;
  *protocol = prot;
  *length = len;
  *opcode = header[5];
  return SUCCESS;
}

// Gives the number of bytes, counted from the protocol byte, that belong to a packet without its
// file data. For a sending part that is the fixed header alone; the minimum covers a packet
// shorter than that header. The length must have passed emule_peer_parse_header, or the addition
// could wrap.
u32 emule_peer_dispatch_size(u8 opcode, u32 length) {
  if (opcode == EMULE_PEER_SENDING_PART) return std::min<u32>(EMULE_SENDING_PART_HEADER_32, length + 5);
  if (opcode == EMULE_PEER_SENDING_PART_64) return std::min<u32>(EMULE_SENDING_PART_HEADER_64, length + 5);
  return length + 5;
}

// Everything is zeroed first, so an option whose tag is absent or isn't a u32 reads as 0, meaning
// unsupported.
void emule_peer_options_from_tags(emule_tag_list* tags, emule_peer_options* out) {
  *out = emule_peer_options{};
  if (tags == nullptr) return;
  if (emule_tag* t = emule_tag_list_get(tags, kMiscOptionsTag); t != nullptr && emule_tag_is_u32(t)) {
    // Each version is a four-bit field. 0x04001200 gives extended requests 2, source exchange 1
    // and UDP version 4.
    const u32 v = t->_value._u32;
    out->_has_misc_options = 1;
    out->_extended_requests = (v >> 8) & 0xF;
    out->_source_exchange = (v >> 12) & 0xF;
    out->_udp_version = (v >> 24) & 0xF;
  }
  if (emule_tag* t = emule_tag_list_get(tags, kUdpPortsTag); t != nullptr && emule_tag_is_u32(t)) {
    // Two ports share one value, UDP in the low half and Kad in the high half: 0x12361240 is UDP
    // 4672 and Kad 4662.
    out->_udp_port = static_cast<u16>(t->_value._u32 & 0xFFFF);
    out->_kad_port = static_cast<u16>(t->_value._u32 >> 16);
  }
  if (emule_tag* t = emule_tag_list_get(tags, kMiscOptions2Tag); t != nullptr && emule_tag_is_u32(t)) {
    out->_kad_version = t->_value._u32 & 0xF;
  }
}

int emule_build_hello(const u8 user_hash[EMULE_HASH_SIZE], u32 client_id, emule_tag_list* tags, u32 server_ip,
                      u16 server_port, std::vector<u8>* out) {
  if (user_hash == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  packet p(EMULE_PEER_EDONKEY, EMULE_PEER_HELLO);
  // Only the hello carries this hash-size byte before the body; the answer starts directly with
  // the hash.
  p.u8v(EMULE_HASH_SIZE);
  // The port field holds a constant rather than a listening port: 0xFFFF with a low id, 0 with a
  // high one.
  return hello_body(p, user_hash, client_id, client_id < kLowIdLimit ? 0xFFFF : 0, tags, server_ip, server_port, out);
}

// Mirrors emule_read_hello_answer field by field, so a change to the body's order must be made in
// both.
int emule_build_hello_answer(const u8 user_hash[EMULE_HASH_SIZE], u32 client_id, emule_tag_list* tags,
                             u32 server_ip, u16 server_port, std::vector<u8>* out) {
  if (user_hash == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  packet p(EMULE_PEER_EDONKEY, EMULE_PEER_HELLO_ANSWER);
  return hello_body(p, user_hash, client_id, 0xFFFF, tags, server_ip, server_port, out);
}

int emule_build_hash_only(u8 protocol, u8 opcode, const u8 hash[EMULE_HASH_SIZE], std::vector<u8>* out) {
  if (hash == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  packet p(protocol, opcode);
  p.raw(hash, EMULE_HASH_SIZE);
  p.finish(out);
  return SUCCESS;
}

// The result is six bytes with a length field of 1, the opcode being all it counts.
int emule_build_empty(u8 opcode, std::vector<u8>* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  packet p(EMULE_PEER_EDONKEY, opcode);
  p.finish(out);
  return SUCCESS;
}

int emule_build_file_name_request(const u8 hash[EMULE_HASH_SIZE], u32 extended_requests, u16 part_count,
                                  const u8* bits, u32 bitmap_bytes, std::vector<u8>* out) {
  if (hash == nullptr || out == nullptr || (bitmap_bytes != 0 && bits == nullptr)) return OB_ERR_INVALID_ARGUMENT;
  packet p(EMULE_PEER_EDONKEY, EMULE_PEER_FILE_NAME_REQUEST);
  p.raw(hash, EMULE_HASH_SIZE);
  // The peer's extended-request version decides how much follows the hash: nothing at 0, the part
  // bitmap from 1, and a further 16-bit zero from 2. Sending more than the peer's version knows
  // would leave it with bytes it doesn't expect.
  if (extended_requests >= 1) bitmap(p, part_count, bits, bitmap_bytes);
  if (extended_requests >= 2) p.u16v(0);
  p.finish(out);
  return SUCCESS;
}

int emule_build_file_name_answer(const u8 hash[EMULE_HASH_SIZE], const char* name, std::vector<u8>* out) {
  if (hash == nullptr || name == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const size_t n = std::strlen(name);
  // The length travels in 16 bits; a longer name is refused rather than cut.
  if (n > 0xFFFF) return OB_ERR_INVALID_ARGUMENT;
  packet p(EMULE_PEER_EDONKEY, EMULE_PEER_FILE_NAME_ANSWER);
  p.raw(hash, EMULE_HASH_SIZE);
  p.u16v(static_cast<u16>(n));
  p.raw(name, static_cast<u32>(n));
  p.finish(out);
  return SUCCESS;
}

// A part_count of 0 with no bitmap bytes is the short form for a complete file, and
// emule_read_part_bitmap reads it that way. It must not be used to say that no part is held.
int emule_build_file_status(const u8 hash[EMULE_HASH_SIZE], u16 part_count, const u8* bits, u32 bitmap_bytes,
                            std::vector<u8>* out) {
  if (hash == nullptr || out == nullptr || (bitmap_bytes != 0 && bits == nullptr)) return OB_ERR_INVALID_ARGUMENT;
  packet p(EMULE_PEER_EDONKEY, EMULE_PEER_FILE_STATUS);
  p.raw(hash, EMULE_HASH_SIZE);
  bitmap(p, part_count, bits, bitmap_bytes);
  p.finish(out);
  return SUCCESS;
}

int emule_build_hash_set_answer(const u8 hash[EMULE_HASH_SIZE], const u8* hashes, u32 bytes, std::vector<u8>* out) {
  // The count field is 16 bits wide, so at most 65535 hashes fit. bytes must be a multiple of 16,
  // as the count is rounded down while the bytes are all written.
  if (hash == nullptr || out == nullptr || (bytes != 0 && hashes == nullptr) || bytes / 16 > 0xFFFF)
    return OB_ERR_INVALID_ARGUMENT;
  packet p(EMULE_PEER_EDONKEY, EMULE_PEER_HASH_SET_ANSWER);
  p.raw(hash, EMULE_HASH_SIZE);
  p.u16v(static_cast<u16>(bytes / 16));
  p.raw(hashes, bytes);
  p.finish(out);
  return SUCCESS;
}

int emule_build_request_parts(const u8 hash[EMULE_HASH_SIZE], u64 start, u64 end, std::vector<u8>* out) {
  if (hash == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Ends are exclusive. An end of 4294967295 would still fit in 32 bits but already goes out in
  // the wide form, one position earlier than in emule_build_sending_part_header.
  const bool wide = start >= k4G || end >= k4G - 1;
  packet p(wide ? EMULE_PEER_EMULE : EMULE_PEER_EDONKEY, wide ? EMULE_PEER_REQUEST_PARTS_64 : EMULE_PEER_REQUEST_PARTS);
  p.raw(hash, EMULE_HASH_SIZE);
  // The packet has room for three ranges, written as three starts and then three ends. Only the
  // first is used; the other two are the empty range 0 to 0.
  for (u64 v : {start, u64{0}, u64{0}, end, u64{0}, u64{0}}) {
    if (wide) {
      p.u64v(v);
    } else {
      p.u32v(static_cast<u32>(v));
    }
  }
  p.finish(out);
  return SUCCESS;
}

int emule_build_sending_part_header(const u8 hash[EMULE_HASH_SIZE], u64 start, u32 length, std::vector<u8>* out) {
  if (hash == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Computed in 64 bits, so a block that begins below 4 GiB and ends at or beyond it is recognised
  // and gets the wide form.
  const u64 end = start + length;
  const bool wide = end >= k4G;
  packet p(wide ? EMULE_PEER_EMULE : EMULE_PEER_EDONKEY, wide ? EMULE_PEER_SENDING_PART_64 : EMULE_PEER_SENDING_PART);
  p.raw(hash, EMULE_HASH_SIZE);
  if (wide) {
    p.u64v(start);
    p.u64v(end);
  } else {
    p.u32v(static_cast<u32>(start));
    p.u32v(static_cast<u32>(end));
  }
  // Only the header is built, yet the length must cover the data the caller sends right after it.
  // The narrow header is 6 + 16 + 4 + 4 = 30 bytes, so 10240 data bytes give a field of 25 + 10240
  // = 10265.
  p.finish(out, length);
  return SUCCESS;
}

int emule_build_emule_info_answer(u16 udp_port, std::vector<u8>* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  struct {
    const char* name;
    u32 value;
  } const fields[] = {{"\x20", 0}, {"\x21", udp_port}, {"\x23", 4}, {"\x24", 1}, {"\x25", 2}, {"\x27", 0}};
  emule_tag_list tags;
  emule_tag_list_init(&tags);
  int ret = SUCCESS;
  for (const auto& f : fields) {
    emule_tag* tag = nullptr;
    ret = emule_create_u32_tag(&tag, f.name, f.value);
    // The list takes the tag over only when the add succeeds. A tag that wasn't added is destroyed
    // here, and ret stays set so that no packet is built.
    if (ret == SUCCESS) ret = emule_tag_list_add(&tags, tag);
    if (ret != SUCCESS) {
      emule_destroy_tag(tag);
      break;
    }
  }
  if (ret == SUCCESS) {
    packet p(EMULE_PEER_EMULE, EMULE_PEER_EMULE_INFO_ANSWER);
    p.u8v(72);
    p.u8v(1);
    ret = p.tags(&tags);
    if (ret == SUCCESS) p.finish(out);
  }
  // Reached on success and failure alike, and only after p.tags has serialised the list, so tags
  // added before a failure are released too.
  emule_tag_list_uninit(&tags, 1);
  return ret;
}

int emule_build_udp_reask(const u8 hash[EMULE_HASH_SIZE], u32 udp_version, u16 part_count, const u8* bits,
                          u32 bitmap_bytes, std::vector<u8>* out) {
  if (hash == nullptr || out == nullptr || (bitmap_bytes != 0 && bits == nullptr)) return OB_ERR_INVALID_ARGUMENT;
  // A datagram has its own bounds, so there is no length field and the packet class isn't used:
  // the opcode directly follows the protocol byte.
  out->assign({EMULE_PEER_EMULE, EMULE_PEER_REASK});
  out->insert(out->end(), hash, hash + EMULE_HASH_SIZE);
  // Version 4 adds the part bitmap, while the two zero bytes below go out from version 3 on and
  // must come last. Nine parts make 2 + 16 + 2 + 2 + 2 = 24 bytes for version 4; version 3 gets
  // 20.
  if (udp_version >= 4) {
    out->push_back(static_cast<u8>(part_count));
    out->push_back(static_cast<u8>(part_count >> 8));
    if (bitmap_bytes != 0) out->insert(out->end(), bits, bits + bitmap_bytes);
  }
  if (udp_version >= 3) out->insert(out->end(), {0, 0});
  return SUCCESS;
}

int emule_read_hello_answer(const u8* payload, u32 length, emule_hello* hello, emule_tag_list* tags) {
  if (payload == nullptr || hello == nullptr || tags == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(payload, length);
  // Filled locally and copied out only when the last field has been read, so hello is untouched on
  // error. The caller's tag list may already hold tags by then.
  emule_hello h{};
  r.bytes(h._user_hash, EMULE_HASH_SIZE);
  r.get(&h._client_id);
  r.get(&h._port);
  if (!r.ok()) return r.result();
  // The tag parser works on a bare cursor, so the reader is moved on afterwards by what the parser
  // used. With 100 bytes left before and 6 after, 94 are skipped and the server's address and port
  // remain.
  char* cursor = r.cursor();
  s32 left = r.left();
  const int ret = emule_tag_list_from_buffer(tags, &cursor, &left);
  if (ret != SUCCESS && ret != CONTAINER_ALREADY_EXIST) return ret;  // a repeated tag name is dropped, not an error
  r.skip(static_cast<u64>(r.left() - left));
  r.ipv4(&h._server_ip);
  r.get(&h._server_port);
  if (r.ok()) *hello = h;
  return r.result();
}

int emule_read_sending_part(u8 opcode, const u8* payload, u32 length_field, const u8 file_hash[EMULE_HASH_SIZE],
                            u64* start, u64* end) {
  if (payload == nullptr || file_hash == nullptr || start == nullptr || end == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const bool wide = opcode == EMULE_PEER_SENDING_PART_64;
  const u32 header = wide ? EMULE_SENDING_PART_HEADER_64 : EMULE_SENDING_PART_HEADER_32;
  if (static_cast<u64>(length_field) + 5 < header) return -1;
  // The reader covers only the fixed fields, so payload needs to hold no more than those; the file
  // data need not have arrived yet.
  bb_reader r = reader_of(payload, header - EMULE_PEER_HEADER);
  expect_hash(r, file_hash);
  u64 s = 0, e = 0;
  if (wide) {
    r.get(&s);
    r.get(&e);
  } else {
    u32 s32v = 0, e32v = 0;
    r.get(&s32v);
    r.get(&e32v);
    s = s32v;
    e = e32v;
  }
  if (!r.ok()) return r.result();
  // The positions must say exactly what the packet carries.
  const u64 data = static_cast<u64>(length_field) + 5 - header;
  if (e < s || e - s != data) return -1;
  *start = s;
  *end = e;
  return SUCCESS;
}

// Only decodes, in the order emule_build_request_parts writes: three starts, then three ends. The
// ranges aren't judged here; unused ones come out as 0 to 0, which emule_queue_upload_range turns
// down.
int emule_read_request_parts(u8 opcode, const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE],
                             u64 starts[3], u64 ends[3]) {
  if (payload == nullptr || file_hash == nullptr || starts == nullptr || ends == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(payload, length);
  expect_hash(r, file_hash);
  u64 v[6] = {};
  for (u64& x : v) {
    if (opcode == EMULE_PEER_REQUEST_PARTS_64) {
      r.get(&x);
    } else {
      u32 y = 0;
      r.get(&y);
      x = y;
    }
  }
  if (!r.ok()) return r.result();
  for (int i = 0; i < 3; ++i) {
    starts[i] = v[i];
    ends[i] = v[3 + i];
  }
  return SUCCESS;
}

// The name is a view into payload: it isn't null-terminated and lasts only as long as that buffer.
int emule_read_file_name_answer(const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE], const u8** at,
                                u32* n) {
  if (payload == nullptr || file_hash == nullptr || at == nullptr || n == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(payload, length);
  expect_hash(r, file_hash);
  u16 len = 0;
  r.get(&len);
  const char* name = nullptr;
  r.view(len, &name);
  if (!r.ok()) return r.result();
  *at = reinterpret_cast<const u8*>(name);
  *n = len;
  return SUCCESS;
}

// n is a number of bytes, not of hashes: whatever follows the count field. With nothing there it
// succeeds with 0 and a null pointer.
int emule_read_hash_set_answer(const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE], const u8** at,
                               u32* n) {
  if (payload == nullptr || file_hash == nullptr || at == nullptr || n == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(payload, length);
  expect_hash(r, file_hash);
  r.skip(2);  // the count; the data manager judges the hashes by their bytes
  if (!r.ok()) return r.result();
  *n = static_cast<u32>(r.left());
  *at = *n != 0 ? reinterpret_cast<const u8*>(r.cursor()) : nullptr;
  return SUCCESS;
}

int emule_read_aich_answer(const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE], const u8** at) {
  if (payload == nullptr || file_hash == nullptr || at == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(payload, length);
  expect_hash(r, file_hash);
  const char* hash = nullptr;
  r.view(20, &hash);
  if (!r.ok()) return r.result();
  *at = reinterpret_cast<const u8*>(hash);
  return SUCCESS;
}

int emule_read_queue_rank(u8 protocol, u8 opcode, const u8* payload, u32 length, u32* rank) {
  if (payload == nullptr || rank == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The rank is the last two bytes, since other fields may stand before it; reading from the front
  // would mistake those for the rank. Payload bytes ending in 05 00 mean rank 5.
  if (opcode == EMULE_PEER_REASK_ACK) {
    if (length < 2) return OB_ERR_BUFFER_SHORT;
    *rank = static_cast<u32>(payload[length - 2]) | static_cast<u32>(payload[length - 1]) << 8;
    return SUCCESS;
  }
  bb_reader r = reader_of(payload, length);
  // This opcode under the eMule protocol carries a 16-bit rank; any other combination is read as
  // 32 bits. rank is left alone when the payload is too short.
  if (protocol == EMULE_PEER_EMULE && opcode == EMULE_PEER_QUEUE_RANKING) {
    u16 v = 0;
    r.get(&v);
    if (r.ok()) *rank = v;
  } else {
    u32 v = 0;
    r.get(&v);
    if (r.ok()) *rank = v;
  }
  return r.result();
}

// One more than the full parts, even when the size is an exact multiple: a file of exactly two
// parts counts 3, an empty one 1. The surplus part holds no bytes, and emule_read_part_bitmap
// drops it.
u16 emule_part_count(u64 file_size) { return static_cast<u16>(file_size / EMULE_PART_SIZE + 1); }

int emule_read_part_bitmap(const u8* at, u32 length, u64 file_size, std::vector<range>* units, u32* consumed) {
  if (at == nullptr || units == nullptr || consumed == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r = reader_of(at, length);
  u16 count = 0;
  r.get(&count);
  if (!r.ok()) return r.result();
  // Rounded up, so a short last unit counts as a unit.
  const u64 unit_count = (file_size + EMULE_UNIT_SIZE - 1) / EMULE_UNIT_SIZE;
  units->clear();
  // No bitmap follows a count of 0: the peer has the whole file, given as one range unless the
  // file is empty.
  if (count == 0) {
    if (unit_count != 0) units->push_back(range{0, static_cast<u32>(unit_count)});
    *consumed = 2;
    return SUCCESS;
  }
  const u32 bytes = (static_cast<u32>(count) + 7) / 8;
  const char* bits = nullptr;
  r.view(bytes, &bits);
  if (!r.ok()) return r.result();
  // A run of parts [from, to) as the units wholly inside its bytes.
  auto add_run = [&](u64 from, u64 to) {
    const u64 begin = from * EMULE_PART_SIZE;
    const u64 end = std::min<u64>(to * EMULE_PART_SIZE, file_size);
    if (begin >= end) return;
    // Parts needn't end on unit boundaries, so the start rounds up and the end rounds down. If
    // parts were 10 bytes and units 4, part 1 alone (10 to 20) would give units 3 and 4, while
    // parts 0 and 1 as one run give units 0 to 4. That is why runs are joined before converting.
    const u64 first = (begin + EMULE_UNIT_SIZE - 1) / EMULE_UNIT_SIZE;
    // At the end of the file the short last unit is complete, and rounding down would lose it.
    const u64 last = end == file_size ? unit_count : end / EMULE_UNIT_SIZE;
    if (last > first) units->push_back(range{static_cast<u32>(first), static_cast<u32>(last - first)});
  };
  u64 run_start = 0;
  bool in_run = false;
  for (u32 part = 0; part < count; ++part) {
    // Bits run from the least significant up: part 9 is bit 1 of byte 1.
    const bool set = (static_cast<u8>(bits[part / 8]) >> (part % 8)) & 1;
    if (set && !in_run) {
      run_start = part;
      in_run = true;
    } else if (!set && in_run) {
      add_run(run_start, part);
      in_run = false;
    }
  }
  // A run that reaches the last part has no clear bit to close it. Parts counted beyond the file's
  // end are cut off in add_run.
  if (in_run) add_run(run_start, count);
  *consumed = 2 + bytes;
  return SUCCESS;
}

int emule_read_answer_sources(const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE], u32 source_exchange,
                              std::vector<emule_exchanged_source>* out) {
  if (payload == nullptr || file_hash == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  out->clear();
  bb_reader r = reader_of(payload, length);
  expect_hash(r, file_hash);
  u16 n = 0;
  r.get(&n);
  if (!r.ok()) return r.result();
  if (n == 0) return SUCCESS;
  const u64 left = static_cast<u64>(r.left());
  u32 version = 0;
  // The entry size reveals the layout: 12 bytes for id, port, server address and server port, 28
  // with a user hash, 29 with the crypt options as well. It must also suit the peer's announced
  // version, so two sources in 56 bytes are accepted from versions 2 and 3 only.
  if (left == 12ull * n && source_exchange >= 1) {
    version = 1;
  } else if (left == 28ull * n && (source_exchange == 2 || source_exchange == 3)) {
    version = source_exchange;
  } else if (left == 29ull * n && source_exchange >= 4) {
    version = 4;
  }
  if (version == 0) return SUCCESS;  // a layout this peer's version cannot have sent: ignored
  for (u32 i = 0; i < n; ++i) {
    emule_exchanged_source s{};
    r.get(&s._client_id);
    r.get(&s._port);
    r.ipv4(&s._server_ip);
    r.get(&s._server_port);
    if (version >= 2) r.bytes(s._user_hash, EMULE_HASH_SIZE);
    if (version >= 4) r.get(&s._crypt_options);
    if (!r.ok()) break;
    // From version 3 a high id arrives in the opposite byte order and is turned back into a
    // network-order address. A low id is a plain number and stays as it is.
    if (version >= 3 && s._client_id > 0xFFFFFF) s._client_id = htonl(s._client_id);
    out->push_back(s);
  }
  return r.result();
}

// Chooses the units to ask for next, given those still outstanding and the first range still
// wanted. An empty range means ask for nothing now.
range emule_next_request(const range& requested, const range& head) {
  if (requested._num >= EMULE_REQUEST_WINDOW || head._num == 0) return range{0, 0};
  u32 allowed = 0;
  if (requested._num == 0) {
    allowed = EMULE_REQUEST_WINDOW;
  } else if (head._index == requested._index + requested._num) {
    allowed = EMULE_REQUEST_WINDOW - requested._num;
  }
  const u32 amount = std::min(allowed, head._num);
  // Small top-ups are held back while units are outstanding. With none outstanding even a single
  // unit is requested, or the tail of a range would never be fetched.
  if (amount == 0 || (requested._num != 0 && amount < EMULE_REQUEST_MIN_MORE)) return range{0, 0};
  return range{head._index, amount};
}

u32 emule_queue_upload_range(u64 start, u64 end, u64 file_size, s32 (*verified)(void* ud, u32 part), void* ud,
                             std::vector<emule_upload_block>* queue) {
  if (queue == nullptr || verified == nullptr) return 0;
  // The start >= end test must come first: it keeps end - start from wrapping and end - 1 below
  // valid. The size limit also bounds both loops.
  if (start >= end || end - start > EMULE_UPLOAD_RANGE_MAX || end > file_size) return 0;
  // All the parts the range touches must be verified, or nothing is queued. As end is exclusive,
  // end - 1 keeps a range that stops on a part boundary from depending on the next part.
  for (u64 part = start / EMULE_PART_SIZE; part <= (end - 1) / EMULE_PART_SIZE; ++part) {
    if (!verified(ud, static_cast<u32>(part))) return 0;
  }
  u32 added = 0;
  // Blocks are counted from start, not from unit boundaries, and the last may be shorter.
  for (u64 at = start; at < end; at += EMULE_UNIT_SIZE) {
    const emule_upload_block b{at, static_cast<u32>(std::min<u64>(EMULE_UNIT_SIZE, end - at))};
    // A repeated request is recognised by equal start and length, so asking again for the same
    // range adds nothing and returns 0. An overlapping range with a different start is queued as
    // new blocks.
    const bool queued = std::any_of(queue->begin(), queue->end(), [&](const emule_upload_block& q) {
      return q._start == b._start && q._length == b._length;
    });
    if (queued) continue;
    queue->push_back(b);
    ++added;
  }
  return added;
}
