/*
 * Checks the clocks, the process-wide start and stop, and the memory calls against the real
 * system. Start and stop act on state shared by the whole process, so the init test begins by
 * expecting nothing to be up and ends with everything down again. The test clock is global too,
 * and is switched off before its test ends.
 */
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "common/list.h"
#include "common/ob_logger.h"
#include "common/ob_settings.h"
#include "interface/ob_mem.h"
#include "interface/ob_socket.h"
#include "nb_test_support.h"

namespace {

TEST(ObClock, TestClockDrivesBothClocksUntilDisabled) {
  // The value is 2^32 + 999, so the u32 milliseconds read 999, while the seconds come from the
  // unwrapped count: 4294968295 / 1000 = 4294968.
  ob_test_clock_enable(4294967295ull + 1000ull);  // the millisecond clock wraps as a u32
  u32 ms = 0, sec = 0;
  ASSERT_EQ(0, ob_time_ms(&ms));
  EXPECT_EQ(999u, ms);
  ASSERT_EQ(0, ob_time(&sec));
  EXPECT_EQ(4294968u, sec);
  ob_test_clock_advance(1);
  ob_time_ms(&ms);
  EXPECT_EQ(1000u, ms);
  ob_test_clock_disable();
  ob_time(&sec);
  EXPECT_GT(sec, 1700000000u);
}

TEST(ObClock, WallClockMillisecondsFollowSeconds) {
  u32 sec = 0, ms = 0;
  ASSERT_EQ(0, ob_time(&sec));
  ASSERT_EQ(0, ob_time_ms(&ms));
  // Seconds are read first, so the difference is the elapsed part of that second plus the time
  // between the calls; unsigned subtraction keeps it right across a wrap.
  u32 diff = ms - static_cast<u32>(static_cast<u64>(sec) * 1000u);  // wraps like the clock
  EXPECT_LT(diff, 2000u);
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_time(nullptr));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_time_ms(nullptr));
}

TEST(ObOsInit, InitOnceStartsModulesAndUninitUndoes) {
  nbtest::TempDir dir;
  std::string conf = dir.file("log.conf");
  EXPECT_EQ(0, ko_os_is_initialized());
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ko_os_init(""));
  EXPECT_EQ(0, ko_os_is_initialized());
  ASSERT_EQ(0, ko_os_init(conf.c_str()));
  EXPECT_EQ(1, ko_os_is_initialized());
  // umask can only be read by setting it, so the second call puts the old mask back.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(002u, mask);
  EXPECT_EQ(0, ko_os_init("/elsewhere/log.conf"));  // already up: nothing changes
  char path[OB_URGENT_PATH_SIZE];
  ASSERT_EQ(0, get_urgent_file_path(path, sizeof(path)));
  EXPECT_EQ(dir.file("de_urgent_file.txt"), path);

  // The containers' node slabs are up: a list takes nodes.
  struct list l;
  list_init(&l);
  EXPECT_EQ(0, list_push(&l, &l));
  EXPECT_EQ(1u, list_size(&l));
  list_clear(&l);

  // The settings store is up, so callers can seed it before the engine starts.
  u32 value = 7;
  // The caller's 7 survives the lookup, so it acts as the default.
  EXPECT_EQ(0, settings_get_int_item("system.test_value", &value));
  EXPECT_EQ(7u, value);

  // A failed socket close is written to the urgent log.
  EXPECT_EQ(EBADF, ob_close_socket(100000));
  EXPECT_NE(std::string::npos,
            nbtest::read_file(dir.file("de_urgent_file.txt")).find("ERR to close socket(id:100000), err:9"));

  EXPECT_EQ(0, ko_os_uninit());
  EXPECT_EQ(0, ko_os_is_initialized());
  ASSERT_EQ(0, get_urgent_file_path(path, sizeof(path)));
  EXPECT_STREQ("", path);
  EXPECT_EQ(SETTINGS_NOT_INITIALIZED, settings_get_int_item("system.test_value", &value));
  // A second uninit succeeds and has nothing left to undo.
  EXPECT_EQ(0, ko_os_uninit());
}

TEST(ObMem, PagesAndHeapBlocks) {
  void* block = nullptr;
  ASSERT_EQ(0, ob_get_mem_from_os(3 * 4096, &block));
  static_cast<char*>(block)[3 * 4096 - 1] = 7;  // writable to the end, zero-filled before
  EXPECT_EQ(0, static_cast<char*>(block)[0]);
  EXPECT_EQ(0, ob_free_mem_to_os(block, 3 * 4096));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_get_mem_from_os(0, &block));
  ASSERT_EQ(0, ob_get_extent_mem_from_os(100, &block));
  EXPECT_EQ(0, ob_free_extent_mem_to_os(block, 100));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_get_extent_mem_from_os(100, nullptr));
}

}  // namespace
