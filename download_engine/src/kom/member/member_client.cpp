/*
 * Drives the login state of one account. A login handler turns the password into its MD5 text,
 * packs a record and hands it to the protocol layer, which answers later through the two response
 * functions; these move the state, fill the kept record and tell the application. They share one
 * struct without a lock, so calls must not overlap. init_member_modular has to come first, because
 * it fetches the version text that login records carry and brings the protocol up.
 */
#include "kom/member/member_client.h"

#include <cstring>

#include "common/md5.h"
#include "common/ob_peerid.h"
#include "common/ob_version.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/em_post.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/member/member_info.h"

namespace {

enum login_state { IDLE = 0, LOGGING_IN = 1, LOGGED_IN = 2, LOGGED_OUT = 3, FAILED = 4 };

struct client {
  u32 state = IDLE;
  // Init leaves this in place and uninit clears it; while it is null, events are dropped by
  // notify.
  t_kom_member_callback callback = nullptr;
  tagKOM_MEMBER_INFO info{};
  char version[64] = {};
  // The avatar arrived before the login's success: its (2, 0) follows the (0, 0).
  bool avatar_waiting = false;
};

client g;

void notify(s32 event, s32 code) {
  if (g.callback != nullptr) g.callback(event, code);
}

// Cuts the text to size - 1 bytes so the terminator fits, and reports the length kept, not the
// original one. size must be at least 1, or size - 1 wraps.
void copy_cut(char* out, u32 size, const char* text, u32* out_len) {
  const u32 len = static_cast<u32>(std::strlen(text));
  const u32 n = len < size - 1 ? len : size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  *out_len = n;
}

}  // namespace

void encode_password_by_md5(const char* password, char out[33]) {
  md5_context ctx;
  md5_initialize(&ctx);
  md5_update(&ctx, reinterpret_cast<const u8*>(password), static_cast<u32>(std::strlen(password)));
  u8 digest[MD5_DIGEST_SIZE];
  md5_finish(&ctx, digest);
  static const char* digits = "0123456789abcdef";
  for (u32 i = 0; i < MD5_DIGEST_SIZE; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  out[32] = '\0';
}

s32 init_member_modular(void) {
  std::memset(&g.info, 0, sizeof g.info);
  g.state = IDLE;
  g.avatar_waiting = false;
  std::memset(g.version, 0, sizeof g.version);
  get_version(g.version, sizeof g.version);
  int ret = member_protocal_interface_init(em_get_system_path());
  if (ret != SUCCESS) {
    // Releases whatever the failed start left behind, so the protocol is down when the error is
    // returned.
    member_protocal_interface_uninit();
    return ret;
  }
  return SUCCESS;
}

s32 uninit_member_modular(void) {
  g.callback = nullptr;
  member_protocal_interface_uninit();
  std::memset(&g.info, 0, sizeof g.info);
  g.state = IDLE;
  return SUCCESS;
}

s32 member_login_impl(const char* name, const char* password_md5) {
  if (g.state != IDLE && g.state != LOGGED_OUT && g.state != FAILED) return MEMBER_ERR_STATE;
  member_login_record r{};
  copy_cut(r._name, sizeof r._name, name, &r._name_len);
  r._name_kind = 0;
  r._product = MEMBER_PRODUCT;
  copy_cut(r._password, sizeof r._password, password_md5, &r._password_len);
  get_peerid(r._peer_id, sizeof r._peer_id);
  r._peer_id[16] = '\0';
  r._peer_id_len = 16;
  std::memcpy(r._version, g.version, sizeof r._version);
  g.avatar_waiting = false;
  // The protocol copies the record for its retries on other servers, so the local one may be
  // cleared right after. A request that cannot be sent is reported by this return value alone,
  // without a login response.
  int ret = member_protocal_interface_login(&r);
  std::memset(&r, 0, sizeof r);
  if (ret == SUCCESS) g.state = LOGGING_IN;
  return ret;
}

s32 member_set_callback(void* para) {
  auto* p = static_cast<kom_member_set_callback_para*>(para);
  g.callback = p->_callback;
  return em_post_answer(&p->_head, SUCCESS);
}

s32 member_login(void* para) {
  auto* p = static_cast<kom_member_login_para*>(para);
  char md5_text[33];
  encode_password_by_md5(p->_password, md5_text);
  s32 ret = member_login_impl(p->_user, md5_text);
  std::memset(md5_text, 0, sizeof md5_text);
  return em_post_answer(&p->_head, ret);
}

s32 member_logout(void* para) {
  auto* p = static_cast<em_post_para*>(para);
  if (g.state != LOGGED_IN) return em_post_answer(p, MEMBER_ERR_STATE);
  // The session values must be read before the record is zeroed below. The result is not looked
  // at: the client counts as logged out even when the request could not be sent.
  member_protocal_interface_logout(g.info._user_id, g.info._session_id, g.info._session_id_len);
  g.state = LOGGED_OUT;
  std::memset(&g.info, 0, sizeof g.info);
  return em_post_answer(p, SUCCESS);
}

s32 member_get_info(void* para) {
  auto* p = static_cast<kom_member_get_info_para*>(para);
  if (g.state != LOGGED_IN) return em_post_answer(&p->_head, MEMBER_ERR_STATE);
  std::memcpy(p->_info, &g.info, sizeof g.info);
  return em_post_answer(&p->_head, SUCCESS);
}

const char* member_get_version(void) { return g.version; }

u32 member_login_state(void) { return g.state; }

void member_protocal_interface_login_resp(s32 result, const member_login_outcome* outcome) {
  // An answer that arrives when no login is running is ignored, so it cannot overwrite the state
  // or the record.
  if (g.state != LOGGING_IN) return;
  if (result != SUCCESS || outcome == nullptr) {
    g.state = FAILED;
    notify(1, result != SUCCESS ? result : -1);
    return;
  }
  member_fill_info(&g.info, &outcome->_login, &outcome->_user, &outcome->_vip,
                   outcome->_avatar_path);
  g.state = LOGGED_IN;
  notify(0, 0);
  if (g.avatar_waiting && g.info._avatar_path[0] != '\0') notify(2, 0);
  g.avatar_waiting = false;
}

void member_protocal_interface_query_icon_resp(const char* path) {
  // Storing the path now would be useless, since member_fill_info zeroes the record when the login
  // succeeds. The flag makes the login response send the avatar event after its own.
  if (g.state == LOGGING_IN) {
    g.avatar_waiting = true;  // the path comes with the login's values
    return;
  }
  if (g.state != LOGGED_IN || path == nullptr) return;
  const size_t n = std::strlen(path);
  const size_t keep = n < 255 ? n : 255;
  std::memcpy(g.info._avatar_path, path, keep);
  g.info._avatar_path[keep] = '\0';
  notify(2, 0);
}
