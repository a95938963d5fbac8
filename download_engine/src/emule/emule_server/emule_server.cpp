// The eD2k server connection. See emule_server.h.
#include "emule/emule_server/emule_server.h"

#include <cstring>
#include <deque>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"
#include "emule/emule_server/emule_server_protocol.h"
#include "emule/emule_transfer_layer/emule_server_encryptor.h"
#include "emule/emule_transfer_layer/emule_socket_device.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "emule/emule_utility/emule_setting.h"

namespace {

// Keeps one server connection going through device callbacks. A start loads the server set and
// connects; the connect callback sends the login and asks for a header, and each receive callback
// then alternates between header and body. Errors only close the device; its close callback frees
// the connection and, if it was the current one of a running client, tries the next server. g_conn
// holds the client's whole state, and a connection that is no longer g_conn.link is ignored by the
// connect and receive callbacks.
constexpr u32 kMinReceiveRoom = 1024;
constexpr u32 kProtocolVersion = 60;

// One connection to a server: its device, encryptor and receive buffer live until its close
// slot, also when the client has moved on (a stop, a restart).
struct connection {
  emule_socket_device* device = nullptr;
  emule_server_encryptor encryptor{};
  bool obfuscated = false;
  std::vector<u8> buffer;  // the packet being received: header, then body
  u32 used = 0;
  // Set by the header parse and never zero when a body is asked for.
  u32 body = 0;  // the body's length once the header is in
  bool in_body = false;
  s32 logged_in = 0;
};

struct server_client {
  bool running = false;
  emule_server_set set;
  // Servers still to be tried in this round. It is refilled only once empty, so each one gets its
  // turn before any repeats.
  std::deque<emule_server> priority;
  // A copy, not a reference into the set; dispatch carries changed flags back.
  emule_server current{};
  bool has_current = false;
  connection* link = nullptr;  // the current connection
};
server_client g_conn;
std::string g_list_path = EMULE_SERVER_LIST_FILE;

bool servers_enabled() { return emule_enable_server() != 0; }

// The server named in the settings, when both its address and port are set.
bool designated_server(emule_server* out) {
  u32 address = 0;
  u16 port = 0;
  if (emule_designate_server(&address, &port) != 1) return false;
  *out = emule_server{};
  out->_ip = address;
  out->_port = port;
  return true;
}

// Copies a packet into a block the send callback frees.
int send_packet(const std::vector<u8>& packet) {
  if (g_conn.link == nullptr || g_conn.link->device == nullptr) return -1;
  void* block = nullptr;
  int ret = ob_malloc(static_cast<u32>(packet.size()), &block);
  if (ret != SUCCESS) return ret;
  std::memcpy(block, packet.data(), packet.size());
  ret = emule_socket_device_send(g_conn.link->device, static_cast<char*>(block), static_cast<u32>(packet.size()));
  // A refused block is freed here; an accepted one is left to the send callback.
  if (ret != SUCCESS) ob_free(block);
  return ret;
}

// Asks for `wanted` more bytes into the packet buffer.
int receive(connection* c, u32 wanted) {
  const u32 need = c->used + wanted;
  // The buffer only grows, and resizing keeps the header already read. With 5 bytes used, a
  // 2,000-byte body makes it 2,005 bytes, while a 5-byte header read makes it 1,024. The address
  // is taken after the resize, since growing may move the buffer, and the device writes there
  // until its callback.
  if (c->buffer.size() < need) c->buffer.resize(need < kMinReceiveRoom ? kMinReceiveRoom : need);
  return emule_socket_device_recv(c->device, reinterpret_cast<char*>(c->buffer.data() + c->used), wanted, 0);
}

int receive_header(connection* c) {
  c->used = 0;
  c->in_body = false;
  return receive(c, EMULE_PACKET_HEADER);
}

// Connections closed by a stop: their close slot frees them, or the release after the loop.
std::set<connection*> g_closed_at_stop;

void close_connection(connection* c) {
  // Only starts the close. The connection stays allocated, as its callbacks still receive it as
  // user data.
  if (c != nullptr && c->device != nullptr) emule_socket_device_close(c->device);
}

// One whole packet is in the buffer.
int dispatch(connection* c) {
  const int ret = emule_server_handle_packet(&g_conn.current, c->buffer[0], c->buffer.data() + EMULE_PACKET_HEADER,
                                             c->body, &c->logged_in);
  if (ret != SUCCESS) return ret;
  // The packet may have changed the current server's flags, so they are written back for later UDP
  // queries and rounds. The port is compared too, because a server named in the settings can share
  // an address with a listed one yet be another server.
  auto known = g_conn.set.find(g_conn.current._ip);
  if (known != g_conn.set.end() && known->second._port == g_conn.current._port) {
    known->second._tcp_flags = g_conn.current._tcp_flags;
    known->second._obfuscation_port = g_conn.current._obfuscation_port;
  }
  // Reuses the buffer from its start, so nothing may hold on to the packet's bytes past this
  // point.
  return receive_header(c);
}

void emule_server_device_connect_callback(void* user, s32 result) {
  auto* c = static_cast<connection*>(user);
  if (result != SUCCESS || c != g_conn.link) return;  // the error slot closes
  emule_login_info info{};
  info._version = kProtocolVersion;
  info._nickname = "";
  if (const emule_server_hooks* hooks = emule_server_get_hooks(); hooks->login_info != nullptr) hooks->login_info(&info);
  // Set after the hook has run, so the login states what this connection really uses, whatever the
  // hook filled in.
  info._obfuscation = c->obfuscated ? 1 : 0;
  std::vector<u8> login;
  int ret = emule_server_build_login(&info, &login);
  if (ret == SUCCESS) ret = send_packet(login);
  if (ret == SUCCESS) ret = receive_header(c);
  if (ret != SUCCESS) close_connection(c);
}

void emule_server_device_send_callback(void*, char* buffer, u32, s32) { ob_free(buffer); }

void emule_server_device_recv_callback(void* user, char*, u32 length, s32 result) {
  auto* c = static_cast<connection*>(user);
  if (result != SUCCESS || c != g_conn.link) return;  // the error slot closes
  // A completion is taken as the whole amount asked for: a header when in_body is false, otherwise
  // the full body.
  c->used += length;
  int ret = SUCCESS;
  if (!c->in_body) {
    ret = emule_server_parse_header(c->buffer.data(), &c->body);
    // A body must hold at least its opcode, so a zero length ends the connection.
    if (ret == SUCCESS && c->body == 0) ret = OB_ERR_BUFFER_SHORT;
    if (ret == SUCCESS) {
      c->in_body = true;
      ret = receive(c, c->body);
    }
  } else {
    ret = dispatch(c);
  }
  if (ret != SUCCESS) close_connection(c);
}

// The connection's end: its records go, and the next server is tried when it was the current
// one of a running client.
void emule_server_device_close_callback(void* user) {
  auto* c = static_cast<connection*>(user);
  // Decided before the delete, while c can still be compared.
  const bool current = c == g_conn.link;
  g_closed_at_stop.erase(c);
  emule_socket_device_destroy(&c->device);
  delete c;
  if (!current) return;
  // The link must be cleared before the next attempt, which does nothing while one is set.
  g_conn.link = nullptr;
  g_conn.has_current = false;
  if (g_conn.running) emule_try_connect_server();
}

void emule_server_device_notify_error(void* user, s32) { close_connection(static_cast<connection*>(user)); }

const emule_socket_device_callback_table g_emule_server_device_callback_table = {
    emule_server_device_connect_callback, emule_server_device_send_callback, emule_server_device_recv_callback,
    nullptr, emule_server_device_close_callback, emule_server_device_notify_error};

// Server answers over UDP, taken only from the address of a known server.
s32 on_udp(char* buffer, u32 length, u32 ip, u16) {
  // Two bytes are the least that holds the protocol byte, skipped below, and an opcode.
  if (length < 2 || g_conn.set.count(ip) == 0) return 0;
  emule_server_recv_udp_cmd(reinterpret_cast<const u8*>(buffer) + 1, length - 1, ip);
  return 0;
}

// The current connection closes on its own (its close slot frees it); the client forgets it.
void forget_everything() {
  // Recorded before the close is asked for, so that the close callback can take it out again.
  if (g_conn.link != nullptr) g_closed_at_stop.insert(g_conn.link);
  close_connection(g_conn.link);
  // Replaces the whole state, running flag included. Late callbacks of the old connection then
  // find that it is not the link and neither log in nor reconnect.
  g_conn = server_client{};
}

}  // namespace

void emule_server_set_list_path(const char* path) { g_list_path = path != nullptr ? path : EMULE_SERVER_LIST_FILE; }

int emule_server_start(void) {
  // Makes a second start behave like a stop followed by a start, with no second connection left in
  // use.
  forget_everything();
  // Must come before the connection attempt, which returns at once for a client that is not
  // running.
  g_conn.running = true;
  emule_server_load_impl(g_list_path.c_str(), &g_conn.set);  // a bad list keeps what was read
  emule_udp_set_handler(EMULE_UDP_SERVER, on_udp);
  return emule_try_connect_server();
}

void emule_server_force_release(void) {
  // While the loop still runs, a close callback may come and delete the same connection, so
  // nothing is freed before it has finished.
  if (get_asyn_frame_state() != AF_STATE_FINISHED) return;
  for (connection* c : g_closed_at_stop) delete c;
  g_closed_at_stop.clear();
}

int emule_server_stop(void) {
  emule_udp_set_handler(EMULE_UDP_SERVER, nullptr);
  forget_everything();
  return SUCCESS;
}

int emule_try_connect_server(void) {
  // Does nothing while a connection exists, even one that is closing; its close callback makes the
  // next attempt.
  if (!g_conn.running || g_conn.link != nullptr) return SUCCESS;
  if (g_conn.priority.empty()) {
    emule_server designated{};
    if (designated_server(&designated)) {
      g_conn.priority.push_back(designated);
    } else {
      for (const auto& entry : g_conn.set) g_conn.priority.push_back(entry.second);
    }
  }
  if (g_conn.priority.empty()) return SUCCESS;
  g_conn.current = g_conn.priority.front();
  // Taken off before the attempt, so a server that fails is not tried again until the list is
  // refilled.
  g_conn.priority.pop_front();
  auto* c = new (std::nothrow) connection{};
  if (c == nullptr) return OB_ERR_NO_MEMORY;
  c->obfuscated = emule_enable_obfuscation() != 0;
  // The device is given the address of an encryptor inside the connection, one reason the
  // connection must outlive the device.
  int ret = emule_socket_device_create(&c->device, EMULE_SOCKET_TCP, c->obfuscated ? &c->encryptor : nullptr,
                                       &g_emule_server_device_callback_table, c);
  if (ret == SUCCESS) ret = emule_socket_device_connect(c->device, g_conn.current._ip, g_conn.current._port, nullptr);
  // The connection never became the link, so it is undone here directly and no close callback is
  // waited for. The error goes to the caller and no further server is tried in this call.
  if (ret != SUCCESS) {
    emule_socket_device_destroy(&c->device);
    delete c;
    return ret;
  }
  g_conn.link = c;
  g_conn.has_current = true;
  return ret;
}

int emule_server_query_source(const u8 file_hash[16], u64 size) {
  if (file_hash == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (!servers_enabled()) return SUCCESS;
  int ret = SUCCESS;
  std::vector<u8> packet;
  // Before the login completes the TCP query is skipped, but the UDP queries below still go out.
  if (g_conn.link != nullptr && g_conn.link->logged_in) {
    ret = emule_server_build_get_sources(file_hash, size, g_conn.link->obfuscated ? 1 : 0, &packet);
    if (ret == SUCCESS) ret = send_packet(packet);
    if (ret != SUCCESS) return ret;
  }
  // Covers the loaded list only: a server named in the settings but missing from the list gets no
  // UDP query.
  for (const auto& [ip, server] : g_conn.set) {
    ret = emule_server_build_udp_get_sources(file_hash, size, server._udp_flags, &packet);
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = ob_malloc(static_cast<u32>(packet.size()), &block);
    if (ret != SUCCESS) return ret;
    std::memcpy(block, packet.data(), packet.size());
    // A server on TCP port 4661 is asked on UDP port 4665. A failed send does not stop the loop;
    // the next server's result replaces it.
    ret = emule_udp_sendto(static_cast<char*>(block), static_cast<u32>(packet.size()), ip,
                           static_cast<u16>(server._port + EMULE_SERVER_UDP_OFFSET), 1);
  }
  return ret;
}

int emule_server_request_callback(u32 low_id) {
  std::vector<u8> packet;
  const int ret = emule_server_build_callback_request(low_id, &packet);
  // Without a connection this gives -1; a login is not checked for.
  return ret == SUCCESS ? send_packet(packet) : ret;
}

s32 emule_is_local_server(u32 ip, u16 port) {
  return g_conn.has_current && g_conn.current._ip == ip && g_conn.current._port == port ? 1 : 0;
}

int emule_get_local_server(u32* ip, u16* port) {
  if (ip == nullptr || port == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // With servers disabled the answer is 0 and 0 even while a connection is up.
  const bool known = g_conn.has_current && servers_enabled();
  *ip = known ? g_conn.current._ip : 0;
  *port = known ? g_conn.current._port : 0;
  return SUCCESS;
}

s32 emule_server_is_logged_in(void) { return g_conn.link != nullptr ? g_conn.link->logged_in : 0; }

int emule_server_current(emule_server* out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (!g_conn.has_current) return -1;
  *out = g_conn.current;
  return SUCCESS;
}
