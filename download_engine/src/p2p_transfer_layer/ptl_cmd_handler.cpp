// The dispatch of the transfer layer's datagrams and the per-command handlers.
#include "p2p_transfer_layer/ptl_cmd_handler.h"

#include "common/bytebuffer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_get_peersn.h"
#include "p2p_transfer_layer/ptl_intranet_manager.h"
#include "p2p_transfer_layer/ptl_nat_traversal.h"

namespace {

// Who may send a code.
enum sender_rule {
  FROM_ANYONE,         // peer to peer: the handler matches it to a connection
  FROM_SN_SERVER,      // the SN server's resolved address and port
  FROM_REGISTERED_SN,  // the SN this client is registered with
  FROM_CALLED_SN,      // an SN this client sent ICALLSOMEONE to
  IGNORED              // taken and dropped
};

// One row for each code this client takes by datagram: who may send it and what reads it. A new
// incoming command needs a row here, or it is answered with 17808.
struct dispatch_entry {
  u8 code;
  sender_rule rule;
  ptl_udp_cmd_handler handler;
};

// The requests this client sends (0 to 3, 130 and 134) and the TCP commands 132 and 133 have no
// row, so as datagrams they count as unknown. The codes are unique, so the order of rows does not
// matter. A null handler may stand only beside IGNORED, the one rule that returns before the
// handler is called.
constexpr dispatch_entry kDispatch[] = {
    {PTL_CMD_SOMEONECALLYOU, FROM_REGISTERED_SN, ptl_handle_someonecallyou_cmd},
    {PTL_CMD_PUNCH_HOLE, FROM_ANYONE, ptl_handle_punch_hold_cmd},
    {PTL_CMD_UDT_SYN, FROM_ANYONE, ptl_handle_syn_cmd},
    {PTL_CMD_UDT_RESET, FROM_ANYONE, ptl_handle_udt_reset_cmd},
    {PTL_CMD_UDT_KEEPALIVE, FROM_ANYONE, ptl_handle_udt_keepalive_cmd},
    {PTL_CMD_SN_NOTICE, IGNORED, nullptr},
    {PTL_CMD_SN2NN_LOGOUT, FROM_REGISTERED_SN, ptl_handle_sn2nn_logout_cmd},
    {PTL_CMD_UDT_ACK, FROM_ANYONE, ptl_handle_udt_ack_cmd},
    {PTL_CMD_UDT_DATA, FROM_ANYONE, ptl_handle_udt_data_cmd},
    {PTL_CMD_IGNORED_111, IGNORED, nullptr},
    {PTL_CMD_BROKER2, FROM_REGISTERED_SN, ptl_handle_broker2_cmd},
    {PTL_CMD_UDP_BROKER, FROM_REGISTERED_SN, ptl_handle_udp_broker_cmd},
    {PTL_CMD_ICALLSOMEONE_RESP, FROM_CALLED_SN, ptl_handle_icallsomeone_resp},
    {PTL_CMD_PING_SN_RESP, FROM_REGISTERED_SN, ptl_handle_ping_sn_resp_cmd},
    {PTL_CMD_GET_MYSN_RESP, FROM_SN_SERVER, ptl_handle_get_mysn_resp_cmd},
    {PTL_CMD_GET_PEERSN_RESP, FROM_SN_SERVER, ptl_handle_get_peersn_resp},
};

const dispatch_entry* entry_of(u8 code) {
  for (const dispatch_entry& e : kDispatch) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// Compares the datagram's source address with the SN state kept by other modules, so the answer
// for the same sender can change as this client registers or calls. A rule outside the enum is
// refused by the last return.
bool sender_allowed(sender_rule rule, u32 ip, u16 port) {
  switch (rule) {
    case FROM_ANYONE: return true;
    case FROM_SN_SERVER: return ptl_is_sn_server(ip, port) != 0;
    case FROM_REGISTERED_SN: return ptl_is_registered_sn(ip, port) != 0;
    case FROM_CALLED_SN: return ptl_is_called_sn(ip, port) != 0;
    case IGNORED: return false;
  }
  return false;
}

// Reads the command with extract and, when it reads cleanly, passes it to receive.
template <typename Cmd, typename Extract, typename Receive>
int read_and_pass(char* buffer, u32 len, Extract extract, Receive receive) {
  // The record lives on this stack frame and receive gets a reference to it, so anything needed
  // after the call must be copied out. It needs no initializer, because the extractors clear it.
  Cmd cmd;
  const int ret = extract(buffer, len, &cmd);
  // A read error goes back unchanged, -1 or 11276, and receive is not called.
  return ret != SUCCESS ? ret : receive(cmd);
}

}  // namespace

int ptl_handle_recv_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  // Five bytes are the version and the code, so the two reads below cannot run short and their
  // results need no test.
  if (buffer == nullptr || *buffer == nullptr || len < PTL_MIN_DATAGRAM) return -1;
  // Reading through a copy leaves *buffer at the start of the datagram, where the extractors
  // expect it: they read version and code again.
  char* cur = *buffer;
  s32 left = static_cast<s32>(len);
  u32 version = 0;
  u8 code = 0;
  ob_get_int32_from_lt(&cur, &left, &version);
  ob_get_int8(&cur, &left, &code);
  // The version is tested before the code, so a version-49 datagram with an unknown code gives
  // 17708, not 17808.
  if (version < PTL_OLDEST_UDP_VERSION) return PTL_ERR_OLD_VERSION;
  const dispatch_entry* e = entry_of(code);
  if (e == nullptr) return PTL_ERR_UNKNOWN_CMD;
  // This must come before the sender test, which refuses IGNORED and would turn a quiet success
  // into -1.
  if (e->rule == IGNORED) return SUCCESS;
  // The sender is tested before any field after the code is read: a code 4 from an address other
  // than the registered SN ends here with -1. The handlers do not repeat the test, so a direct
  // call to one skips it.
  if (!sender_allowed(e->rule, ip, port)) return -1;
  return e->handler(buffer, len, ip, port);
}

// Two addresses travel on: ip and port are the datagram's source, under the dispatch rule the
// registered SN, while the caller's address is inside the command.
int ptl_handle_someonecallyou_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  return read_and_pass<someonecallyou_cmd>(*buffer, len, ptl_extract_someonecallyou_cmd,
                                           [&](const someonecallyou_cmd& c) {
                                             return ptl_recv_someonecallyou_cmd(&c, ip, port);
                                           });
}

// The dispatch lets any sender through here, so ip and port are simply where the datagram came
// from, and the id in it is the sender's own claim.
int ptl_handle_punch_hold_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  return read_and_pass<punch_hole_cmd>(*buffer, len, ptl_extract_punch_hole_cmd,
                                       [&](const punch_hole_cmd& c) {
                                         return ptl_recv_punch_hole_cmd(&c, ip, port);
                                       });
}

// The source address is dropped because the dispatch has already matched it to the registered SN;
// the receiver gets the id alone.
int ptl_handle_sn2nn_logout_cmd(char** buffer, u32 len, u32, u16) {
  return read_and_pass<sn2nn_logout_cmd>(*buffer, len, ptl_extract_sn2nn_logout_cmd,
                                         [](const sn2nn_logout_cmd& c) {
                                           return ptl_recv_sn2nn_logout_cmd(&c);
                                         });
}

// As with SOMEONECALLYOU, the peer to reach is in c._ip and c._tcp_port; ip and port belong to the
// SN that passed the request on.
int ptl_handle_broker2_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  return read_and_pass<broker2_cmd>(*buffer, len, ptl_extract_broker2_cmd,
                                    [&](const broker2_cmd& c) {
                                      return ptl_passive_tcp_broker(&c, ip, port);
                                    });
}

int ptl_handle_udp_broker_cmd(char** buffer, u32 len, u32 ip, u16 port) {
  return read_and_pass<udp_broker_cmd>(*buffer, len, ptl_extract_udp_broker_cmd,
                                       [&](const udp_broker_cmd& c) {
                                         return ptl_passive_udp_broker(&c, ip, port);
                                       });
}

// A refusal reads cleanly too, so the receiver is also called with _result 0 and must look at it
// before using the address.
int ptl_handle_icallsomeone_resp(char** buffer, u32 len, u32 ip, u16 port) {
  return read_and_pass<icallsomeone_resp_cmd>(*buffer, len, ptl_extract_icallsomeone_resp_cmd,
                                              [&](const icallsomeone_resp_cmd& c) {
                                                return ptl_recv_icallsomeone_resp_cmd(&c, ip, port);
                                              });
}

int ptl_handle_ping_sn_resp_cmd(char** buffer, u32 len, u32, u16) {
  return read_and_pass<ping_sn_resp_cmd>(*buffer, len, ptl_extract_ping_sn_resp_cmd,
                                         [](const ping_sn_resp_cmd& c) {
                                           return ptl_recv_ping_sn_resp_cmd(&c);
                                         });
}

// An answer with _sn_count 0 also reaches the receiver, with the SN's id, address and port all
// empty.
int ptl_handle_get_mysn_resp_cmd(char** buffer, u32 len, u32, u16) {
  return read_and_pass<get_mysn_resp_cmd>(*buffer, len, ptl_extract_get_mysn_resp_cmd,
                                          [](const get_mysn_resp_cmd& c) {
                                            return ptl_recv_get_mysn_resp_cmd(&c);
                                          });
}

// The receiver sees an empty _asked_peerid when the server answers with version 50, so it cannot
// count on the id to find the request. A newer answer cut short after the SN's port does not reach
// it: 11276 goes back through the dispatch.
int ptl_handle_get_peersn_resp(char** buffer, u32 len, u32, u16) {
  return read_and_pass<get_peersn_resp_cmd>(*buffer, len, ptl_extract_get_peersn_resp_cmd,
                                            [](const get_peersn_resp_cmd& c) {
                                              return ptl_recv_get_peersn_resp_cmd(&c);
                                            });
}
