// The reply handlers: a reply packet is deciphered, taken apart by its reader, its sources go to
// the task layer's add-resource functions and the caller's callback gets the answer.
#include <cstring>

#include "res_query/res_query_cmd_builder.h"
#include "res_query/res_query_cmd_extractor.h"
#include "res_query/res_query_impl.h"
#include "res_query/res_query_packet.h"

namespace {

constexpr u32 kPeerInterval = 600;
// Stands for an unknown size, since the tracker's reply carries none.
constexpr u64 kNoFileSize = ~0ull;

// Both are null until rq_set_add_resource_handlers runs. While one is null its sources are
// dropped, but the command's callback still gets its answer.
res_query_add_server_res_handler g_add_server = nullptr;
res_query_add_peer_res_handler g_add_peer = nullptr;

// The reply each command expects; another id is no answer to it.
u32 reply_of(u16 command) {
  switch (command) {
    case RQ_CMD_SHUB_QUERY: return RQ_CMD_SHUB_REPLY;
    case RQ_CMD_PHUB_QUERY: return RQ_CMD_PHUB_REPLY;
    case RQ_CMD_TRACKER_QUERY: return RQ_CMD_TRACKER_REPLY;
    case RQ_CMD_BT_INFO_QUERY: return RQ_CMD_BT_INFO_REPLY;
    // The CDN manager's command lands here too; its text reply goes through rq_handle_cdn_reply
    // and is not matched by id.
    default: return 0;
  }
}

// The failure a reader's error means for the kind.
s32 malformed_code(u32 kind) {
  return kind == RQ_KIND_BT_HUB ? RQ_ERR_REPLY_TOO_LARGE : RQ_ERR_MALFORMED_REPLY;
}

// The peer ids and the gcid point into the receive buffer, which is reused or freed after the
// reply, so they are valid only during the call.
void add_peers(void* user_data, const std::vector<rq_peer_entry>& peers, const u8* gcid,
               u64 file_size, u8 res_kind) {
  if (g_add_peer == nullptr) return;
  for (const rq_peer_entry& p : peers) {
    g_add_peer(user_data, p.peer_id, gcid, file_size, p.capability, p.ip, p.tcp_port, p.udp_port,
               p.level, res_kind);
  }
}

void handle_shub(u32 kind, hub_cmd* cmd, const char* packet, u32 length) {
  rq_shub_reply r;
  const int ret = rq_extract_shub_reply(packet, length, &r);
  // Compared before the reader's result is looked at, so that sources from an answer to another
  // query are not handed on.
  if (r.seq != cmd->seq) return rq_fail_cmd(kind, cmd, RQ_ERR_MALFORMED_REPLY);
  for (const rq_server_entry& e : r.entries) {
    if (e.has_nul || g_add_server == nullptr) continue;
    g_add_server(cmd->user_data, e.url, e.url_len, e.ref, e.ref_len, 0, e.res_type);
  }
  // Comes after the loop on purpose: the servers read before a failure are still added, and then
  // the caller is told of the failure.
  if (ret != SUCCESS) return rq_fail_cmd(kind, cmd, ret);
  // The result is turned round for the callback: 0 in the packet, nothing found, becomes 1.
  reinterpret_cast<res_query_shub_handler>(cmd->callback)(
      cmd->user_data, 0, r.result == 0 ? 1 : 0, r.file_size, r.cid, r.gcid, r.gcid_level,
      r.bcids, r.bcid_bytes, r.block_size, r.extra, r.suffix, r.control_value);
}

void handle_phub(u32 kind, hub_cmd* cmd, const char* packet, u32 length) {
  rq_phub_reply r;
  const int ret = rq_extract_phub_reply(packet, length, &r);
  if (r.seq != cmd->seq) return rq_fail_cmd(kind, cmd, RQ_ERR_MALFORMED_REPLY);
  // Both kinds share this packet layout, so the device's kind decides the resource kind: 3 for the
  // partner CDN, 1 for the peer hub.
  add_peers(cmd->user_data, r.entries, r.gcid, r.file_size,
            kind == RQ_KIND_PARTNER_CDN ? 3 : 1);
  if (ret != SUCCESS) return rq_fail_cmd(kind, cmd, ret);
  // Passed on unchanged, since non-zero already means no peers here.
  reinterpret_cast<res_query_phub_handler>(cmd->callback)(cmd->user_data, 0, r.result,
                                                          kPeerInterval);
}

void handle_tracker(u32 kind, hub_cmd* cmd, const char* packet, u32 length) {
  rq_tracker_reply r;
  const int ret = rq_extract_tracker_reply(packet, length, &r);
  if (r.seq != cmd->seq) return rq_fail_cmd(kind, cmd, RQ_ERR_MALFORMED_REPLY);
  // This reply names no file, hence the null gcid and the unknown size; the resource kind is 0.
  add_peers(cmd->user_data, r.entries, nullptr, kNoFileSize, 0);
  if (ret != SUCCESS) return rq_fail_cmd(kind, cmd, ret);
  reinterpret_cast<res_query_tracker_handler>(cmd->callback)(cmd->user_data, 0, r.result,
                                                             kPeerInterval, r.cookie);
}

void handle_bt_info(u32 kind, hub_cmd* cmd, const char* packet, u32 length) {
  rq_bt_info_reply r;
  const int ret = rq_extract_bt_info_reply(packet, length, &r);
  // There is no source list to hand on, so a reader error and a foreign sequence number can be
  // treated alike.
  if (ret != SUCCESS || r.seq != cmd->seq) return rq_fail_cmd(kind, cmd, RQ_ERR_REPLY_TOO_LARGE);
  reinterpret_cast<res_query_bt_info_handler>(cmd->callback)(
      cmd->user_data, 0, r.result, r.has_info, r.file_size, r.cid, r.gcid, r.gcid_level, r.bcids,
      r.bcid_bytes, r.block_size, r.value);
}

}  // namespace

void rq_set_add_resource_handlers(res_query_add_server_res_handler server,
                                  res_query_add_peer_res_handler peer) {
  g_add_server = server;
  g_add_peer = peer;
}
res_query_add_server_res_handler rq_server_handler(void) { return g_add_server; }
res_query_add_peer_res_handler rq_peer_handler(void) { return g_add_peer; }

// Tells the caller of a failure and leaves the command for whoever holds it to free. The callback
// is stored as an untyped pointer, so kind must be that of the device the command was queued on,
// or the cast calls it with the wrong signature. The code reaches only the BitTorrent and CDN
// manager callbacks; the others get -1.
void rq_fail_cmd(u32 kind, hub_cmd* cmd, s32 code) {
  if (cmd == nullptr || cmd->callback == nullptr) return;
  void* ud = cmd->user_data;
  // Handled before the user data test, so this callback is told even when its user data is null.
  if (kind == RQ_KIND_EMULE_HUB) {
    reinterpret_cast<res_query_emule_handler>(cmd->callback)(-1, nullptr, 0, ud);
    return;
  }
  if (ud == nullptr) return;
  switch (kind) {
    case RQ_KIND_SHUB:
      reinterpret_cast<res_query_shub_handler>(cmd->callback)(ud, -1, 0, 0, nullptr, nullptr, 0,
                                                              nullptr, 0, 0, 0, nullptr, 0);
      break;
    case RQ_KIND_PHUB:
    case RQ_KIND_PARTNER_CDN:
      reinterpret_cast<res_query_phub_handler>(cmd->callback)(ud, -1, 0, 0);
      break;
    case RQ_KIND_TRACKER:
      reinterpret_cast<res_query_tracker_handler>(cmd->callback)(ud, -1, 0, 0, 0);
      break;
    case RQ_KIND_BT_HUB:
      reinterpret_cast<res_query_bt_info_handler>(cmd->callback)(ud, code, 0, 0, 0, nullptr,
                                                                 nullptr, 0, nullptr, 0, 0, 0);
      break;
    case RQ_KIND_CDN_MANAGER:
      // The 1 marks the last call for this query, as in rq_handle_cdn_reply, and no host comes
      // with it.
      reinterpret_cast<res_query_cdn_handler>(cmd->callback)(code, ud, 255, 1, nullptr, 0);
      break;
    default:
      break;
  }
}

// The packet is deciphered in its own buffer, and n shrinks or stays to match what aes_decrypt
// reports, so the readers must be given n and not length. The command is not freed here; the
// device code does that after the return.
void rq_handle_reply(hub_device* device, hub_cmd* cmd, char* packet, u32 length) {
  const u32 kind = device->kind;
  u32 n = length;
  if (aes_decrypt(packet, &n) != SUCCESS) return rq_fail_cmd(kind, cmd, malformed_code(kind));
  // This hub's plain packet goes to its callback whole, without a check of command id or sequence
  // number.
  if (kind == RQ_KIND_EMULE_HUB) {
    reinterpret_cast<res_query_emule_handler>(cmd->callback)(0, packet, n, cmd->user_data);
    return;
  }
  if (cmd->user_data == nullptr) return;  // the caller has cancelled
  u32 id = 0;
  if (rq_reply_command_id(packet, n, kind, &id) != SUCCESS || id != reply_of(cmd->cmd_id)) {
    // A notice (1006), or an answer to some other command: no answer to this caller.
    return rq_fail_cmd(kind, cmd, malformed_code(kind));
  }
  switch (id) {
    case RQ_CMD_SHUB_REPLY: return handle_shub(kind, cmd, packet, n);
    case RQ_CMD_PHUB_REPLY: return handle_phub(kind, cmd, packet, n);
    case RQ_CMD_TRACKER_REPLY: return handle_tracker(kind, cmd, packet, n);
    case RQ_CMD_BT_INFO_REPLY: return handle_bt_info(kind, cmd, packet, n);
    // Reached when a command has no reply in reply_of and the packet's id is 0, which passes the
    // comparison above.
    default: return rq_fail_cmd(kind, cmd, malformed_code(kind));
  }
}

void rq_handle_cdn_reply(hub_cmd* cmd, const char* text) {
  if (cmd == nullptr || cmd->user_data == nullptr) return;
  auto callback = reinterpret_cast<res_query_cdn_handler>(cmd->callback);
  std::vector<rq_cdn_entry> entries;
  rq_extract_cdn_reply(text, &entries);
  // The entries are copies, so the callbacks do not depend on the receive buffer. Two entries make
  // three calls: one for each, then a closing call with 1 and no host. An empty list makes just
  // the closing call.
  for (const rq_cdn_entry& e : entries) {
    callback(0, cmd->user_data, 0, 0, e.host, e.port);
    // Cancelling the current command clears its user data but does not free it, which is why cmd
    // can still be read after the callback.
    if (cmd->user_data == nullptr) return;  // cancelled from inside its own answer
  }
  callback(0, cmd->user_data, 0, 1, nullptr, 0);
}
