// The sub-file manager's set-up over a temporary data directory (what lies on disk for each
// selected file), its getters and path limits, and the chunks of a file larger than the budget
// as a recording data manager sees them.
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../data_manager/resume_file/resume_test_util.h"
#include "../../engine_test_env.h"
#include "../torrent_builder.h"
#include "data_manager/data_manager.h"
#include "data_manager/file_info.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"

namespace {

using namespace torrenttest;
using resumetest::le32;
using resumetest::le64;

struct Recorder {
  std::vector<std::string> calls;
  static int add(void* owner, u32 index, const range* r) {
    static_cast<Recorder*>(owner)->calls.push_back("add " + std::to_string(index) + " " +
                                                   std::to_string(r->_index) + "+" + std::to_string(r->_num));
    return 0;
  }
  static int del(void* owner, u32 index, const range* r) {
    static_cast<Recorder*>(owner)->calls.push_back("delete " + std::to_string(index) + " " +
                                                   std::to_string(r->_index) + "+" + std::to_string(r->_num));
    return 0;
  }
  static int stopped(void* owner) {
    static_cast<Recorder*>(owner)->calls.push_back("stopped");
    return 0;
  }
};

const bfm_data_manager_ops kOps{Recorder::add, Recorder::del, Recorder::stopped};

class SubFileManagerTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_tp_module(), 0);
    ASSERT_EQ(init_data_manager_module(), 0);
    bfm_set_data_manager_ops(&kOps);
    data_ = dir_.path() + "/data/";
  }
  void TearDown() override {
    if (live_) bfm_uninit_struct(&m_);
    tp_destroy(tp_);
    bfm_set_data_manager_ops(nullptr);
    uninit_data_manager_module();
    uninit_tp_module();
    EngineTest::TearDown();
  }
  void parse(const std::string& torrent) {
    tp_destroy(tp_);
    tp_ = nullptr;
    const std::string path = dir_.file("t" + std::to_string(count_++) + ".torrent");
    ASSERT_TRUE(nbtest::write_file(path, torrent));
    ASSERT_EQ(tp_create(&tp_, 0, nullptr), 0);
    tp_set_exist_seed_title_name(tp_, "t", 1);
    ASSERT_EQ(tp_task_parse_seed(tp_, path.c_str()), 0);
  }
  int set_up(const std::vector<u32>& selected, const std::string& data_path) {
    if (live_) bfm_uninit_struct(&m_);
    const int ret = bfm_init_struct(&m_, &rec_, tp_, selected.data(), static_cast<u32>(selected.size()),
                                    data_path.c_str(), static_cast<u32>(data_path.size()));
    live_ = ret == 0;
    return ret;
  }
  void put(const std::string& relative, const std::string& bytes) {
    const std::string path = data_ + relative;
    ob_mkdir(path.substr(0, path.rfind('/') + 1).c_str());
    ASSERT_TRUE(nbtest::write_file(path, bytes));
  }
  bool exists(const std::string& relative) { return ob_file_exist((data_ + relative).c_str()) != 0; }

  // A resume file that claims units 0 to 2 written of a download of `size` bytes.
  static std::string resume_file(const std::string& name, u64 size) {
    return le32(5) + le32(16384) + le64(size) + std::string(1, '\1') + le32(static_cast<u32>(name.size())) +
           name + le32(0) + le32(0) + le32(262144) + le32(20) + le32(0) + le32(1) + le32(0) + le32(3) +
           le32(0);
  }

  nbtest::TempDir dir_;
  std::string data_;
  int count_ = 0;
  torrent_parser* tp_ = nullptr;
  bt_file_manager m_{};
  bool live_ = false;
  Recorder rec_;
};

TEST_F(SubFileManagerTest, SetUpFindsWhatLiesOnDisk) {
  parse(multi_torrent("t", {{{"empty"}, 0},
                            {{"done.bin"}, 5000},
                            {{"wrong.bin"}, 5000},
                            {{"d", "resume.bin"}, 100000},
                            {{"orphan.bin"}, 70000},
                            {{"fresh.bin"}, 20000},
                            {{"unselected"}, 3}}));
  put("t/done.bin", std::string(5000, 'a'));
  put("t/wrong.bin", std::string(4999, 'a'));
  put("t/d/resume.bin.bv", std::string(100000, 'b'));
  put("t/d/resume.bin.bv.cfg", resume_file("resume.bin.bv", 100000));
  put("t/orphan.bin.bv.cfg", resume_file("orphan.bin.bv", 70000));
  ASSERT_EQ(set_up({0, 1, 2, 3, 4, 5}, data_.substr(0, data_.size() - 1)), 0);  // no '/': one is added

  struct Expect {
    u32 index;
    s32 status;
    u64 received;
    u32 percent;
  } expect[] = {{0, BFM_FINISHED, 0, 100},   {1, BFM_FINISHED, 5000, 100},
                {2, BFM_WAITING, 0, 0},      {3, BFM_WAITING, 3 * 16384, 49},
                {4, BFM_WAITING, 0, 0},      {5, BFM_WAITING, 0, 0}};
  for (const Expect& e : expect) {
    SCOPED_TRACE(e.index);
    EXPECT_EQ(bfm_get_file_status(&m_, e.index), e.status);
    EXPECT_EQ(bfm_get_sub_file_download_data_size(&m_, e.index), e.received);
    EXPECT_EQ(bfm_get_sub_file_writed_data_size(&m_, e.index), e.received);
    EXPECT_EQ(bfm_get_sub_file_percent(&m_, e.index), e.percent);
    EXPECT_EQ(bfm_get_file_err_code(&m_, e.index), 0);
  }
  EXPECT_TRUE(exists("t/empty"));              // created at set-up
  EXPECT_FALSE(exists("t/wrong.bin"));         // another size: downloaded again
  EXPECT_TRUE(exists("t/d/resume.bin.bv"));    // resumes
  EXPECT_FALSE(exists("t/orphan.bin.bv.cfg"));  // a resume file without its data starts fresh
  EXPECT_EQ(bfm_get_file_status(&m_, 6), BT_ERR_FILE_INDEX);
  EXPECT_EQ(bfm_get_sub_file_size(&m_, 6), 0u);
  EXPECT_EQ(bfm_get_total_file_download_data_size(&m_), 5000u + 3 * 16384);
  EXPECT_EQ(bfm_get_total_file_writed_data_size(&m_), 5000u + 3 * 16384);
  EXPECT_EQ(bfm_get_total_file_percent(&m_), (5000u + 3 * 16384) * 100 / 200000);
  EXPECT_EQ(bfm_get_total_file_size(&m_), 200003u);
  EXPECT_EQ(m_._all_finished, 0u);
  EXPECT_EQ(bfm_get_sub_file_type(&m_, 1), 1);  // ".bin"
  EXPECT_EQ(bfm_get_sub_file_type(&m_, 0), 2);
  u64 server = 9, peer = 9, cdn = 9, cloud = 9;
  ASSERT_EQ(bfm_get_sub_file_dl_size(&m_, 3, &server, &peer, &cdn, &cloud), 0);
  EXPECT_EQ(server + peer + cdn + cloud, 0u);
  EXPECT_EQ(bfm_get_sub_file_dl_size(&m_, 6, &server, nullptr, nullptr, nullptr), BT_ERR_FILE_INDEX);

  ASSERT_EQ(bfm_uninit_struct(&m_), 0);
  live_ = false;
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"stopped"});

  // Only finished files selected: the whole task is finished at set-up.
  ASSERT_EQ(set_up({0, 1}, data_), 0);
  EXPECT_EQ(m_._all_finished, 1u);
  EXPECT_EQ(set_up({7}, data_), BT_ERR_FILE_INDEX);
  EXPECT_EQ(set_up({1, 1}, data_), BT_ERR_FILE_INDEX);  // a repeated index
}

TEST_F(SubFileManagerTest, PathLimits) {
  // data path + "t/" + name: a final path of exactly 1015 bytes is taken, 1016 is refused.
  const std::string data = data_;
  const size_t fixed = data.size() + 2;
  const std::string d(250, 'd'), e(250, 'e');  // directories of 502 bytes (the parser's room: 512)
  const std::string fits(1015 - fixed - (d.size() + e.size() + 2), 'n');
  parse(multi_torrent("t", {{{d, e, fits}, 1}, {{d, e, fits + "x"}, 1}}));
  ASSERT_EQ(set_up({0}, data), 0);
  char path[1100];
  ASSERT_EQ(bfm_get_final_path(&m_, 0, path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path).size(), 1015u);
  EXPECT_EQ(set_up({1}, data), FILE_INFO_TOO_LONG);
  EXPECT_EQ(set_up({0}, std::string(511, 'p')), FILE_INFO_TOO_LONG);  // no room for the '/'
}

TEST_F(SubFileManagerTest, BigFilesAreHandedOutInChunks) {
  parse(multi_torrent("t", {{{"big"}, 1ll << 30}, {{"small"}, 100000}}, 1 << 20));
  ASSERT_EQ(set_up({0, 1}, data_), 0);
  bt_sub_file* big = bfm_get_sub_file(&m_, 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(bfm_update_big_file_downloading_range(&m_), 0);  // no big file yet
  ASSERT_EQ(bfm_add_file_downloading_range(&m_, big), 0);
  ASSERT_EQ(bfm_add_file_downloading_range(&m_, bfm_get_sub_file(&m_, 1)), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bfm_update_big_file_downloading_range(&m_), 1);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{
                            "add 0 0+19200", "add 1 0+7", "delete 0 0+19200", "add 0 19200+19200",
                            "delete 0 19200+19200", "add 0 38400+19200", "delete 0 38400+19200",
                            "add 0 57600+7936"}));  // 65,536 units; the fourth call finds none left
  // A budget of 20 units over a 50-unit file.
  settings_set_int_item("bt.max_cur_downloading_size", 20 * 16384);
  bfm_init_module();
  parse(multi_torrent("t", {{{"f"}, 50 * 16384 - 5}}));
  ASSERT_EQ(set_up({0}, data_), 0);
  rec_.calls.clear();
  ASSERT_EQ(bfm_add_file_downloading_range(&m_, bfm_get_sub_file(&m_, 0)), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bfm_update_big_file_downloading_range(&m_), 1);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"add 0 0+20", "delete 0 0+20", "add 0 20+20",
                                                   "delete 0 20+20", "add 0 40+10"}));
  settings_set_int_item("bt.max_cur_downloading_size", 314572800);
  bfm_init_module();
}

}  // namespace
