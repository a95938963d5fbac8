// The urgent log: its path rules, the head of every line, the critical error and its dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/ob_errcode.h"
#include "common/ob_logger.h"
#include "nb_test_support.h"

namespace {

// Runs the urgent log against real files: the fixture points it at a temporary directory, and the
// tests write through the library, read the whole file back and compare text. The path and the
// error word outlive a single call, so the fixture resets both after its tests, while the path
// test, which has no fixture, clears the path itself. parse_head checks the changing stamp of a
// line, which lets a test compare the message behind it exactly.
std::string urgent_path() {
  char path[OB_URGENT_PATH_SIZE];
  EXPECT_EQ(get_urgent_file_path(path, sizeof path), 0);
  return path;
}

class UrgentLog : public ::testing::Test {
 protected:
  // log.conf is never created; its directory is what counts, and log() looks there for
  // OB_URGENT_FILE_NAME.
  void SetUp() override { ASSERT_EQ(set_urgent_file_path(dir_.file("log.conf").c_str()), 0); }
  void TearDown() override {
    clear_urgent_file_path();
    // Needed when a failed ASSERT leaves the critical error test early: a word still set would
    // upset a later check for 0.
    set_critical_error(0);
  }
  std::string log() const { return nbtest::read_file(dir_.file(OB_URGENT_FILE_NAME)); }
  nbtest::TempDir dir_;
};

TEST(UrgentLogPath, TakesTheDirectoryOfTheConfigurationPath) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"/data/app/log.conf", "/data/app/de_urgent_file.txt"},
      {"log.conf", "./de_urgent_file.txt"},
      {"/data/logs/", "/data/logs/de_urgent_file.txt"},
      {"rel/dir/x", "rel/dir/de_urgent_file.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_urgent_file_path(c.given), 0);
    EXPECT_EQ(urgent_path(), c.expected) << c.given;
  }
  EXPECT_EQ(set_urgent_file_path(""), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(set_urgent_file_path(nullptr), OB_ERR_INVALID_ARGUMENT);
  // A directory that leaves no room for the file name keeps the path set before.
  std::string deep = "/" + std::string(500, 'd') + "/x";
  // The directory with its slash takes 502 characters and the file name 18 more, so 521 bytes with
  // the terminator would be needed.
  EXPECT_EQ(set_urgent_file_path(deep.c_str()), OB_ERR_BUFFER_TOO_SMALL);
  // This is the path from the last table row, the last call that succeeded.
  EXPECT_EQ(urgent_path(), "rel/dir/de_urgent_file.txt");
  clear_urgent_file_path();
  EXPECT_EQ(write_urgent_to_file("nothing"), -1);
  EXPECT_EQ(print_strace_to_file(), -1);
}

// Parses "[y-m-d h:m:s:ms,tid:pid]: " at the start of the line; the fields are not zero-padded.
// Gives the message after the head, or false when the head is malformed.
bool parse_head(const std::string& line, std::string* message) {
  // separators[i] follows field i; the seventh field, the milliseconds, is followed by ",tid:"
  // instead.
  const char separators[] = "-- :::";
  const long limits[][2] = {{1970, 9999}, {1, 12}, {1, 31}, {0, 23}, {0, 59}, {0, 60}, {0, 999}};
  size_t at = 0;
  if (line.compare(0, 1, "[") != 0) return false;
  ++at;
  for (int field = 0; field < 7; ++field) {
    size_t digits = 0;
    while (at + digits < line.size() && isdigit(static_cast<unsigned char>(line[at + digits])))
      ++digits;
    // A lone 0 passes, but 04 is refused.
    if (digits == 0 || (digits > 1 && line[at] == '0')) return false;
    long value = std::stol(line.substr(at, digits));
    if (value < limits[field][0] || value > limits[field][1]) return false;
    at += digits;
    if (field < 6) {
      char expected = separators[field];
      if (at >= line.size() || line[at] != expected) return false;
      ++at;
    }
  }
  const std::string tid = ",tid:" + std::to_string(getpid()) + "]: ";
  if (line.compare(at, tid.size(), tid) != 0) return false;
  *message = line.substr(at + tid.size());
  return true;
}

TEST_F(UrgentLog, LinesHaveTheStampAndThreadHead) {
  EXPECT_EQ(write_urgent_to_file("first %d %s", 7, "x"), 0);
  EXPECT_EQ(write_urgent_to_file("second"), 0);
  std::string text = log();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  size_t first_end = text.find('\n');
  std::string message;
  std::string first = text.substr(0, first_end);
  ASSERT_TRUE(parse_head(first, &message)) << first;
  EXPECT_EQ(message, "first 7 x");
  // The + 1 skips the first newline; the - 2 leaves out that newline and the final one.
  std::string second = text.substr(first_end + 1, text.size() - first_end - 2);
  ASSERT_TRUE(parse_head(second, &message)) << second;
  EXPECT_EQ(message, "second");
  // Month 04 fails on its leading zero, before the tid is ever compared.
  EXPECT_FALSE(parse_head("[2013-04-7 9:5:3:27,tid:1]: x", &message));  // the parser is strict
}

TEST_F(UrgentLog, LongMessagesAreCut) {
  std::string big(2000, 'm');
  EXPECT_EQ(write_urgent_to_file("%s", big.c_str()), 0);
  std::string text = log();
  size_t start = text.find("]: ") + 3;
  // The limit of 511 applies to the message alone, without the head and the newline.
  EXPECT_EQ(text.substr(start), std::string(511, 'm') + "\n");
}

TEST_F(UrgentLog, CriticalErrorWritesItsLineAndTheStack) {
  EXPECT_EQ(get_critical_error(), 0);
  set_critical_error(OB_ERR_NO_MEMORY);
  EXPECT_EQ(get_critical_error(), OB_ERR_NO_MEMORY);
  std::string text = log();
  EXPECT_NE(text.find("]: set_critical_error:1025\n"), std::string::npos);
  size_t start = text.find("***************print_strace start ********************\n");
  size_t end = text.find("***************print_strace end!********************\n\n");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(start, end);
  // The closing banner and its blank line must be the last thing in the file.
  EXPECT_EQ(end + strlen("***************print_strace end!********************\n\n"), text.size());
  // At least the caller's frame lies between the banners.
  std::string frames = text.substr(start, end - start);
  // frames begins with the opening banner, so one of the two newlines is the banner's and the
  // other belongs to a frame.
  EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 2);
  EXPECT_LE(std::count(frames.begin(), frames.end(), '\n'), 20);

  // Clearing the word logs nothing.
  size_t before = text.size();
  set_critical_error(0);
  EXPECT_EQ(get_critical_error(), 0);
  EXPECT_EQ(log().size(), before);
}

}  // namespace
