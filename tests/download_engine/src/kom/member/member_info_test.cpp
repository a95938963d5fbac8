// The user record the account client fills: titles by level, points thresholds, days to the
// next level, the name by the reply's name kind, the membership flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kom/member/member_info.h"

namespace {

// The first two tests call the record functions directly on hand-made values, with no service
// running: the lookups by level and by points first, then member_fill_info, which combines them
// with the login, user and membership replies. The last test goes through the settings store
// instead, so it must point the system path at its own directory, start the store, and undo both
// at its end.
TEST(MemberInfo, TitlesThresholdsAndDays) {
  // Several levels share a title, so the samples sit around the changes: 8, 9 and 11 give one
  // title and 12 the next, while 54 has its own and 55, 60 and 255 share the last.
  const std::pair<u32, std::string> titles[] = {
      {0, ""},          {1, "列兵"},       {7, "上校"},          {8, "大校"},
      {9, "大校"},      {11, "大校"},      {12, "少将"},         {31, "中将"},
      {32, "上将"},     {47, "元帅"},      {54, "大元帅"},       {55, "全球联军司令"},
      {60, "全球联军司令"}, {255, "全球联军司令"}};
  for (const auto& [level, title] : titles) EXPECT_EQ(member_level_title(level), title) << level;

  EXPECT_EQ(get_member_account(0), 200u);
  EXPECT_EQ(get_member_account(54), 159500u);
  EXPECT_EQ(get_member_account(55), 99999999u);
  // The days are the points still missing, divided by the daily gain and rounded up. The last row
  // reaches the final threshold, 99999999: 99840499 points at 70 a day give 1426293 days, with no
  // cap.
  struct Days {
    u32 points, vip, days;
  } days[] = {{1000, 0, 6},      // threshold 1,400: 400 / 70 rounded up
              {1000, 6, 4},      // 130 a day
              {1000, 7, 3},      // any other VIP level: 140
              {199, 0, 1},       // threshold 200
              {200, 0, 5},       // at a threshold the next one counts: 300 / 70
              {159500, 0, (99999999u - 159500u + 69u) / 70u}};
  for (const Days& d : days) EXPECT_EQ(get_update_days(d.points, d.vip), d.days) << d.points;
}

TEST(MemberInfo, TheRecordFollowsTheReplies) {
  member_login_values login{};
  login._user_id = 77;
  std::strcpy(login._account_name, "ann");
  login._account_name_len = 3;
  login._account_number = 123456789;
  login._name_kind = 0;
  std::memset(login._session_id, 'S', 64);
  login._session_id_len = 64;
  login._jumpkey[0] = 0xAB;
  login._jumpkey_len = 3;
  member_user_info_values user{};
  std::strcpy(user._nickname, "Ann");
  user._level = 60;
  user._points = 1000;
  user._user_value = 5;
  member_vip_values vip{};
  vip._is_vip = 1;
  vip._vas_type = 3;
  std::strcpy(vip._expire, "2027-01-31");
  tagKOM_MEMBER_INFO info;
  // The record starts as garbage, so a checked field that member_fill_info left alone, or a text
  // without its terminating zero, would not pass by luck.
  std::memset(&info, 0x5A, sizeof info);
  member_fill_info(&info, &login, &user, &vip, "/data/77.jpg");
  // The kinds are inverted: a reply with kind 0 gives record kind 1 and the account number as the
  // name, and kind 1 gives record kind 0 and the account name.
  EXPECT_EQ(info._name_kind, 1u);
  EXPECT_STREQ(info._name, "123456789");
  EXPECT_EQ(info._is_vip, 1u);
  EXPECT_EQ(info._is_vas_vip, 1u);
  EXPECT_STREQ(info._level_title, "全球联军司令");  // 18 bytes, whole
  // This threshold follows the level (60), but the days below follow the points: 1000 points lack
  // 400 to the threshold of 1,400, which at 70 a day makes 6. The two need not agree.
  EXPECT_EQ(info._next_level_points, 99999999u);
  EXPECT_EQ(info._days_to_next_level, 6u);
  EXPECT_EQ(info._session_id_len, 64u);
  EXPECT_EQ(std::string(info._session_id, 64), std::string(64, 'S'));
  EXPECT_EQ(info._jumpkey_len, 3u);
  EXPECT_EQ(info._jumpkey[0], 0xAB);
  EXPECT_STREQ(info._avatar_path, "/data/77.jpg");
  EXPECT_STREQ(info._vip_expire, "2027-01-31");

  login._name_kind = 1;
  vip._vas_type = 2;
  // The same record is filled again, so the empty avatar path shows that a null path clears the
  // former one.
  member_fill_info(&info, &login, &user, &vip, nullptr);
  EXPECT_EQ(info._name_kind, 0u);
  EXPECT_STREQ(info._name, "ann");
  EXPECT_EQ(info._is_vas_vip, 0u);
  EXPECT_STREQ(info._avatar_path, "");
}

}  // namespace

#include "kom/em_common/em_common.h"
#include "kom/member/member_protocal_setting.h"
#include "kom/settings/em_settings.h"
#include "nb_test_support.h"

namespace {

TEST(MemberSettings, DefaultsAreStoredAndStoredValuesWin) {
  nbtest::TempDir dir;
  em_set_system_path(dir.path().c_str(), static_cast<u32>(dir.path().size()));
  // Only these two items are in the file, so the other values checked below have to come from the
  // defaults.
  ASSERT_TRUE(nbtest::write_file(dir.file("kom.cfg"),
                                 "member.vip_info_server_port=41234\nmember.rsa_modulus=0F\n"));
  ASSERT_EQ(em_settings_initialize(), 0);
  member_settings s;
  ASSERT_EQ(member_read_settings(&s), 0);
  EXPECT_STREQ(s._main_host, "localhost");
  EXPECT_EQ(s._main_port, 80u);
  EXPECT_STREQ(s._portal_host, "localhost");
  EXPECT_EQ(s._vip_main_port, 8001u);
  EXPECT_STREQ(s._vip_info_host, "localhost");
  EXPECT_EQ(s._vip_info_port, 41234u);
  EXPECT_STREQ(s._modulus, "0F");
  char value[EM_SETTINGS_ITEM_SIZE] = "";
  // The file had no such item; it can be found now because member_read_settings put it into the
  // store.
  ASSERT_EQ(em_settings_get_str_item("member.portal_server_port", value), 0);
  EXPECT_STREQ(value, "80");  // stored with its default
  em_settings_uninitialize();
  em_set_system_path("", 0);
}

}  // namespace
