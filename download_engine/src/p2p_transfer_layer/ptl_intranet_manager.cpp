// Registration with an SN and the pings that keep it.
#include "p2p_transfer_layer/ptl_intranet_manager.h"

#include <cstring>

#include "asyn_frame/msg.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"

namespace {

// The one registration record of the module. Its defaults mean "not registered", so assigning a
// fresh object is enough to reset it.
struct registration {
  bool registered = false;
  char sn_peerid[PTL_PEERID_SIZE + 1] = {};
  u32 sn_ip = 0;
  u16 sn_port = 0;
  // 0 while no ping timer runs; on_ping_tick also compares it with the id of the tick it gets.
  u32 ping_timer = 0;
  u32 unanswered = 0;
};

registration g_reg;

// The timer is cancelled first, because the assignment that follows wipes the only copy of its id.
void clear_record() {
  if (g_reg.ping_timer != 0) cancel_timer(g_reg.ping_timer);
  g_reg = registration{};
}

// Asks for an SN again, naming the one used so far.
void register_again() {
  // The peer id is copied out before clear_record zeroes it. Clearing also drops the registered
  // flag, without which the next get my SN answer would be ignored.
  char previous[PTL_PEERID_SIZE + 1];
  std::memcpy(previous, g_reg.sn_peerid, sizeof(previous));
  clear_record();
  ptl_send_get_mysn_cmd(previous);
}

// A tick from a timer that has since been replaced or cleared does not match ping_timer and is
// dropped.
void on_ping_tick(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED || msgid != g_reg.ping_timer || !g_reg.registered) return;
  ++g_reg.unanswered;
  // The first ping left the count at 1, so ticks make it 2, 3, 4 and 5. The fourth tick, 180,000
  // ms after registering with no response, registers again instead of pinging.
  if (g_reg.unanswered >= PTL_PING_SN_MAX_UNANSWERED) {
    register_again();
    return;
  }
  ptl_send_ping_sn_cmd(g_reg.sn_ip, g_reg.sn_port);
}

}  // namespace

int ptl_start_intranet_manager(void) {
  clear_record();
  return ptl_send_get_mysn_cmd(nullptr);
}

int ptl_stop_intranet_manager(void) {
  clear_record();
  return SUCCESS;
}

int ptl_recv_get_mysn_resp_cmd(const get_mysn_resp_cmd* cmd) {
  // An answer that arrives while registered changes nothing; taking it would start a second timer
  // and lose the id of the first.
  if (g_reg.registered || cmd->_result != 1 || cmd->_sn_count == 0) return SUCCESS;
  g_reg.registered = true;
  std::memcpy(g_reg.sn_peerid, cmd->_sn_peerid, sizeof(g_reg.sn_peerid));
  g_reg.sn_ip = cmd->_sn_ip;
  g_reg.sn_port = cmd->_sn_port;
  ptl_send_ping_sn_cmd(g_reg.sn_ip, g_reg.sn_port);
  g_reg.unanswered = 1;
  return start_timer(on_ping_tick, MSG_REPEAT_FOREVER, PTL_PING_SN_INTERVAL_MS, 0, 0,
                     &g_reg.ping_timer);
}

int ptl_recv_ping_sn_resp_cmd(const ping_sn_resp_cmd* cmd) {
  if (g_reg.registered && std::memcmp(cmd->_sn_peerid, g_reg.sn_peerid, PTL_PEERID_SIZE) == 0) {
    g_reg.unanswered = 0;
  }
  return SUCCESS;
}

int ptl_recv_sn2nn_logout_cmd(const sn2nn_logout_cmd*) {
  // A repeated logout does nothing until a new answer has registered the client again.
  if (g_reg.registered) register_again();
  return SUCCESS;
}

s32 ptl_is_registered(void) { return g_reg.registered ? 1 : 0; }

s32 ptl_is_registered_sn(u32 ip, u16 port) {
  return g_reg.registered && ip == g_reg.sn_ip && port == g_reg.sn_port ? 1 : 0;
}

void ptl_get_registration_info(ptl_registration_info* out) {
  out->_registered = g_reg.registered ? 1 : 0;
  std::memcpy(out->_sn_peerid, g_reg.sn_peerid, sizeof(out->_sn_peerid));
  out->_sn_ip = g_reg.sn_ip;
  out->_sn_port = g_reg.sn_port;
  out->_unanswered = g_reg.unanswered;
}
