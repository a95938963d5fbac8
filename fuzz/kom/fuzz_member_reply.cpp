// Fuzzes the account protocol's reply readers and the membership text: the first byte picks
// the reader; every answer is 0, -1 or 1424, and what a success hands out is terminated and
// within its field.
#include <cstdint>
#include <cstring>
#include <string>

#include "kom/member/member_protocal_cmd.h"

// The first byte modulo 5 chooses one reader, so 0, 5 and 10 all reach the login reader, and the
// remaining bytes become its body. Each case leaves its answer in ret for the shared check at the
// end, and tests the values it was given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  // A one-byte input gives an empty body, so the readers also meet length 0.
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const u32 len = static_cast<u32>(body.size());
  s8 result = 0;
  int ret = 0;
  switch (data[0] % 5) {
    case 0: {
      member_login_values v;
      ret = member_read_login_reply(body.data(), len, &result, &v);
      // The fields count only when the parse succeeded and the reply's own result is 0 too; a
      // refused login promises nothing about them.
      if (ret == 0 && result == 0) {
        if (v._jumpkey_len > MEMBER_JUMPKEY_FIELD) __builtin_trap();
        if (std::memchr(v._account_name, 0, sizeof v._account_name) == nullptr) __builtin_trap();
        if (std::memchr(v._session_id, 0, sizeof v._session_id) == nullptr) __builtin_trap();
        if (std::memchr(v._avatar_url, 0, sizeof v._avatar_url) == nullptr) __builtin_trap();
      }
      break;
    }
    case 1: {
      member_user_info_values v;
      ret = member_read_user_info_reply(body.data(), len, &result, &v);
      if (ret == 0 && std::memchr(v._nickname, 0, sizeof v._nickname) == nullptr) __builtin_trap();
      break;
    }
    case 2: {
      member_server_list v;
      ret = member_read_server_list_reply(body.data(), len, &v);
      if (ret == 0 && v._count > MEMBER_MAX_SERVERS) __builtin_trap();
      break;
    }
    case 3:
      ret = member_read_logout_reply(body.data(), len, &result);
      break;
    default: {
      member_vip_values v;
      ret = member_parse_vip_text(body.data(), len, &v);
      // Tested whatever ret is, unlike the other cases: even a failed parse must leave the expiry
      // text terminated.
      if (std::memchr(v._expire, 0, sizeof v._expire) == nullptr) __builtin_trap();
      break;
    }
  }
  if (ret != 0 && ret != -1 && ret != OB_ERR_BUFFER_SHORT) __builtin_trap();
  return 0;
}
