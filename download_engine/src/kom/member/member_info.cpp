/*
 * Turns the values of a login's replies into the flat record handed to the application, and holds
 * the tables behind it. member_fill_info is the entry: it copies the texts with a cut to their
 * fields and calls the title, threshold and day helpers for the derived values. The helpers depend
 * on both tables being in ascending order.
 */
#include "kom/member/member_info.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Must stay strictly ascending: get_update_days stops its downward walk at the first value that is
// not above the points.
constexpr u32 kPoints[MEMBER_POINTS_POSITIONS] = {
    200,    500,    900,    1400,   2000,   2700,   3500,   4400,   5400,   6500,   7700,
    9000,   10400,  11900,  13500,  15200,  17000,  18900,  20900,  23000,  25200,  27500,
    29900,  32400,  35000,  37700,  40500,  43400,  46400,  49500,  52700,  56000,  59400,
    62900,  66500,  70200,  74000,  77900,  81900,  86000,  90200,  94500,  98900,  103400,
    108000, 112700, 117500, 122400, 127400, 132500, 137700, 143000, 148400, 153900, 159500};

struct title_range {
  u32 from;
  const char* title;
};

// Each title holds from its level up to the next row's.
constexpr title_range kTitles[] = {
    {1, "列兵"},  {2, "少尉"},  {3, "中尉"},  {4, "上尉"},   {5, "少校"},
    {6, "中校"},  {7, "上校"},  {8, "大校"},  {12, "少将"},  {16, "中将"},
    {32, "上将"}, {36, "大将"}, {42, "元帅"}, {48, "大元帅"}, {55, "全球联军司令"}};

// The longest path kept; the copy passes this plus one as the size, for the terminator.
constexpr u32 kAvatarPathUsed = 255;

// Level 0 gives 70, level 6 gives 130, and higher levels all give 140.
u32 daily_points(u32 vip_level) { return vip_level <= 6 ? 70 + 10 * vip_level : 140; }

void copy_text(char* out, u32 size, const char* text, u32 len) {
  const u32 n = len < size - 1 ? len : size - 1;
  if (n > 0) std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

const char* member_level_title(u32 level) {
  const char* title = "";
  // The last row whose start is not above the level wins: level 10 passes the row for 8 but not
  // the one for 12, so it takes the title of 8.
  for (const title_range& r : kTitles)
    if (level >= r.from) title = r.title;
  return title;
}

u32 get_member_account(u32 position) {
  return position < MEMBER_POINTS_POSITIONS ? kPoints[position] : MEMBER_POINTS_BEYOND;
}

u32 get_update_days(u32 points, u32 vip_level) {
  u32 threshold = MEMBER_POINTS_BEYOND;
  // Walks down from the top and ends with the smallest threshold still above the points. With 500
  // points, 900 is taken and the walk stops at 500 itself.
  for (int i = MEMBER_POINTS_POSITIONS - 1; i >= 0 && kPoints[i] > points; --i) threshold = kPoints[i];
  // Points at or beyond the last limit would make the unsigned subtraction below wrap.
  if (threshold <= points) return 0;
  const u32 daily = daily_points(vip_level);
  // Adding daily - 1 rounds up: 300 points at VIP level 2 need 200 more at 90 a day, and (200 +
  // 89) / 90 is 3.
  return (threshold - points + daily - 1) / daily;
}

void member_fill_info(tagKOM_MEMBER_INFO* info, const member_login_values* login,
                      const member_user_info_values* user, const member_vip_values* vip,
                      const char* avatar_path) {
  std::memset(info, 0, sizeof *info);
  info->_is_vip = vip->_is_vip;
  info->_is_vas_vip = vip->_vas_type > 2 ? 1 : 0;
  info->_user_id = login->_user_id;
  // The record's name kind is the reverse of the reply's: 1 there becomes 0 here, and other values
  // become 1 with the account number printed as the name.
  if (login->_name_kind == 1) {
    info->_name_kind = 0;
    copy_text(info->_name, sizeof info->_name, login->_account_name, login->_account_name_len);
  } else {
    info->_name_kind = 1;
    std::snprintf(info->_name, sizeof info->_name, "%" PRIu64, login->_account_number);
  }
  copy_text(info->_nickname, sizeof info->_nickname, user->_nickname,
            static_cast<u32>(std::strlen(user->_nickname)));
  info->_level = user->_level;
  info->_vip_level = static_cast<u16>(vip->_vip_level);
  copy_text(info->_vip_expire, sizeof info->_vip_expire, vip->_expire,
            static_cast<u32>(std::strlen(vip->_expire)));
  const char* title = member_level_title(user->_level);
  copy_text(info->_level_title, sizeof info->_level_title, title, static_cast<u32>(std::strlen(title)));
  info->_points = user->_points;
  // Level 3 reads position 4, which is 2000; from level 54 on the position lies past the table and
  // MEMBER_POINTS_BEYOND is stored.
  info->_next_level_points = get_member_account(static_cast<u32>(user->_level) + 1);
  info->_user_value = user->_user_value;
  info->_days_to_next_level = get_update_days(user->_points, vip->_vip_level);
  // The session id travels with its length: all 64 bytes are kept, terminated when shorter.
  const u32 session_len = login->_session_id_len < sizeof info->_session_id
                              ? login->_session_id_len
                              : static_cast<u32>(sizeof info->_session_id);
  std::memcpy(info->_session_id, login->_session_id, session_len);
  info->_session_id_len = session_len;
  // Copied without a length check here; the bound is the reply reader's, which refuses keys above
  // MEMBER_JUMPKEY_FIELD bytes.
  std::memcpy(info->_jumpkey, login->_jumpkey, login->_jumpkey_len);
  info->_jumpkey_len = login->_jumpkey_len;
  if (avatar_path != nullptr) {
    copy_text(info->_avatar_path, kAvatarPathUsed + 1, avatar_path,
              static_cast<u32>(std::strlen(avatar_path)));
  }
}
