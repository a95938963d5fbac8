// User defaults across restarts, their file's damage rules and the disk sizes seam.
#include <string>

#include <gtest/gtest.h>

#include "nb_test_support.h"
#include "platform/ui/file_manager.h"
#include "platform/ui/user_defaults.h"
#include "ui_test_env.h"

namespace {

// Checks that user defaults reach their file intact, that a stopped write or a damaged line costs
// nothing else, and that disk sizes can be replaced by a test. Dropping the standard object with
// resetStandard() plays the restart: the next standard() has only the file to read from. The seams
// are shared state that outlives a test, so one that captures locals has to be replaced before
// those locals go.
TEST(UserDefaults, ValuesSurviveARestart) {
  uitest::UiEnv env;
  const std::string path = ui::FileManager::defaultManager().preferencesDirectory() + "/defaults.cfg";
  {
    auto& d = ui::UserDefaults::standard();
    EXPECT_EQ(d.path(), path);
    EXPECT_TRUE(d.setString("soundSwitch", "YES"));
    // An equals sign in the key must be told from the separator, while those in the value need no
    // such care when reading.
    EXPECT_TRUE(d.setString("a=b", "x=y=z"));
    // Line breaks and a final backslash would break a format of one entry per line unless they are
    // escaped.
    EXPECT_TRUE(d.setString("lines", "one\ntwo\r\nthree\\"));
    EXPECT_TRUE(d.setString("最近刷新", "今天 03:07 PM"));
    EXPECT_TRUE(d.setString("gone", "soon"));
    EXPECT_TRUE(d.removeObject("gone"));
  }
  ui::UserDefaults::resetStandard();
  auto& d = ui::UserDefaults::standard();
  EXPECT_EQ(d.stringForKey("soundSwitch"), "YES");
  EXPECT_EQ(d.stringForKey("a=b"), "x=y=z");
  EXPECT_EQ(d.stringForKey("lines"), "one\ntwo\r\nthree\\");
  EXPECT_EQ(d.stringForKey("最近刷新"), "今天 03:07 PM");
  EXPECT_FALSE(d.stringForKey("gone").has_value());
  EXPECT_EQ(d.damagedLines(), 0);
  EXPECT_FALSE(ui::FileManager::fileExists(path + ".tmp"));
}

TEST(UserDefaults, ASetStoppedBeforeTheRenameLeavesTheOldFile) {
  uitest::UiEnv env;
  auto& d = ui::UserDefaults::standard();
  ASSERT_TRUE(d.setString("k", "old"));
  std::string before = nbtest::read_file(d.path());
  std::string seen_tmp;
  // The seam runs when the temporary file's name is known but the rename has not happened; false
  // makes setString give up there.
  ui::UserDefaults::setBeforeRenameSeam([&](const std::string& tmp) {
    seen_tmp = tmp;
    return false;
  });
  EXPECT_FALSE(d.setString("k", "new"));
  ui::UserDefaults::setBeforeRenameSeam(nullptr);
  EXPECT_EQ(seen_tmp, d.path() + ".tmp");
  EXPECT_EQ(nbtest::read_file(d.path()), before);
  EXPECT_FALSE(ui::FileManager::fileExists(seen_tmp));
  // Reads the file afresh, so the old value is proved on disk and not just in memory.
  ui::UserDefaults::resetStandard();
  EXPECT_EQ(ui::UserDefaults::standard().stringForKey("k"), "old");
}

TEST(UserDefaults, DamagedLinesAreSkipped) {
  uitest::UiEnv env;
  nbtest::TempDir dir;
  std::string path = dir.file("defaults.cfg");
  // Four lines count as damaged: the one without a separator, the unknown escape, the lone
  // backslash at the end and the empty key. The blank line is passed over uncounted. The last line
  // reads as key "also=good" with a value of 3 and a line break.
  ASSERT_TRUE(nbtest::write_file(path,
                                 "good=1\n"
                                 "no equals sign\n"
                                 "bad\\escape=2\n"
                                 "trailing=backslash\\\n"
                                 "=empty key\n"
                                 "\n"
                                 "also\\=good=3\\n\n"));
  ui::UserDefaults d(path);
  EXPECT_EQ(d.damagedLines(), 4);
  EXPECT_EQ(d.stringForKey("good"), "1");
  EXPECT_EQ(d.stringForKey("also=good"), "3\n");
  EXPECT_FALSE(d.stringForKey("bad\\escape").has_value());
}

TEST(FileManager, DiskSizesComeThroughTheSeam) {
  uitest::UiEnv env;
  auto& fm = ui::FileManager::defaultManager();
  EXPECT_GT(fm.totalBytes(), 0u);  // statvfs of the real temporary directory
  EXPECT_TRUE(ui::FileManager::fileExists(fm.documentsDirectory()));
  EXPECT_EQ(fm.documentsDirectory(), env.dir.path() + "/data/Documents");
  std::string asked;
  fm.setSizesSeam([&](const std::string& p) {
    asked = p;
    return ui::FileSystemSizes{true, 64ull << 30, 5ull << 30};
  });
  EXPECT_EQ(fm.totalBytes(), 64ull << 30);
  EXPECT_EQ(fm.freeBytes(), 5ull << 30);
  EXPECT_EQ(asked, fm.documentsDirectory());
  // Default sizes stand for a failed query, and both getters then give 0.
  fm.setSizesSeam([](const std::string&) { return ui::FileSystemSizes{}; });
  EXPECT_EQ(fm.totalBytes(), 0u);
  EXPECT_EQ(fm.freeBytes(), 0u);
  fm.setSizesSeam(nullptr);
}

}  // namespace
