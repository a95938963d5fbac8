/* The socket device of the eMule streams: the eMule pipes and the eD2k server connection talk to
 * it without knowing whether the stream runs over TCP or over the eMule UDT transport.
 *
 * The owner gives a callback table of six slots (connect, send, receive command, receive data,
 * close, error) and its user data. Every result is passed up to its slot; a result that is
 * neither 0 nor -2 (cancelled) goes to the error slot as well, after its own slot. A send's
 * buffer belongs to the owner again in the send slot (also with -2 after a close).
 *
 * With an encryptor (the server connection, obfuscation on) the TCP connect runs the
 * obfuscation handshake before the connect slot hears of it: the client handshake sent and the
 * 103-byte answer awaited, the answer's padding awaited, the reply sent, then the connect slot
 * with 0 (or with the handshake's error). Once established, what is sent is encrypted in place
 * and what is received is decrypted before it is passed up.
 *
 * Closing cancels what is pending; the close slot runs when the last cancelled operation has
 * come back, or on the next loop pass when nothing was pending (never inside the close call).
 * The owner destroys the device in its close slot; a device destroyed with operations pending
 * has them cancelled and goes with the last of them, calling no slot.
 *
 * Threads: engine thread only. */
#ifndef EMULE_EMULE_TRANSFER_LAYER_EMULE_SOCKET_DEVICE_H
#define EMULE_EMULE_TRANSFER_LAYER_EMULE_SOCKET_DEVICE_H

#include "common/ob_define.h"

struct emule_server_encryptor;

enum emule_socket_device_type {
  EMULE_SOCKET_TCP = 0,
  EMULE_SOCKET_UDT = 1
};

struct emule_socket_device_callback_table {
  void (*connect)(void* user_data, s32 result);
  void (*send)(void* user_data, char* buffer, u32 length, s32 result);
  void (*recv_cmd)(void* user_data, char* buffer, u32 length, s32 result);
  void (*recv_data)(void* user_data, char* buffer, u32 length, s32 result);
  void (*close)(void* user_data);
  void (*error)(void* user_data, s32 code);
};

struct emule_socket_device;

/* Makes the device into *slot: 0; the socket's or the allocation's error (*slot stays null);
 * -1 for a type not built. */
int emule_socket_device_create(struct emule_socket_device** slot, u32 type, struct emule_server_encryptor* encryptor,
                               const struct emule_socket_device_callback_table* callbacks, void* user_data);
/* TCP: to ip (network order) and port; UDT: to the peer of the user hash. */
int emule_socket_device_connect(struct emule_socket_device* device, u32 ip, u16 port, const u8* user_hash);
int emule_socket_device_send(struct emule_socket_device* device, char* buffer, u32 length);
/* Exactly length bytes; data_flag non-zero hands them to the receive-data slot. */
int emule_socket_device_recv(struct emule_socket_device* device, char* buffer, u32 length, s32 data_flag);
/* 0; again while closing does nothing. */
int emule_socket_device_close(struct emule_socket_device* device);
/* Frees the device of the slot (its socket closed if still open) and clears the slot. */
int emule_socket_device_destroy(struct emule_socket_device** slot);

/* The UDT device inside (null for TCP), for its statistics. */
struct emule_udt_device* emule_socket_device_udt_device(const struct emule_socket_device* device);

/* Devices alive (for checks). */
u32 emule_socket_device_count(void);
/* Once the engine thread has ended (state 4; else nothing): frees the devices left, those whose
 * cancelled operations never came back because the loop stopped first (their sockets closed). */
void emule_socket_device_force_release(void);

#endif
