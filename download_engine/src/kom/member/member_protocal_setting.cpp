/*
 * Fills the account protocol's settings from the key store in one pass. The two readers put a
 * default in place before they ask the store, and a key that fails does not stop the pass: the
 * keys after it are still read.
 */
#include "kom/member/member_protocal_setting.h"

#include <cstring>

#include "kom/member/member_protocal_cmd.h"
#include "kom/settings/em_settings.h"

namespace {

constexpr const char* kDefaultHost = "localhost";

int read_host(const char* key, char* out) {
  std::strncpy(out, kDefaultHost, MEMBER_HOST_FIELD - 1);
  out[MEMBER_HOST_FIELD - 1] = '\0';
  return em_settings_get_str_item(key, out);
}

// A value outside 1 to 65535 gives way to the fallback: a stored 70000 with fallback 8001 yields
// 8001. The return value is the store's alone, so a replaced port is not reported.
int read_port(const char* key, s32 fallback, u32* out) {
  s32 value = fallback;
  int ret = em_settings_get_int_item(key, &value);
  *out = value > 0 && value <= 65535 ? static_cast<u32>(value) : static_cast<u32>(fallback);
  return ret;
}

}  // namespace

int member_read_settings(member_settings* out) {
  std::memset(out, 0, sizeof *out);
  int first = SUCCESS;
  // The read is an argument, so it has already run when keep looks at its result.
  auto keep = [&first](int ret) {
    if (first == SUCCESS) first = ret;
  };
  keep(read_host("member.main_server_host", out->_main_host));
  keep(read_port("member.main_server_port", 80, &out->_main_port));
  keep(read_host("member.portal_server_host", out->_portal_host));
  keep(read_port("member.portal_server_port", 80, &out->_portal_port));
  keep(read_host("member.vip_main_server_host", out->_vip_main_host));
  keep(read_port("member.vip_main_server_port", 8001, &out->_vip_main_port));
  keep(read_host("member.vip_portal_server_host", out->_vip_portal_host));
  keep(read_port("member.vip_portal_server_port", 80, &out->_vip_portal_port));
  keep(read_host("member.vip_info_server_host", out->_vip_info_host));
  keep(read_port("member.vip_info_server_port", 8001, &out->_vip_info_port));
  std::strcpy(out->_modulus, MEMBER_DEFAULT_MODULUS);
  keep(em_settings_get_str_item("member.rsa_modulus", out->_modulus));
  return first;
}
