// A test fixture for the file operations: a temporary directory with files of a chosen size
// (sparse), and the free-space seam set back after each test.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "interface/ob_fs.h"
#include "nb_test_support.h"

namespace nbfile {

constexpr unsigned long long MiB = 1048576;

class FileFixture : public ::testing::Test {
 protected:
  void TearDown() override { ob_test_set_free_disk_kib(-1); }

  std::string sized_file(const std::string& name, off_t size) {
    std::string path = dir_.file(name);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  static off_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  nbtest::TempDir dir_;
};

}  // namespace nbfile
