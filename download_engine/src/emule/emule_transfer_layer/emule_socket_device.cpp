// The eMule socket device over TCP and over eMule UDT. See emule_socket_device.h.
#include "emule/emule_transfer_layer/emule_socket_device.h"

#include <new>
#include <set>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/msg.h"
#include "common/ob_utility.h"
#include "emule/emule_transfer_layer/emule_server_encryptor.h"
#include "emule/emule_transfer_layer/emule_udt.h"
#include "interface/ob_socket.h"
#include "socket_proxy/socket_proxy_interface.h"

// Gives the eMule code one asynchronous socket, over TCP through the socket proxy or over a UDT
// device, and reports results through the owner's callback table. On a TCP device with an
// encryptor, on_connect, on_answer, on_padding and finish_handshake agree the keys before success
// is reported to the connect slot; from then on sends are encrypted and receives decrypted in
// place. A close sets _closing, cancels what is pending and ends in the close slot, from the last
// answer or from a timer message. g_devices holds the live devices, by which that message tells
// whether its device still exists.
struct emule_socket_device {
  u32 _type;
  // -1 on a UDT device and once the socket has been closed.
  s32 _socket;
  emule_udt_device* _udt;
  void* _user_data;
  // Kept as a pointer, so the owner's table must live as long as the device uses it.
  const emule_socket_device_callback_table* _callbacks;
  // The owner's, never freed here; null for a plain TCP connection and for UDT.
  emule_server_encryptor* _encryptor;
  // Set by the latest receive call and read when a receive completes, to choose between the
  // recv_data and recv_cmd slots.
  s32 _recv_flag;
  bool _closing;
  bool _orphan;  // destroyed with operations pending: freed by the last of them
  // The timer behind a close that had nothing to wait for; 0 when none is set.
  u32 _close_msg;
  // The handshake's own buffers: sends from them are not the owner's.
  u8 _handshake[EMULE_HANDSHAKE_MAX];
  u8 _answer[EMULE_HANDSHAKE_ANSWER];
  // The padding length is a single byte, so 255 is the most a server can announce.
  u8 _padding[255];
  u8 _reply[EMULE_HANDSHAKE_RESP_MAX];
};

namespace {

std::set<emule_socket_device*> g_devices;
// Takes the place of the owner's table in an orphan: each slot is null, so late answers reach
// nobody.
constexpr emule_socket_device_callback_table kNoCallbacks{};

// Comparing start addresses is enough, as the handshake sends pass these buffers from their first
// byte.
bool owns(const emule_socket_device* d, const char* buffer) {
  const auto* b = reinterpret_cast<const u8*>(buffer);
  return b == d->_handshake || b == d->_reply;
}

void report_error(emule_socket_device* d, s32 result) {
  // -2 marks a cancelled operation, which is part of closing and not an error to report.
  if (result != SUCCESS && result != -2 && d->_callbacks->error != nullptr) d->_callbacks->error(d->_user_data, result);
}

// The connect slot, then the error slot for a failure.
void report_connect(emule_socket_device* d, s32 result) {
  // The device is read again after the slot returns, so an owner that wants to end it from here
  // closes it and destroys it later.
  if (d->_callbacks->connect != nullptr) d->_callbacks->connect(d->_user_data, result);
  report_error(d, result);
}

void close_socket(emule_socket_device* d) {
  if (d->_socket >= 0) socket_proxy_close(d->_socket);
  // Makes a second call do nothing, so close, destroy and the last answer may each come through
  // here.
  d->_socket = -1;
}

// After a close (or a cancel from elsewhere) every answer is absorbed; the last one ends the
// close with the close slot, the last thing done with the device.
bool absorbed_by_close(emule_socket_device* d, int errcode, u32 pending) {
  if (errcode != -2 && !d->_closing) return false;
  d->_closing = true;
  // The socket is already gone when the owner closed the device inside a slot with nothing
  // pending. The timer then brings the close slot, and going on here would call it twice.
  if (pending != 0 || d->_socket < 0) return true;
  close_socket(d);
  if (d->_orphan) {
    // The owner gave the device up in destroy, so it is freed here and no close slot is called.
    g_devices.erase(d);
    delete d;
  } else if (d->_callbacks->close != nullptr) {
    d->_callbacks->close(d->_user_data);
  }
  return true;
}

void on_close_message(msg_info* info, s32 errcode, s16, u32, u32) {
  auto* d = reinterpret_cast<emule_socket_device*>(info->user_data);
  // The set is asked by address alone, before the device is read, because it may have been freed
  // by now.
  if (errcode == -2 || g_devices.count(d) == 0) return;
  // Cleared first: the close slot may destroy the device, and destroy cancels a timer whose id is
  // still set.
  d->_close_msg = 0;
  if (d->_callbacks->close != nullptr) d->_callbacks->close(d->_user_data);
}

int on_send(int errcode, u32 pending, const char* buffer, u32 had_send, void* user) {
  auto* d = static_cast<emule_socket_device*>(user);
  // A handshake buffer is unknown to the owner, so its send is not shown to the send slot; a
  // failure counts as a failed connect.
  if (owns(d, buffer)) {
    if (absorbed_by_close(d, errcode, pending)) return SUCCESS;
    if (errcode != SUCCESS) report_connect(d, errcode);
    return SUCCESS;
  }
  // Comes before the close check, so the owner gets its buffer back even from a cancelled send,
  // and before the close slot.
  if (d->_callbacks->send != nullptr) d->_callbacks->send(d->_user_data, const_cast<char*>(buffer), had_send, errcode);
  if (absorbed_by_close(d, errcode, pending)) return SUCCESS;
  report_error(d, errcode);
  return SUCCESS;
}

int on_recv(int errcode, u32 pending, char* buffer, u32 had_recv, void* user) {
  auto* d = static_cast<emule_socket_device*>(user);
  // The handshake's own receives end in on_answer and on_padding, so only the owner's data is
  // decrypted here, and before the slot sees it.
  if (errcode == SUCCESS && d->_encryptor != nullptr && d->_encryptor->_state == EMULE_ENC_ESTABLISHED)
    emule_server_encryptor_decode_data(d->_encryptor, reinterpret_cast<u8*>(buffer), had_recv);
  auto slot = d->_recv_flag ? d->_callbacks->recv_data : d->_callbacks->recv_cmd;
  if (slot != nullptr) slot(d->_user_data, buffer, had_recv, errcode);
  if (absorbed_by_close(d, errcode, pending)) return SUCCESS;
  report_error(d, errcode);
  return SUCCESS;
}

// The handshake, step 3: the reply goes out and the owner hears that the stream is up.
void finish_handshake(emule_socket_device* d, const u8* padding, u32 padding_length) {
  u32 length = 0;
  int ret = emule_server_encryptor_build_handshake_resp(d->_encryptor, padding, padding_length, d->_reply, &length);
  if (ret == SUCCESS)
    ret = socket_proxy_send(d->_socket, reinterpret_cast<char*>(d->_reply), length, on_send, d);
  // Reported once the reply is handed to the proxy, not once it is sent. The send state has
  // already moved past the reply, so data the owner sends from the connect slot is encrypted as
  // what follows it.
  report_connect(d, ret);
}

int on_padding(int errcode, u32 pending, char*, u32 had_recv, void* user) {
  auto* d = static_cast<emule_socket_device*>(user);
  if (absorbed_by_close(d, errcode, pending)) return SUCCESS;
  if (errcode != SUCCESS) {
    report_connect(d, errcode);
    return SUCCESS;
  }
  finish_handshake(d, d->_padding, had_recv);
  return SUCCESS;
}

// Step 2: the server's value and its encrypted header.
int on_answer(int errcode, u32 pending, char*, u32 had_recv, void* user) {
  auto* d = static_cast<emule_socket_device*>(user);
  if (absorbed_by_close(d, errcode, pending)) return SUCCESS;
  u32 padding = 0;
  int ret = errcode;
  if (ret == SUCCESS) ret = emule_server_encryptor_recv_key(d->_encryptor, d->_answer, had_recv, &padding);
  // Without padding there is nothing to receive, and step 3 follows at once.
  if (ret == SUCCESS && padding == 0) {
    finish_handshake(d, nullptr, 0);
    return SUCCESS;
  }
  if (ret == SUCCESS)
    ret = socket_proxy_recv(d->_socket, reinterpret_cast<char*>(d->_padding), padding, on_padding, d);
  if (ret != SUCCESS) report_connect(d, ret);
  return SUCCESS;
}

// Step 1, after the TCP connect: the client's handshake, and the answer awaited.
int on_connect(int errcode, u32 pending, void* user) {
  auto* d = static_cast<emule_socket_device*>(user);
  if (absorbed_by_close(d, errcode, pending)) return SUCCESS;
  // A connection without an encryptor is ready as soon as TCP is, so success is reported here too.
  if (errcode != SUCCESS || d->_encryptor == nullptr) {
    report_connect(d, errcode);
    return SUCCESS;
  }
  u32 length = 0;
  int ret = emule_server_encryptor_build_handshake(d->_encryptor, d->_handshake, &length);
  if (ret == SUCCESS)
    ret = socket_proxy_send(d->_socket, reinterpret_cast<char*>(d->_handshake), length, on_send, d);
  // Asked for without waiting for the handshake's send to complete; both operations may be pending
  // together.
  if (ret == SUCCESS)
    ret = socket_proxy_recv(d->_socket, reinterpret_cast<char*>(d->_answer), EMULE_HANDSHAKE_ANSWER, on_answer, d);
  if (ret != SUCCESS) report_connect(d, ret);
  return SUCCESS;
}

bool usable(const emule_socket_device* d) {
  return d != nullptr && !d->_closing && (d->_udt != nullptr || d->_socket >= 0);
}

// What a UDT device reports, passed up as a TCP device's results are.
void udt_connected(void* user, s32 result) { report_connect(static_cast<emule_socket_device*>(user), result); }
void udt_sent(void* user, char* buffer, u32 length, s32 result) {
  auto* d = static_cast<emule_socket_device*>(user);
  // No close check as in on_send: a UDT device's close ends through the timer, not through its
  // last answer.
  if (d->_callbacks->send != nullptr) d->_callbacks->send(d->_user_data, buffer, length, result);
  report_error(d, result);
}
void udt_received(void* user, char* buffer, u32 length, s32 result, s32 data_flag) {
  auto* d = static_cast<emule_socket_device*>(user);
  // Nothing is decrypted, as create_udt leaves the encryptor null.
  auto slot = data_flag ? d->_callbacks->recv_data : d->_callbacks->recv_cmd;
  if (slot != nullptr) slot(d->_user_data, buffer, length, result);
  report_error(d, result);
}
constexpr emule_udt_owner kUdtOwner{udt_connected, udt_sent, udt_received};

int create_udt(emule_socket_device** slot, const emule_socket_device_callback_table* callbacks, void* user_data) {
  auto* d = new (std::nothrow) emule_socket_device{};
  if (d == nullptr) return OB_ERR_NO_MEMORY;
  d->_type = EMULE_SOCKET_UDT;
  d->_socket = -1;
  d->_user_data = user_data;
  d->_callbacks = callbacks;
  const int ret = emule_udt_device_create(&d->_udt, &kUdtOwner, d);
  if (ret != SUCCESS) {
    delete d;
    return ret;
  }
  // Entered only once the UDT part exists, so the failure above has just the device to free.
  g_devices.insert(d);
  *slot = d;
  return SUCCESS;
}

}  // namespace

int emule_socket_device_create(emule_socket_device** slot, u32 type, emule_server_encryptor* encryptor,
                               const emule_socket_device_callback_table* callbacks, void* user_data) {
  if (slot == nullptr || callbacks == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *slot = nullptr;
  if (type == EMULE_SOCKET_UDT) return create_udt(slot, callbacks, user_data);
  if (type != EMULE_SOCKET_TCP) return -1;
  s32 sock = -1;
  const int ret = socket_proxy_create(&sock, OB_SOCK_STREAM);
  if (ret != SUCCESS) return ret;
  auto* d = new (std::nothrow) emule_socket_device{};
  if (d == nullptr) {
    socket_proxy_close(sock);
    return OB_ERR_NO_MEMORY;
  }
  d->_type = type;
  d->_socket = sock;
  d->_user_data = user_data;
  d->_callbacks = callbacks;
  d->_encryptor = encryptor;
  // Wipes the state of an earlier connection, so the owner can use the same encryptor for a new
  // one.
  if (encryptor != nullptr) emule_server_encryptor_init(encryptor);
  g_devices.insert(d);
  *slot = d;
  return SUCCESS;
}

int emule_socket_device_connect(emule_socket_device* device, u32 ip, u16 port, const u8* user_hash) {
  if (!usable(device)) return -1;
  // A UDT device connects by the user hash alone; ip and port serve only TCP.
  if (device->_udt != nullptr) return emule_udt_device_connect(device->_udt, user_hash);
  // Only the port is turned to network order; ip goes in as the caller gives it.
  const ob_sockaddr address{OB_AF_INET, ob_htons(port), ip};
  return socket_proxy_connect(device->_socket, &address, on_connect, device);
}

int emule_socket_device_send(emule_socket_device* device, char* buffer, u32 length) {
  if (!usable(device) || buffer == nullptr) return -1;
  // Overwrites the owner's buffer with the encrypted bytes: sending it again without refilling it
  // would encrypt them twice.
  if (device->_encryptor != nullptr && device->_encryptor->_state == EMULE_ENC_ESTABLISHED)
    emule_server_encryptor_encode_data(device->_encryptor, reinterpret_cast<u8*>(buffer), length);
  if (device->_udt != nullptr) return emule_udt_device_send(device->_udt, buffer, length);
  return socket_proxy_send(device->_socket, buffer, length, on_send, device);
}

int emule_socket_device_recv(emule_socket_device* device, char* buffer, u32 length, s32 data_flag) {
  if (!usable(device) || buffer == nullptr) return -1;
  device->_recv_flag = data_flag;
  if (device->_udt != nullptr) return emule_udt_device_recv(device->_udt, buffer, length, data_flag);
  return socket_proxy_recv(device->_socket, buffer, length, on_recv, device);
}

int emule_socket_device_close(emule_socket_device* device) {
  if (device == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (device->_closing) return SUCCESS;
  // Set before anything is cancelled, so answers that arrive during this call already find the
  // device closing and a slot cannot start new operations on it.
  device->_closing = true;
  if (device->_udt != nullptr) emule_udt_device_close(device->_udt);  // unsent requests: -2 now
  u32 pending = 0;
  if (device->_socket >= 0) socket_proxy_peek_op_count(device->_socket, SOCKET_PROXY_TCP, &pending);
  // The cancelled operations come back one by one, and absorbed_by_close closes the socket on the
  // last.
  if (pending != 0) return socket_proxy_cancel(device->_socket, SOCKET_PROXY_TCP);
  close_socket(device);
  // With nothing pending, as is always so for UDT, no answer will come to end the close. The
  // message does it, and the owner never gets its close slot from inside this call.
  return start_timer(on_close_message, 1, 0, 0, reinterpret_cast<uintptr_t>(device), &device->_close_msg);
}

int emule_socket_device_destroy(emule_socket_device** slot) {
  if (slot == nullptr || *slot == nullptr) return SUCCESS;
  emule_socket_device* d = *slot;
  *slot = nullptr;
  // The message then comes back with -2, if at all, and is ignored.
  if (d->_close_msg != 0) cancel_timer(d->_close_msg);
  if (d->_udt != nullptr) {
    emule_udt_device_destroy(d->_udt);
    d->_udt = nullptr;
  }
  u32 pending = 0;
  if (d->_socket >= 0) socket_proxy_peek_op_count(d->_socket, SOCKET_PROXY_TCP, &pending);
  if (pending != 0) {
    // The cancelled operations still hold the device: the last of them frees it.
    d->_orphan = true;
    d->_closing = true;
    // From here on the owner's user data may be gone, so none of its slots may be called.
    d->_callbacks = &kNoCallbacks;
    return socket_proxy_cancel(d->_socket, SOCKET_PROXY_TCP);
  }
  // Without pending operations the device is freed at once, and the close slot is not called.
  close_socket(d);
  g_devices.erase(d);
  delete d;
  return SUCCESS;
}

emule_udt_device* emule_socket_device_udt_device(const emule_socket_device* device) {
  return device != nullptr ? device->_udt : nullptr;
}

// Orphans count as well, until their last answer frees them.
u32 emule_socket_device_count(void) { return static_cast<u32>(g_devices.size()); }

void emule_socket_device_force_release(void) {
  // While the frame still runs, pending operations and timers may come back to these devices, so
  // nothing is freed.
  if (get_asyn_frame_state() != AF_STATE_FINISHED) return;
  for (emule_socket_device* d : g_devices) {
    close_socket(d);
    delete d;
  }
  // The loop leaves freed pointers in the set, as erasing inside it would upset the iteration;
  // they go here together.
  g_devices.clear();
}
