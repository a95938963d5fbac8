/* The transfer-layer device: the one handle through which the P2P pipe uses a peer connection,
 * whatever carries it (nothing yet, a TCP connection or a UDT connection), and the command
 * buffers that travel through it.
 *
 * A command buffer for a device that is not a TCP device has PTL_CMD_SPARE_BYTES free bytes in
 * front of the command, so that UDT can write its packet header in place without copying; a TCP
 * device's buffers have none.
 *
 * Ownership: a device belongs to its user (the P2P pipe, or an accept record), which destroys
 * it once its close has completed. A command buffer handed to a send belongs to the transfer
 * layer from then on. Engine thread only. */
#ifndef P2P_TRANSFER_LAYER_PTL_DEVICE_H
#define P2P_TRANSFER_LAYER_PTL_DEVICE_H

#include "common/ob_define.h"

/* What carries the device's stream. */
enum ptl_device_kind {
  PTL_DEVICE_NONE = 0, /* no stream yet (a broker waits for the peer to connect back) */
  PTL_DEVICE_TCP = 1,
  PTL_DEVICE_UDT = 2
};

/* Room in front of every command buffer of a device that is not a TCP device: the size of the
 * UDT data header. */
#define PTL_CMD_SPARE_BYTES 33

struct ptl_device;

/* The user's six callbacks, in slot order; each gets the device. */
struct ptl_device_callback_table {
  s32 (*_connect_callback)(s32 errcode, struct ptl_device* device);
  s32 (*_send_callback)(s32 errcode, struct ptl_device* device, u32 had_send);
  s32 (*_recv_cmd_callback)(s32 errcode, struct ptl_device* device, u32 had_recv);
  s32 (*_recv_data_callback)(s32 errcode, struct ptl_device* device, u32 had_recv);
  s32 (*_recv_discard_data_callback)(s32 errcode, struct ptl_device* device, u32 had_recv);
  s32 (*_notify_close_device)(struct ptl_device* device);
};

struct ptl_device {
  u8 _device_type;     /* ptl_device_kind */
  void* _device;       /* the TCP or UDT device; null for kind 0 */
  void* _user_data;    /* the P2P pipe or the accept record */
  const struct ptl_device_callback_table* _table;
  u8 _connect_type;    /* ptl_connect_type, or an accepted type (2 to 10) */
};

/* ---- device operations (the P2P pipe and the accept records call them) ---- */

/* A device of kind 0 for the user and table; 1025 without memory. */
int ptl_create_device(struct ptl_device** out, void* user_data,
                      const struct ptl_device_callback_table* table);
/* Frees the device and clears *device; null is ignored. */
int ptl_destroy_device(struct ptl_device** device);

/* Chooses the connection type for the peer's capability, stores it and starts the connection;
 * the result comes to the connect callback: types 1 and 3 over TCP, 5 over UDT, 7 over UDT after
 * hole punching, 9 and 11 by a broker (the device has no stream until the peer connects back).
 * peerid: 16 characters; ip network order; ports host order. -1 for type 0, or when the stream
 * cannot be set up. */
int ptl_connect(struct ptl_device* device, u8 capability, const u8* gcid, u64 file_size,
                const char* peerid, u32 ip, u16 tcp_port, u16 udp_port);
/* Type 5 to the peer's UDP port for a device without a stream: what the P2P pipe tries after a
 * TCP connect failed with 17608 (outside the carrier's gateway). */
int ptl_connect_udt_to(struct ptl_device* device, const char* peerid, u32 ip, u16 udp_port);
/* The buffer (from ptl_malloc_cmd_buffer) belongs to the transfer layer from here on. -1 for a
 * device without a stream. */
int ptl_send(struct ptl_device* device, char* buffer, u32 len);
/* The matching callback fires when exactly len bytes have arrived. -1 without a stream. */
int ptl_recv_cmd(struct ptl_device* device, char* buffer, u32 len);
int ptl_recv_data(struct ptl_device* device, char* buffer, u32 len);
int ptl_recv_discard_data(struct ptl_device* device, char* buffer, u32 len);
/* 0 when closed at once (the user then destroys the device); 11267 when a TCP device had
 * operations pending and they have been cancelled: the close notice follows, and the device
 * loses its stream then. A broker's device without a stream yet makes its request forget it. */
int ptl_close_device(struct ptl_device* device);

/* ---- relays: the streams below call them with the owner device ---- */

/* Any error other than 0 and 17608 reaches the connect slot as 11279. */
void ptl_connect_callback(s32 errcode, struct ptl_device* device);
void ptl_send_callback(s32 errcode, struct ptl_device* device, u32 had_send);
void ptl_recv_cmd_callback(s32 errcode, struct ptl_device* device, u32 had_recv);
void ptl_recv_data_callback(s32 errcode, struct ptl_device* device, u32 had_recv);
void ptl_recv_discard_data_callback(s32 errcode, struct ptl_device* device, u32 had_recv);
void ptl_notify_close_device(struct ptl_device* device);
/* UDT's reads: kind 0, 1 or 2 picks the receive-command, receive-data or discard slot. */
void ptl_udt_recv_callback(s32 errcode, u8 kind, struct ptl_device* device, u32 had_recv);

/* 1 while no speed limit holds the direction (recv 1: downloads, 0: uploads) back, so that the
 * TCP and UDP devices may move bytes with non-blocking calls of their own on the loop rather than
 * through the socket proxy's limiter and the socket thread. */
int ptl_moves_straight(int recv);

/* Allocates a command buffer of *len bytes for the device: unless it is a TCP device
 * PTL_CMD_SPARE_BYTES are added in front (*offset 33, *len grows by 33), else *offset is 0.
 * -1 when no memory can be had (*buffer stays null). */
int ptl_malloc_cmd_buffer(char** buffer, u32* len, u32* offset, const struct ptl_device* device);
/* Frees a buffer from ptl_malloc_cmd_buffer and clears *buffer; null is ignored. */
int ptl_free_cmd_buffer(char** buffer);

#endif
