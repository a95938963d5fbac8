// Look-ups of a peer's SN and their cache.
#include "p2p_transfer_layer/ptl_get_peersn.h"

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "interface/ob_os.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"

namespace {

// Finds the SN of a peer by asking the SN server, and answers repeated questions from a cache. A
// look-up lives in the pending set from ptl_get_peersn until it is answered, fails or is
// cancelled. It ends through a server answer, a posted message when the cache holds a young entry,
// or the resend timer once its sends are used up. Init must come first, as it creates the slab and
// both timers; uninit fails whatever is still pending.
struct lookup {
  char peerid[PTL_PEERID_SIZE + 1];
  ptl_get_peersn_callback callback;
  void* user_data;
  bool from_cache;
  u32 last_send;  // ms
  u32 sends;
  u32 posted;     // the message that answers from the cache, 0 when none
};

// Orders by peer id, then by user, so one user can wait for several peers and several users for
// one peer, but the same pair is refused as a duplicate. std::less is used because it gives a
// total order for unrelated pointers.
struct lookup_less {
  bool operator()(const lookup* a, const lookup* b) const {
    const int c = std::memcmp(a->peerid, b->peerid, PTL_PEERID_SIZE);
    if (c != 0) return c < 0;
    return std::less<void*>()(a->user_data, b->user_data);
  }
};

struct cache_entry {
  u32 ip;
  u16 port;
  u32 stored;  // ms
};

struct peersn_module {
  slab* lookups = nullptr;
  std::set<lookup*, lookup_less> pending;
  std::map<std::string, cache_entry> cache;
  u32 req_timeout = PTL_PEERSN_REQ_TIMEOUT_MS;
  u32 cache_timeout = PTL_PEERSN_CACHE_TIMEOUT_MS;
  u32 resend_timer = 0;
  u32 sweep_timer = 0;
};

peersn_module g_psn;

std::string key_of(const char* peerid) { return std::string(peerid, PTL_PEERID_SIZE); }

// The cache entry of the peer when it is younger than the cache time-out.
const cache_entry* young_entry(const char* peerid) {
  auto it = g_psn.cache.find(key_of(peerid));
  if (it == g_psn.cache.end()) return nullptr;
  // Age alone decides: an expired entry may still be in the map until the sweep, but is treated as
  // absent.
  return ob_now_ms() - it->second.stored < g_psn.cache_timeout ? &it->second : nullptr;
}

// The set's comparison reads the look-up's peer id, so the erase must come before the slip is
// freed. A posted message carries the pointer and is cancelled for the same reason.
void forget(lookup* l) {
  g_psn.pending.erase(l);
  if (l->posted != 0) cancel_message_by_msgid(l->posted);
  mpool_free_slip(g_psn.lookups, l);
}

// Removes the look-up, then calls it back.
void finish(lookup* l, s32 result, u32 ip, u16 port) {
  // The callback and its user are copied out because forget frees the look-up. Since it is already
  // out of the set, the callback can ask for the same peer again without meeting a duplicate.
  const ptl_get_peersn_callback callback = l->callback;
  void* user_data = l->user_data;
  forget(l);
  callback(result, ip, port, user_data);
}

void send_request(lookup* l) {
  l->last_send = ob_now_ms();
  ptl_send_get_peersn_cmd(l->peerid);
}

void on_cache_answer(msg_info* info, s32 errcode, s16, u32, u32) {
  // On cancellation the look-up may already be freed by forget, so info->user_data must not be
  // followed.
  if (errcode == MSG_ERR_CANCELLED) return;
  auto* l = reinterpret_cast<lookup*>(info->user_data);
  // Cleared first, so that forget does not try to cancel the message now being delivered.
  l->posted = 0;
  if (const cache_entry* e = young_entry(l->peerid)) {
    finish(l, SUCCESS, e->ip, e->port);
    return;
  }
  // The entry expired between the request and this message, so the look-up turns into an ordinary
  // one and its first command goes out now.
  l->from_cache = false;
  send_request(l);
}

void on_resend_tick(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED || msgid != g_psn.resend_timer) return;
  const u32 now = ob_now_ms();
  // Failed look-ups are gathered and finished after the loop, because finish erases from the set
  // being walked.
  std::vector<lookup*> failed;
  for (lookup* l : g_psn.pending) {
    // Look-ups waiting for their cache message are skipped. The unsigned difference survives a
    // wrap of the clock: last_send 0xFFFFFFFB and now 5 give 10 ms.
    if (l->posted != 0 || now - l->last_send < g_psn.req_timeout) continue;
    // sends starts at 1 for the first command, so PTL_PEERSN_MAX_SENDS counts that one too. After
    // the last send one more time-out passes before the look-up fails with -1.
    if (l->sends < PTL_PEERSN_MAX_SENDS) {
      ++l->sends;
      send_request(l);
    } else {
      failed.push_back(l);
    }
  }
  for (lookup* l : failed) finish(l, -1, 0, 0);
}

void on_sweep_tick(msg_info*, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED || msgid != g_psn.sweep_timer) return;
  // Below this size nothing is removed, since young_entry ignores expired entries anyway; the
  // sweep only limits memory.
  if (g_psn.cache.size() < PTL_PEERSN_CACHE_SWEEP_SIZE) return;
  const u32 now = ob_now_ms();
  for (auto it = g_psn.cache.begin(); it != g_psn.cache.end();) {
    it = now - it->second.stored >= g_psn.cache_timeout ? g_psn.cache.erase(it) : std::next(it);
  }
}

}  // namespace

int ptl_init_get_peersn(void) {
  g_psn.req_timeout = PTL_PEERSN_REQ_TIMEOUT_MS;
  g_psn.cache_timeout = PTL_PEERSN_CACHE_TIMEOUT_MS;
  settings_get_int_item("p2p_setting.peersn_req_timeout", &g_psn.req_timeout);
  settings_get_int_item("p2p_setting.cache_peersn_timeout", &g_psn.cache_timeout);
  int ret = mpool_create_slab_once(&g_psn.lookups, sizeof(lookup), 64);
  if (ret == SUCCESS) {
    ret = start_timer(on_resend_tick, MSG_REPEAT_FOREVER, g_psn.req_timeout, 0, 0,
                      &g_psn.resend_timer);
  }
  if (ret == SUCCESS) {
    ret = start_timer(on_sweep_tick, MSG_REPEAT_FOREVER, g_psn.cache_timeout, 0, 0,
                      &g_psn.sweep_timer);
  }
  // Uninit copes with a partial start: a timer id of 0 is skipped.
  if (ret != SUCCESS) ptl_uninit_get_peersn();
  return ret;
}

// Pending look-ups are called back with -2 while the slab still exists, since finish returns their
// slips to it; the slab therefore goes last.
int ptl_uninit_get_peersn(void) {
  while (!g_psn.pending.empty()) finish(*g_psn.pending.begin(), -2, 0, 0);
  g_psn.cache.clear();
  for (u32* timer : {&g_psn.resend_timer, &g_psn.sweep_timer}) {
    if (*timer != 0) cancel_timer(*timer);
    *timer = 0;
  }
  mpool_destroy_slab_once(&g_psn.lookups);
  return SUCCESS;
}

int ptl_get_peersn(const char* peerid, ptl_get_peersn_callback callback, void* user_data) {
  if (peerid == nullptr || callback == nullptr) return OB_ERR_INVALID_ARGUMENT;
  void* item = nullptr;
  int ret = mpool_get_slip(g_psn.lookups, &item);
  if (ret != SUCCESS) return ret;
  auto* l = static_cast<lookup*>(item);
  std::memset(l, 0, sizeof(*l));
  std::memcpy(l->peerid, peerid, PTL_PEERID_SIZE);
  l->callback = callback;
  l->user_data = user_data;
  l->sends = 1;
  l->last_send = ob_now_ms();
  // The same peer and user are already waiting: the new slip is returned and the first look-up
  // goes on undisturbed.
  if (!g_psn.pending.insert(l).second) {
    mpool_free_slip(g_psn.lookups, l);
    return -1;
  }
  if (young_entry(peerid) != nullptr) {
    l->from_cache = true;
    // A cached answer is posted as a message, so the callback never runs inside this call. posted
    // keeps the id so that a cancel can withdraw it.
    ret = start_timer(on_cache_answer, 1, 0, 0, reinterpret_cast<uintptr_t>(l), &l->posted);
    if (ret != SUCCESS) {
      l->posted = 0;
      forget(l);
      return ret;
    }
    return SUCCESS;
  }
  ptl_send_get_peersn_cmd(l->peerid);
  return SUCCESS;
}

// Drops all look-ups of this user, whichever peer they ask for, without calling them back. Finding
// none is also a success.
int ptl_cancel_get_peersn(void* user_data) {
  std::vector<lookup*> gone;
  for (lookup* l : g_psn.pending) {
    if (l->user_data == user_data) gone.push_back(l);
  }
  for (lookup* l : gone) forget(l);
  return SUCCESS;
}

int ptl_recv_get_peersn_resp_cmd(const get_peersn_resp_cmd* cmd) {
  // An answer of a server older than 51 does not say whom it is about.
  if (cmd->_version < 51) return SUCCESS;
  if (cmd->_result == 1) {
    // Stored even when no look-up is waiting. Only found peers are cached, so a failed answer
    // leaves an earlier entry in place.
    g_psn.cache[key_of(cmd->_asked_peerid)] = cache_entry{cmd->_sn_ip, cmd->_sn_port, ob_now_ms()};
  }
  for (lookup* l : g_psn.pending) {
    if (std::memcmp(l->peerid, cmd->_asked_peerid, PTL_PEERID_SIZE) != 0) continue;
    finish(l, cmd->_result == 1 ? s32{SUCCESS} : s32{PTL_ERR_PEERSN_NOT_FOUND}, cmd->_sn_ip, cmd->_sn_port);
    // finish has erased the current element, so the loop must not advance from it. One answer thus
    // completes at most one look-up.
    break;
  }
  return SUCCESS;
}

u32 ptl_get_peersn_pending_count(void) { return static_cast<u32>(g_psn.pending.size()); }

u32 ptl_get_peersn_cache_count(void) { return static_cast<u32>(g_psn.cache.size()); }
