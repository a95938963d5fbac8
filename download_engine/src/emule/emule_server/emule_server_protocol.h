/* The eD2k server protocol: the server list file "server.met", the packets the client sends to
 * a server and the handling of what a server answers.
 *
 * TCP packets: u8 protocol (0xE3; 0xD4 with a zlib-compressed payload; 0xC5), u32 length of
 * what follows, u8 opcode, payload. UDP packets: u8 0xE3, u8 opcode, payload. Integers are
 * little-endian; a client id and an address travel as they are stored (network order).
 *
 * "server.met": u8 version (0xE0 or 0x0E), u32 count, then per server u32 address, u16 TCP port
 * and a tag list (u32 count): tag 0x01 the name (32 bytes kept), tag 0x92 the UDP flags, other
 * tags dropped. One server per address (a second record of it is dropped); a record cut short
 * is not added, those before it stay.
 *
 * What a server answers reaches the eMule task through emule_server_hooks (the task fills them
 * in; the defaults drop everything).
 *
 * Threads: engine thread only. Failures: -1 a bad version or protocol byte; 1424 a packet or a
 * list cut short; 20491 a packet longer than 819,200 bytes; 19463 a compressed payload that
 * does not inflate; 1025 no memory. */
#ifndef EMULE_EMULE_SERVER_EMULE_SERVER_PROTOCOL_H
#define EMULE_EMULE_SERVER_EMULE_SERVER_PROTOCOL_H

#include <map>
#include <vector>

#include "common/ob_define.h"

#define EMULE_SERVER_ERRORS(X) X(EMULE_ERR_PACKET_TOO_LONG, 20491, "a server packet longer than 819,200 bytes")

enum emule_server_error {
  EMULE_SERVER_ERRORS(NB_ERROR_ENUM)
};

#define EMULE_PROT_EDONKEY 0xE3
#define EMULE_PROT_EMULE 0xC5
#define EMULE_PROT_PACKED 0xD4
#define EMULE_PACKET_HEADER 5
#define EMULE_MAX_PACKET 819200u
/* From this size on a file's size travels as u32 0 and a u64. */
#define EMULE_LARGE_FILE 4290048000ull
#define EMULE_SERVER_NAME_SIZE 32
/* Server login flags: compression, new tags, Unicode, large files; with obfuscation also
 * its support, request and requirement. */
#define EMULE_LOGIN_FLAGS 0x119u
#define EMULE_LOGIN_FLAGS_OBFUSCATED 0xF19u
/* UDP flag: the server takes get-sources with the file's size. */
#define EMULE_UDP_SOURCES_WITH_SIZE 0x20u

enum emule_server_opcode {
  EMULE_OP_LOGIN = 0x01,
  EMULE_OP_GET_SOURCES = 0x19,
  EMULE_OP_CALLBACK_REQUEST = 0x1C,
  EMULE_OP_GET_SOURCES_OBFU = 0x23,
  EMULE_OP_SERVER_STATUS = 0x34,
  EMULE_OP_CLIENT_ID = 0x40,
  EMULE_OP_FOUND_SOURCES = 0x42,
  EMULE_OP_FOUND_SOURCES_OBFU = 0x44,
  EMULE_OP_UDP_GET_SOURCES_SIZE = 0x94,
  EMULE_OP_UDP_GET_SOURCES = 0x9A,
  EMULE_OP_UDP_FOUND_SOURCES = 0x9B
};

struct emule_server {
  u32 _ip; /* as stored in the list */
  u16 _port;
  u32 _udp_flags;
  u32 _tcp_flags;
  u16 _obfuscation_port;
  char _name[EMULE_SERVER_NAME_SIZE + 1];
};

/* The known servers, one per address, in address order. */
typedef std::map<u32, emule_server> emule_server_set;

/* Reads "server.met" bytes into the set (servers already there stay): 0, -1 for another
 * version, 1424 when the data ends inside a record (the records before it are added). */
int emule_server_met_parse(const char* data, u32 length, emule_server_set* set);
/* Reads the file; a missing or empty file gives no servers (0). */
int emule_server_load_impl(const char* path, emule_server_set* set);

/* What the local peer says of itself at login. */
struct emule_login_info {
  u8 _user_hash[16];
  u32 _client_id;
  const char* _nickname;
  u32 _version;
  s32 _obfuscation;
};

/* The packets, whole (TCP header included). */
int emule_server_build_login(const emule_login_info* info, std::vector<u8>* out);
int emule_server_build_get_sources(const u8 file_hash[16], u64 size, s32 obfuscation, std::vector<u8>* out);
int emule_server_build_callback_request(u32 low_id, std::vector<u8>* out);
/* UDP: 0x94 with the size to servers whose UDP flags have 0x20, else 0x9A. */
int emule_server_build_udp_get_sources(const u8 file_hash[16], u64 size, u32 udp_flags, std::vector<u8>* out);

/* The 5-byte TCP header: the length of what follows (opcode and payload). -1 for a protocol
 * byte other than 0xE3, 0xC5, 0xD4; 20491 beyond 819,200 bytes. */
int emule_server_parse_header(const u8 header[EMULE_PACKET_HEADER], u32* length);

struct emule_server_hooks {
  /* A client id (the first one logs the connection in). */
  void (*client_id_change)(u32 client_id);
  /* A source of the file: its client id and port, and the server's address and port (0 for
   * sources found over UDP). */
  void (*find_source)(const u8 file_hash[16], u32 client_id, u16 port, u32 server_ip, u16 server_port);
  /* What the local peer says at login (null: a zero user hash, client id 0, no nickname,
   * version 60); the obfuscation flag is the connection's own. */
  void (*login_info)(struct emule_login_info* info);
};
/* The hooks in force. */
const struct emule_server_hooks* emule_server_get_hooks(void);
void emule_server_set_hooks(const struct emule_server_hooks* hooks);

/* A TCP packet (protocol byte, opcode and payload after the 4-byte length) from the server:
 * dispatched by opcode; a compressed payload is inflated first. *logged_in is set by a client
 * id, and the server's flags are stored. 0; 1424 for an answer cut short. */
int emule_server_handle_packet(emule_server* server, u8 protocol, const u8* body, u32 length, s32* logged_in);
/* A UDP packet after its 0xE3 byte, from the server at server_ip. */
int emule_server_recv_udp_cmd(const u8* body, u32 length, u32 server_ip);

#endif
