/* UDT's own records, shared by its files: the device, its send packets and receive entries, the
 * congestion and round-trip records, the packets as read, and the steps one file calls in
 * another. Not for use outside the udt folder. Engine thread only. */
#ifndef UDT_UDT_DEFINE_H
#define UDT_UDT_DEFINE_H

#include <deque>
#include <map>

#include "common/ob_define.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

/* 32-bit serial comparisons of sequence and packet numbers. */
inline bool seq_lt(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
inline bool seq_le(u32 a, u32 b) { return static_cast<s32>(a - b) <= 0; }
inline bool seq_gt(u32 a, u32 b) { return static_cast<s32>(a - b) > 0; }
inline bool seq_ge(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }
struct seq_less {
  bool operator()(u32 a, u32 b) const { return seq_lt(a, b); }
};

/* One DATA datagram, held by the lists and by each send still in progress. */
struct udt_send_packet {
  char* _datagram;       /* the whole datagram, header room included */
  u32 _len;
  u32 _seq;
  u32 _payload_len;
  u32 _retrans;
  u32 _dup_acks;
  u32 _sent_time;
  u32 _packet_no;
  u32 _refs;             /* the list that holds it, and each send in progress */
  u32 _sends_in_flight;
};

struct udt_recv_entry {
  u32 _seq;
  char* _udp_buffer;     /* the receive buffer that holds it (the transfer layer's) */
  char* _payload;
  u32 _len;
  u32 _packet_no;
};

struct udt_congestion {
  u32 _mss;
  u32 _cwnd;
  u32 _ssthresh;
  u32 _min_ssthresh;     /* 16 x MSS */
  u32 _min_cwnd;         /* 1 x MSS */
  u32 _max_cwnd;         /* 320 x MSS */
};

struct udt_rtt {
  s32 _srtt;
  s32 _rttvar;
  s32 _rto;
  u32 _timeouts;         /* consecutive time-outs */
  u32 _backoff;
  bool _initialised;
};

struct udt_read_request {
  bool _pending;
  u8 _kind;
  char* _buffer;
  u32 _want;
  u32 _delivered;
};

struct udt_device {
  u16 _own_port;
  u16 _peer_port;
  u32 _peer_hash;
  u8 _state;             /* udt_state */
  void* _owner;
  u32 _retry;
  u32 _peer_ip;          /* network order */
  u16 _peer_udp_port;    /* host order */
  u32 _send_window;
  u32 _peer_window;
  u32 _recv_window;      /* free bytes of the own receive window */
  u32 _isn;
  u32 _next_seq;
  u32 _send_base;
  u32 _next_expected;
  udt_congestion _cc;
  udt_rtt _rtt;
  std::deque<udt_send_packet*> _waiting;
  std::deque<udt_send_packet*> _sent;
  udt_read_request _read;
  u32 _read_pos;
  std::map<u32, udt_recv_entry, seq_less> _recv_set;
  u32 _timer;            /* the 30 ms tick */
  u32 _syn_timer;
  bool _ack_pending;
  u32 _ack_due;
  u32 _last_recv;
  u32 _last_send;
  u32 _next_packet_no;
  u32 _expected_packet_no;
  u32 _highest_packet_no;
  u32 _highest_seq_seen;
  u32 _send_notice;      /* the posted send notice, 0 when none */
  u32 _notify_len;       /* the length the next send notice reports, 0 when none */
  u32 _recv_notice;      /* the posted receive notice, 0 when none */
  u8 _recv_notice_kind;
  u32 _recv_notice_bytes;
  u32 _advertised_window;/* the window last sent to the peer */
};

struct udt_data_packet {
  u16 _src_port;
  u16 _dst_port;
  u32 _peer_hash;
  u32 _seq;
  u32 _ack;
  u32 _window;
  u32 _payload_len;
  u32 _packet_no;
  char* _payload;
};

struct udt_ack_packet {
  u16 _src_port;
  u16 _dst_port;
  u32 _peer_hash;
  u32 _window;
  u32 _next_seq;
  u32 _ack;
  u32 _highest_seq;
  u32 _first_packet_no;
  u32 _bits;
  const u8* _map;        /* ceil(_bits / 8) bytes, most significant bit first */
};

struct udt_short_packet {  /* reset and keepalive */
  u8 _type;
  u16 _src_port;
  u16 _dst_port;
  u32 _peer_hash;
};

/* ---- udt_packet.cpp ---- */
int udt_extract_advanced_data_cmd(char* buffer, u32 len, udt_data_packet* out);
int udt_extract_advanced_ack_cmd(const char* buffer, u32 len, udt_ack_packet* out);
int udt_extract_reset_cmd(const char* buffer, u32 len, udt_short_packet* out);
int udt_extract_keepalive_cmd(const char* buffer, u32 len, udt_short_packet* out);
/* Fills the DATA header of a packet of the device. */
void udt_fill_data_header(const udt_device* d, udt_send_packet* p);
/* Builds a datagram; -1 without memory. */
int udt_build_syn(const udt_device* d, u32 flag, u32 ack, char** out, u32* len);
int udt_build_short(const udt_device* d, u8 type, char** out, u32* len);
/* bits: at most UDT_MAX_ACK_BITS; map: ceil(bits / 8) bytes. */
int udt_build_ack(const udt_device* d, u32 first_packet_no, u32 bits, const u8* map, char** out,
                  u32* len);

/* ---- udt_device.cpp ---- */
const udt_hooks& udt_hooks_of(void);
u32 udt_now(void);
/* Sends a datagram UDT built to the device's peer and records the send time. */
int udt_send_to_peer(udt_device* d, char* buffer, u32 len);
/* Connects (success) or closes the device and reports to the owner; acknowledge: send the ACK that
 * completes the peer's handshake first. */
void udt_notify_connect_result(udt_device* d, s32 errcode, bool acknowledge);
/* Reports an error to the owner's receive callback of the pending read's kind (command when
 * none is pending). */
void udt_report_recv_error(udt_device* d, s32 errcode);
/* Whether the device is still in the table (a message's user data may name a freed one). */
bool udt_device_alive(const udt_device* d);
bool udt_buffers_low(void);

/* ---- udt_transfer.cpp ---- */
void udt_init_connection(udt_device* d);
void udt_free_transfer(udt_device* d);
void udt_serve_waiting(udt_device* d);
void udt_check_timeouts(udt_device* d);
void udt_check_send_notice(udt_device* d);
/* An acknowledgement from an ACK (with its map) or from a DATA header (map null). */
void udt_process_ack(udt_device* d, u32 seq_field, u32 ack, u32 window, u32 highest_seq,
                     const udt_ack_packet* map);
int udt_handle_data_package(udt_device* d, char** buffer, const udt_data_packet* p);
void udt_send_ack_answer(udt_device* d);
void udt_fill_read(udt_device* d);
/* The round-trip estimator and congestion steps, for the tests of their tables. */
void udt_rtt_sample(udt_rtt* r, s32 sample);
void udt_rtt_backoff(udt_rtt* r);
void udt_cc_init(udt_congestion* c, u32 mss);
void udt_cc_increase(udt_congestion* c);
void udt_cc_loss(udt_congestion* c);
void udt_cc_timeout(udt_congestion* c);
u32 udt_cc_window(const udt_congestion* c);

#endif
