/*
 * Checks what the device queries report for a made-up device record. Each test edits the fixture's
 * own copy, which starts with the Linux defaults, and installs it with ob_test_set_device_data;
 * edits do not count until that call, so it is repeated after every change. The installed record
 * is global, and TearDown resets it so that no test sees another's device.
 */
#include "interface/ob_device_info.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "linux_interface/ob_linux_device_info.h"

namespace {

struct DeviceData : ::testing::Test {
  ob_device_data data;
  void SetUp() override { ob_linux_default_device_data(&data); }
  void TearDown() override { ob_test_reset_device_data(); }
};

TEST_F(DeviceData, DefaultsAreDeterministic) {
  char buf[64];
  ASSERT_EQ(0, ob_get_os(buf, sizeof(buf)));
  EXPECT_STREQ("Linux_1.0", buf);
  // The limit is on the buffer's size, not the text: "Linux_1.0" would fit in 63 bytes, yet
  // anything below 64 is refused here.
  EXPECT_EQ(-1, ob_get_os(buf, 63));
  ASSERT_EQ(0, ob_get_device_name(buf, sizeof(buf)));
  EXPECT_STREQ("Linux device", buf);
  u32 w = 0, h = 0;
  ASSERT_EQ(0, ob_get_screen_size(&w, &h));
  EXPECT_EQ(1024u, w);
  EXPECT_EQ(768u, h);
  EXPECT_GT(data.physical_memory, 0u);
  EXPECT_EQ(0, ob_is_ipad3());
  EXPECT_STREQ("123456789012345", get_imei());
  // This compares pointers, not text: repeated calls return the same storage.
  EXPECT_EQ(get_imei(), get_imei());
}

TEST_F(DeviceData, HardwareVersionFollowsMemory) {
  strcpy(data.model, "Tablet");
  // The suffix changes just above this value: 300000000 bytes still gives 1, one byte more gives
  // 2.
  data.physical_memory = 300000000;
  ob_test_set_device_data(&data);
  char buf[64];
  ASSERT_EQ(0, ob_get_hardware_version(buf, sizeof(buf)));
  EXPECT_STREQ("Tablet1", buf);
  data.physical_memory = 300000001;
  ob_test_set_device_data(&data);
  ASSERT_EQ(0, ob_get_hardware_version(buf, sizeof(buf)));
  EXPECT_STREQ("Tablet2", buf);
  // Unlike ob_get_os, a short buffer is no error: 4 bytes hold three characters and the
  // terminator.
  ASSERT_EQ(0, ob_get_hardware_version(buf, 4));  // cut to fit
  EXPECT_STREQ("Tab", buf);
}

TEST_F(DeviceData, DeviceNameLosesControlCharacters) {
  // The line breaks, the tab, 0x7F and 0x01 are dropped without a replacement, while the space
  // stays.
  strcpy(data.device_name, "My\r\nX-Evil: 1\tpad\x7F\x01!");
  ob_test_set_device_data(&data);
  char buf[64];
  ASSERT_EQ(0, ob_get_device_name(buf, sizeof(buf)));
  EXPECT_STREQ("MyX-Evil: 1pad!", buf);
  // The copy must stop by the sizes alone: 63 characters and a terminator in the 64-byte buffer.
  memset(data.device_name, 'n', sizeof(data.device_name));  // no NUL in the record
  ob_test_set_device_data(&data);
  ASSERT_EQ(0, ob_get_device_name(buf, sizeof(buf)));
  EXPECT_EQ(63u, strlen(buf));
}

TEST_F(DeviceData, ScreenSizeByOrientationAndScale) {
  struct screen_case {
    const char* machine;
    u32 scale;
    s32 orientation;
    u32 width, height;
  };
  // Orientations 1 and 2 are upright and 3 and 4 lie sideways, which swaps the sides. Scale
  // multiplies both: 1024 x 768 at scale 2 is 2048 x 1536. The iPad3,1 gets that size even at
  // scale 1, and scale 0 gives 0 x 0.
  const screen_case cases[] = {
      {"x86_64", 1, 1, 768, 1024}, {"x86_64", 1, 2, 768, 1024}, {"x86_64", 1, 3, 1024, 768},
      {"x86_64", 1, 4, 1024, 768}, {"x86_64", 2, 3, 2048, 1536}, {"iPad3,1", 1, 3, 2048, 1536},
      {"x86_64", 0, 3, 0, 0},
  };
  for (const screen_case& c : cases) {
    strcpy(data.machine, c.machine);
    data.scale = c.scale;
    data.orientation = c.orientation;
    ob_test_set_device_data(&data);
    // Starting at 1 shows that the zeros of the last case were really written.
    u32 w = 1, h = 1;
    ASSERT_EQ(0, ob_get_screen_size(&w, &h));
    EXPECT_EQ(c.width, w) << c.machine << " " << c.orientation;
    EXPECT_EQ(c.height, h) << c.machine << " " << c.orientation;
  }
}

TEST_F(DeviceData, HardwareTypeTableAndKernelCheck) {
  // "iPad3" matches with or without a model suffix, while "iPad2,1" and other unlisted names give
  // 0.
  const std::pair<const char*, s32> cases[] = {
      {"iPhone1,1", 4}, {"iPhone1,2", 7}, {"iPhone2,1", 9}, {"iPhone3,1", 10}, {"iPod1,1", 5},
      {"iPod2,1", 6},   {"iPod3,1", 8},   {"iPod4,1", 11},  {"iPad1,1", 2},    {"iPhone4,1", 12},
      {"iPad3,4", 3},   {"iPad3", 3},     {"i386", 1},      {"x86_64", 1},     {"aarch64", 0},
      {"iPad2,1", 0},   {"", 0},
  };
  for (const auto& [machine, type] : cases) EXPECT_EQ(type, ob_hardware_type_of(machine)) << machine;
  strcpy(data.machine, "iPod4,1");
  strcpy(data.kernel_name, "darwin");
  strcpy(data.kernel_release, "10.3.1");
  ob_test_set_device_data(&data);
  EXPECT_EQ(11, ob_get_hardware_type());
  // The answer follows the kernel name and release, not the machine: an iPod4,1 counts with darwin
  // 10.3.1 and no longer with 11.0.0.
  EXPECT_EQ(1, ob_is_ipad3());
  strcpy(data.kernel_release, "11.0.0");
  ob_test_set_device_data(&data);
  EXPECT_EQ(0, ob_is_ipad3());
}

}  // namespace
