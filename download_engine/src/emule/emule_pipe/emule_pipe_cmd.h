/* The eMule client-to-client protocol: the packets a pipe sends to its peer, the readers of what
 * a peer sends, and the range arithmetic of parts, requests and uploads.
 *
 * TCP packets: u8 protocol (0xE3 eDonkey, 0xC5 eMule extension), u32 length of what follows (the
 * opcode and the payload), u8 opcode, payload; at most 819,200 bytes in all. UDP packets to
 * peers: u8 protocol, u8 opcode, payload. Hashes are 16 bytes, integers little-endian; a client id
 * and an address travel as they are stored (network order).
 *
 * Parts are 9,728,000 bytes, units 16,384. A part bitmap is u16 part count and (count + 7) / 8
 * bytes, least significant bit first; a count of 0 stands for every part.
 *
 * Builders write whole packets (header included) into out. Readers take a packet's payload (what
 * follows the opcode) and check the file hash where the packet carries one.
 *
 * Threads: no state of their own. Codes: 0; -1 a protocol byte other than 0xE3 and 0xC5, a
 * packet above 819,200 bytes, another file's hash, a sending part whose positions do not match
 * its data; 1424 a payload cut short; 1025 no memory (tags). */
#ifndef EMULE_EMULE_PIPE_EMULE_PIPE_CMD_H
#define EMULE_EMULE_PIPE_EMULE_PIPE_CMD_H

#include <vector>

#include "common/ob_define.h"
#include "common/range.h"

struct emule_tag_list;

#define EMULE_PEER_HEADER 6 /* protocol, length, opcode */
#define EMULE_PEER_MAX_PACKET 819200u
#define EMULE_PART_SIZE 9728000ull
#define EMULE_UNIT_SIZE 16384ull
#define EMULE_HASH_SIZE 16
#define EMULE_SENDING_PART_HEADER_32 30
#define EMULE_SENDING_PART_HEADER_64 38
/* The largest upload range a peer may ask for: 11.25 units. */
#define EMULE_UPLOAD_RANGE_MAX 184320u
/* Units a pipe keeps requested, and the least it asks for once something is requested. */
#define EMULE_REQUEST_WINDOW 10u
#define EMULE_REQUEST_MIN_MORE 4u

enum emule_peer_protocol { EMULE_PEER_EDONKEY = 0xE3, EMULE_PEER_EMULE = 0xC5 };

enum emule_peer_opcode {
  EMULE_PEER_HELLO = 0x01,
  EMULE_PEER_EMULE_INFO = 0x01,        /* 0xC5 */
  EMULE_PEER_EMULE_INFO_ANSWER = 0x02, /* 0xC5 */
  EMULE_PEER_SENDING_PART = 0x46,
  EMULE_PEER_REQUEST_PARTS = 0x47,
  EMULE_PEER_FILE_NOT_FOUND = 0x48,
  EMULE_PEER_HELLO_ANSWER = 0x4C,
  EMULE_PEER_FILE_ID_REQUEST = 0x4F,
  EMULE_PEER_FILE_STATUS = 0x50,
  EMULE_PEER_HASH_SET_REQUEST = 0x51,
  EMULE_PEER_HASH_SET_ANSWER = 0x52,
  EMULE_PEER_START_UPLOAD = 0x54,
  EMULE_PEER_ACCEPT_UPLOAD = 0x55,
  EMULE_PEER_CANCEL_TRANSFER = 0x56,
  EMULE_PEER_OUT_OF_PARTS = 0x57,
  EMULE_PEER_FILE_NAME_REQUEST = 0x58,
  EMULE_PEER_FILE_NAME_ANSWER = 0x59,
  EMULE_PEER_QUEUE_RANK = 0x5C,
  EMULE_PEER_QUEUE_RANKING = 0x60,     /* 0xC5 */
  EMULE_PEER_SOURCE_REQUEST = 0x81,    /* 0xC5 */
  EMULE_PEER_ANSWER_SOURCES = 0x82,    /* 0xC5 */
  EMULE_PEER_SECURE_IDENT = 0x87,      /* 0xC5 */
  EMULE_PEER_REASK = 0x90,             /* UDP 0xC5 */
  EMULE_PEER_REASK_ACK = 0x91,         /* UDP 0xC5 */
  EMULE_PEER_AICH_ANSWER = 0x9D,       /* 0xC5 */
  EMULE_PEER_AICH_REQUEST = 0x9E,      /* 0xC5 */
  EMULE_PEER_SENDING_PART_64 = 0xA2,   /* 0xC5 */
  EMULE_PEER_REQUEST_PARTS_64 = 0xA3   /* 0xC5 */
};

/* ---- the header ---- */

/* The 6-byte header: protocol, the length of what follows and the opcode. -1 for another
 * protocol byte, a length of 0, or a packet (length + 5) above 819,200 bytes. */
int emule_peer_parse_header(const u8 header[EMULE_PEER_HEADER], u8* protocol, u32* length, u8* opcode);
/* The bytes of the packet's header that the pipe collects before it dispatches: 30 for 0x46,
 * 38 for 0xA2 (of either protocol), else the whole packet (length + 5). */
u32 emule_peer_dispatch_size(u8 opcode, u32 length);

/* ---- what a peer says of itself ---- */

/* The options of a peer's hello tags. */
struct emule_peer_options {
  u32 _extended_requests; /* bits 8-11 of tag 0xFA */
  u32 _source_exchange;   /* bits 12-15 of tag 0xFA */
  u32 _udp_version;       /* bits 24-27 of tag 0xFA */
  u32 _has_misc_options;  /* tag 0xFA was there */
  u16 _udp_port;          /* low 16 bits of tag 0xF9 */
  u16 _kad_port;          /* high 16 bits of tag 0xF9 */
  u32 _kad_version;       /* low four bits of tag 0xFE */
};
void emule_peer_options_from_tags(struct emule_tag_list* tags, emule_peer_options* out);

/* The hello (0x01, without its leading u8 16) and the hello answer (0x4C) share a body. */
struct emule_hello {
  u8 _user_hash[EMULE_HASH_SIZE];
  u32 _client_id;
  u16 _port;
  u32 _server_ip;
  u16 _server_port;
};

/* ---- packets the pipe sends ---- */

/* hello: u8 16, the user hash, the client id, u16 port (0xFFFF for a low own id, else 0), the
 * tags, the server's address and port. */
int emule_build_hello(const u8 user_hash[EMULE_HASH_SIZE], u32 client_id, struct emule_tag_list* tags,
                      u32 server_ip, u16 server_port, std::vector<u8>* out);
/* hello answer: the user hash, the client id, u16 0xFFFF, the tags, the server address and port. */
int emule_build_hello_answer(const u8 user_hash[EMULE_HASH_SIZE], u32 client_id, struct emule_tag_list* tags,
                             u32 server_ip, u16 server_port, std::vector<u8>* out);
/* The packets that carry the file hash alone: 0x4F, 0x51, 0x54 (0xE3), 0x9E, 0x81 (0xC5). */
int emule_build_hash_only(u8 protocol, u8 opcode, const u8 hash[EMULE_HASH_SIZE], std::vector<u8>* out);
/* The packets without payload: accept upload (0x55), out of part requests (0x57). */
int emule_build_empty(u8 opcode, std::vector<u8>* out);
/* file name request: the hash; from extended-requests option 1 the part count and bitmap
 * bytes; from option 2 a u16 0. */
int emule_build_file_name_request(const u8 hash[EMULE_HASH_SIZE], u32 extended_requests, u16 part_count,
                                  const u8* bitmap, u32 bitmap_bytes, std::vector<u8>* out);
/* file name answer: the hash, u16 length, the name. */
int emule_build_file_name_answer(const u8 hash[EMULE_HASH_SIZE], const char* name, std::vector<u8>* out);
/* file status: the hash, the part count and the bitmap bytes. */
int emule_build_file_status(const u8 hash[EMULE_HASH_SIZE], u16 part_count, const u8* bitmap, u32 bitmap_bytes,
                            std::vector<u8>* out);
/* hash set answer: the hash, u16 (bytes / 16), the part hashes. */
int emule_build_hash_set_answer(const u8 hash[EMULE_HASH_SIZE], const u8* hashes, u32 bytes, std::vector<u8>* out);
/* request parts for [start, end): 0xE3 0x47 with u32 fields, or 0xC5 0xA3 with u64 fields when
 * start is 2^32 or more or end 2^32 - 1 or more; the second and third ranges are zero. */
int emule_build_request_parts(const u8 hash[EMULE_HASH_SIZE], u64 start, u64 end, std::vector<u8>* out);
/* The header of a sending part of length bytes at start (0xE3 0x46, 30 bytes, while start +
 * length is below 2^32; else 0xC5 0xA2, 38 bytes); its length field counts the data to follow. */
int emule_build_sending_part_header(const u8 hash[EMULE_HASH_SIZE], u64 start, u32 length, std::vector<u8>* out);
/* eMule info answer: u8 72, u8 1 and six u32 tags (0x20 0, 0x21 the UDP port, 0x23 4, 0x24 1,
 * 0x25 2, 0x27 0). */
int emule_build_emule_info_answer(u16 udp_port, std::vector<u8>* out);
/* The UDP reask (0xC5 0x90): the hash; from UDP version 4 the part count and bitmap bytes; from
 * version 3 a u16 0. */
int emule_build_udp_reask(const u8 hash[EMULE_HASH_SIZE], u32 udp_version, u16 part_count, const u8* bitmap,
                          u32 bitmap_bytes, std::vector<u8>* out);

/* ---- readers of what a peer sends ---- */

/* hello answer payload (and a hello's after its u8 16): the fields into hello, the tags into
 * tags. */
int emule_read_hello_answer(const u8* payload, u32 length, emule_hello* hello, struct emule_tag_list* tags);
/* A sending part's header (the payload's first 24 or 32 bytes for 0x46 or 0xA2) with the
 * packet's length field: the hash must be the file's, and end - start must be the data bytes the
 * packet holds after its header; *start and *end then hold the range. */
int emule_read_sending_part(u8 opcode, const u8* payload, u32 length_field, const u8 file_hash[EMULE_HASH_SIZE],
                            u64* start, u64* end);
/* request parts (0x47 with u32 fields, 0xA3 with u64 fields): the hash must be the file's; three
 * starts, then three ends. */
int emule_read_request_parts(u8 opcode, const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE],
                             u64 starts[3], u64 ends[3]);

/* The packets that carry the file hash and then a block: the file name answer (0x59: u16
 * length and the name, which is skipped: *at and *n give it), the hash set answer (0x52: u16
 * count, then the part hashes, the rest of the payload), the AICH answer (0x9D: 20 bytes). The
 * hash must be the file's (-1); *at points into the payload. */
int emule_read_file_name_answer(const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE], const u8** at,
                                u32* n);
int emule_read_hash_set_answer(const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE], const u8** at,
                               u32* n);
int emule_read_aich_answer(const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE], const u8** at);
/* A queue rank: u32 for 0x5C, u16 for 0xC5 0x60; the UDP reask acknowledgement (0x91) carries
 * it in its last two bytes. */
int emule_read_queue_rank(u8 protocol, u8 opcode, const u8* payload, u32 length, u32* rank);

/* The part count a bitmap of a file of that size is sent with: size / 9,728,000 + 1. */
u16 emule_part_count(u64 file_size);
/* A part bitmap at the reader's cursor (u16 count, then the bytes) as the units a peer offers:
 * count 0 gives every unit; else each run of set bits gives the units wholly inside its bytes
 * (the file's last, partial unit counting). *consumed: the bitmap's bytes. */
int emule_read_part_bitmap(const u8* at, u32 length, u64 file_size, std::vector<range>* units, u32* consumed);

/* A source from an answer-sources packet. */
struct emule_exchanged_source {
  u32 _client_id;
  u16 _port;
  u32 _server_ip;
  u16 _server_port;
  u8 _user_hash[EMULE_HASH_SIZE]; /* version 2 and up, else zeros */
  u8 _crypt_options;              /* version 4 and up */
};
/* answer sources (0x82): the hash must be the file's (-1); u16 count n; the record size follows
 * from the bytes left and the peer's source-exchange version v: 12 n bytes when v >= 1, 28 n when
 * v is 2 or 3, 29 n when v >= 4; another combination, or n = 0, gives no sources (0). From
 * version 3 a client id above 0xFFFFFF is turned from host to network byte order. */
int emule_read_answer_sources(const u8* payload, u32 length, const u8 file_hash[EMULE_HASH_SIZE],
                              u32 source_exchange, std::vector<emule_exchanged_source>* out);

/* ---- requests and uploads ---- */

/* The next request of a pipe that has `requested` units out (first, count) and whose uncomplete
 * head is `head`: with nothing out, up to 10 units from the head's start; with something out,
 * up to 10 - count units when the head starts right after them, sent only when more than 3.
 * The range to request, or the empty range. */
range emule_next_request(const range& requested, const range& head);

/* An upload block: at most one unit of the file. */
struct emule_upload_block {
  u64 _start;
  u32 _length;
};
/* Cuts the asked range [start, end) into blocks of 16,384 bytes (the last shorter) at the end of
 * queue: only for start < end, end - start at most 184,320 bytes, end within the file and every
 * part it touches verified (verified(part) non-zero); a block equal to one already queued (same
 * start and length) is dropped. The blocks added. */
u32 emule_queue_upload_range(u64 start, u64 end, u64 file_size, s32 (*verified)(void* ud, u32 part), void* ud,
                             std::vector<emule_upload_block>* queue);

#endif
