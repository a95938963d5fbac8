#include "interface/ob_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interface/ob_customed_interface.h"
#include "nb_test_support.h"

namespace {

using nbtest::read_file;
using nbtest::TempDir;
using nbtest::write_file;

struct norm_case {
  const char* in;
  const char* file_form;
  const char* dir_form;
};

TEST(ObFsPath, NormalisationTable) {
  const norm_case cases[] = {
      {"/a/b/c", "/a/b/c", "/a/b/c/"},
      {"\\a\\\\b//c", "/a/b/c", "/a/b/c/"},
      {"a//b\\/\\c/", "a/b/c/", "a/b/c/"},
      {"////", "/", "/"},
      {"\\", "/", "/"},
      {"name", "name", "name/"},
      {"/x/./y", "/x/./y", "/x/./y/"},
  };
  for (const norm_case& c : cases) {
    char out[OB_MAX_PATH];
    u32 len = 0;
    ASSERT_EQ(0, ob_format_filepath(c.in, out, sizeof(out), &len)) << c.in;
    EXPECT_STREQ(c.file_form, out) << c.in;
    EXPECT_EQ(strlen(c.file_form), len);
    ASSERT_EQ(0, ob_format_dirpath(c.in, out, sizeof(out), &len)) << c.in;
    EXPECT_STREQ(c.dir_form, out) << c.in;
    ASSERT_EQ(0, ob_format_conv_dirpath(c.in, out, sizeof(out), nullptr)) << c.in;
    EXPECT_STREQ(c.dir_form, out) << c.in;
  }
}

TEST(ObFsPath, LengthsAndBufferErrors) {
  char out[OB_MAX_PATH + 8];
  std::string longest(OB_MAX_PATH_LEN, 'a');
  longest[0] = '/';
  EXPECT_EQ(0, ob_format_filepath(longest.c_str(), out, sizeof(out), nullptr));
  std::string too_long = longest + "b";  // 2,048 characters
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT,
            ob_format_filepath(too_long.c_str(), out, sizeof(out), nullptr));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT,
            ob_format_conv_filepath(too_long.c_str(), out, sizeof(out), nullptr));
  ob_file f;
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_open_ex(too_long.c_str(), OB_OPEN_RDWR_CREATE, &f));
  EXPECT_EQ(0, ob_file_exist(too_long.c_str()));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_format_filepath(nullptr, out, sizeof(out), nullptr));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_format_filepath("", out, sizeof(out), nullptr));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_open_ex("", OB_OPEN_RDONLY, &f));
  EXPECT_EQ(OB_ERR_BUFFER_SHORT,
            ob_format_filepath("/abc", out, 4, nullptr));  // no room for the NUL
  EXPECT_EQ(0, ob_format_filepath("/abc", out, 5, nullptr));
  EXPECT_EQ(OB_ERR_PATH_EMPTY, ob_format_dirpath("/abc", out, 5, nullptr));  // no room for the '/'
  EXPECT_EQ(OB_ERR_BUFFER_TOO_SMALL, ob_format_conv_filepath("/abc", out, 4, nullptr));
  EXPECT_EQ(OB_ERR_BUFFER_TOO_SMALL, ob_format_conv_dirpath("/abc", out, 5, nullptr));
  // The dir form of a 2,047-character path needs 2,048 characters and one more byte.
  EXPECT_EQ(OB_ERR_PATH_EMPTY, ob_format_dirpath(longest.c_str(), out, OB_MAX_PATH, nullptr));
}

TEST(ObFsPath, MixedSeparatorsOpenTheSameFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("f.txt"), "same"));
  std::string messy = dir.path();
  for (char& c : messy) c = c == '/' ? '\\' : c;
  messy += "\\\\//f.txt";
  ob_file f;
  ASSERT_EQ(0, ob_open_ex(messy.c_str(), OB_OPEN_RDONLY, &f));
  char buf[8];
  u32 n = 0;
  ASSERT_EQ(0, ob_read(f, buf, sizeof(buf), &n));
  EXPECT_EQ("same", std::string(buf, n));
  ASSERT_EQ(0, ob_read(f, buf, sizeof(buf), &n));
  EXPECT_EQ(0u, n);  // end of file
  ob_close_ex(f);
}

struct flag_case {
  s32 flags;
  bool can_read;
  bool can_write;
  bool creates;
};

TEST(ObFsOpen, FlagTableNeverTruncates) {
  const flag_case cases[] = {
      {0x00, true, true, false},  {0x01, true, true, true},   {0x02, true, false, false},
      {0x03, true, true, true},   {0x04, false, true, false}, {0x05, true, true, true},
      {0x06, true, true, false},  {0x102, true, false, false}, {0x204, false, true, false},
      {0x105, true, true, true},
  };
  for (const flag_case& c : cases) {
    TempDir dir;
    std::string existing = dir.file("existing");
    ASSERT_TRUE(write_file(existing, "abcdef"));
    ob_file f = OB_INVALID_FILE;
    ASSERT_EQ(0, ob_open_ex(existing.c_str(), c.flags, &f)) << c.flags;
    char buf[8];
    u32 n = 0;
    EXPECT_EQ(c.can_read, ob_read(f, buf, sizeof(buf), &n) == 0 && n == 6) << c.flags;
    EXPECT_EQ(c.can_write, ob_pwrite(f, "X", 1, 0, &n) == 0 && n == 1) << c.flags;
    ob_close_ex(f);
    EXPECT_EQ(c.can_write ? "Xbcdef" : "abcdef", read_file(existing)) << c.flags;

    std::string missing = dir.file("missing");
    s32 ret = ob_open_ex(missing.c_str(), c.flags, &f);
    EXPECT_EQ(c.creates ? 0 : ENOENT, ret) << c.flags;
    if (ret == 0) {
      struct stat st;
      ASSERT_EQ(0, stat(missing.c_str(), &st));
      EXPECT_EQ(0644u, st.st_mode & 0777 & ~0022u);
      ob_close_ex(f);
    }
  }
}

TEST(ObFsFile, ReadWriteAndOffsets) {
  TempDir dir;
  ob_file f;
  ASSERT_EQ(0, ob_open_ex(dir.file("rw").c_str(), OB_OPEN_RDWR_CREATE, &f));
  u32 n = 0;
  ASSERT_EQ(0, ob_write(f, "hello world", 11, &n));
  EXPECT_EQ(11u, n);
  u64 size = 0;
  ASSERT_EQ(0, ob_filesize(f, &size));
  EXPECT_EQ(11u, size);
  ASSERT_EQ(0, ob_pwrite(f, "W", 1, 6, &n));
  ASSERT_EQ(0, ob_pwrite(f, "!", 1, 5000000000ull, &n));  // beyond 4 GiB: a sparse hole
  ASSERT_EQ(0, ob_filesize(f, &size));
  EXPECT_EQ(5000000001ull, size);
  char buf[16];
  ASSERT_EQ(0, ob_pread(f, buf, 1, 5000000000ull, &n));
  EXPECT_EQ('!', buf[0]);
  ASSERT_EQ(0, ob_setfilepos(f, 6));
  ASSERT_EQ(0, ob_read(f, buf, 5, &n));
  EXPECT_EQ("World", std::string(buf, n));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_pread(f, nullptr, 4, 0, &n));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_pread(f, buf, 4, 0, nullptr));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_pwrite(f, nullptr, 4, 0, &n));
  EXPECT_EQ(0, ob_pread(f, nullptr, 0, 0, nullptr));
  // The write without its own sync, made durable by a later data sync.
  ASSERT_EQ(0, ob_pwrite_nosync(f, "ORLD", 4, 7, &n));
  EXPECT_EQ(4u, n);
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_pwrite_nosync(f, nullptr, 4, 0, &n));
  EXPECT_EQ(0, ob_fdatasync(f));
  ASSERT_EQ(0, ob_pread(f, buf, 5, 6, &n));
  EXPECT_EQ("WORLD", std::string(buf, n));
  EXPECT_EQ(0, ob_close_ex(f));
  EXPECT_EQ(EBADF, ob_read(f, buf, 4, &n));
  EXPECT_EQ(EBADF, ob_pwrite_nosync(f, "x", 1, 0, &n));
  EXPECT_EQ(EBADF, ob_fdatasync(f));
  u64 fsize = 0;
  u32 mtime = 0;
  ASSERT_EQ(0, ob_get_file_size_and_modified_time(dir.file("rw").c_str(), &fsize, &mtime));
  EXPECT_EQ(5000000001ull, fsize);
  EXPECT_GT(mtime, 1700000000u);
  EXPECT_EQ(-1, ob_get_file_size_and_modified_time(dir.file("none").c_str(), &fsize, &mtime));
}

// A gathered write of more pieces than one call takes (empty pieces among them) lands back to
// back at its offset, across the batch boundaries.
TEST(ObFsFile, GatheredWriteCrossesItsBatches) {
  TempDir dir;
  ob_file f;
  ASSERT_EQ(0, ob_open_ex(dir.file("gv").c_str(), OB_OPEN_RDWR_CREATE, &f));
  std::string source;
  for (int i = 0; i < 1000; ++i) source.push_back(static_cast<char>('a' + i * 7 % 26));
  std::vector<ob_iovec> pieces;
  size_t at = 0;
  for (u32 i = 0; at < source.size(); ++i) {
    u32 size = std::min<u32>(i % 9, static_cast<u32>(source.size() - at));  // 0 to 8 bytes
    pieces.push_back(ob_iovec{source.data() + at, size});
    at += size;
  }
  ASSERT_GT(pieces.size(), 2u * OB_IOV_BATCH);
  u32 n = 0;
  ASSERT_EQ(0, ob_pwritev_nosync(f, pieces.data(), static_cast<u32>(pieces.size()), 100, &n));
  EXPECT_EQ(source.size(), n);
  std::string back(source.size() + 100, '\0');
  ASSERT_EQ(0, ob_pread(f, back.data(), static_cast<u32>(back.size()), 0, &n));
  EXPECT_EQ(back.size(), n);
  EXPECT_EQ(std::string(100, '\0'), back.substr(0, 100)) << "written before its offset";
  EXPECT_EQ(source, back.substr(100));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_pwritev_nosync(f, nullptr, 1, 0, &n));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_pwritev_nosync(f, pieces.data(), 1, 0, nullptr));
  EXPECT_EQ(0, ob_pwritev_nosync(f, nullptr, 0, 0, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0, ob_close_ex(f));
  EXPECT_EQ(EBADF, ob_pwritev_nosync(f, pieces.data(), 1, 0, &n));
}

TEST(ObFsFile, EnlargeGrowsByAtMostOneMebibytePerCall) {
  TempDir dir;
  ob_file f;
  ASSERT_EQ(0, ob_open_ex(dir.file("big").c_str(), OB_OPEN_RDWR_CREATE, &f));
  const u64 target = 2621440;  // 2.5 MiB
  const u64 steps[] = {1048576, 2097152, 2621440, 2621440};
  u64 current = 0;
  for (u64 expected : steps) {
    ASSERT_EQ(0, ob_enlarge_file(f, target, &current));
    EXPECT_EQ(expected, current);
    u64 size = 0;
    ob_filesize(f, &size);
    EXPECT_EQ(expected, size);
  }
  ob_close_ex(f);
}

TEST(ObFsFile, RenameNeverReplaces) {
  TempDir dir;
  std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  ASSERT_TRUE(write_file(a, "A"));
  ASSERT_TRUE(write_file(b, "B"));
  EXPECT_EQ(-1, ob_rename_file(a.c_str(), b.c_str()));
  EXPECT_EQ("A", read_file(a));
  EXPECT_EQ("B", read_file(b));
  EXPECT_EQ(0, ob_rename_file(a.c_str(), c.c_str()));
  EXPECT_EQ(0, ob_file_exist(a.c_str()));
  EXPECT_EQ("A", read_file(c));
  EXPECT_EQ(ENOENT, ob_rename_file(a.c_str(), dir.file("d").c_str()));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_rename_file(nullptr, c.c_str()));
}

TEST(ObFsFile, CopyKeepsContentAndModeAndRefusesItself) {
  TempDir dir;
  std::string src = dir.file("src"), dst = dir.file("dst");
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
  ASSERT_TRUE(write_file(src, data));
  ASSERT_EQ(0, chmod(src.c_str(), 0600));
  ASSERT_EQ(0, ob_copy_file(src.c_str(), dst.c_str()));
  EXPECT_EQ(data, read_file(dst));
  struct stat st;
  ASSERT_EQ(0, stat(dst.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // An existing target (a backup copy made again) is replaced whole.
  ASSERT_TRUE(write_file(src, "short"));
  ASSERT_EQ(0, ob_copy_file(src.c_str(), dst.c_str()));
  EXPECT_EQ("short", read_file(dst));
  // Errors: the same path (also spelled otherwise), a second name of the same file, no source.
  std::string same = dir.path() + "//src";
  EXPECT_EQ(-1, ob_copy_file(src.c_str(), same.c_str()));
  ASSERT_EQ(0, link(src.c_str(), dir.file("hard").c_str()));
  EXPECT_EQ(-1, ob_copy_file(src.c_str(), dir.file("hard").c_str()));
  EXPECT_EQ("short", read_file(src));
  EXPECT_EQ(-1, ob_copy_file(dir.file("none").c_str(), dir.file("x").c_str()));
  EXPECT_EQ(0, ob_file_exist(dir.file("x").c_str()));
  EXPECT_EQ(-1, ob_copy_file(src.c_str(), dir.file("no/such/dir").c_str()));
  EXPECT_EQ(-1, ob_copy_file(dir.path().c_str(), dir.file("y").c_str()));  // a directory
}

TEST(ObFsDir, ModesExistenceAndParents) {
  mode_t old_mask = umask(002);
  TempDir dir;
  std::string deep = dir.path() + "/one\\two//three";
  ASSERT_EQ(0, ob_mkdir(deep.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat((dir.path() + "/one/two/three").c_str(), &st));
  EXPECT_EQ(0775u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((dir.path() + "/one").c_str(), &st));
  EXPECT_EQ(0775u, st.st_mode & 0777);
  EXPECT_EQ(0, ob_mkdir(deep.c_str()));  // exists: success
  EXPECT_EQ(1, ob_dir_exist(deep.c_str()));
  EXPECT_EQ(1, ob_file_exist_ex(deep.c_str(), 1));
  ASSERT_TRUE(write_file(dir.file("plain"), "x"));
  EXPECT_EQ(1, ob_file_exist(dir.file("plain").c_str()));
  EXPECT_EQ(0, ob_dir_exist(dir.file("plain").c_str()));
  EXPECT_EQ(EEXIST, ob_mkdir(dir.file("plain").c_str()));
  EXPECT_EQ(ENOTDIR, ob_mkdir(dir.file("plain/sub").c_str()));

  std::string absolute = dir.path() + "/p/q/r/";
  ASSERT_EQ(0, ob_ensure_path_exist(absolute.c_str()));
  EXPECT_EQ(1, ob_dir_exist(absolute.c_str()));
  EXPECT_EQ(0, ob_ensure_path_exist(absolute.c_str()));
  EXPECT_EQ(OB_ERR_NO_PARENT, ob_ensure_path_exist("nb-missing-top-dir/sub/"));
  EXPECT_EQ(0, ob_dir_exist("nb-missing-top-dir"));

  EXPECT_EQ(-1, ob_rmdir((dir.path() + "/p").c_str()));  // not empty
  EXPECT_EQ(0, ob_rmdir(absolute.c_str()));
  EXPECT_EQ(0, ob_dir_exist(absolute.c_str()));
  umask(old_mask);
}

TEST(ObFsDir, RecursiveRemovalNeverFollowsLinks) {
  TempDir outside;
  ASSERT_TRUE(write_file(outside.file("keep"), "precious"));
  TempDir dir;
  std::string root = dir.file("tree");
  ASSERT_EQ(0, ob_mkdir((root + "/a/b").c_str()));
  ASSERT_TRUE(write_file(root + "/a/b/f", "1"));
  ASSERT_TRUE(write_file(root + "/g", "2"));
  ASSERT_EQ(0, symlink(outside.path().c_str(), (root + "/a/link_dir").c_str()));
  ASSERT_EQ(0, symlink(outside.file("keep").c_str(), (root + "/link_file").c_str()));
  ASSERT_EQ(0, ob_recursive_rmdir((root + "/").c_str()));
  EXPECT_EQ(0, ob_file_exist(root.c_str()));
  EXPECT_EQ("precious", read_file(outside.file("keep")));

  // A link named as the directory itself is removed as a link, its target untouched.
  std::string link = dir.file("link");
  ASSERT_EQ(0, symlink(outside.path().c_str(), link.c_str()));
  EXPECT_NE(0, ob_recursive_rmdir((link + "/").c_str()));
  EXPECT_EQ(0, ob_delete_dir((link + "/").c_str()));
  EXPECT_EQ(0, ob_file_exist(link.c_str()));
  EXPECT_EQ("precious", read_file(outside.file("keep")));

  ASSERT_TRUE(write_file(dir.file("lone"), "x"));
  EXPECT_EQ(0, ob_delete_dir(dir.file("lone").c_str()));
  EXPECT_EQ(0, ob_file_exist(dir.file("lone").c_str()));
  ASSERT_EQ(0, ob_mkdir(dir.file("d/e").c_str()));
  EXPECT_EQ(0, ob_delete_dir(dir.file("d").c_str()));
  EXPECT_EQ(0, ob_file_exist(dir.file("d").c_str()));
  EXPECT_EQ(ENOENT, ob_delete_dir(dir.file("d").c_str()));
  EXPECT_EQ(ENOENT, ob_delete_file(dir.file("d").c_str()));
}

TEST(ObFsDir, WritableProbe) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("plain"), "x"));
  struct probe_case {
    std::string directory;
    s32 expected;
  };
  const probe_case cases[] = {
      {dir.path() + "/", 0},
      {dir.path() + "\\", 0},
      {dir.file("plain") + "/", ENOTDIR},  // a path under a file: fails for root as well
      {dir.file("missing") + "/", ENOENT},
      {"", -1},
  };
  for (const probe_case& c : cases) {
    EXPECT_EQ(c.expected, ob_test_path_writable(c.directory.c_str())) << c.directory;
    EXPECT_EQ(0, ob_file_exist(dir.file("kom_test_0").c_str())) << c.directory;
  }
  EXPECT_EQ(-1, ob_test_path_writable(nullptr));
  if (geteuid() != 0) {  // root writes into read-only directories
    ASSERT_EQ(0, ob_mkdir(dir.file("ro").c_str()));
    ASSERT_EQ(0, chmod(dir.file("ro").c_str(), 0555));
    EXPECT_EQ(EACCES, ob_test_path_writable((dir.file("ro") + "/").c_str()));
  }
}

TEST(ObFsDisk, FreeSpaceSeamAndReserve) {
  TempDir dir;
  u64 kib = 0;
  ASSERT_EQ(0, ob_get_free_disk(dir.path().c_str(), &kib));
  EXPECT_GT(kib, 0u);
  ob_test_set_free_disk_kib(20000);
  ASSERT_EQ(0, ob_get_free_disk(dir.path().c_str(), &kib));
  EXPECT_EQ(20000u, kib);
  EXPECT_EQ(0, ob_check_enough_free_disk(dir.path().c_str(), 9760));
  EXPECT_EQ(OB_ERR_NO_DISK_SPACE, ob_check_enough_free_disk(dir.path().c_str(), 9761));
  ob_test_set_free_disk_kib(0);
  EXPECT_EQ(OB_ERR_NO_DISK_SPACE, ob_check_enough_free_disk(dir.path().c_str(), 0));
  ob_test_set_free_disk_kib(-1);
  ASSERT_EQ(0, ob_get_free_disk(dir.path().c_str(), &kib));
  EXPECT_GT(kib, 0u);
  EXPECT_EQ(ENOENT, ob_get_free_disk(dir.file("missing").c_str(), &kib));
}

TEST(ObFsName, ValidityTable) {
  const std::pair<const char*, s32> cases[] = {
      {"movie.mkv", 1}, {"a b", 1}, {"..x", 1}, {"中文.txt", 1}, {"", 0}, {".", 0}, {"..", 0},
      {"a<b", 0}, {"a>b", 0}, {"a/b", 0}, {"a\\b", 0}, {"a|b", 0}, {"a:b", 0}, {"a\"b", 0},
      {"a*b", 0}, {"a?b", 0}, {"a\tb", 0}, {"a\rb", 0}, {"a\nb", 0},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(valid, ob_is_file_name_valid(name)) << name;
  EXPECT_EQ(0, ob_is_file_name_valid(nullptr));
}

TEST(ObFsFile, BufferedWriterFlushesAndPassesLargeDataThrough) {
  TempDir dir;
  ob_file f;
  ASSERT_EQ(0, ob_open_ex(dir.file("buffered").c_str(), OB_OPEN_RDWR_CREATE, &f));
  char buffer[8];
  u32 used = 0;
  ASSERT_EQ(0, ob_write_save_to_buffer(f, buffer, sizeof(buffer), &used, "abcde", 5));
  EXPECT_EQ(5u, used);
  EXPECT_EQ("", read_file(dir.file("buffered")));
  ASSERT_EQ(0, ob_write_save_to_buffer(f, buffer, sizeof(buffer), &used, "fgh", 3));  // exactly full
  EXPECT_EQ(8u, used);
  ASSERT_EQ(0, ob_write_save_to_buffer(f, buffer, sizeof(buffer), &used, "i", 1));
  EXPECT_EQ(1u, used);
  EXPECT_EQ("abcdefgh", read_file(dir.file("buffered")));
  ASSERT_EQ(0, ob_write_save_to_buffer(f, buffer, sizeof(buffer), &used, "0123456789", 10));
  EXPECT_EQ(0u, used);
  EXPECT_EQ("abcdefghi0123456789", read_file(dir.file("buffered")));
  ob_close_ex(f);
}

s32 failing_write(ob_file, const char*, u32, u32* count) {
  *count = 0;
  return ENOSPC;
}

TEST(ObFsFile, OverrideSlotInjectsWriteFailure) {
  TempDir dir;
  ob_file f;
  ASSERT_EQ(0, ob_open_ex(dir.file("w").c_str(), OB_OPEN_RDWR_CREATE, &f));
  ASSERT_EQ(0, ci_set(CI_FS_WRITE, reinterpret_cast<void*>(failing_write)));
  EXPECT_EQ(1, is_available_ci(CI_FS_WRITE));
  char buffer[4];
  u32 used = 3;
  memcpy(buffer, "abc", 3);
  EXPECT_EQ(ENOSPC, ob_write_save_to_buffer(f, buffer, sizeof(buffer), &used, "de", 2));
  EXPECT_EQ(3u, used);  // nothing lost: the buffer still holds its data
  ASSERT_EQ(0, ci_set(CI_FS_WRITE, nullptr));
  EXPECT_EQ(0, is_available_ci(CI_FS_WRITE));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ci_set(CI_SLOT_COUNT, nullptr));
  EXPECT_EQ(0, ob_write_save_to_buffer(f, buffer, sizeof(buffer), &used, "de", 2));
  EXPECT_EQ("abc", read_file(dir.file("w")));
  ob_close_ex(f);
}

}  // namespace
