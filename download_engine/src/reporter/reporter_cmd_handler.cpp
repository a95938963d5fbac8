// The replies of the report devices: read to finish the command; the online-peer reply (4102)
// carries a new report interval.
#include <initializer_list>

#include "common/bytebuffer_fields.h"
#include "reporter/reporter_cmd_builder.h"
#include "reporter/reporter_impl.h"
#include "reporter/reporter_interface.h"
#include "reporter/reporter_setting.h"
#include "res_query/res_query_packet.h"

namespace {

// 4102 stands apart from both lists because it is the one accepted reply with a payload to act on;
// the listed ids only confirm that a command was answered.
constexpr u32 kOnlinePeerReply = RP_CMD_ONLINE_PEER_REPLY;
// Each command's reply is its id plus one.
constexpr std::initializer_list<u32> kClassicReplies = {
    RP_CMD_INSERTSRES + 1,      RP_CMD_DW_STAT + 1,         RP_CMD_DW_FAIL + 1,
    RP_CMD_BT_INSERT_RES + 1,   RP_CMD_BT_DOWNLOAD_STAT + 1, RP_CMD_BT_TASK_DOWNLOAD_STAT + 1,
    RP_CMD_EMULE_INSERTSRES + 1, RP_CMD_EMULE_DL + 1};
constexpr std::initializer_list<u32> kEmbeddedReplies = {
    RP_CMD_EMB_P2SP_STAT + 1,   RP_CMD_EMB_BT_TASK_STAT + 1, RP_CMD_EMB_BT_FILE_STAT + 1,
    RP_CMD_EMB_P2SP_FAIL + 1,   RP_CMD_EMB_BT_FILE_FAIL + 1, RP_CMD_EMB_ONLINE_PEER_STAT + 1,
    RP_CMD_EMB_P2SP_STOP + 1,   RP_CMD_EMB_BT_STOP + 1,     RP_CMD_EMB_BT_FILE_STOP + 1,
    RP_CMD_EMB_EMULE_STOP + 1,  RP_CMD_USER_ACTION + 1,     RP_CMD_MOBILE_NETWORK + 1};

bool one_of(u32 id, std::initializer_list<u32> ids) {
  for (u32 v : ids) {
    if (v == id) return true;
  }
  return false;
}

}  // namespace

// The embedded device's packet is read as it stands, any other device's is deciphered first. The
// command argument is unused, so a reply is matched by id range and not against the command that
// was sent.
int reporter_handle_recv_resp_cmd(u32 device, report_cmd*, char* packet, u32 length) {
  bb_reader r(packet, static_cast<s32>(length), REPORTER_ERR_BAD_REPLY);
  u32 words[6] = {};
  if (device == REPORTER_DEVICE_EMBED) {
    // Plain: version, sequence, length, the reply id, one more word (4102: two more).
    for (u32 i = 0; i < 5; ++i) r.get(&words[i]);
    if (!r.ok()) return REPORTER_ERR_BAD_REPLY;
    const u32 id = words[3];
    if (id == kOnlinePeerReply) {
      // The sixth word, bytes 20 to 23, is read only for this id, so the shorter replies still
      // pass the check above.
      r.get(&words[5]);
      if (!r.ok()) return REPORTER_ERR_BAD_REPLY;
      reporter_restart_timer_with_interval(words[5]);
      return SUCCESS;
    }
    return one_of(id, kEmbeddedReplies) ? static_cast<int>(SUCCESS) : REPORTER_ERR_BAD_REPLY;
  }
  // The packet is deciphered in place, and n then bounds the second reader instead of the
  // enciphered length.
  u32 n = length;
  if (aes_decrypt(packet, &n) != SUCCESS) return REPORTER_ERR_BAD_REPLY;
  bb_reader c(packet, static_cast<s32>(n), REPORTER_ERR_BAD_REPLY);
  u16 half[2] = {};
  u8 result = 0;
  // Four words and two halves put the id at offset 18 and the result byte at 20, so at least 21
  // plain bytes are needed. The result's value does not affect the return.
  for (u32 i = 0; i < 4; ++i) c.get(&words[i]);
  c.get(&half[0]);
  c.get(&half[1]);
  c.get(&result);
  if (!c.ok()) return REPORTER_ERR_BAD_REPLY;
  return one_of(half[1], kClassicReplies) ? static_cast<int>(SUCCESS) : REPORTER_ERR_BAD_REPLY;
}
