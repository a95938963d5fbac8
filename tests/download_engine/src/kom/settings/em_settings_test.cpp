// The settings store "kom.cfg": what a load keeps of a file (golden inputs and outputs), how
// reads with defaults and sets rewrite it, failed and interrupted saves (the platform's file
// overrides make writes and the rename fail), and two threads using the store at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "interface/ob_customed_interface.h"
#include "interface/ob_fs.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/kom_define.h"
#include "kom/settings/em_settings.h"
#include "nb_test_support.h"

namespace {

std::atomic<int> g_writes{0};
std::atomic<int> g_fail_write_at{0};  // 0: never; else this write and every later one fail
std::atomic<bool> g_fail_rename{false};

// As a kill in the middle of a write would leave it: half of the bytes reach the file.
s32 counting_write(ob_file file, const char* data, u32 size, u32* count) {
  // Numbering starts at 1 because install_overrides sets g_writes to 0, so g_fail_write_at = 1
  // fails the very first write.
  const int k = ++g_writes;
  *count = 0;
  if (g_fail_write_at != 0 && k >= g_fail_write_at) {
    // Half of the bytes do land, but *count stays 0 and the answer is EIO: a failed 2,048-byte
    // write leaves 1,024 bytes behind.
    ssize_t n = ::write(file, data, size / 2);
    (void)n;
    return EIO;
  }
  // A short write is passed on as success with its true count, so writing the rest is left to the
  // caller.
  ssize_t n = ::write(file, data, size);
  if (n < 0) return errno;
  *count = static_cast<u32>(n);
  return 0;
}

s32 failing_rename(const char*, const char*) { return EIO; }

// The flag is read at each call, so a test can switch the failure on or off without installing the
// override again. A failing call touches neither file.
s32 plain_rename(const char* from, const char* to) {
  if (g_fail_rename) return failing_rename(from, to);
  return std::rename(from, to) == 0 ? 0 : errno;
}

class SettingsStore : public ::testing::Test {
 public:
  void SetUp() override { em_set_system_path(dir_.path().c_str(), static_cast<u32>(dir_.path().size())); }
  void TearDown() override {
    // This comes first because stopping the store saves it, and the overrides, flags and path the
    // test chose must still hold then. The answer is ignored, as some tests have already stopped
    // the store.
    em_settings_uninitialize();
    ci_set(CI_FS_WRITE, nullptr);
    ci_set(CI_FS_RENAME_REPLACE, nullptr);
    // These globals outlive the fixture object; a value left here would carry over into the next
    // test that installs the overrides.
    g_fail_write_at = 0;
    g_fail_rename = false;
    em_set_system_path("", 0);
  }

  std::string cfg() const { return nbtest::read_file(dir_.file("kom.cfg")); }
  // ASSERT_TRUE returns from write_cfg alone, so the calling test goes on even after a failed
  // write.
  void write_cfg(const std::string& text) { ASSERT_TRUE(nbtest::write_file(dir_.file("kom.cfg"), text)); }
  // The buffer works both ways: it takes the fallback in and brings the stored value out. Reading
  // a missing key therefore changes the store: get("c", "dflt") adds the line c=dflt.
  std::string get(const char* key, const char* fallback = "") {
    char buffer[EM_SETTINGS_ITEM_SIZE];
    std::snprintf(buffer, sizeof buffer, "%s", fallback);
    EXPECT_EQ(em_settings_get_str_item(key, buffer), 0);
    return buffer;
  }
  // The casts drop the function types, so the compiler cannot notice a signature that differs from
  // what the slot's caller expects. Tests call this after em_settings_initialize, so g_writes
  // counts from the first save that follows.
  void install_overrides() {
    g_writes = 0;
    ci_set(CI_FS_WRITE, reinterpret_cast<void*>(counting_write));
    ci_set(CI_FS_RENAME_REPLACE, reinterpret_cast<void*>(plain_rename));
  }

  nbtest::TempDir dir_;
};

struct FileCase {
  const char* name;
  std::string before;                   // kom.cfg at the start ("" = none)
  std::function<void(SettingsStore*)> act;
  std::string after;                    // kom.cfg once the store is stopped
};

TEST_F(SettingsStore, LoadsReadsAndSetsAsTheFileSays) {
  const std::string v300(300, 'v');
  const std::string k300(300, 'k');
  const FileCase cases[] = {
      {"a first read stores its default", "",
       [](SettingsStore* t) {
         s32 value = 3;
         EXPECT_EQ(em_settings_get_int_item("system.max_running_tasks", &value), 0);
         EXPECT_EQ(value, 3);
         // Checked while the store still runs: the read itself saved the default, without waiting
         // for the stop.
         EXPECT_EQ(t->cfg(), "system.max_running_tasks=3\n");
       },
       "system.max_running_tasks=3\n"},
      {"blanks around key and value are trimmed", "  ui.a  =  v 1  \r\n",
       [](SettingsStore* t) { EXPECT_EQ(t->get("ui.a"), "v 1"); }, "ui.a=v 1\n"},
      {"lines without '=' and a last line without a line feed are ignored",
       "junk line\nb=2\nc=3",
       [](SettingsStore* t) {
         EXPECT_EQ(t->get("b"), "2");
         // The loaded "c=3" was dropped for want of a line feed, so the fallback is answered and
         // stored after b. A value cut off at the end of a file is thus not taken for a whole one.
         EXPECT_EQ(t->get("c", "dflt"), "dflt");
       },
       "b=2\nc=dflt\n"},
      {"a value of 300 characters is cut to 255", "",
       [&](SettingsStore* t) {
         EXPECT_EQ(em_settings_set_str_item("k", v300.c_str()), 0);
         EXPECT_EQ(t->get("k"), std::string(255, 'v'));
       },
       "k=" + std::string(255, 'v') + "\n"},
      {"a key of 300 characters is cut to 255", k300 + "=1\n",
       [](SettingsStore* t) { EXPECT_EQ(t->get(std::string(255, 'k').c_str()), "1"); },
       std::string(255, 'k') + "=1\n"},
      {"booleans read 1 for any non-zero number", "f=5\ng=0\n",
       [](SettingsStore*) {
         // Only the answer is normalized for a stored number: f reads as 1 while its line stays
         // f=5. The default 7 of the missing h is stored as 1.
         s32 f = 0, g = 1, h = 7;
         EXPECT_EQ(em_settings_get_bool_item("f", &f), 0);
         EXPECT_EQ(em_settings_get_bool_item("g", &g), 0);
         EXPECT_EQ(em_settings_get_bool_item("h", &h), 0);
         EXPECT_EQ(f, 1);
         EXPECT_EQ(g, 0);
         EXPECT_EQ(h, 1);
       },
       "f=5\ng=0\nh=1\n"},
      {"a set rewrites its line in place", "a=1\nb=2\nc=3\n",
       [](SettingsStore* t) {
         EXPECT_EQ(em_settings_set_int_item("b", 9), 0);
         EXPECT_EQ(t->cfg(), "a=1\nb=9\nc=3\n");
       },
       "a=1\nb=9\nc=3\n"},
      {"a new key is trimmed, a replaced value is not", "s=1\n",
       [](SettingsStore*) {
         EXPECT_EQ(em_settings_set_str_item(" n ", " x "), 0);
         // The blanks survive in memory and in the file, but only until the next load, which trims
         // values as the second case shows.
         EXPECT_EQ(em_settings_set_str_item("s", "  y "), 0);
       },
       "s=  y \nn=x\n"},
      {"a 5,000-character line and a NUL byte lose only their lines",
       "a=1\nx=" + std::string(5000, 'y') + "\n" + std::string("n=1\0z\n", 6) + "b=2\n",
       [](SettingsStore* t) {
         // Reading picks up again after each bad line, so b is still found. x was lost with its
         // long line and returns at the end with its fallback. The NUL line is built with an
         // explicit length of 6, as a plain C string would end at the NUL.
         EXPECT_EQ(t->get("a"), "1");
         EXPECT_EQ(t->get("b"), "2");
         EXPECT_EQ(t->get("x", "none"), "none");
       },
       "a=1\nb=2\nx=none\n"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.file("kom.cfg").c_str());
    if (!c.before.empty()) write_cfg(c.before);
    ASSERT_EQ(em_settings_initialize(), 0);
    c.act(this);
    ASSERT_EQ(em_settings_uninitialize(), 0);
    EXPECT_EQ(cfg(), c.after);
  }
}

TEST_F(SettingsStore, RefusesNullKeysAndValues) {
  ASSERT_EQ(em_settings_initialize(), 0);
  char buffer[EM_SETTINGS_ITEM_SIZE] = "";
  s32 value = 0;
  EXPECT_EQ(em_settings_get_str_item(nullptr, buffer), EM_SETTINGS_ERR_NULL_KEY);
  EXPECT_EQ(em_settings_get_str_item("a", nullptr), EM_SETTINGS_ERR_NULL_VALUE);
  EXPECT_EQ(em_settings_set_str_item(nullptr, "v"), EM_SETTINGS_ERR_NULL_KEY);
  EXPECT_EQ(em_settings_set_str_item("a", nullptr), EM_SETTINGS_ERR_NULL_VALUE);
  EXPECT_EQ(em_settings_get_int_item("a", nullptr), EM_SETTINGS_ERR_NULL_VALUE);
  EXPECT_EQ(em_settings_get_bool_item(nullptr, &value), EM_SETTINGS_ERR_NULL_KEY);
  // No call before this one was accepted and there was no file to load, so the explicit save has
  // its own answer for an empty store.
  EXPECT_EQ(em_settings_config_save(), EM_SETTINGS_ERR_NOTHING_TO_SAVE);
}

TEST_F(SettingsStore, FailedSaveAnswersItsErrorAndTheNextChangeSaves) {
  write_cfg("a=1\n");
  ASSERT_EQ(em_settings_initialize(), 0);
  install_overrides();
  g_fail_write_at = 1;
  EXPECT_EQ(em_settings_set_int_item("a", 2), EIO) << "a replaced key answers the failed save";
  EXPECT_EQ(get("a"), "2") << "the value stays in memory";
  // Half of the first write did reach a file, yet kom.cfg is unchanged: a save must not write into
  // it directly.
  EXPECT_EQ(cfg(), "a=1\n");
  g_fail_write_at = 0;
  // A save writes the whole store, so setting b also brings the earlier a=2 to the file.
  EXPECT_EQ(em_settings_set_int_item("b", 3), 0);
  EXPECT_EQ(cfg(), "a=2\nb=3\n");
  em_set_system_path("", 0);
  EXPECT_EQ(em_settings_set_int_item("c", 4), KOM_ERR_BAD_PATH) << "no system path";
}

TEST_F(SettingsStore, SaveCutShortAtAnyWriteOrTheRenameLeavesTheOldOrTheNewFile) {
  // Enough items for several 2,048-byte writes.
  std::string old_file;
  // Ten lines of 206 bytes and ten of 207 make 4,130 bytes, just over two full writes.
  for (int i = 0; i < 20; ++i) old_file += "key" + std::to_string(i) + "=" + std::string(200, 'a' + i % 26) + "\n";
  const std::string new_file = old_file + "added=1\n";
  // How many writes a whole save takes.
  write_cfg(old_file);
  ASSERT_EQ(em_settings_initialize(), 0);
  install_overrides();
  ASSERT_EQ(em_settings_set_int_item("added", 1), 0);
  // Taken before the stop, whose own save could add to the count.
  const int writes = g_writes;
  ASSERT_GE(writes, 2);
  ASSERT_EQ(cfg(), new_file);
  ASSERT_EQ(em_settings_uninitialize(), 0);
  for (int cut = 1; cut <= writes + 1; ++cut) {
    SCOPED_TRACE("cut before write " + std::to_string(cut));
    write_cfg(old_file);
    ASSERT_EQ(em_settings_initialize(), 0);
    install_overrides();
    // With 3 writes, cuts 1 to 3 fail that write and the later ones, and cut 4 lets the writes
    // pass and fails the rename. Later writes must fail too, or the save at the stop would
    // complete the file.
    g_fail_write_at = cut <= writes ? cut : 0;
    g_fail_rename = cut > writes;
    EXPECT_NE(em_settings_set_int_item("added", 1), 0);
    EXPECT_EQ(cfg(), old_file);
    // The process dies here: the stop's own save is cut short the same way.
    ASSERT_EQ(em_settings_uninitialize(), 0);
    EXPECT_EQ(cfg(), old_file);
    ci_set(CI_FS_WRITE, nullptr);
    ci_set(CI_FS_RENAME_REPLACE, nullptr);
    g_fail_write_at = 0;
    g_fail_rename = false;
    // The next start loads the old file, and a stale temporary file does not stop a save.
    ASSERT_TRUE(nbtest::write_file(dir_.file("kom.cfg.tmp"), "stale=1\n"));
    ASSERT_EQ(em_settings_initialize(), 0);
    // This read stores "none" under the key, so the set below replaces a line instead of adding
    // one; the file still ends up equal to new_file.
    EXPECT_EQ(get("added", "none"), "none");
    EXPECT_EQ(em_settings_set_int_item("added", 1), 0);
    EXPECT_EQ(cfg(), new_file);
    ASSERT_EQ(em_settings_uninitialize(), 0);
  }
}

TEST_F(SettingsStore, TwoThreadsSettingAndReadingLeaveAParseableFile) {
  ASSERT_EQ(em_settings_initialize(), 0);
  constexpr int kEach = 40;
  std::thread setter([] {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(em_settings_set_int_item(("a" + std::to_string(i)).c_str(), i), 0);
  });
  std::thread reader([] {
    for (int i = 0; i < kEach; ++i) {
      // The reader writes as well: each b key is missing, so its default is stored and saved while
      // the other thread sets the a keys.
      s32 value = 1000 + i;
      EXPECT_EQ(em_settings_get_int_item(("b" + std::to_string(i)).c_str(), &value), 0);
      EXPECT_EQ(value, 1000 + i);
    }
  });
  setter.join();
  reader.join();
  ASSERT_EQ(em_settings_uninitialize(), 0);
  // Starting again makes the checks below read what reached the file, not what was left in memory.
  ASSERT_EQ(em_settings_initialize(), 0);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(get(("a" + std::to_string(i)).c_str(), "missing"), std::to_string(i));
    EXPECT_EQ(get(("b" + std::to_string(i)).c_str(), "missing"), std::to_string(1000 + i));
  }
  // Exactly 80 lines: neither a key stored twice nor a stray fragment of a line may remain.
  EXPECT_EQ(nbtest::read_lines(dir_.file("kom.cfg")).size(), 2u * kEach);
}

}  // namespace
