// The transfer layer's UDP senders and the server settings.
#include "p2p_transfer_layer/ptl_cmd_sender.h"

#include <cstring>
#include <deque>
#include <string>

#include "common/ob_local_ip.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/ptl_udp_device.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// Builds and sends the transfer layer's UDP commands, and remembers whose answers may be accepted.
// Init fills g_sender from the settings; after that each sender has its command built into a
// buffer and hands it on, to the SN server by host name and to SNs and peers by address. The first
// command to the server also starts a separate look-up of its address, and each new SN sent
// ICALLSOMEONE is noted in a list. ptl_is_sn_server and ptl_is_called_sn answer from that address
// and that list.
struct sn_endpoint {
  u32 ip;
  u16 port;
};

// Bound on the list of called SNs: a 65th new SN pushes out the oldest entry, and ptl_is_called_sn
// then answers 0 for it.
constexpr size_t kCalledKept = 64;

// The initial values here are what init starts from before it reads the settings.
struct sender_state {
  char server_host[SETTINGS_ITEM_SIZE] = SERVICE_DEFAULT_HOST;
  u16 server_port = PTL_DEFAULT_SN_SERVER_PORT;
  char ping_host[SETTINGS_ITEM_SIZE] = SERVICE_DEFAULT_HOST;
  u16 ping_port = PTL_DEFAULT_PING_SERVER_PORT;
  u32 server_ip = 0;       // resolved, network order; 0 until known
  bool resolving = false;
  std::deque<sn_endpoint> called;  // SNs sent ICALLSOMEONE, newest last
  // One buffer shared by all callers of ptl_own_peerid; the extra zeroed byte leaves room for a
  // terminator.
  char own[PTL_PEERID_SIZE + 1] = {};
};

sender_state g_sender;

// Clears resolving on failure too, otherwise resolve_server would never try again. After a failure
// server_ip stays 0, so no sender passes as the server yet.
void on_server_resolved(s32 errcode, u32 address) {
  g_sender.resolving = false;
  if (errcode == SUCCESS) g_sender.server_ip = address;
}

// The server's address is looked up before the first command goes to it (and again after a
// failed look-up), so that the answer to that command already finds it known.
void resolve_server() {
  // Nothing to do when the address is known or a look-up is already running, so several commands
  // in a row start just one.
  if (g_sender.server_ip != 0 || g_sender.resolving) return;
  u32 address = 0;
  // Three outcomes: an error changes nothing, so the next server command tries again; success with
  // an address settles it at once; success with 0 means that on_server_resolved will bring the
  // answer.
  if (ptl_udp_resolve(g_sender.server_host, &address, on_server_resolved) != SUCCESS) return;
  if (address != 0) {
    g_sender.server_ip = address;
  } else {
    g_sender.resolving = true;
  }
}

// The send does not wait for the look-up: it goes by host name, and the address is needed only to
// recognise the answer.
int to_server(char* buffer, u32 len) {
  resolve_server();
  return ptl_udp_sendto_by_domain(buffer, len, g_sender.server_host, g_sender.server_port);
}

// build is called with (char**, u32*) and must set both on SUCCESS. When it fails, nothing is sent
// and its code is returned.
template <typename Build>
int send_built(Build build, u32 ip, u16 port) {
  char* buffer = nullptr;
  u32 len = 0;
  const int ret = build(&buffer, &len);
  if (ret != SUCCESS) return ret;
  return ptl_udp_sendto(buffer, len, ip, port);
}

// The fallback is put into v before the read. The setting is read as 32 bits and only the low 16
// are kept.
u16 setting_port(const char* key, u16 fallback) {
  u32 v = fallback;
  settings_get_int_item(key, &v);
  return static_cast<u16>(v);
}

}  // namespace

int ptl_init_cmd_sender(void) {
  // Replaces the whole state, so an address or called SNs from an earlier run do not carry over.
  g_sender = sender_state{};
  settings_get_str_item("p2p_setting.net_server_addr", g_sender.server_host);
  g_sender.server_port = setting_port("p2p_setting.net_server_port", PTL_DEFAULT_SN_SERVER_PORT);
  settings_get_str_item("ptl_setting.ping_server_addr", g_sender.ping_host);
  g_sender.ping_port = setting_port("ptl_setting.ping_server_port", PTL_DEFAULT_PING_SERVER_PORT);
  return SUCCESS;
}

// Host names and ports are kept; until commands are sent again, both sender checks answer 0.
int ptl_uninit_cmd_sender(void) {
  g_sender.server_ip = 0;
  g_sender.resolving = false;
  g_sender.called.clear();
  return SUCCESS;
}

// Reads the id afresh on each call into the same buffer, so the pointer stays the same while its
// contents are rewritten.
const char* ptl_own_peerid(void) {
  get_peerid(g_sender.own, sizeof(g_sender.own));
  return g_sender.own;
}

s32 ptl_is_sn_server(u32 ip, u16 port) {
  // The test against 0 comes first so that a source address of 0 cannot match while the server is
  // still unresolved.
  return g_sender.server_ip != 0 && ip == g_sender.server_ip && port == g_sender.server_port ? 1 : 0;
}

s32 ptl_is_called_sn(u32 ip, u16 port) {
  for (const sn_endpoint& e : g_sender.called) {
    if (e.ip == ip && e.port == port) return 1;
  }
  return 0;
}

int ptl_send_get_peersn_cmd(const char* peerid) {
  char* buffer = nullptr;
  u32 len = 0;
  const int ret = ptl_build_get_peersn_cmd(&buffer, &len, peerid);
  return ret != SUCCESS ? ret : to_server(buffer, len);
}

int ptl_send_get_mysn_cmd(const char* previous) {
  char* buffer = nullptr;
  u32 len = 0;
  const int ret = ptl_build_get_mysn_cmd(&buffer, &len, ptl_own_peerid(), previous);
  return ret != SUCCESS ? ret : to_server(buffer, len);
}

int ptl_send_ping_sn_cmd(u32 sn_ip, u16 sn_port) {
  return send_built(
      [](char** b, u32* l) { return ptl_build_ping_sn_cmd(b, l, ptl_own_peerid()); }, sn_ip,
      sn_port);
}

int ptl_send_punch_hole_cmd(u32 ip, u16 port, u16 port1, u16 port2) {
  return send_built(
      [&](char** b, u32* l) { return ptl_build_punch_hole_cmd(b, l, ptl_own_peerid(), port1, port2); },
      ip, port);
}

int ptl_send_broker2_req_cmd(u32 sn_ip, u16 sn_port, u32 seq, const char* callee) {
  return send_built(
      [&](char** b, u32* l) {
        return ptl_build_broker2_req_cmd(b, l, seq, ob_get_local_ip(), ptl_get_local_tcp_port(), callee);
      },
      sn_ip, sn_port);
}

// Unlike the broker2 request, this one carries the local UDP port instead of the TCP port, and
// also this client's own id.
int ptl_send_udp_broker_req_cmd(u32 sn_ip, u16 sn_port, u32 seq, const char* callee) {
  return send_built(
      [&](char** b, u32* l) {
        return ptl_build_udp_broker_req_cmd(b, l, seq, ob_get_local_ip(), ptl_get_local_udp_port(),
                                            callee, ptl_own_peerid());
      },
      sn_ip, sn_port);
}

int ptl_send_icallsomeone_cmd(u32 sn_ip, u16 sn_port, const char* callee, u16 udt_port) {
  // Noted before the send, so that the response finds its SN in the list. An SN already listed
  // keeps its place, so calling it again does not make it newer.
  if (!ptl_is_called_sn(sn_ip, sn_port)) {
    if (g_sender.called.size() >= kCalledKept) g_sender.called.pop_front();
    g_sender.called.push_back(sn_endpoint{sn_ip, sn_port});
  }
  return send_built(
      [&](char** b, u32* l) {
        return ptl_build_icallsomeone_cmd(b, l, ptl_own_peerid(), callee, udt_port);
      },
      sn_ip, sn_port);
}

int ptl_send_transfer_layer_control_resp_cmd(ptl_device* device, u32 result) {
  char* buffer = nullptr;
  u32 len = 0;
  const int ret = ptl_build_transfer_layer_control_resp_cmd(&buffer, &len, result);
  if (ret != SUCCESS) return ret;
  // ptl_send takes the buffer over even when the device has no stream, so there is nothing to free
  // here on failure.
  return ptl_send(device, buffer, len);
}
