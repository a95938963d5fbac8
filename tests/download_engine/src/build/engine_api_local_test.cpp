// The engine API's calls that need no engine: removing a download's files on a detached worker
// and taking an eD2k link apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "build/engine_api.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "nb_test_support.h"

namespace {

// Holds a private directory that serves both as the log's home and as the download directory. Each
// test makes small files there, asks for a removal and looks at which names are left.
class RemoveTmpFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ko_os_init(dir_.file("log.conf").c_str()), 0); }
  void TearDown() override { ko_os_uninit(); }

  bool exists(const std::string& name) const { return access(dir_.file(name).c_str(), F_OK) == 0; }
  void make(const std::string& name) const { ASSERT_TRUE(nbtest::write_file(dir_.file(name), "x")); }
  // The worker runs detached: wait (bounded) until the named file is gone.
  bool gone(const std::string& name) const {
    // At most 500 waits of 10 ms, about 5 s, so a removal that never happens fails the test
    // instead of hanging it.
    for (int i = 0; i < 500; ++i) {
      if (!exists(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  nbtest::TempDir dir_;
};

TEST_F(RemoveTmpFile, AFinishedFileAloneIsDeleted) {
  make("movie.mkv");
  make("movie.mkv.bv");
  make("movie.mkv.bv.cfg");
  ASSERT_EQ(ko_remove_tmp_file(dir_.path().c_str(), "movie.mkv"), 0);
  EXPECT_TRUE(gone("movie.mkv"));
  // Once the finished file went, the worker is done with the others; give it a moment anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(exists("movie.mkv.bv"));
  EXPECT_TRUE(exists("movie.mkv.bv.cfg"));
}

TEST_F(RemoveTmpFile, AnUnfinishedDownloadLosesItsTemporaryAndResumeFiles) {
  make("a.iso.bv");
  make("a.iso.bv.cfg");
  make("a.iso.bv.cfg.tmp");  // left by an interrupted save of the resume file
  // Another download in the same directory, which must survive the removal of a.iso.
  make("b.iso.bv");
  // The directory is accepted with a '/' at its end as well as without one, as in the test above.
  const std::string with_slash = dir_.path() + "/";
  ASSERT_EQ(ko_remove_tmp_file(with_slash.c_str(), "a.iso"), 0);
  EXPECT_TRUE(gone("a.iso.bv"));
  EXPECT_TRUE(gone("a.iso.bv.cfg"));
  EXPECT_TRUE(gone("a.iso.bv.cfg.tmp"));
  EXPECT_TRUE(exists("b.iso.bv"));
}

TEST_F(RemoveTmpFile, BadArgumentsAreRefused) {
  const std::string dir = dir_.path();
  // A directory of 511 characters, made of components that the file system accepts.
  std::string long_dir = dir;
  // Each turn adds a '/' and up to 200 characters, and the - 1 leaves room for that '/'. From 432
  // characters the last component gets min(200, 78) = 78, and 432 + 1 + 78 = 511.
  while (long_dir.size() < 511) {
    long_dir += "/" + std::string(std::min<size_t>(200, 511 - long_dir.size() - 1), 'd');
    ASSERT_EQ(::mkdir(long_dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(long_dir.size(), 511u);
  // The same existing directory written with 512 characters, so its length is the reason for the
  // refusal, not a missing directory.
  const std::string too_long_dir = long_dir + "/";
  const std::string name503(503, 'n');
  const std::string name504(504, 'n');
  struct Case {
    const char* dir;
    const char* name;
    int expected;
  } cases[] = {
      {nullptr, "a", KO_ERR_INVALID_ARGUMENT},
      {"/no/such/directory", "a", KO_ERR_INVALID_ARGUMENT},
      {too_long_dir.c_str(), "a", KO_ERR_INVALID_ARGUMENT},
      {dir.c_str(), nullptr, KO_ERR_INVALID_ARGUMENT},
      {dir.c_str(), "", KO_ERR_INVALID_ARGUMENT},
      {dir.c_str(), "a/b", KO_ERR_INVALID_ARGUMENT},
      {dir.c_str(), "a:b", KO_ERR_INVALID_ARGUMENT},
      {dir.c_str(), "a\r\nb", KO_ERR_INVALID_ARGUMENT},
      {dir.c_str(), name504.c_str(), KO_ERR_INVALID_ARGUMENT},
      {dir.c_str(), name503.c_str(), 0},
      {long_dir.c_str(), "a", 0},
  };
  // The last two rows name files that do not exist and still expect 0: the answer says that the
  // arguments were accepted, not that a file was deleted.
  for (const Case& c : cases) {
    EXPECT_EQ(ko_remove_tmp_file(c.dir, c.name), c.expected)
        << (c.dir ? c.dir : "(null)") << " " << (c.name ? std::string(c.name).substr(0, 20) : "(null)");
  }
}

TEST(ExtractEd2kUrl, CopiesWhatTheLinkParserGives) {
  const std::string name(300, 'v');
  const std::string link = "ed2k://|file|" + name + ".avi|734003200|0123456789ABCDEF0123456789abcdef|" +
                           "h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567|s=http://127.0.0.1/mirror/v.avi|/";
  t_kom_ed2k_url_info info;
  // A non-zero fill shows any checked field that the call leaves unwritten.
  std::memset(&info, 0x5A, sizeof(info));
  ASSERT_EQ(ko_extract_ed2k_url(link.c_str(), &info), 0);
  EXPECT_EQ(std::string(info._file_name), name.substr(0, 255));  // cut to the record's 255
  EXPECT_EQ(info._file_size, 734003200u);
  const u8 hash[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                       0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // The link spells the second half of the hash in lower case, and both halves give the same eight
  // bytes.
  EXPECT_EQ(std::memcmp(info._file_id, hash, 16), 0);
  // "ABCDEFGH" in base32 is 00 44 32 14 C7.
  const u8 aich_head[5] = {0x00, 0x44, 0x32, 0x14, 0xC7};
  // Eight base32 characters of 5 bits each make these 5 bytes.
  EXPECT_EQ(std::memcmp(info._aich_hash, aich_head, 5), 0);
  EXPECT_STREQ(info._sources, "http://127.0.0.1/mirror/v.avi");
}

TEST(ExtractEd2kUrl, AParserErrorComesBackWithTheRecordCleared) {
  t_kom_ed2k_url_info info;
  std::memset(&info, 0x5A, sizeof(info));
  // The link's size field is 0, which the parser refuses.
  EXPECT_EQ(ko_extract_ed2k_url("ed2k://|file|a.avi|0|0123456789ABCDEF0123456789ABCDEF|/", &info), -1);
  const t_kom_ed2k_url_info zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0);
  EXPECT_EQ(ko_extract_ed2k_url(nullptr, &info), -1);
}

}  // namespace
