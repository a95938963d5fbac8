// The passive side: the TCP listener and the accept records that read the first command of every
// connection another client opens.
#include "p2p_transfer_layer/ptl_accept.h"

#include <new>
#include <set>

#include "common/bytebuffer_fields.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "interface/ob_socket.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/ptl_nat_traversal.h"
#include "p2p_transfer_layer/ptl_tcp_device.h"
#include "p2p_transfer_layer/udt/udt_interface.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// Takes in connections that other clients open and reads their first command. A TCP socket from
// the listener, a UDT request or a UDP broker's notice each becomes a record with a device; the
// header is read, then the rest, and the whole command goes to the broker handling or to the
// registered accept function. The set of live records is what device callbacks check before they
// touch a record, so a record must be in it before its device can call back, and must leave it
// before it is freed.
std::set<ptl_accept_data*> g_accepts;
ptl_p2p_accept_func g_accept_func = nullptr;

// The listening socket; a listener whose accept was cancelled waits here for the cancellation
// to come back (or for the engine's forced release).
struct listener {
  s32 sock;
  bool closing;
};
listener* g_listener = nullptr;
std::set<listener*> g_closing_listeners;

s32 passive_connect_callback(s32 errcode, ptl_device* device);
s32 passive_send_callback(s32 errcode, ptl_device* device, u32 had_send);
s32 passive_recv_callback(s32 errcode, ptl_device* device, u32 had_recv);
s32 passive_close_callback(ptl_device* device);

const ptl_device_callback_table kAcceptTable = {passive_connect_callback, passive_send_callback,
                                                passive_recv_callback, nullptr, nullptr,
                                                passive_close_callback};

// Ends a record at any stage. The record leaves the set and the device loses its back pointer
// before the close, so a callback arriving during or after it finds no record. A record whose
// _device is already null is simply deleted.
void erase_record(ptl_accept_data* record) {
  g_accepts.erase(record);
  if (ptl_device* device = record->_device) {
    record->_device = nullptr;
    device->_user_data = nullptr;
    // This must happen before the close, because half of the broker entry's key, the peer hash, is
    // read from the UDT device.
    if (device->_connect_type == PTL_ACCEPT_UDP_BROKER && device->_device != nullptr) {
      ptl_delete_passive_udp_broker_data(
          record->_broker_seq, udt_device_peer_hash(static_cast<udt_device*>(device->_device)));
    }
    // Success means the device closed at once and can be destroyed here; otherwise
    // passive_close_callback destroys it.
    if (ptl_close_device(device) == SUCCESS) ptl_destroy_device(&device);
  }
  delete record;
}

// The pointer is only looked up, not followed, so a cleared back pointer simply gives null.
ptl_accept_data* record_of(ptl_device* device) {
  auto* record = static_cast<ptl_accept_data*>(device->_user_data);
  return g_accepts.count(record) != 0 ? record : nullptr;
}

// A new record with a device of the kind and type; null without memory.
ptl_accept_data* new_record(u8 type) {
  auto* record = new (std::nothrow) ptl_accept_data{};
  if (record == nullptr) return nullptr;
  if (ptl_create_device(&record->_device, record, &kAcceptTable) != SUCCESS) {
    delete record;
    return nullptr;
  }
  record->_device->_connect_type = type;
  return record;
}

// For a record not yet in the set and with no transport attached to its device; later failures go
// through erase_record.
void drop_new_record(ptl_accept_data* record) {
  ptl_destroy_device(&record->_device);
  delete record;
}

// Only the header is asked for, since it tells how long the command is. A failed read frees the
// record, so callers must not use it afterwards.
void start_first_read(ptl_accept_data* record) {
  record->_received = 0;
  if (ptl_recv_cmd(record->_device, record->_buffer, PTL_CMD_HEADER_BYTES) != SUCCESS)
    erase_record(record);
}

// The UDT paths begin reading here, once connected. Failures are settled by erasing the record, so
// the device still gets SUCCESS.
s32 passive_connect_callback(s32 errcode, ptl_device* device) {
  ptl_accept_data* record = record_of(device);
  if (record == nullptr) return SUCCESS;
  if (errcode != SUCCESS) {
    erase_record(record);
    return SUCCESS;
  }
  start_first_read(record);
  return SUCCESS;
}

// The 133 answer to a TCP broker's 132 went out: the broker request takes the connection.
s32 passive_send_callback(s32 errcode, ptl_device* device, u32) {
  ptl_accept_data* record = record_of(device);
  if (record == nullptr) return SUCCESS;
  // The sequence number kept by handle_control is what links this connection to the waiting broker
  // request.
  if (errcode == SUCCESS) ptl_active_tcp_broker_take_connection(record->_broker_seq, device);
  erase_record(record);
  return SUCCESS;
}

void handle_control(ptl_accept_data* record) {
  transfer_layer_control_cmd cmd{};
  if (ptl_extract_transfer_layer_control_cmd(record->_buffer, record->_received, &cmd) != SUCCESS) {
    erase_record(record);
    return;
  }
  record->_broker_seq = cmd._seq;
  // The tests run in order, so the answer is sent only on a TCP device and only for a request
  // still waiting. After a successful send the record lives on until passive_send_callback erases
  // it.
  if (record->_device->_device_type != PTL_DEVICE_TCP ||
      ptl_find_active_tcp_broker_data(cmd._seq) == 0 ||
      ptl_send_transfer_layer_control_resp_cmd(record->_device, PTL_CONTROL_ACCEPTED) != SUCCESS) {
    erase_record(record);
  }
}

s32 passive_recv_callback(s32 errcode, ptl_device* device, u32 had_recv) {
  ptl_accept_data* record = record_of(device);
  if (record == nullptr) return SUCCESS;
  if (errcode != SUCCESS) {
    erase_record(record);
    return SUCCESS;
  }
  // The callback runs once per read, so bytes add up and the header is parsed again from the start
  // of the buffer each time.
  record->_received += had_recv;
  bb_reader r(record->_buffer, static_cast<s32>(record->_received), -1);
  u32 version = 0, length = 0;
  u8 code = 0;
  r.get(&version);
  r.get(&length);
  r.get(&code);
  // The length field does not count the version and itself, 4 bytes each: a length of 40 means 48
  // in all. Widening to 64 bits keeps 0xFFFFFFFF from wrapping round to 7 and passing as a short
  // command.
  const u64 total = static_cast<u64>(length) + 8;
  // This must come before the next read, whose size is taken from total; the upper bound keeps a
  // claimed length from running past PTL_ACCEPT_BUFFER_SIZE.
  if (!r.ok() || version < PTL_ACCEPT_MIN_VERSION || version > PTL_ACCEPT_MAX_VERSION ||
      total < PTL_CMD_HEADER_BYTES || total > PTL_ACCEPT_BUFFER_SIZE) {
    erase_record(record);
    return SUCCESS;
  }
  if (record->_received < total) {
    // Asks for exactly the missing part: with 20 of 48 bytes in, 28 more go to offset 20.
    if (ptl_recv_cmd(device, record->_buffer + record->_received,
                     static_cast<u32>(total) - record->_received) != SUCCESS) {
      erase_record(record);
    }
    return SUCCESS;
  }
  if (code == PTL_CMD_CONTROL) {
    handle_control(record);
    return SUCCESS;
  }
  // The record is erased whatever the function answers, so one that keeps the connection must
  // first take the device off the record. It must not erase the record itself.
  if (g_accept_func != nullptr) g_accept_func(record, record->_buffer, record->_received);
  erase_record(record);
  return SUCCESS;
}

s32 passive_close_callback(ptl_device* device) {
  ptl_destroy_device(&device);
  return SUCCESS;
}

// ---- the listener ----

void close_listener(listener* l) {
  // Both places that may hold the listener are cleared before it is freed, so callers need not
  // know which one does.
  g_closing_listeners.erase(l);
  if (g_listener == l) g_listener = nullptr;
  socket_proxy_close(l->sock);
  delete l;
}

int listen_accept(listener* l);

int on_accept(int errcode, u32 pending, s32 accept_sock, void* user) {
  auto* l = static_cast<listener*>(user);
  if (errcode == -2 || l->closing) {
    // An accept can succeed just before its cancellation takes effect; nobody else would own that
    // socket, so it is closed here.
    if (errcode == SUCCESS) ob_close_socket(accept_sock);
    // Operations still out carry this listener as their user pointer, so it is freed only when the
    // last one is back.
    if (pending == 0) close_listener(l);
    return SUCCESS;
  }
  // Other accept errors are skipped and the next accept is started; one accept is out at a time.
  if (errcode == SUCCESS) ptl_accept_tcp_connection(accept_sock, PTL_ACCEPT_TCP);
  if (listen_accept(l) != SUCCESS) {
    // Nothing more will be accepted: the listener goes, and the local port with it.
    ptl_set_local_tcp_port(0);
    close_listener(l);
  }
  return SUCCESS;
}

int listen_accept(listener* l) { return socket_proxy_accept(l->sock, on_accept, l); }

}  // namespace

void ptl_regiest_p2p_accept_func(ptl_p2p_accept_func func) { g_accept_func = func; }

// Clears the set without freeing anything, so no record may be live when this runs.
int ptl_init_accept(void) {
  g_accepts.clear();
  return SUCCESS;
}

int ptl_uninit_accept(void) {
  while (!g_accepts.empty()) erase_record(*g_accepts.begin());
  return SUCCESS;
}

int ptl_create_passive_connect(void) {
  ptl_init_accept();
  u32 port = PTL_DEFAULT_TCP_PORT;
  settings_get_int_item("ptl_setting.tcp_port", &port);
  ob_sockaddr address{OB_AF_INET, ob_htons(static_cast<u16>(port)), 0};
  if (ptl_get_bind_address() != 0) address = ob_sockaddr{OB_AF_INET, 0, ptl_get_bind_address()};
  s32 sock = -1;
  int ret = socket_proxy_create(&sock, OB_SOCK_STREAM);
  if (ret != SUCCESS) return ret;
  ob_sockaddr bound{};
  ret = socket_proxy_bind(sock, &address);
  if (ret == SUCCESS) ret = socket_proxy_listen(sock, PTL_LISTEN_BACKLOG);
  // The port is read back from the socket because a bind with port 0 lets the system choose it.
  if (ret == SUCCESS) ret = ob_getsockname(sock, &bound);
  auto* l = ret == SUCCESS ? new (std::nothrow) listener{sock, false} : nullptr;
  if (ret == SUCCESS && l == nullptr) ret = OB_ERR_NO_MEMORY;
  if (ret == SUCCESS) {
    // Set before the first accept starts, and taken back if that fails, so the global never points
    // at the listener deleted below.
    g_listener = l;
    ret = listen_accept(l);
    if (ret != SUCCESS) g_listener = nullptr;
  }
  if (ret != SUCCESS) {
    delete l;
    socket_proxy_close(sock);
    return ret;
  }
  ptl_set_local_tcp_port(ob_ntohs(bound.port));
  return SUCCESS;
}

// The records go first, then the listener. With an accept still out, the listener cannot be freed
// yet: it moves to g_closing_listeners until on_accept gets the accept back.
int ptl_close_passive_connect(void) {
  ptl_uninit_accept();
  listener* l = g_listener;
  if (l == nullptr) return SUCCESS;
  g_listener = nullptr;
  ptl_set_local_tcp_port(0);
  u32 pending = 0;
  socket_proxy_peek_op_count(l->sock, SOCKET_PROXY_TCP, &pending);
  if (pending == 0) {
    close_listener(l);
    return SUCCESS;
  }
  // Set before the cancel, so that on_accept sees it even when the accept completes with a new
  // connection instead.
  l->closing = true;
  g_closing_listeners.insert(l);
  socket_proxy_cancel(l->sock, SOCKET_PROXY_TCP);
  return SUCCESS;
}

int force_close_p2p_acceptor_socket(void) {
  // The workers are gone: the accept they held never comes back.
  while (!g_closing_listeners.empty()) close_listener(*g_closing_listeners.begin());
  if (g_listener != nullptr) close_listener(g_listener);
  return SUCCESS;
}

// Owns sock from the call on: a failure closes it here. SUCCESS means only that the record was set
// up, since a failed first read has already erased it.
int ptl_accept_tcp_connection(s32 sock, u8 type) {
  ptl_accept_data* record = new_record(type);
  tcp_device* tcp = nullptr;
  int ret = record != nullptr ? tcp_device_create(&tcp, record->_device, sock) : OB_ERR_NO_MEMORY;
  if (ret != SUCCESS) {
    if (record != nullptr) drop_new_record(record);
    ob_close_socket(sock);
    return ret;
  }
  record->_device->_device_type = PTL_DEVICE_TCP;
  record->_device->_device = tcp;
  g_accepts.insert(record);
  // A TCP connection is connected already: its first command is read at once.
  start_first_read(record);
  return SUCCESS;
}

int ptl_accept_udt_passvie_connect(const udt_syn_packet* syn, u32 ip, u16 port) {
  const bool nated = ob_is_in_nat(ob_get_local_ip()) != 0;
  // A request for a broker's sequence number belongs to an active UDP broker.
  if (syn->_dst_port != 0 && !nated) return ptl_active_udp_broker_syn(syn, ip, port);
  // Behind a NAT a request with a non-zero destination port gets a record too; only a public host
  // passes it to the active broker.
  ptl_accept_data* record = new_record(nated ? PTL_ACCEPT_UDT_NATED : PTL_ACCEPT_UDT);
  if (record == nullptr) return OB_ERR_NO_MEMORY;
  udt_device* udt = nullptr;
  // The packet's ports are swapped: its destination is this side's source port, and its source is
  // where answers go.
  int ret = udt_device_create(&udt, syn->_dst_port, syn->_src_port, syn->_peer_hash, record->_device);
  if (ret == SUCCESS && udt_add_device(udt) != SUCCESS) {
    udt_device_close(udt);
    ret = -1;
  }
  if (ret != SUCCESS) {
    drop_new_record(record);
    return OB_PASS_UP(ret);
  }
  record->_device->_device_type = PTL_DEVICE_UDT;
  record->_device->_device = udt;
  // The record joins the set before the connect, so that passive_connect_callback can find it.
  g_accepts.insert(record);
  ret = udt_passive_connect(udt, syn, ip, port);
  if (ret != SUCCESS) erase_record(record);
  return OB_PASS_UP(ret);
}

// Although the record is passive, this side opens the UDT connection, towards the peer that asked
// the broker.
int ptl_accept_udp_broker_connection(u32 seq, u32 ip, u16 port, u32 peer_hash) {
  ptl_accept_data* record = new_record(PTL_ACCEPT_UDP_BROKER);
  if (record == nullptr) return OB_ERR_NO_MEMORY;
  record->_broker_seq = seq;
  udt_device* udt = nullptr;
  // The low 16 bits of the sequence number serve as the destination port, so 0x00012345 gives
  // 0x2345; the record keeps the full number for removing the broker entry.
  int ret = udt_device_create(&udt, udt_generate_source_port(), static_cast<u16>(seq), peer_hash,
                              record->_device);
  if (ret == SUCCESS && udt_add_device(udt) != SUCCESS) {
    udt_device_close(udt);
    ret = -1;
  }
  if (ret != SUCCESS) {
    drop_new_record(record);
    return OB_PASS_UP(ret);
  }
  record->_device->_device_type = PTL_DEVICE_UDT;
  record->_device->_device = udt;
  g_accepts.insert(record);
  ret = udt_device_connect(udt, ip, port);
  if (ret != SUCCESS) erase_record(record);
  return OB_PASS_UP(ret);
}

u32 ptl_accept_record_count(void) { return static_cast<u32>(g_accepts.size()); }
