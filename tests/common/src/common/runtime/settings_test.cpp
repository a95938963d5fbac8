// The engine settings store: defaults stored on first read, trimming, cuts, null arguments.
#include <gtest/gtest.h>

#include <string>

#include "common/ob_settings.h"

namespace {

// Starts an empty store for each test and shuts it down after, so items stored by one test do not
// reach the next.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(settings_initialize(), 0); }
  void TearDown() override { settings_uninitialize(); }
};

// The value argument works both ways: on entry it holds the default, on return the stored value. A
// missing key is created from the default, so a later read with another default gets the first one
// back.
TEST_F(Settings, MissingKeyStoresTheDefault) {
  u32 unit = 16384;
  EXPECT_EQ(settings_get_int_item("range.data_unit_size", &unit), 0);
  EXPECT_EQ(unit, 16384u);
  // A different default, to show that the second read takes the stored value.
  unit = 1;
  EXPECT_EQ(settings_get_int_item("range.data_unit_size", &unit), 0);
  EXPECT_EQ(unit, 16384u);

  char text[SETTINGS_ITEM_SIZE] = "  http://hub.local/ \r\n";
  EXPECT_EQ(settings_get_str_item("hub.host", text), 0);
  EXPECT_STREQ(text, "  http://hub.local/ \r\n");  // the caller's buffer is left as it was
  char again[SETTINGS_ITEM_SIZE] = "other";
  EXPECT_EQ(settings_get_str_item("hub.host", again), 0);
  EXPECT_STREQ(again, "http://hub.local/");  // stored trimmed

  s32 flag = 7;
  EXPECT_EQ(settings_get_bool_item("p2p.enable", &flag), 0);
  EXPECT_EQ(flag, 1);  // normalised
  flag = 0;
  EXPECT_EQ(settings_get_bool_item("p2p.enable", &flag), 0);
  EXPECT_EQ(flag, 1);  // the default was stored as 1
}

TEST_F(Settings, SetAndRead) {
  // A negative number goes through the unsigned output with its bits unchanged, so casting back to
  // signed gives -3 again.
  EXPECT_EQ(settings_set_int_item("cm.max_pipes", -3), 0);
  u32 value = 0;
  EXPECT_EQ(settings_get_int_item("cm.max_pipes", &value), 0);
  EXPECT_EQ(static_cast<s32>(value), -3);
  EXPECT_EQ(settings_set_bool_item("cm.flag", 9), 0);
  char text[SETTINGS_ITEM_SIZE] = "x";
  // Values of different types share one set of items and can be read as text, so the flag 9 shows
  // up as "1".
  EXPECT_EQ(settings_get_str_item("cm.flag", text), 0);
  EXPECT_STREQ(text, "1");
  EXPECT_EQ(settings_set_str_item("cm.flag", " 0 "), 0);  // an existing item's value is not trimmed
  EXPECT_EQ(settings_get_str_item("cm.flag", text), 0);
  EXPECT_STREQ(text, " 0 ");
  s32 flag = 1;
  // The spaces around the stored text do not stop it from being read as 0.
  EXPECT_EQ(settings_get_bool_item("cm.flag", &flag), 0);
  EXPECT_EQ(flag, 0);

  std::string long_value(300, 'v');
  // The first call creates the item and the later one, with 301 characters, replaces its value.
  // Both paths must cut the text to 255 characters and still report success.
  EXPECT_EQ(settings_set_str_item("cm.long", long_value.c_str()), 0);
  EXPECT_EQ(settings_get_str_item("cm.long", text), 0);
  EXPECT_EQ(std::string(text), std::string(255, 'v'));
  EXPECT_EQ(settings_set_str_item("cm.long", (long_value + "w").c_str()), 0);
  EXPECT_EQ(settings_get_str_item("cm.long", text), 0);
  EXPECT_EQ(std::string(text), std::string(255, 'v'));
}

TEST_F(Settings, KeysAreTrimmedWhenInsertedButLookedUpAsGiven) {
  // The tab and the space are removed before the key is stored, so the plain key finds the item.
  EXPECT_EQ(settings_set_str_item("\tnet.port ", "80"), 0);
  char text[SETTINGS_ITEM_SIZE] = "1";
  EXPECT_EQ(settings_get_str_item("net.port", text), 0);
  EXPECT_STREQ(text, "80");
  // The untrimmed key matches no stored key: a second item is made and the first still wins.
  char fresh[SETTINGS_ITEM_SIZE] = "90";
  // The lookup with the trailing space fails, so the default 90 is stored and returned. That key
  // is trimmed on insertion, which leaves two items named net.port, and a search for the plain
  // name stops at the older one.
  EXPECT_EQ(settings_get_str_item("net.port ", fresh), 0);
  EXPECT_STREQ(fresh, "90");
  EXPECT_EQ(settings_get_str_item("net.port", text), 0);
  EXPECT_STREQ(text, "80");
}

TEST_F(Settings, NullArguments) {
  char text[SETTINGS_ITEM_SIZE] = "";
  u32 value = 0;
  // A null key and a null value have separate codes, and the integer read reports the same codes
  // as the text calls.
  EXPECT_EQ(settings_get_str_item(nullptr, text), SETTINGS_NULL_KEY);
  EXPECT_EQ(settings_get_str_item("a.b", nullptr), SETTINGS_NULL_VALUE);
  EXPECT_EQ(settings_set_str_item(nullptr, "v"), SETTINGS_NULL_KEY);
  EXPECT_EQ(settings_set_str_item("a.b", nullptr), SETTINGS_NULL_VALUE);
  EXPECT_EQ(settings_get_int_item(nullptr, &value), SETTINGS_NULL_KEY);
  EXPECT_EQ(settings_get_int_item("a.b", nullptr), SETTINGS_NULL_VALUE);
}

// Does not use the fixture, because the first read needs a store that has not been started.
TEST(SettingsLifetime, RefusedWhileDownAndEmptyAfterRestart) {
  u32 value = 5;
  EXPECT_EQ(settings_get_int_item("a.b", &value), SETTINGS_NOT_INITIALIZED);
  EXPECT_EQ(value, 5u);  // the default stays
  ASSERT_EQ(settings_initialize(), 0);
  // Starting a running store, like stopping a stopped one below, counts as success.
  EXPECT_EQ(settings_initialize(), 0);
  EXPECT_EQ(settings_set_int_item("a.b", 9), 0);
  EXPECT_EQ(settings_uninitialize(), 0);
  EXPECT_EQ(settings_uninitialize(), 0);
  ASSERT_EQ(settings_initialize(), 0);
  value = 5;
  // The 9 stored before the shutdown is gone, so the key is missing again and the default 5 is
  // returned.
  EXPECT_EQ(settings_get_int_item("a.b", &value), 0);
  EXPECT_EQ(value, 5u);
  settings_uninitialize();
}

}  // namespace
