/*
 * Builds the account commands in a caller's buffer, reads their replies into plain structs, and
 * computes the encrypted digest a login carries. A builder works out the full size first, because
 * the head holds a length, then writes the fields in wire order and sets the output length last. A
 * reader clears its output, skips the head, and runs through the fields with a reader object that
 * remembers the first failure, so that a broken reply leaves zeroed values. The password step goes
 * from the double digest and the pad digits to member_rsa, whose result is passed to
 * member_build_login.
 */
#include "kom/member/member_protocal_cmd.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bytebuffer_fields.h"
#include "common/md5.h"
#include "interface/ob_random.h"

namespace {

// Taken by start once the room check has passed, so a command refused for lack of room uses up no
// number.
std::atomic<u32> g_sequence{1};
// Guards the test digits, which may be set while another thread asks for a pad.
std::mutex g_pad_mu;
std::string g_test_pad;  // empty: the random source

constexpr u32 kTextHead = 4;

// The size a text takes on the wire, its length prefix included: three characters take 7 bytes.
u32 text_len(u32 n) { return kTextHead + n; }

// The head and the command; `body` is the length of the fields after the command code.
int start(bb_writer& w, u32 room, u32 total, u16 command) {
  // Comes before the first write, so a buffer that is too small stays untouched.
  if (room < total) return OB_ERR_BUFFER_SHORT;
  w.u32v(MEMBER_PROTOCOL_VERSION);
  w.u32v(g_sequence.fetch_add(1));
  // The 12 bytes left out are the version, the sequence and this length field itself. A 40-byte
  // command therefore says 28, which covers the last 8 bytes of the head and the fields.
  w.u32v(total - 12);
  w.u32v(0);
  w.u16v(0);
  w.u16v(command);
  return SUCCESS;
}

void text(bb_writer& w, const char* s, u32 n) { w.block(s, n); }

// User information and logout have the same fields and differ in the command code alone, so both
// builders come here. The session id may be null when its length is 0.
int session_command(u16 command, char* buffer, u32 room, u32* out_len, u64 user_id,
                    const char* session_id, u32 session_len, const char* version) {
  if (buffer == nullptr || out_len == nullptr || (session_id == nullptr && session_len != 0) ||
      version == nullptr) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  const u32 version_len = static_cast<u32>(std::strlen(version));
  // This sum must match the writes below field by field: it is both the writer's limit and the
  // source of the length in the head. A field added in one place has to be added in the other.
  const u32 total = MEMBER_HEAD_LEN + 8 + text_len(session_len) + 1 + text_len(version_len);
  bb_writer w(buffer, total);
  int ret = start(w, room, total, command);
  if (ret != SUCCESS) return ret;
  w.u64v(user_id);
  text(w, session_id, session_len);
  w.u8v(MEMBER_CLIENT_KIND);
  text(w, version, version_len);
  if (w.result() != SUCCESS) return w.result();
  *out_len = total;
  return SUCCESS;
}

// Reads a text of at most `field` bytes into out (terminated); a longer one is malformed.
void read_text(bb_reader& r, char* out, u32 field, u32* out_len = nullptr) {
  // The block points into the reply and has no terminator, hence the copy. The buffer behind out
  // needs field + 1 bytes, because a text of exactly field bytes is accepted.
  const char* at = nullptr;
  u32 n = 0;
  r.block(&at, &n);
  // Leaves out as it was, so a caller must check the reader before it uses the text.
  if (!r.ok()) return;
  if (n > field) {
    r.fail(-1);
    return;
  }
  if (n > 0) std::memcpy(out, at, n);
  out[n] = '\0';
  if (out_len != nullptr) *out_len = n;
}

// The head and the command code of a reply.
void skip_head(bb_reader& r) { r.skip(MEMBER_HEAD_LEN); }

// Reads digits up to the first other character; an empty text gives 0. The value is held at
// 0xFFFFFFFF after each digit, so a long run of digits can overflow neither the 64-bit sum nor the
// result.
u32 to_number(const char* at, u32 n) {
  u64 value = 0;
  for (u32 i = 0; i < n && at[i] >= '0' && at[i] <= '9'; ++i) {
    value = value * 10 + static_cast<u64>(at[i] - '0');
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  return static_cast<u32>(value);
}

/* ---- 128-bit modular arithmetic for the password step ---- */

using u128 = unsigned __int128;

// Expects a and b below n. Comparing a with n - b avoids forming a + b, which may not fit in 128
// bits when n is large. With a 7, b 5 and n 10, 7 is not below 5, so the result is 7 - 5 = 2.
u128 add_mod(u128 a, u128 b, u128 n) { return a >= n - b ? a - (n - b) : a + b; }

// Double-and-add from the top bit of b, since there is no wider type to hold a 256-bit product.
// Partial results stay below n through add_mod, which needs a to be below n as well; b may have
// any value.
u128 mul_mod(u128 a, u128 b, u128 n) {
  u128 result = 0;
  for (int bit = 127; bit >= 0; --bit) {
    result = add_mod(result, result, n);
    if ((b >> bit) & 1) result = add_mod(result, a, n);
  }
  return result;
}

// Square-and-multiply from the top bit of the exponent. Reducing the base first meets mul_mod's
// precondition, and 1 % n does the same for a modulus of 1, where the result is 0. For 5 to the
// power 3 modulo 7 the result goes 1, 5, then 25 mod 7 = 4, then 20 mod 7 = 6.
u128 pow_mod(u128 base, u32 exponent, u128 n) {
  u128 result = 1 % n;
  base %= n;
  for (int bit = 31; bit >= 0; --bit) {
    result = mul_mod(result, result, n);
    if ((exponent >> bit) & 1) result = mul_mod(result, base, n);
  }
  return result;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hexadecimal text in; any other character counts as 0, as the protocol's reader does.
u128 from_hex(const char* text, u32 n) {
  // Holds 32 digits; with more, the leading ones would be shifted out. Callers pass 24 or at most
  // 32.
  u128 v = 0;
  for (u32 i = 0; i < n; ++i) {
    const int d = hex_value(text[i]);
    v = (v << 4) | static_cast<u128>(d < 0 ? 0 : d);
  }
  return v;
}

// Fills from the last digit backwards, which gives a fixed width with leading zeros: 255 becomes
// thirty zeros and FF. No terminator is written.
void to_hex32(u128 v, char* out) {
  static const char* digits = "0123456789ABCDEF";
  for (int i = 31; i >= 0; --i) {
    out[i] = digits[static_cast<int>(v & 15)];
    v >>= 4;
  }
}

}  // namespace

/* ---- commands ---- */

int member_build_login(char* buffer, u32 room, u32* out_len, const char* name, u32 name_len,
                       const char* version, const char cipher[MEMBER_CIPHER_LEN],
                       const char* peer_id, const char digest[MEMBER_DIGEST_LEN]) {
  if (buffer == nullptr || out_len == nullptr || (name == nullptr && name_len != 0) ||
      version == nullptr || cipher == nullptr || peer_id == nullptr || digest == nullptr) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  const u32 version_len = static_cast<u32>(std::strlen(version));
  // With a 5-character name and a 3-character version this is 20 + 9 + 1 + 4 + 1 + 7 + 68 + 20 +
  // 36 = 166. The terms follow the order of the writes below.
  const u32 total = MEMBER_HEAD_LEN + text_len(name_len) + 1 + 4 + 1 + text_len(version_len) +
                    text_len(MEMBER_CIPHER_LEN) + text_len(16) + text_len(MEMBER_DIGEST_LEN);
  bb_writer w(buffer, total);
  int ret = start(w, room, total, MEMBER_CMD_LOGIN);
  if (ret != SUCCESS) return ret;
  text(w, name, name_len);
  w.u8v(0);  // name kind
  w.u32v(0);
  w.u8v(MEMBER_PRODUCT);
  text(w, version, version_len);
  text(w, cipher, MEMBER_CIPHER_LEN);
  // Sixteen bytes are taken whatever the text holds, so the caller must supply that many.
  text(w, peer_id, 16);
  text(w, digest, MEMBER_DIGEST_LEN);
  if (w.result() != SUCCESS) return w.result();
  *out_len = total;
  return SUCCESS;
}

int member_build_user_info(char* buffer, u32 room, u32* out_len, u64 user_id,
                           const char* session_id, u32 session_len, const char* version) {
  return session_command(MEMBER_CMD_USER_INFO, buffer, room, out_len, user_id, session_id,
                         session_len, version);
}

int member_build_logout(char* buffer, u32 room, u32* out_len, u64 user_id, const char* session_id,
                        u32 session_len, const char* version) {
  return session_command(MEMBER_CMD_LOGOUT, buffer, room, out_len, user_id, session_id,
                         session_len, version);
}

int member_build_server_list_query(char* buffer, u32 room, u32* out_len, const char* version,
                                   const char* host, u32 ip, u16 port, u32 kind) {
  if (buffer == nullptr || out_len == nullptr || version == nullptr || host == nullptr)
    return OB_ERR_INVALID_ARGUMENT;
  char dotted[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = ip;
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  const u32 version_len = static_cast<u32>(std::strlen(version));
  const u32 host_len = static_cast<u32>(std::strlen(host));
  const u32 dotted_len = static_cast<u32>(std::strlen(dotted));
  const u32 total = MEMBER_HEAD_LEN + 1 + text_len(version_len) + text_len(host_len) +
                    text_len(dotted_len) + 2 + 4;
  bb_writer w(buffer, total);
  int ret = start(w, room, total, MEMBER_CMD_SERVER_LIST);
  if (ret != SUCCESS) return ret;
  w.u8v(MEMBER_CLIENT_KIND);
  text(w, version, version_len);
  text(w, host, host_len);
  text(w, dotted, dotted_len);
  w.u16v(port);
  w.u32v(kind);
  if (w.result() != SUCCESS) return w.result();
  *out_len = total;
  return SUCCESS;
}

u32 member_peek_sequence(void) { return g_sequence.load(); }

/* ---- replies ---- */

int member_read_login_reply(const char* reply, u32 length, s8* result, member_login_values* out) {
  if (reply == nullptr || result == nullptr || out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  bb_reader r(const_cast<char*>(reply), static_cast<s32>(length), -1);
  skip_head(r);
  s8 res = 0;
  r.get(&res);
  // The caller's result is written after this check, so a reply too short to hold the byte leaves
  // it unchanged.
  if (!r.ok()) return -1;
  *result = res;
  // A refusal from the server is still a well-formed reply: the call succeeds, the result byte
  // tells the reason, and the values stay zero.
  if (res != 0) return SUCCESS;
  r.get(&out->_user_id);
  read_text(r, out->_account_name, MEMBER_NAME_FIELD, &out->_account_name_len);
  r.get(&out->_account_number);
  r.get(&out->_name_kind);
  read_text(r, out->_session_id, MEMBER_SESSION_FIELD, &out->_session_id_len);
  u32 key_len = 0;
  r.get(&key_len);
  // The order of the two checks decides the error: a key that runs past the reply gives
  // OB_ERR_BUFFER_SHORT even when it is also longer than its field, and -1 is left for a key that
  // is present but too long.
  if (r.ok() && static_cast<s64>(key_len) > r.left()) r.fail(OB_ERR_BUFFER_SHORT);
  if (r.ok() && key_len > MEMBER_JUMPKEY_FIELD) r.fail(-1);
  r.bytes(out->_jumpkey, key_len);
  if (r.ok()) out->_jumpkey_len = key_len;
  read_text(r, out->_avatar_url, MEMBER_AVATAR_URL_FIELD);
  if (!r.ok()) {
    const int ret = r.result();
    // Fields read before the failure are wiped, so no half-filled login gets out.
    std::memset(out, 0, sizeof *out);
    return ret;
  }
  return SUCCESS;
}

int member_read_user_info_reply(const char* reply, u32 length, s8* result,
                                member_user_info_values* out) {
  if (reply == nullptr || result == nullptr || out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  bb_reader r(const_cast<char*>(reply), static_cast<s32>(length), -1);
  skip_head(r);
  s8 res = 0;
  r.get(&res);
  if (!r.ok()) return -1;
  *result = res;
  if (res != 0) return SUCCESS;
  // Takes the fields that nobody keeps. They must still be read in order, since the position of a
  // later field depends on the lengths before it, and since a reply cut off among them has to be
  // refused.
  char scratch[MEMBER_NAME_FIELD + 1];
  u8 byte = 0;
  u32 word = 0;
  read_text(r, out->_nickname, MEMBER_NAME_FIELD);
  r.get(&out->_points);
  r.get(&out->_level);
  r.get(&out->_user_value);
  r.get(&byte);
  for (int i = 0; i < 3; ++i) read_text(r, scratch, MEMBER_SHORT_TEXT_FIELD);
  r.get(&byte);
  r.get(&byte);
  r.get(&word);
  r.get(&word);
  read_text(r, scratch, MEMBER_NAME_FIELD);
  if (!r.ok()) {
    std::memset(out, 0, sizeof *out);
    return -1;
  }
  return SUCCESS;
}

int member_read_server_list_reply(const char* reply, u32 length, member_server_list* out) {
  if (reply == nullptr || out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  bb_reader r(const_cast<char*>(reply), static_cast<s32>(length), -1);
  skip_head(r);
  u32 count = 0;
  r.get(&count);
  // Keeps the loop inside the array of servers; entries after the sixteenth are left unread.
  if (count > MEMBER_MAX_SERVERS) count = MEMBER_MAX_SERVERS;
  for (u32 i = 0; i < count && r.ok(); ++i) {
    char dotted[MEMBER_SHORT_TEXT_FIELD];
    read_text(r, dotted, MEMBER_ADDRESS_TEXT_MAX);
    u16 port = 0;
    r.get(&port);
    in_addr address{};
    // Accepts dotted IPv4 text alone and yields network order, as member_server expects. One bad
    // address fails the reader, and with it the whole list.
    if (r.ok() && inet_pton(AF_INET, dotted, &address) != 1) r.fail(-1);
    if (r.ok()) out->_servers[i] = member_server{address.s_addr, port};
  }
  if (!r.ok()) {
    std::memset(out, 0, sizeof *out);
    return -1;
  }
  out->_count = count;
  return SUCCESS;
}

int member_read_logout_reply(const char* reply, u32 length, s8* result) {
  if (reply == nullptr || result == nullptr) return -1;
  bb_reader r(const_cast<char*>(reply), static_cast<s32>(length), -1);
  skip_head(r);
  s8 res = 0;
  r.get(&res);
  if (!r.ok()) return -1;
  *result = res;
  return SUCCESS;
}

int member_find_value(const char* text, u32 length, const char* name, const char** value,
                      u32* value_len) {
  if (text == nullptr || name == nullptr) return 0;
  const std::string_view all(text, length);
  const size_t at = all.find(name);
  if (at == std::string_view::npos) return 0;
  // The extra 1 steps over the character after the name. In "ret=0&isvip=1" the name "isvip" is
  // found at 6, so its value starts at 12 and ends at 13.
  size_t from = at + std::strlen(name) + 1;
  // When the text ends with the name itself, the start would lie one past the end; the value is
  // then empty.
  if (from > all.size()) from = all.size();
  size_t to = all.find('&', from);
  if (to == std::string_view::npos) to = all.size();
  *value = text + from;
  *value_len = static_cast<u32>(to - from);
  return 1;
}

int member_parse_vip_text(const char* text, u32 length, member_vip_values* out) {
  if (text == nullptr || out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  const char* v = nullptr;
  u32 n = 0;
  if (member_find_value(text, length, "ret", &v, &n)) {
    // Tells an answer without "ret" from one that says 0, as both leave _ret at 0.
    out->_has_ret = 1;
    out->_ret = static_cast<s32>(to_number(v, n));
  }
  if (member_find_value(text, length, "isvip", &v, &n)) out->_is_vip = to_number(v, n) != 0;
  if (member_find_value(text, length, "level", &v, &n)) out->_vip_level = to_number(v, n);
  if (member_find_value(text, length, "expire", &v, &n)) {
    const u32 keep = n < MEMBER_SHORT_TEXT_FIELD - 1 ? n : MEMBER_SHORT_TEXT_FIELD - 1;
    std::memcpy(out->_expire, v, keep);
    out->_expire[keep] = '\0';
  }
  if (member_find_value(text, length, "vas_type", &v, &n)) out->_vas_type = to_number(v, n);
  return SUCCESS;
}

/* ---- the password step ---- */

void member_double_md5(const char md5_text[MEMBER_DIGEST_LEN], char out[MEMBER_DIGEST_LEN + 1]) {
  md5_context ctx;
  md5_initialize(&ctx);
  // Hashes the 32 characters of the text, not the 16 bytes they stand for; no terminator is
  // needed.
  md5_update(&ctx, reinterpret_cast<const u8*>(md5_text), MEMBER_DIGEST_LEN);
  u8 digest[MD5_DIGEST_SIZE];
  md5_finish(&ctx, digest);
  static const char* digits = "0123456789abcdef";
  for (u32 i = 0; i < MD5_DIGEST_SIZE; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  out[MEMBER_DIGEST_LEN] = '\0';
}

int member_pad_digits(char out[MEMBER_PAD_DIGITS]) {
  {
    // The lock covers the test digits alone and is gone before the random source is called.
    std::lock_guard<std::mutex> hold(g_pad_mu);
    if (!g_test_pad.empty()) {
      std::memcpy(out, g_test_pad.data(), MEMBER_PAD_DIGITS);
      return SUCCESS;
    }
  }
  // Each random byte gives two digits, so half as many bytes are needed as digits.
  u8 bytes[MEMBER_PAD_DIGITS / 2];
  int ret = ob_random_bytes(bytes, sizeof bytes);
  if (ret != SUCCESS) return ret;
  static const char* digits = "0123456789ABCDEF";
  for (u32 i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return SUCCESS;
}

void member_set_test_pad_digits(const char* digits) {
  std::lock_guard<std::mutex> hold(g_pad_mu);
  // Fewer than 16 digits count as none, because member_pad_digits copies 16 without looking at the
  // length.
  g_test_pad = digits != nullptr && std::strlen(digits) >= MEMBER_PAD_DIGITS
                   ? std::string(digits, MEMBER_PAD_DIGITS)
                   : std::string();
}

int member_rsa(const char digest[MEMBER_DIGEST_LEN], const char pad[MEMBER_PAD_DIGITS],
               const char* modulus_hex, char out[MEMBER_CIPHER_LEN + 1]) {
  if (digest == nullptr || pad == nullptr || modulus_hex == nullptr || out == nullptr) return -1;
  const u32 mod_len = static_cast<u32>(std::strlen(modulus_hex));
  // More than 32 digits would not fit the 128-bit arithmetic. Checking the characters afterwards
  // matters because from_hex would quietly read a bad one as 0.
  if (mod_len == 0 || mod_len > 32) return -1;
  for (u32 i = 0; i < mod_len; ++i)
    if (hex_value(modulus_hex[i]) < 0) return -1;
  const u128 n = from_hex(modulus_hex, mod_len);
  if (n == 0) return -1;
  // The first round joins digest characters 0 to 15 with pad digits 0 to 7 and writes output 0 to
  // 31; the second joins 16 to 31 with 8 to 15 and writes 32 to 63.
  for (int half = 0; half < 2; ++half) {
    char block[24];
    std::memcpy(block, digest + 16 * half, 16);
    std::memcpy(block + 16, pad + 8 * half, 8);
    to_hex32(pow_mod(from_hex(block, 24), 65537, n), out + 32 * half);
  }
  out[MEMBER_CIPHER_LEN] = '\0';
  return SUCCESS;
}
