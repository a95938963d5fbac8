/* The peer wire messages of BitTorrent pipes: the handshake, the messages after it, the
 * extension-protocol handshake, the metadata requests and answers of magnet pipes, and the three
 * vendor messages exchanged with peers that announce themselves as BitComet clients.
 *
 * Every integer on the wire is big-endian. After the handshake a message is a u32 length L of
 * the bytes that follow, then (for L > 0) a u8 id and L - 1 payload bytes; L = 0 is a
 * keep-alive.
 *
 * Builders allocate an exact-size buffer (ob_malloc) and hand it to the caller, who frees it
 * with ob_free; on a failure they free what they made, leave *buffer null and *len 0, and answer
 * the allocation or writer error.
 *
 * Extractors read a received message: the bytes after the length prefix (starting with the id)
 * and their count. The fixed-size ones answer -1 unless the bytes are used up exactly; out values
 * are written only on success. The extension extractors take the payload after the extended id;
 * they parse it with the bencode codec, whose slabs must be up (init_bc_slabs, done by the
 * torrent parser's module start).
 *
 * Engine thread only (the extension handshake reads the transfer layer's TCP port). */
#ifndef BT_DOWNLOAD_BT_DATA_PIPE_BT_CMD_H
#define BT_DOWNLOAD_BT_DATA_PIPE_BT_CMD_H

#include "bt_download/bt_magnet/bt_magnet_errors.h"
#include "common/bitmap.h"
#include "common/ob_define.h"

/* 15390, BT_ERR_CMD_TOO_LONG, is listed with the magnet codes (bt_magnet_errors.h). */
#define BT_CMD_ERRORS(X)                                                                   \
  X(BT_ERR_NOT_METADATA_DATA, 15416,                                                       \
    "a metadata message that carries no data (\"msg_type\" not 1, or no \"piece\")")

enum bt_cmd_error { BT_CMD_ERRORS(NB_ERROR_ENUM) };

enum bt_cmd_id {
  BT_CMD_CHOKE = 0,
  BT_CMD_UNCHOKE = 1,
  BT_CMD_INTERESTED = 2,
  BT_CMD_NOT_INTERESTED = 3,
  BT_CMD_HAVE = 4,
  BT_CMD_BITFIELD = 5,
  BT_CMD_REQUEST = 6,
  BT_CMD_PIECE = 7,
  BT_CMD_CANCEL = 8,
  BT_CMD_PORT = 9,
  BT_CMD_HANDSHAKE = 19, /* the receiver's kind for a handshake (its first byte) */
  BT_CMD_EXTENDED = 20,
  BT_CMD_BITCOMET_A0 = 0xA0,
  BT_CMD_BITCOMET_A1 = 0xA1,
  BT_CMD_BITCOMET_A2 = 0xA2,
  BT_CMD_KEEPALIVE = 255 /* the receiver's kind for a message of length 0 */
};

#define BT_HANDSHAKE_LEN 68
#define BT_PEER_ID_LEN 20
#define BT_INFO_HASH_LEN 20
#define BT_RESERVED_LEN 8
/* A have message: length, id and piece index. */
#define BT_HAVE_LEN 9
/* Reserved byte 5 of a metadata pipe's handshake. */
#define BT_RESERVED_METADATA_FLAG 0x10
/* Messages of this length or longer are refused by the receiver. */
#define BT_MAX_CMD_LEN 262144
/* Extended ids: 0 the extension handshake; this client's number for "ut_metadata" (and
 * "upload_only"). */
#define BT_EX_HANDSHAKE_ID 0
#define BT_EX_METADATA_ID 3
/* The room of the extension handshake's dictionary. */
#define BT_EX_HANDSHAKE_ROOM 1024

/* A block of a piece: what a request, piece or cancel message names. */
struct bt_piece_data {
  u32 _index;
  u32 _length;
  u32 _begin;
};

int bt_build_handshake_cmd(char** buffer, u32* len, const u8* info_hash, u32 is_metadata);
int bt_build_ex_handshake_cmd(char** buffer, u32* len);
int bt_build_metadata_request_cmd(char** buffer, u32* len, u8 peer_ex_id, u32 piece);
int bt_build_keepalive_cmd(char** buffer, u32* len);
/* Flag 1: choke, else unchoke. */
int bt_build_choke_cmd(char** buffer, u32* len, u32 is_choke);
/* Flag 1: interested, else not interested. */
int bt_build_interested_cmd(char** buffer, u32* len, u32 is_interested);
int bt_build_have_cmd(char** buffer, u32* len, u32 piece);
/* The map's bytes, piece 0 in the top bit of the first byte. */
int bt_build_bitfield_cmd(char** buffer, u32* len, const struct bitmap* pieces);
int bt_build_request_cmd(char** buffer, u32* len, const struct bt_piece_data* block);
/* The block's _length bytes of data follow its index and begin. */
int bt_build_piece_cmd(char** buffer, u32* len, const struct bt_piece_data* block,
                       const char* data);
int bt_build_cancel_cmd(char** buffer, u32* len, const struct bt_piece_data* block);
int bt_build_a0_cmd(char** buffer, u32* len);
int bt_build_a1_cmd(char** buffer, u32* len);
/* peer_id: 20 bytes (this client's); value: the 4 bytes after it as they lie; random: u16. */
int bt_build_a2_cmd(char** buffer, u32* len, const u8* peer_id, const u8* value, u16 random);

/* All 68 bytes: -1 unless the first byte is 19, the string "BitTorrent protocol" and len 68.
 * Any out may be null. */
int bt_extract_handshake_cmd(const char* data, u32 len, u8* reserved, u8* info_hash,
                             u8* peer_id);
int bt_extract_have_cmd(const char* data, u32 len, u32* piece);
/* Never fails: the bytes after the id. */
int bt_extract_bitfield_cmd(const char* data, u32 len, const char** bits, u32* bits_len);
int bt_extract_request_cmd(const char* data, u32 len, u32* index, u32* begin, u32* length);
int bt_extract_cancel_cmd(const char* data, u32 len, u32* index, u32* begin, u32* length);
/* The 9 header bytes (id, index, begin); the block follows on the wire. */
int bt_extract_piece_cmd(const char* data, u32 len, u32* index, u32* begin);
int bt_extract_port_cmd(const char* data, u32 len, u16* port);
/* The peer's "ut_metadata" number (from "m") and "metadata_size" (from "m", else the top
 * level); values not there, or not integers, stay 0. The codec's error for bad bencode, 15362
 * when the payload is not a dictionary. */
int bt_extract_ex_handshake_cmd(const char* payload, u32 len, u32* ut_metadata,
                                u32* metadata_size);
/* A metadata data message: its "piece" and the bytes after the dictionary (*data null when
 * none). 15416 when "msg_type" is not the integer 1 or "piece" is missing. */
int bt_extract_metadata(const char* payload, u32 len, u32* piece, const char** data,
                        u32* data_len);

#endif
