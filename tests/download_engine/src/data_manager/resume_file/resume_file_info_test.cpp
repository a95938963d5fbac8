// The resume file of a download: what a save of a file_info record writes, what a load gives
// back (versions, unit conversion, the checked map), the byte count, and resuming an old
// download with its temporary file.
#include <gtest/gtest.h>

#include <string>

#include "../../engine_test_env.h"
#include "../data_manager/fake_file_io.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_manager.h"
#include "data_manager/resume_file.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"
#include "resume_test_util.h"

namespace {

using resumetest::le32;
using resumetest::le64;
using enginetest::ptr;
using enginetest::R;


class ResumeFileInfoTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_data_manager_module(), 0);
    dir_ = tmp_.path() + "/";
    init_file_info(&fi_, this);
    file_info_set_user_name(&fi_, nullptr, dir_.c_str());
  }
  void TearDown() override {
    io_.pump();
    unit_file_info(&fi_);
    uninit_data_manager_module();
    EngineTest::TearDown();
  }
  // A record for a download of name with the given size and written units.
  void prepare(const char* name, u64 size, std::initializer_list<range> written) {
    file_info_set_final_file_name(&fi_, name);
    file_info_set_bv_flag(&fi_);
    file_info_set_origin_url(&fi_, "http://127.0.0.1/movie.avi", "http://127.0.0.1/");
    if (size != 0) {
      ASSERT_EQ(file_info_set_filesize(&fi_, size), 0);
    }
    for (const range& r : written) range_list_add_range(&fi_._writed_range, &r, nullptr, nullptr);
  }
  // A fresh record loading path.
  s32 load(file_info* into, const std::string& path) {
    init_file_info(into, this);
    file_info_set_user_name(into, nullptr, dir_.c_str());
    return file_info_load_from_cfg_file(into, path.c_str());
  }
  // Closes a loaded record's temporary file and tears the record down.
  void drop(file_info* loaded) {
    io_.pump();
    if (file_info_has_tmp_file(loaded)) {
      file_info_close_tmp_file(loaded);
      io_.pump();
    }
    unit_file_info(loaded);
  }
  std::string path(const std::string& name) const { return dir_ + name; }

  nbtest::TempDir tmp_;
  std::string dir_;
  dmtest::FakeFileIo io_;
  file_info fi_{};
};

TEST_F(ResumeFileInfoTest, TheExampleDownloadSavesTheDocumentedBytes) {
  prepare("movie.avi.bv", 100000, {R(0, 3)});
  ASSERT_EQ(file_info_save_to_cfg_file(&fi_), 1);
  const std::string expected = le32(5) + le32(16384) + le64(100000) + std::string(1, '\1') + le32(12) +
                               "movie.avi.bv" + le32(26) + "http://127.0.0.1/movie.avi" + le32(17) +
                               "http://127.0.0.1/" + le32(262144) + le32(20) + le32(0) + le32(1) + le32(0) +
                               le32(3) + le32(0);
  const std::string cfg = path("movie.avi.bv.cfg");
  EXPECT_EQ(nbtest::read_file(cfg), expected);
  EXPECT_NE(resumetest::python_read(cfg).find("ranges=0:3\nmap=-\n"), std::string::npos);
}

TEST_F(ResumeFileInfoTest, ASaveAndLoadGiveBackTheWrittenRangesAndTheHubsMap) {
  const u64 size = 5ull * 1048576;  // 20 blocks of 256 KiB
  prepare("big.bin.bv", size, {R(0, 64), R(100, 60)});
  std::vector<u8> hashes(20 * 20, 0);
  ASSERT_EQ(file_info_set_hub_return_info(&fi_, size, 0, hashes.data(), 20, 262144), 0);
  file_info_add_check_done_range(&fi_, ptr(R(0, 64)));
  ASSERT_EQ(file_info_save_to_cfg_file(&fi_), 1);
  const std::string cfg = path("big.bin.bv.cfg");
  EXPECT_NE(resumetest::python_read(cfg).find("ranges=0:64,100:60\nmap=0f0000\n"), std::string::npos);
  file_info back{};
  ASSERT_EQ(load(&back, cfg), 1);
  EXPECT_TRUE(file_info_range_is_write(&back, ptr(R(0, 64))));
  EXPECT_TRUE(file_info_range_is_recv(&back, ptr(R(100, 60))));
  EXPECT_TRUE(file_info_range_is_check(&back, ptr(R(0, 64))));
  EXPECT_FALSE(file_info_range_is_check(&back, ptr(R(112, 16))));
  EXPECT_EQ(back._bcid_map_from_cfg, 1u);
  EXPECT_EQ(file_info_get_report_para(&back)[FI_STAT_PRESENT_AT_LOAD], 124u * 16384);
  EXPECT_EQ(file_info_get_downsize_from_cfg_file(cfg.c_str()), 124u * 16384);
  drop(&back);

  // Fewer ranges next time: the new ranges load.
  range_list_clear(&fi_._writed_range);
  range_list_add_range(&fi_._writed_range, ptr(R(0, 16)), nullptr, nullptr);
  ASSERT_EQ(file_info_save_to_cfg_file(&fi_), 1);
  file_info again{};
  ASSERT_EQ(load(&again, cfg), 1);
  EXPECT_EQ(range_list_size(&again._writed_range), 1u);
  EXPECT_EQ(range_list_get_total_num(&again._writed_range), 16u);
  drop(&again);
}

// Stored files of older versions and odd contents, loaded into a record.
TEST_F(ResumeFileInfoTest, LoadingConvertsUnitsAndRestoresTheCheckedMap) {
  const std::string head_v3 = le32(3);
  auto body = [](u64 size, const std::string& name, std::initializer_list<range> ranges) {
    std::string s = le64(size) + std::string(1, '\1') + le32(static_cast<u32>(name.size())) + name + le32(0) + le32(0) +
                    le32(262144) + le32(20) + le32(0) + le32(static_cast<u32>(ranges.size()));
    for (const range& r : ranges) s += le32(r._index) + le32(r._num);
    return s;
  };
  struct loaded {
    std::string bytes;
    u32 first, num;      // the written units expected
    u32 checked_blocks;  // blocks expected checked
  } cases[] = {
      {head_v3 + body(0, "a.bv", {R(1, 2)}), 4, 8, 0},
      {head_v3 + body(20000, "b.bv", {R(0, 1)}), 0, 2, 1},  // the file has two units
      // Version 5, 20 blocks all written, a map of one byte: blocks 0 to 7 at most.
      {le32(5) + le32(16384) + body(5ull * 1048576, "c.bv", {R(0, 320)}) + le32(1) + le32(1) + std::string(1, '\xff'),
       0, 320, 8},
  };
  for (const loaded& c : cases) {
    const std::string cfg = path("case.bv.cfg");
    ASSERT_TRUE(nbtest::write_file(cfg, c.bytes));
    file_info back{};
    ASSERT_EQ(load(&back, cfg), 1) << c.first;
    EXPECT_EQ(range_list_size(&back._writed_range), 1u);
    ASSERT_NE(back._writed_range._head_node, nullptr);
    EXPECT_EQ(back._writed_range._head_node->_range._index, c.first);
    EXPECT_EQ(back._writed_range._head_node->_range._num, c.num);
    u32 checked = 0;
    for (u32 b = 0; b < back._bcid._bcid_num; ++b) checked += file_info_block_is_checked(&back, b) ? 1 : 0;
    EXPECT_EQ(checked, c.checked_blocks) << c.first;
    drop(&back);
  }
}

TEST_F(ResumeFileInfoTest, DamagedOrCutFilesFailToLoad) {
  prepare("movie.avi.bv", 100000, {R(0, 3)});
  ASSERT_EQ(file_info_save_to_cfg_file(&fi_), 1);
  const std::string whole = nbtest::read_file(path("movie.avi.bv.cfg"));
  const std::string cfg = path("cut.bv.cfg");
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    ASSERT_TRUE(nbtest::write_file(cfg, whole.substr(0, cut)));
    file_info back{};
    EXPECT_EQ(load(&back, cfg), 0) << cut;
    EXPECT_EQ(file_info_get_downsize_from_cfg_file(cfg.c_str()), 0u) << cut;
    drop(&back);
  }
  EXPECT_EQ(file_info_get_downsize_from_cfg_file(path("missing.bv.cfg").c_str()), 0u);
}

class OpenOldFileTest : public ResumeFileInfoTest {
 protected:
  void SetUp() override {
    ResumeFileInfoTest::SetUp();
    ASSERT_EQ(dm_init_data_manager(&dm_, nullptr), 0);
    dm_set_file_info(&dm_, nullptr, dir_.c_str(), "http://127.0.0.1/movie.avi", nullptr);
  }
  void TearDown() override {
    dm_unit_data_manager(&dm_);
    ResumeFileInfoTest::TearDown();
  }
  data_manager dm_{};
};

TEST_F(OpenOldFileTest, AWholePairResumesAndAStraySaveIsRemoved) {
  prepare("movie.avi.bv", 100000, {R(0, 3)});
  ASSERT_EQ(file_info_save_to_cfg_file(&fi_), 1);
  ASSERT_TRUE(nbtest::write_file(path("movie.avi.bv"), std::string(100000, 'x')));
  ASSERT_TRUE(nbtest::write_file(path("movie.avi.bv.cfg.tmp"), "torn"));
  EXPECT_EQ(dm_open_old_file(&dm_, path("movie.avi.bv.cfg").c_str()), 0);
  EXPECT_FALSE(ob_file_exist(path("movie.avi.bv.cfg.tmp").c_str()));
  EXPECT_EQ(dm_get_writed_data_size(&dm_), 3u * 16384);
  EXPECT_EQ(dm_get_file_size(&dm_), 100000u);
}

// A resumed download knows its size from the resume file: it takes the CID ranges of that size,
// so that its CID is computed only once the parts the CID reads are written (with none, every
// part counted as written and the CID was taken from a file whose missing parts read as zeros).
TEST_F(OpenOldFileTest, AResumedDownloadTakesTheCidRangesOfItsSize) {
  for (u64 size : {u64{100000}, u64{1} << 20, (u64{5} << 30) + 7}) {
    const std::string bv = "movie" + std::to_string(size) + ".avi.bv";
    prepare(bv.c_str(), size, {R(0, 2)});
    ASSERT_EQ(file_info_save_to_cfg_file(&fi_), 1) << size;
    ASSERT_TRUE(nbtest::write_file(path(bv), "x"));
    data_manager dm{};
    ASSERT_EQ(dm_init_data_manager(&dm, nullptr), 0);
    dm_set_file_info(&dm, nullptr, dir_.c_str(), "http://127.0.0.1/movie.avi", nullptr);
    ASSERT_EQ(dm_open_old_file(&dm, path(bv + ".cfg").c_str()), 0) << size;
    range_list want;
    range_list_init(&want);
    compute_3part_range_list(size, &want);
    EXPECT_NE(range_list_size(&want), 0u);
    EXPECT_EQ(range_list_size(&dm._cid_range_list), range_list_size(&want)) << size;
    EXPECT_TRUE(range_list_is_contained(&dm._cid_range_list, &want)) << size;
    u8 cid[20] = {};
    EXPECT_EQ(dm_get_cid(&dm, cid), 0) << size;
    range_list_clear(&want);
    io_.pump();
    dm_unit_data_manager(&dm);
    io_.pump();
  }
}

TEST_F(OpenOldFileTest, WhatIsDeletedWhenThePairIsNotWhole) {
  const std::string bv = path("movie.avi.bv");
  const std::string cfg = path("movie.avi.bv.cfg");
  // No resume file: the temporary file goes.
  ASSERT_TRUE(nbtest::write_file(bv, "data"));
  EXPECT_EQ(dm_open_old_file(&dm_, cfg.c_str()), DM_ERR_NO_OLD_FILE);
  EXPECT_FALSE(ob_file_exist(bv.c_str()));
  // No temporary file: the resume file is left alone.
  prepare("movie.avi.bv", 100000, {R(0, 3)});
  ASSERT_EQ(file_info_save_to_cfg_file(&fi_), 1);
  EXPECT_EQ(dm_open_old_file(&dm_, cfg.c_str()), DM_ERR_NO_OLD_FILE);
  EXPECT_TRUE(ob_file_exist(cfg.c_str()));
  // An unreadable resume file: both go.
  ASSERT_TRUE(nbtest::write_file(bv, "data"));
  ASSERT_TRUE(nbtest::write_file(cfg, le32(7) + "garbage"));
  EXPECT_EQ(dm_open_old_file(&dm_, cfg.c_str()), DM_ERR_NO_OLD_FILE);
  EXPECT_FALSE(ob_file_exist(bv.c_str()));
  EXPECT_FALSE(ob_file_exist(cfg.c_str()));
  // A path too long to be a resume file.
  EXPECT_EQ(dm_open_old_file(&dm_, std::string(1017, 'a').c_str()), DM_ERR_NO_OLD_FILE);
}

}  // namespace
