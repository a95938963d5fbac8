// The resume file's bytes: the golden image, the independent Python reader, the readers of
// versions 3 to 6 with damaged and cut files, and saves stopped at every step.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "data_manager/file_manager.h"
#include "data_manager/resume_file.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"
#include "resume_test_util.h"

namespace {

using resumetest::le32;
using resumetest::le64;
using resumetest::fields_text;
using resumetest::python_read;

resume_file_fields example_fields() {
  resume_file_fields f;
  f._version = 5;
  f._unit_size = 16384;
  f._file_size = 100000;
  f._bv_flag = 1;
  f._name = "movie.avi.bv";
  f._origin_url = "http://127.0.0.1/movie.avi";
  f._ref_url = "http://127.0.0.1/";
  f._block_size = 262144;
  f._ranges = {{0, 3}};
  return f;
}


std::string image_of(const resume_file_fields& f) {
  std::vector<char> image;
  EXPECT_EQ(resume_file_build_image(&f, &image), 0);
  return std::string(image.begin(), image.end());
}

TEST(ResumeFileImage, ExampleDownloadSavesTheDocumentedBytes) {
  const std::string expected = le32(5) + le32(16384) + le64(100000) + std::string(1, '\1') + le32(12) +
                               "movie.avi.bv" + le32(26) + "http://127.0.0.1/movie.avi" + le32(17) +
                               "http://127.0.0.1/" + le32(262144) + le32(20) + le32(0) + le32(1) + le32(0) +
                               le32(3) + le32(0);
  EXPECT_EQ(image_of(example_fields()), expected);
}

// The Python reader, written from the documentation alone, agrees with the engine on every form.
TEST(ResumeFileImage, PythonReaderParsesEverySavedForm) {
  nbtest::TempDir dir;
  std::vector<resume_file_fields> cases;
  cases.push_back(example_fields());
  resume_file_fields with_cid = example_fields();
  with_cid._cid_valid = 1;
  for (u32 i = 0; i < 20; ++i) with_cid._cid[i] = static_cast<u8>(0xA0 + i);
  with_cid._map_flag = 1;
  with_cid._map = {0x05};
  with_cid._ranges = {{0, 2}, {5, 7}, {100, 1}};
  cases.push_back(with_cid);
  resume_file_fields v6 = with_cid;
  v6._version = 6;
  v6._block_index_flag = 1;
  v6._name = "\xe6\x96\x87\xe4\xbb\xb6.bin.bv";  // a UTF-8 name
  cases.push_back(v6);
  resume_file_fields empty = example_fields();
  empty._file_size = 0;
  empty._ranges.clear();
  empty._origin_url.clear();
  empty._ref_url.clear();
  cases.push_back(empty);
  for (const resume_file_fields& f : cases) {
    const std::string path = dir.file("case.bv.cfg");
    ASSERT_TRUE(nbtest::write_file(path, image_of(f)));
    const std::string image = image_of(f);
    EXPECT_EQ(python_read(path), fields_text(f, static_cast<u32>(image.size())));
  }
}

TEST(ResumeFileImage, ParseGivesBackWhatWasBuilt) {
  resume_file_fields f = example_fields();
  f._version = 6;
  f._block_index_flag = 7;
  f._map_flag = 1;
  f._map = {0xFF, 0x01};
  const std::string image = image_of(f) + "trailing block index";
  resume_file_fields back;
  u32 consumed = 0;
  ASSERT_EQ(resume_file_parse(image.data(), static_cast<u32>(image.size()), &back, &consumed), 0);
  EXPECT_EQ(consumed, image.size() - std::strlen("trailing block index"));
  EXPECT_EQ(fields_text(back, consumed), fields_text(f, consumed));
}

// Old versions: no unit-size field, 65536-byte units, no map (version 3).
TEST(ResumeFileImage, OldVersionsReadInTheirOwnUnits) {
  std::string v3 = le32(3) + le64(0) + std::string(1, '\1') + le32(4) + "a.bv" + le32(0) + le32(0) + le32(262144) +
                   le32(20) + le32(0) + le32(1) + le32(1) + le32(2);
  resume_file_fields f;
  ASSERT_EQ(resume_file_parse(v3.data(), static_cast<u32>(v3.size()), &f, nullptr), 0);
  EXPECT_EQ(f._unit_size, 65536u);
  ASSERT_EQ(f._ranges.size(), 1u);
  range units = resume_file_convert_range(&f._ranges[0], f._unit_size, 16384, 0);
  EXPECT_EQ(units._index, 4u);
  EXPECT_EQ(units._num, 8u);  // units 4 to 11

  // (0, 1) of 65536 bytes for a file of 20000 bytes, which has two units of 16384.
  range stored{0, 1};
  range cut = resume_file_convert_range(&stored, 65536, 16384, 2);
  EXPECT_EQ(cut._index, 0u);
  EXPECT_EQ(cut._num, 2u);
  // Only whole units inside a stored range count, and a range past the end is dropped.
  range odd{1, 1};
  EXPECT_EQ(resume_file_convert_range(&odd, 10000, 16384, 0)._num, 0u);
  range late{3, 1};
  EXPECT_EQ(resume_file_convert_range(&late, 65536, 16384, 2)._num, 0u);
}

TEST(ResumeFileImage, DamagedFieldsAndCutFilesAreRefused) {
  const std::string good = image_of(example_fields());
  struct damage {
    size_t offset;
    std::string bytes;
    int expected;
  } cases[] = {
      {0, le32(7), RESUME_FILE_DAMAGED},           // version 7
      {0, le32(2), RESUME_FILE_DAMAGED},           // version 2
      {4, le32(0), RESUME_FILE_DAMAGED},           // unit size 0
      {17, le32(505), RESUME_FILE_DAMAGED},        // name too long
      {17, le32(0x7FFFFFF0), RESUME_FILE_DAMAGED}, // a length beyond any limit
  };
  for (const damage& d : cases) {
    std::string bad = good;
    bad.replace(d.offset, d.bytes.size(), d.bytes);
    resume_file_fields f;
    EXPECT_EQ(resume_file_parse(bad.data(), static_cast<u32>(bad.size()), &f, nullptr), d.expected) << d.offset;
  }
  // The content-id length sits after the name, the URLs and the block size.
  std::string bad = good;
  const size_t cid_len_at = 21 + 12 + 4 + 26 + 4 + 17 + 4;
  ASSERT_EQ(bad.substr(cid_len_at, 4), le32(20));
  bad.replace(cid_len_at, 4, le32(16));
  resume_file_fields f;
  EXPECT_EQ(resume_file_parse(bad.data(), static_cast<u32>(bad.size()), &f, nullptr), RESUME_FILE_DAMAGED);

  // A range count larger than the bytes that follow fails before anything is allocated.
  resume_file_fields many = example_fields();
  std::string huge = image_of(many);
  const size_t count_at = cid_len_at + 8;
  huge.replace(count_at, 4, le32(0x10000000));
  EXPECT_EQ(resume_file_parse(huge.data(), static_cast<u32>(huge.size()), &f, nullptr), OB_ERR_BUFFER_SHORT);

  // Every cut of a file with all optional parts fails cleanly.
  resume_file_fields full = example_fields();
  full._version = 6;
  full._cid_valid = 1;
  full._map_flag = 1;
  full._map = {1, 2, 3};
  const std::string whole = image_of(full);
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    resume_file_fields part;
    EXPECT_NE(resume_file_parse(whole.data(), static_cast<u32>(cut), &part, nullptr), 0) << cut;
  }
}

// ---- saves ----

// A fault seam that acts like a kill: from the chosen step on, every call fails without effect,
// and the step itself, when it is a write, leaves half its bytes behind.
struct kill_seam {
  static int steps;
  static int kill_at;
  static bool dead(int* step_out) {
    *step_out = steps++;
    return kill_at >= 0 && *step_out >= kill_at;
  }
  static s32 open_create(const char* path, void** handle) {
    int s;
    if (dead(&s)) return EIO;
    return resume_file_get_default()->open_create(path, handle);
  }
  static s32 write(void* handle, const char* data, u32 length, u32* written) {
    int s;
    if (dead(&s)) {
      if (s == kill_at && length > 1) resume_file_get_default()->write(handle, data, length / 2, written);
      return EIO;
    }
    return resume_file_get_default()->write(handle, data, length, written);
  }
  static s32 close(void* handle) {
    int s;
    // A killed process's files are closed by the system, with what reached them.
    const bool killed = dead(&s);
    const s32 ret = resume_file_get_default()->close(handle);
    return killed ? EIO : ret;
  }
  static s32 rename_replace(const char* from, const char* to) {
    int s;
    if (dead(&s)) return EIO;
    return resume_file_get_default()->rename_replace(from, to);
  }
  static s32 remove(const char* path) {
    int s;
    if (dead(&s)) return EIO;
    return resume_file_get_default()->remove(path);
  }
  static const resume_file_io* resume_file_get_default() {
    static resume_file_io defaults = [] {
      resume_file_set_io(nullptr);
      return *resume_file_get_io();
    }();
    return &defaults;
  }
};
int kill_seam::steps = 0;
int kill_seam::kill_at = -1;

class ResumeFileSave : public ::testing::Test {
 protected:
  void SetUp() override { kill_seam::resume_file_get_default(); }
  void TearDown() override { resume_file_set_io(nullptr); }
  nbtest::TempDir dir_;
};

TEST_F(ResumeFileSave, ASaveReplacesALongerFileWhole) {
  const std::string path = dir_.file("movie.avi.bv.cfg");
  resume_file_fields f = example_fields();
  f._ranges = {{0, 3}, {10, 2}, {20, 4}, {40, 1}};
  std::string first = image_of(f);
  ASSERT_EQ(resume_file_save(path.c_str(), first.data(), static_cast<u32>(first.size()), nullptr, nullptr), 0);
  f._ranges = {{0, 44}};
  std::string second = image_of(f);
  ASSERT_EQ(resume_file_save(path.c_str(), second.data(), static_cast<u32>(second.size()), nullptr, nullptr), 0);
  EXPECT_EQ(nbtest::read_file(path), second);  // no stale bytes after the new end
  EXPECT_FALSE(ob_file_exist((path + ".tmp").c_str()));
  EXPECT_EQ(python_read(path), fields_text(f, static_cast<u32>(second.size())));
}

TEST_F(ResumeFileSave, AppendWritesAfterTheImageAndItsFailureKeepsTheOldFile) {
  const std::string path = dir_.file("a.bv.cfg");
  const std::string old_image = image_of(example_fields());
  ASSERT_EQ(resume_file_save(path.c_str(), old_image.data(), static_cast<u32>(old_image.size()), nullptr, nullptr), 0);
  auto append_tail = [](void*, s32 fd) -> s32 {
    u32 n = 0;
    return ob_write(fd, "TAIL", 4, &n);
  };
  auto append_fail = [](void*, s32) -> s32 { return FM_ERR_BAD_BLOCK_INDEX; };
  resume_file_fields f = example_fields();
  f._ranges = {{0, 5}};
  const std::string image = image_of(f);
  EXPECT_EQ(resume_file_save(path.c_str(), image.data(), static_cast<u32>(image.size()),
                             append_fail, nullptr),
            FM_ERR_BAD_BLOCK_INDEX);
  EXPECT_EQ(nbtest::read_file(path), old_image);
  EXPECT_FALSE(ob_file_exist((path + ".tmp").c_str()));
  EXPECT_EQ(resume_file_save(path.c_str(), image.data(), static_cast<u32>(image.size()), append_tail, nullptr), 0);
  EXPECT_EQ(nbtest::read_file(path), image + "TAIL");
}

// A save killed at any step leaves the old image or the new one, never a mix; a stray ".tmp" is
// what resume_file_remove_stray clears.
TEST_F(ResumeFileSave, AKillAtAnyStepLeavesTheOldOrTheNewImage) {
  const std::string path = dir_.file("movie.avi.bv.cfg");
  const std::string old_image = image_of(example_fields());
  resume_file_fields f = example_fields();
  f._ranges = {{0, 6}};
  f._cid_valid = 1;
  const std::string new_image = image_of(f);
  static const resume_file_io seam = {kill_seam::open_create, kill_seam::write, kill_seam::close,
                                      kill_seam::rename_replace, kill_seam::remove};
  // A run without a kill counts the steps.
  resume_file_set_io(&seam);
  kill_seam::steps = 0;
  kill_seam::kill_at = -1;
  ASSERT_EQ(resume_file_save(path.c_str(), old_image.data(), static_cast<u32>(old_image.size()), nullptr, nullptr), 0);
  const int total = kill_seam::steps;
  ASSERT_GE(total, 4);
  bool saw_old = false;
  bool saw_new = false;
  for (int k = 0; k <= total; ++k) {
    resume_file_set_io(nullptr);
    ASSERT_EQ(resume_file_save(path.c_str(), old_image.data(), static_cast<u32>(old_image.size()), nullptr, nullptr), 0);
    resume_file_set_io(&seam);
    kill_seam::steps = 0;
    kill_seam::kill_at = k < total ? k : -1;
    resume_file_save(path.c_str(), new_image.data(), static_cast<u32>(new_image.size()), nullptr, nullptr);
    resume_file_set_io(nullptr);
    const std::string now = nbtest::read_file(path);
    EXPECT_TRUE(now == old_image || now == new_image) << "kill at step " << k;
    saw_old = saw_old || now == old_image;
    saw_new = saw_new || now == new_image;
    ASSERT_EQ(resume_file_remove_stray(path.c_str()), 0);
    EXPECT_FALSE(ob_file_exist((path + ".tmp").c_str()));
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

}  // namespace
