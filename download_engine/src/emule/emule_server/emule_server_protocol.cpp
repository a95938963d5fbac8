// The eD2k server protocol. See emule_server_protocol.h.
#include "emule/emule_server/emule_server_protocol.h"

#include <cstring>
#include <string>

#include "common/bytebuffer_fields.h"
#include "common/mempool.h"
#include "emule/emule_utility/emule_tag.h"
#include "interface/ob_fs.h"
#include "interface/ob_zlib.h"

namespace {

// Turns server requests into byte vectors and reads the list file and the servers' answers. The
// builders collect a payload and, for TCP, let finish_tcp put the header in front; the UDP form
// has no length field. Incoming TCP packets go first through the header check, then with their
// whole body to the packet handler, while UDP answers enter separately; both share found_sources.
// Results leave through g_hooks or the server record passed in, so no connection state is kept
// here.
constexpr u8 kVersionA = 0xE0;
constexpr u8 kVersionB = 0x0E;
constexpr char kNameTag[] = "\x01";
constexpr char kUdpFlagsTag[] = "\x92";
constexpr char kVersionTag[] = "\x11";
constexpr char kFlagsTag[] = "\x20";
constexpr char kEmuleVersionTag[] = "\xFB";
constexpr u32 kEmuleVersionValue = 0xC000;
// 64 MiB, which also keeps the file size well inside the u32 that the read and the parser take.
constexpr u32 kMaxListFile = 64u << 20;

emule_server_hooks g_hooks{};

// A packet: header with the length of what follows, opcode, payload.
void finish_tcp(std::vector<u8>* out, u8 opcode, const std::vector<u8>& payload) {
  out->clear();
  // The length counts the opcode but not the five header bytes. A 20-byte payload gives length 21,
  // sent as 15 00 00 00 in hex, and a packet of 26 bytes.
  const u32 length = static_cast<u32>(payload.size()) + 1;
  out->push_back(EMULE_PROT_EDONKEY);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<u8>(length >> (8 * i)));
  out->push_back(opcode);
  out->insert(out->end(), payload.begin(), payload.end());
}

void put32(std::vector<u8>* v, u32 x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<u8>(x >> (8 * i)));
}

void put_size(std::vector<u8>* v, u64 size) {
  // Sizes below the limit take one word. Larger ones are marked by a zero word, followed by the
  // low and then the high half: 0x100000005 becomes 0, 5, 1.
  if (size < EMULE_LARGE_FILE) {
    put32(v, static_cast<u32>(size));
    return;
  }
  put32(v, 0);
  put32(v, static_cast<u32>(size));
  put32(v, static_cast<u32>(size >> 32));
}

// Sources: file hash, u8 n, n times client id and port (and the obfuscation form's extras).
int found_sources(const u8* body, u32 length, bool obfuscation_form, u32 server_ip, u16 server_port) {
  bb_reader r(reinterpret_cast<char*>(const_cast<u8*>(body)), static_cast<s32>(length), OB_ERR_BUFFER_SHORT);
  u8 hash[16];
  u8 n = 0;
  r.bytes(hash, 16);
  r.get(&n);
  // The count is one byte, so at most 255 sources; the reader's state ends the loop early when the
  // body is shorter than the count claims.
  for (u32 i = 0; i < n && r.ok(); ++i) {
    u32 id = 0;
    u16 port = 0;
    r.ipv4(&id);
    r.get(&port);
    if (obfuscation_form) {
      u8 options = 0;
      r.get(&options);
      // The hash is present only when the top bit is set and must be stepped over, or the next
      // source would be read from the wrong place.
      if (options & 0x80) r.skip(16);  // the source's user hash, not kept
    }
    // An entry cut short is not reported, but those before it already were, even though the call
    // then returns an error.
    if (r.ok() && g_hooks.find_source != nullptr) g_hooks.find_source(hash, id, port, server_ip, server_port);
  }
  return r.result();
}

}  // namespace

// The table is copied, so the caller's may go away; null clears every hook.
void emule_server_set_hooks(const emule_server_hooks* hooks) { g_hooks = hooks ? *hooks : emule_server_hooks{}; }

// Never null, so callers need to check only the single hooks.
const emule_server_hooks* emule_server_get_hooks(void) { return &g_hooks; }

int emule_server_met_parse(const char* data, u32 length, emule_server_set* set) {
  if (set == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (length == 0) return SUCCESS;  // an empty list file: no servers
  if (data == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bb_reader r(const_cast<char*>(data), static_cast<s32>(length), OB_ERR_BUFFER_SHORT);
  u8 version = 0;
  u32 count = 0;
  r.get(&version);
  if (version != kVersionA && version != kVersionB) return -1;
  r.get(&count);
  // Running out of data exactly between records is not an error: a count of 10 followed by 3 whole
  // records gives 3 servers and success. Servers read before a failure stay in the set.
  for (u32 i = 0; i < count && r.ok() && r.left() > 0; ++i) {
    emule_server s{};
    r.ipv4(&s._ip);
    r.get(&s._port);
    if (!r.ok()) break;
    emule_tag_list tags;
    emule_tag_list_init(&tags);
    // The tag reader advances its own copies of the position and the remaining length, leaving
    // this reader where it was.
    char* cursor = r.cursor();
    s32 left = r.left();
    const int ret = emule_tag_list_from_buffer(&tags, &cursor, &left);
    if (ret == SUCCESS) {
      if (emule_tag* name = emule_tag_list_get(&tags, kNameTag); name && emule_tag_is_str(name)) {
        std::strncpy(s._name, name->_value._buffer, EMULE_SERVER_NAME_SIZE);
      }
      if (emule_tag* flags = emule_tag_list_get(&tags, kUdpFlagsTag); flags && emule_tag_is_u32(flags)) {
        s._udp_flags = flags->_value._u32;
      }
    }
    emule_tag_list_uninit(&tags, 1);
    if (ret != SUCCESS) return ret == OB_ERR_BUFFER_SHORT ? OB_ERR_BUFFER_SHORT : ret;
    // Moves past what the tags took up: with 100 bytes left before and 60 after, 40 are skipped.
    r.skip(static_cast<u64>(r.left() - left));
    set->emplace(s._ip, s);  // a second record of an address is dropped
  }
  return r.ok() ? SUCCESS : r.result();
}

int emule_server_load_impl(const char* path, emule_server_set* set) {
  if (path == nullptr || set == nullptr) return OB_ERR_INVALID_ARGUMENT;
  ob_file fd = OB_INVALID_FILE;
  // A list that cannot be opened counts as no servers, unlike one that is too large or cannot be
  // read in full, which gives -1.
  if (ob_open_ex(path, OB_OPEN_RDONLY, &fd) != SUCCESS) return SUCCESS;
  u64 size = 0;
  std::string data;
  bool ok = ob_filesize(fd, &size) == SUCCESS && size <= kMaxListFile;
  if (ok && size != 0) {
    data.resize(size);
    u32 got = 0;
    ok = ob_read(fd, data.data(), static_cast<u32>(size), &got) == SUCCESS && got == size;
  }
  ob_close_ex(fd);
  if (!ok) return -1;
  return emule_server_met_parse(data.data(), static_cast<u32>(data.size()), set);
}

int emule_server_build_login(const emule_login_info* info, std::vector<u8>* out) {
  if (info == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  emule_tag_list tags;
  emule_tag_list_init(&tags);
  // Starts as null pointers, so the cleanup can tell which tags were created when a step fails.
  emule_tag* t[4] = {};
  int ret = emule_create_str_tag(&t[0], kNameTag, info->_nickname ? info->_nickname : "");
  if (ret == SUCCESS) ret = emule_create_u32_tag(&t[1], kVersionTag, info->_version);
  if (ret == SUCCESS)
    ret = emule_create_u32_tag(&t[2], kFlagsTag, info->_obfuscation ? EMULE_LOGIN_FLAGS_OBFUSCATED : EMULE_LOGIN_FLAGS);
  if (ret == SUCCESS) ret = emule_create_u32_tag(&t[3], kEmuleVersionTag, kEmuleVersionValue);
  for (emule_tag* tag : t)
    if (ret == SUCCESS && tag != nullptr) ret = emule_tag_list_add(&tags, tag);
  std::vector<u8> payload;
  if (ret == SUCCESS) {
    payload.assign(info->_user_hash, info->_user_hash + 16);
    // The fixed part is 16 bytes of hash, 4 of client id and 2 of port, so the tags start at
    // offset 22.
    put32(&payload, info->_client_id);  // stored order
    payload.push_back(0);               // TCP port 0
    payload.push_back(0);
    const u32 at = static_cast<u32>(payload.size());
    // Resized before the cursor is taken, because growing the vector may move its bytes.
    payload.resize(at + emule_tag_list_size(&tags));
    char* cursor = reinterpret_cast<char*>(payload.data() + at);
    s32 left = static_cast<s32>(payload.size() - at);
    ret = emule_tag_list_to_buffer(&tags, &cursor, &left);
  }
  // The list is released with 0 and the tags are destroyed one by one below, which also covers a
  // tag that was created but never added.
  emule_tag_list_uninit(&tags, 0);
  for (emule_tag* tag : t)
    if (tag != nullptr) emule_destroy_tag(tag);
  if (ret == SUCCESS) finish_tcp(out, EMULE_OP_LOGIN, payload);
  return ret;
}

int emule_server_build_get_sources(const u8 file_hash[16], u64 size, s32 obfuscation, std::vector<u8>* out) {
  if (file_hash == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::vector<u8> payload(file_hash, file_hash + 16);
  put_size(&payload, size);
  finish_tcp(out, obfuscation ? EMULE_OP_GET_SOURCES_OBFU : EMULE_OP_GET_SOURCES, payload);
  return SUCCESS;
}

int emule_server_build_callback_request(u32 low_id, std::vector<u8>* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::vector<u8> payload;
  put32(&payload, low_id);
  finish_tcp(out, EMULE_OP_CALLBACK_REQUEST, payload);
  return SUCCESS;
}

int emule_server_build_udp_get_sources(const u8 file_hash[16], u64 size, u32 udp_flags, std::vector<u8>* out) {
  if (file_hash == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Only servers whose flags announce it get the size. The packet is 18 bytes without it, and 22
  // or 30 with it, depending on the form put_size chooses.
  const bool with_size = (udp_flags & EMULE_UDP_SOURCES_WITH_SIZE) != 0;
  out->assign({EMULE_PROT_EDONKEY, static_cast<u8>(with_size ? EMULE_OP_UDP_GET_SOURCES_SIZE : EMULE_OP_UDP_GET_SOURCES)});
  out->insert(out->end(), file_hash, file_hash + 16);
  if (with_size) put_size(out, size);
  return SUCCESS;
}

int emule_server_parse_header(const u8 header[EMULE_PACKET_HEADER], u32* length) {
  if (header == nullptr || length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (header[0] != EMULE_PROT_EDONKEY && header[0] != EMULE_PROT_EMULE && header[0] != EMULE_PROT_PACKED) return -1;
  const u32 n = static_cast<u32>(header[1]) | static_cast<u32>(header[2]) << 8 | static_cast<u32>(header[3]) << 16 |
                static_cast<u32>(header[4]) << 24;
  // Checked before the length is handed out, since the caller sizes its receive buffer by it. On
  // an error the output is left untouched.
  if (n > EMULE_MAX_PACKET) return EMULE_ERR_PACKET_TOO_LONG;
  *length = n;
  return SUCCESS;
}

int emule_server_handle_packet(emule_server* server, u8 protocol, const u8* body, u32 length, s32* logged_in) {
  if (server == nullptr || body == nullptr || length == 0) return OB_ERR_BUFFER_SHORT;
  const u8 opcode = body[0];
  const u8* payload = body + 1;
  u32 n = length - 1;
  char* inflated = nullptr;
  // Only what follows the opcode is compressed; the opcode itself is read from the packet as it
  // came.
  if (protocol == EMULE_PROT_PACKED) {
    u32 out_length = 0;
    const int ret = ob_zlib_uncompress(reinterpret_cast<const char*>(payload), n, &inflated, &out_length);
    if (ret != SUCCESS) return ret;
    payload = reinterpret_cast<const u8*>(inflated);
    n = out_length;
  }
  int ret = SUCCESS;
  bb_reader r(reinterpret_cast<char*>(const_cast<u8*>(payload)), static_cast<s32>(n), OB_ERR_BUFFER_SHORT);
  // The cases leave by break, not return, so that the inflated block, which the payload may point
  // into, is freed after its last use.
  switch (opcode) {
    case EMULE_OP_SERVER_STATUS: {
      u32 users = 0, files = 0;
      r.get(&users);
      r.get(&files);
      // The two counts are read only to check that the packet is long enough; they are not kept.
      ret = r.result();
      break;
    }
    case EMULE_OP_CLIENT_ID: {
      u32 id = 0, flags = 0;
      r.ipv4(&id);
      // The form is told by what follows the id: a 12-byte payload leaves 8 and is the long form,
      // an 8-byte one leaves 4 and carries flags, and a 4-byte one has the id alone, with flags 0.
      if (r.ok() && r.left() >= 8) {
        // The long form: a word passed over, then the obfuscation port in the low 16 bits.
        u32 port = 0;
        r.skip(4);
        r.get(&port);
        server->_obfuscation_port = static_cast<u16>(port);
      } else if (r.ok() && r.left() >= 4) {
        r.get(&flags);
      }
      ret = r.result();
      if (ret != SUCCESS) break;
      server->_tcp_flags = flags;
      // Set before the hook is called, so a hook that asks for sources at once already finds the
      // connection logged in.
      if (logged_in != nullptr) *logged_in = 1;
      if (g_hooks.client_id_change != nullptr) g_hooks.client_id_change(id);
      break;
    }
    case EMULE_OP_FOUND_SOURCES:
    case EMULE_OP_FOUND_SOURCES_OBFU:
      ret = found_sources(payload, n, opcode == EMULE_OP_FOUND_SOURCES_OBFU, server->_ip, server->_port);
      break;
    default:
      // Unknown opcodes count as success, because an error here would make the caller close the
      // connection.
      break;
  }
  ob_free(inflated);
  return ret;
}

int emule_server_recv_udp_cmd(const u8* body, u32 length, u32 server_ip) {
  if (body == nullptr || length == 0) return OB_ERR_BUFFER_SHORT;
  // Other UDP answers are passed over without an error.
  if (body[0] != EMULE_OP_UDP_FOUND_SOURCES) return SUCCESS;
  // The port is reported as 0, because only the sender's address is passed in here.
  return found_sources(body + 1, length - 1, false, server_ip, 0);
}
