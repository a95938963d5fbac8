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

/* A device of kind 0 for the user and table; 1025 without memory. */
int ptl_create_device(struct ptl_device** out, void* user_data,
                      const struct ptl_device_callback_table* table);
/* Frees the device and clears *device; null is ignored. */
int ptl_destroy_device(struct ptl_device** device);

/* Allocates a command buffer of *len bytes for the device: unless it is a TCP device
 * PTL_CMD_SPARE_BYTES are added in front (*offset 33, *len grows by 33), else *offset is 0.
 * -1 when no memory can be had (*buffer stays null). */
int ptl_malloc_cmd_buffer(char** buffer, u32* len, u32* offset, const struct ptl_device* device);
/* Frees a buffer from ptl_malloc_cmd_buffer and clears *buffer; null is ignored. */
int ptl_free_cmd_buffer(char** buffer);

#endif
