/* The transfer layer's UDP commands (with the SN servers and with other peers) and its two
 * control commands over TCP: codes, records, builders and readers.
 *
 * A datagram is u32 version (this engine sends 59; one below 50 is dropped) and a byte code,
 * then the fields without padding; integers little-endian, IPv4 addresses as 4 bytes in network
 * order, ports u16 little-endian (host order in the records), a peer id as u32 16 and 16
 * characters. The control commands 132 and 133 use the 9-byte header of the peer protocol with
 * version 59. docs/p2p-transfer-layer.md lists every layout.
 *
 * Builders allocate exactly the command's length with ob_malloc (the caller, or the send that
 * takes the buffer, frees it with ob_free) and answer -1 without memory. Readers clear their
 * record first and answer 0, -1 for a peer id length other than 16 or a short command, and
 * 11276 for a version-51 or newer get-peer-SN response cut short.
 *
 * Threads: no state; the engine calls them on its thread. */
#ifndef P2P_TRANSFER_LAYER_PTL_CMD_DEFINE_H
#define P2P_TRANSFER_LAYER_PTL_CMD_DEFINE_H

#include "common/ob_define.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

/* Error codes of the transfer layer (UDT lists its own two, 17408 and 17508). */
#define PTL_ERRORS(X)                                                                      \
  X(PTL_ERR_CLOSE_PENDING, 11267, "the device had operations pending; the close notice follows") \
  X(PTL_ERR_BAD_CMD, 11276, "a command cannot be read (short, or a length rule broken)")   \
  X(PTL_ERR_CONNECT_FAILED, 11279, "the connection to the peer could not be made")          \
  X(PTL_ERR_TCP_CONNECT, 17608, "the TCP connection to the peer failed")                   \
  X(PTL_ERR_OLD_VERSION, 17708, "a datagram's version is below 50")                        \
  X(PTL_ERR_UNKNOWN_CMD, 17808, "a datagram's command code has no handler")                \
  X(PTL_ERR_CALLEE_UNREACHABLE, 17908, "the SN reports that the callee cannot be reached") \
  X(PTL_ERR_PEERSN_NOT_FOUND, 18008, "the SN server does not know the peer's SN")

/* PTL_ERR_BAD_CMD: a command that cannot be read, here and in the P2P pipe (P2P_ERR_BAD_CMD);
 * a cut-short answer of a newer SN server gives it too. PTL_ERR_CONNECT_FAILED: the transfer
 * layer's relay turns every connect failure but 17608 into it (P2P_ERR_CONNECT_FAILED). */
enum ptl_error { PTL_ERRORS(NB_ERROR_ENUM) };

#define PTL_UDP_VERSION 59
#define PTL_OLDEST_UDP_VERSION 50  /* below: 17708 */
#define PTL_CONTROL_VERSION 59
#define PTL_PEERID_SIZE 16
#define PTL_MIN_DATAGRAM 5         /* version and code */
#define PTL_CMD_HEADER_BYTES 9     /* the peer protocol's command header, over TCP and UDT */

enum ptl_udp_cmd {
  PTL_CMD_GET_PEERSN = 0,
  PTL_CMD_GET_MYSN = 1,
  PTL_CMD_PING_SN = 2,
  PTL_CMD_ICALLSOMEONE = 3,
  PTL_CMD_SOMEONECALLYOU = 4,
  PTL_CMD_PUNCH_HOLE = 5,
  PTL_CMD_UDT_SYN = 6,
  PTL_CMD_UDT_RESET = 7,
  PTL_CMD_UDT_KEEPALIVE = 8,
  PTL_CMD_SN_NOTICE = 9,           /* from an SN; ignored */
  PTL_CMD_SN2NN_LOGOUT = 11,
  PTL_CMD_UDT_ACK = 17,
  PTL_CMD_UDT_DATA = 18,
  PTL_CMD_IGNORED_111 = 111,
  PTL_CMD_BROKER2_REQ = 130,
  PTL_CMD_BROKER2 = 131,
  PTL_CMD_CONTROL = 132,           /* over TCP */
  PTL_CMD_CONTROL_RESP = 133,      /* over TCP */
  PTL_CMD_UDP_BROKER_REQ = 134,
  PTL_CMD_UDP_BROKER = 135,
  PTL_CMD_ICALLSOMEONE_RESP = 252,
  PTL_CMD_PING_SN_RESP = 253,
  PTL_CMD_GET_MYSN_RESP = 254,
  PTL_CMD_GET_PEERSN_RESP = 255
};

/* Lengths of the built commands. */
enum ptl_cmd_length {
  PTL_LEN_GET_PEERSN = 25,
  PTL_LEN_GET_MYSN = 29,
  PTL_LEN_GET_MYSN_WITH_PREVIOUS = 49,
  PTL_LEN_PING_SN = 39,
  PTL_LEN_ICALLSOMEONE = 61,
  PTL_LEN_PUNCH_HOLE = 29,
  PTL_LEN_BROKER2_REQ = 35,
  PTL_LEN_UDP_BROKER_REQ = 55,
  PTL_LEN_CONTROL = 21,
  PTL_LEN_CONTROL_RESP = 13
};

#define PTL_CONTROL_ACCEPTED 1

struct someonecallyou_cmd {
  u32 _version;
  u8 _cmd_type;
  char _peerid[PTL_PEERID_SIZE + 1]; /* the caller */
  u32 _ip;                           /* the caller, network order */
  u16 _port1;
  u16 _udt_port;                     /* the caller's UDT port for this connection */
  u32 _unused;
  u16 _port2;
  u16 _port3;
};

struct punch_hole_cmd {
  u32 _version;
  u8 _cmd_type;
  char _peerid[PTL_PEERID_SIZE + 1]; /* the sender */
  u16 _port1;
  u16 _port2;
};

struct sn2nn_logout_cmd {
  u32 _version;
  u8 _cmd_type;
  char _peerid[PTL_PEERID_SIZE + 1];
};

struct broker2_cmd {
  u32 _version;
  u8 _cmd_type;
  u32 _seq;
  u32 _ip;       /* the caller, network order */
  u16 _tcp_port;
};

struct udp_broker_cmd {
  u32 _version;
  u8 _cmd_type;
  u32 _seq;
  u32 _ip;       /* the caller, network order */
  u16 _udp_port;
  char _peerid[PTL_PEERID_SIZE + 1]; /* the caller */
};

struct icallsomeone_resp_cmd {
  u32 _version;
  u8 _cmd_type;
  char _own_peerid[PTL_PEERID_SIZE + 1];
  char _callee_peerid[PTL_PEERID_SIZE + 1];
  u8 _result;    /* 0: the callee cannot be reached, nothing follows */
  u32 _ip;       /* the callee, network order */
  u16 _port1;
  u16 _udt_port; /* the caller's UDT port, echoed */
  u32 _unused;
  u16 _port2;
  u16 _port3;    /* from version 59 */
};

struct ping_sn_resp_cmd {
  u32 _version;
  u8 _cmd_type;
  char _sn_peerid[PTL_PEERID_SIZE + 1];
};

struct get_mysn_resp_cmd {
  u32 _version;
  u8 _cmd_type;
  u8 _result;    /* 1: success */
  u16 _unused;
  u32 _sn_count; /* the SN fields only when not 0 */
  char _sn_peerid[PTL_PEERID_SIZE + 1];
  u32 _sn_ip;    /* network order */
  u16 _sn_port;
};

struct get_peersn_resp_cmd {
  u32 _version;
  u8 _cmd_type;
  u8 _result;    /* 1: found */
  u32 _unused;
  char _sn_peerid[PTL_PEERID_SIZE + 1];
  u32 _sn_ip;    /* network order */
  u16 _sn_port;
  char _asked_peerid[PTL_PEERID_SIZE + 1]; /* from version 51; empty before */
  u32 _unused2;  /* from version 52 */
};

struct transfer_layer_control_cmd {
  u32 _version;
  u32 _cmd_len;
  u8 _cmd_type;
  u32 _seq;
  u64 _check;
};

struct transfer_layer_control_resp_cmd {
  u32 _version;
  u32 _cmd_len;
  u8 _cmd_type;
  u32 _result;
};

/* ---- builders (peer ids: 16 characters) ---- */

int ptl_build_get_peersn_cmd(char** buffer, u32* len, const char* peerid);
/* previous: the id of the SN this client used before, or null. */
int ptl_build_get_mysn_cmd(char** buffer, u32* len, const char* own_peerid, const char* previous);
int ptl_build_ping_sn_cmd(char** buffer, u32* len, const char* own_peerid);
int ptl_build_icallsomeone_cmd(char** buffer, u32* len, const char* own_peerid,
                               const char* callee_peerid, u16 udt_port);
int ptl_build_punch_hole_cmd(char** buffer, u32* len, const char* own_peerid, u16 port1, u16 port2);
/* ip in network order. */
int ptl_build_broker2_req_cmd(char** buffer, u32* len, u32 seq, u32 ip, u16 tcp_port,
                              const char* callee_peerid);
int ptl_build_udp_broker_req_cmd(char** buffer, u32* len, u32 seq, u32 ip, u16 udp_port,
                                 const char* callee_peerid, const char* own_peerid);
/* The check value covers the first 13 bytes (header and sequence number). */
int ptl_build_transfer_layer_control_cmd(char** buffer, u32* len, u32 seq);
int ptl_build_transfer_layer_control_resp_cmd(char** buffer, u32* len, u32 result);

/* The check value of a control command over its first 13 bytes. */
u64 ptl_control_check_value(const char* first13);

/* ---- readers ---- */

int ptl_extract_someonecallyou_cmd(char* buffer, u32 len, struct someonecallyou_cmd* cmd);
int ptl_extract_punch_hole_cmd(char* buffer, u32 len, struct punch_hole_cmd* cmd);
int ptl_extract_sn2nn_logout_cmd(char* buffer, u32 len, struct sn2nn_logout_cmd* cmd);
int ptl_extract_broker2_cmd(char* buffer, u32 len, struct broker2_cmd* cmd);
int ptl_extract_udp_broker_cmd(char* buffer, u32 len, struct udp_broker_cmd* cmd);
int ptl_extract_icallsomeone_resp_cmd(char* buffer, u32 len, struct icallsomeone_resp_cmd* cmd);
int ptl_extract_ping_sn_resp_cmd(char* buffer, u32 len, struct ping_sn_resp_cmd* cmd);
int ptl_extract_get_mysn_resp_cmd(char* buffer, u32 len, struct get_mysn_resp_cmd* cmd);
int ptl_extract_get_peersn_resp_cmd(char* buffer, u32 len, struct get_peersn_resp_cmd* cmd);
int ptl_extract_transfer_layer_control_cmd(char* buffer, u32 len,
                                           struct transfer_layer_control_cmd* cmd);
int ptl_extract_transfer_layer_control_resp_cmd(char* buffer, u32 len,
                                                struct transfer_layer_control_resp_cmd* cmd);

#endif
