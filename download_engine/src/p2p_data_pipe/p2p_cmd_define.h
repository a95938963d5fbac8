/* The engine's own peer protocol on the wire: the command records, their builders and their
 * readers.
 *
 * Every command is a 9-byte header (u32 version, u32 length = the bytes after the length field,
 * byte command) and a body; every integer is little-endian. This engine sends version 62 and
 * reads any version above 50; a whole command (length + 8) holds at most 65,536 bytes. Fields
 * that a peer adds from some version on are read only from a peer of that version or newer; a
 * command from an older peer simply ends earlier. docs/p2p-protocol.md lists every layout.
 *
 * Builders take the transfer-layer device, fill the header into the caller's record, allocate the
 * buffer through ptl_malloc_cmd_buffer (33 spare bytes in front unless the device is a TCP
 * device) and write the fields after the spare bytes; the answer is the buffer and its length
 * (spare bytes included). A failed build leaves *buffer null and frees what it took; no memory
 * answers -1.
 *
 * Readers take the received bytes, clear the record and read field by field; a field that does
 * not fit in what was received (or in the command's own length) is P2P_ERR_BAD_CMD.
 *
 * Threads: no state; any thread on its own buffers (the engine calls them on its thread). */
#ifndef P2P_DATA_PIPE_P2P_CMD_DEFINE_H
#define P2P_DATA_PIPE_P2P_CMD_DEFINE_H

#include "common/ob_define.h"
#include "connect_manager/resource.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"

struct ptl_device;
struct data_pipe;

/* Error codes of the P2P pipe. */
#define P2P_PIPE_ERRORS(X)                                                                       \
  X(P2P_ERR_REQUEST_REFUSED, 11270, "the peer answered a request with a refusal")                \
  X(P2P_ERR_PEER_CMD_112, 11272, "the peer sent command 112")                                    \
  X(P2P_ERR_UPLOAD_FULL, 11280, "the upload list is full")

enum p2p_pipe_error {
  P2P_PIPE_ERRORS(NB_ERROR_ENUM)
  P2P_ERR_HANDSHAKE_REFUSED = RES_ERR_P2P_REFUSED, /* the peer refused the handshake */
  P2P_ERR_HANDSHAKE_BUSY = RES_ERR_P2P_BUSY,       /* refused with result 106 */
  P2P_ERR_BAD_CMD = PTL_ERR_BAD_CMD, /* a command cannot be read (short, or a length rule broken) */
  P2P_ERR_CONNECT_FAILED = PTL_ERR_CONNECT_FAILED, /* the connection to the peer failed */
  P2P_ERR_CLOSE_PENDING = PTL_ERR_CLOSE_PENDING,   /* the close notice follows */
};

#define P2P_PROTOCOL_VERSION 62
#define P2P_OLDEST_REFUSED_VERSION 50 /* a reader takes versions above this */
#define P2P_CMD_HEADER_SIZE 9
#define P2P_MAX_CMD_SIZE 65536        /* length + 8 */
#define P2P_GCID_SIZE 20
#define P2P_PEERID_SIZE 16
#define P2P_MAX_ADDR_TEXT 23
#define P2P_MAX_EXTRA 255
#define P2P_MAX_DATA_LEN 65536
#define P2P_DATA_TRAILER_SIZE 25      /* after the data of a version-58 or newer peer */

/* Peer versions from which a field is read. */
enum p2p_version_gate {
  P2P_VER_RESERVED = 52,     /* reserved words and the public address flag */
  P2P_VER_DATA_POSITION = 54,/* position and data length of a request response */
  P2P_VER_RESERVED4 = 55,    /* four reserved words */
  P2P_VER_UNCHOKE_ON_LIST = 57, /* up to this version an interested response counts as unchoke */
  P2P_VER_CAPABILITY = 58,   /* the capability word; the 25-byte data trailer */
  P2P_VER_VALUE4 = 59,       /* the value 4 */
  P2P_VER_RESP_EXTRA = 60,   /* flag, extra length and bytes of a handshake response */
  P2P_VER_EXTRA = 61         /* flag, extra length and bytes of a handshake */
};

enum p2p_cmd_type {
  P2P_CMD_HANDSHAKE = 100,
  P2P_CMD_HANDSHAKE_RESP = 101,
  P2P_CMD_INTERESTED = 102,
  P2P_CMD_INTERESTED_RESP = 103,
  P2P_CMD_104 = 104,         /* unnamed; ignored, queued like interested */
  P2P_CMD_KEEPALIVE = 105,
  P2P_CMD_REQUEST = 106,
  P2P_CMD_REQUEST_RESP = 107,
  P2P_CMD_CANCEL = 108,
  P2P_CMD_CANCEL_RESP = 109,
  P2P_CMD_110 = 110,
  P2P_CMD_111 = 111,
  P2P_CMD_112 = 112,         /* ends the pipe with 11272 */
  P2P_CMD_CHOKE = 113,
  P2P_CMD_UNCHOKE = 114,
  P2P_CMD_FIN = 115,
  P2P_CMD_FIN_RESP = 116
};

/* Handshake-response results. */
enum p2p_handshake_result {
  P2P_HANDSHAKE_ACCEPTED = 0,
  P2P_HANDSHAKE_REFUSED = 105,
  P2P_HANDSHAKE_BUSY = 106
};

struct p2p_cmd_header {
  u32 _version;
  u32 _cmd_len; /* bytes after the length field */
  u8 _cmd_type;
};

struct handshake_cmd {
  struct p2p_cmd_header _header;
  u32 _conn_id;
  u8 _flag1;
  u32 _gcid_len;
  u8 _gcid[P2P_GCID_SIZE];
  u64 _file_size;
  u8 _flag2;
  u32 _peerid_len;
  char _peerid[P2P_PEERID_SIZE + 1];
  u32 _local_addr_len;
  char _local_addr[P2P_MAX_ADDR_TEXT + 1];
  u32 _tcp_port;
  u32 _product_id;
  u64 _reserved1;
  u64 _reserved2;
  u8 _public_flag;           /* from 52 */
  u32 _reserved3[4];         /* from 55 */
  u32 _p2p_capability;       /* from 58 */
  u32 _value4;               /* from 59 */
  u8 _flag3;                 /* from 61 */
  u32 _extra_len;            /* from 61: as sent; min(_extra_len, 255) bytes follow */
  u8 _extra[P2P_MAX_EXTRA];
};

struct handshake_resp_cmd {
  struct p2p_cmd_header _header;
  u8 _result;                /* p2p_handshake_result; the rest only with 0 */
  u32 _peerid_len;
  char _peerid[P2P_PEERID_SIZE + 1];
  u32 _product_id;
  u64 _reserved1;
  u64 _reserved2;
  u8 _public_flag;           /* from 52 */
  u32 _reserved3[4];         /* from 55 */
  u32 _p2p_capability;       /* from 58 */
  u32 _value4;               /* from 59 */
  u8 _flag3;                 /* from 60 */
  u32 _extra_len;            /* from 60 */
  u8 _extra[P2P_MAX_EXTRA];
};

struct interested_cmd {
  struct p2p_cmd_header _header;
  u8 _flag;     /* sent 1 */
  u32 _value1;  /* sent 0 */
  u32 _value2;  /* sent 0xFFFFFFFF */
};

struct interested_resp_cmd {
  struct p2p_cmd_header _header;
  u8 _flag;
  u32 _range_count;
  char* _ranges;          /* reader: the first entry in the caller's buffer (count not 0) */
  s32 _ranges_remaining;  /* reader: bytes from there to the command's end */
};

struct request_cmd {
  struct p2p_cmd_header _header;
  u8 _flag;       /* sent 1 */
  u64 _pos;
  u64 _len;
  u32 _value;     /* sent 8192 */
  u8 _value2;     /* sent 5 */
  u32 _reserved[6];
  u8 _flag2;      /* sent 0 */
};

struct request_resp_cmd {
  struct p2p_cmd_header _header;
  u8 _result;       /* 0: data follows */
  u64 _pos;         /* from 54 */
  u32 _data_len;    /* from 54; for an older peer length - 2 */
  char* _data;      /* where the data begins in the caller's buffer */
};

/* Commands of the header alone: keepalive, cancel, cancel_resp, fin_resp, and on receipt choke,
 * unchoke, fin and 112. */
struct p2p_header_only_cmd {
  struct p2p_cmd_header _header;
};

/* ---- framing ---- */

/* Reads the 9 header bytes: P2P_ERR_BAD_CMD with fewer; -1 when the version is 50 or lower or
 * the whole command (length + 8) exceeds 65,536 bytes. */
int p2p_read_cmd_header(const char* buffer, u32 len, struct p2p_cmd_header* out);

/* ---- builders ---- */

int build_handshake_cmd(struct ptl_device* device, char** buffer, u32* len, struct handshake_cmd* cmd);
int build_handshake_resp_cmd(struct ptl_device* device, char** buffer, u32* len,
                             struct handshake_resp_cmd* cmd);
int build_interested_cmd(struct ptl_device* device, char** buffer, u32* len, struct interested_cmd* cmd);
int build_interested_resp_cmd(struct ptl_device* device, char** buffer, u32* len,
                              struct interested_resp_cmd* cmd);
int build_request_cmd(struct ptl_device* device, char** buffer, u32* len, struct request_cmd* cmd);
int build_keepalive_cmd(struct ptl_device* device, char** buffer, u32* len, struct p2p_header_only_cmd* cmd);
int build_cancel_cmd(struct ptl_device* device, char** buffer, u32* len, struct p2p_header_only_cmd* cmd);
int build_cancel_resp_cmd(struct ptl_device* device, char** buffer, u32* len,
                          struct p2p_header_only_cmd* cmd);
int build_fin_resp_cmd(struct ptl_device* device, char** buffer, u32* len, struct p2p_header_only_cmd* cmd);

/* ---- readers ---- */

/* Also P2P_ERR_BAD_CMD for a GCID length other than 20, a peer id length other than 16 or an
 * address text longer than 23. */
int extract_handshake_cmd(char* buffer, u32 len, struct handshake_cmd* cmd);
/* Stops after the result byte unless it is 0; P2P_ERR_BAD_CMD for a peer id length other than
 * 16. */
int extract_handshake_resp_cmd(char* buffer, u32 len, struct handshake_resp_cmd* cmd);
int extract_interested_resp_cmd(char* buffer, u32 len, struct interested_resp_cmd* cmd);
/* Reads the result, and from version 54 position and data length; _data points past them. */
int extract_request_resp_cmd(char* buffer, u32 len, struct request_resp_cmd* cmd);
int extract_cancel_resp_cmd(char* buffer, u32 len, struct p2p_header_only_cmd* cmd);

/* Reads the entries of an interested response into the pipe's can-download list, which is
 * cleared first, then cuts the pipe's uncomplete list to it. Each entry is a header byte (low
 * four bits: position bytes n, high four bits: length bytes m) and n + m little-endian bytes;
 * bytes beyond the eighth must be 0. A range is clipped to the file (file_size, or when that is
 * still 0, the furthest byte a range list can name). P2P_ERR_BAD_CMD for a short entry or a
 * non-zero byte beyond the eighth (the entries read before it stay); 1025 without range nodes. */
int p2p_add_interested_resp_ranges(struct data_pipe* pipe, const struct interested_resp_cmd* cmd,
                                   u64 file_size);

#endif
