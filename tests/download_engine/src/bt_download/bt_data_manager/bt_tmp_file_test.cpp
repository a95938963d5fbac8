// The tmp file over the scripted file manager and a temporary directory: which pieces it takes,
// block reuse, one node per unit, its state file (round trip checked by an independent reader,
// and each way of being refused), deletion after success, and failed writes and creates.
#include "bt_download/bt_data_manager/bt_tmp_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../data_manager/file_info/fake_file_manager.h"
#include "../../data_manager/file_info/file_info_fixture.h"
#include "../../data_manager/resume_file/resume_test_util.h"
#include "../../engine_test_env.h"
#include "../torrent_builder.h"
#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"

namespace {

using namespace torrenttest;
using resumetest::le32;
using fitest::Ranges;
using fitest::ranges_of;

constexpr u32 kUnit = 16384;

struct Writes {
  std::vector<std::pair<u32, s32>> done;  // unit, result
  static void cb(void* user, s32 result, const range* r) {
    static_cast<Writes*>(user)->done.emplace_back(r->_index, result);
  }
};

struct Reads {
  std::vector<std::pair<s32, std::string>> done;  // result, bytes
  static void cb(void* user, range_data_buffer* node, s32 result, u32 length) {
    static_cast<Reads*>(user)->done.emplace_back(result, std::string(node->_data_ptr, result == 0 ? length : 0));
  }
};

// Files of 40000, 100000 and 30000 bytes with 32 KiB pieces: units 0-2, 3-9 and 10-11 of the
// padded space; the pieces straddling a boundary are 1 (units 2-4) and 4 (units 8-11).
class TmpFileTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    settings_set_int_item("data_buffer.max_alloc_buffer_size", 16 << 20);
    ASSERT_EQ(dm_data_buffer_init(), 0);
    ASSERT_EQ(init_range_data_buffer_slab(), 0);
    ASSERT_EQ(init_tp_module(), 0);
    ASSERT_EQ(brs_init_module(), 0);
    fm_ = std::make_unique<fakefm::FakeFileManager>();
    dir_path_ = dir_.path() + "/";
    const std::string path = dir_.file("t.torrent");
    ASSERT_TRUE(nbtest::write_file(path, multi_torrent("t", {{{"a"}, 40000}, {{"b"}, 100000}, {{"c"}, 30000}}, 32768)));
    ASSERT_EQ(tp_create(&tp_, 0, nullptr), 0);
    tp_set_exist_seed_title_name(tp_, "t", 1);
    ASSERT_EQ(tp_task_parse_seed(tp_, path.c_str()), 0);
    const u32 all[] = {0, 1, 2};
    ASSERT_EQ(brs_init_struct(&brs_, tp_, all, 3), 0);
  }
  void TearDown() override {
    if (live_) bt_uninit_tmp_file(&tmp_);
    fm_->run();
    fm_.reset();
    brs_uninit_struct(&brs_);
    tp_destroy(tp_);
    brs_uninit_module();
    uninit_tp_module();
    EXPECT_EQ(dm_data_buffer_allocated_bytes(), dm_data_buffer_cached_bytes()) << "a buffer leaked";
    destroy_range_data_buffer_slab();
    dm_data_buffer_unint();
    EngineTest::TearDown();
  }
  void open(const std::vector<u32>& files = {1}) {
    if (live_) {
      bt_uninit_tmp_file(&tmp_);
      fm_->run();
    }
    ASSERT_EQ(bt_init_tmp_file(&tmp_, dir_path_.c_str(), kName), 0);
    live_ = true;
    for (u32 f : files) ASSERT_EQ(bt_add_tmp_file(&tmp_, &brs_, f), 0);
  }
  void close() {
    ASSERT_TRUE(live_);
    bt_uninit_tmp_file(&tmp_);
    live_ = false;
    fm_->run();
  }
  int write(u32 unit, u32 num, char fill, u32 length = 0) {
    const std::string data(length != 0 ? length : num * kUnit, fill);
    const range r{unit, num};
    return bt_write_tmp_file(&tmp_, &r, data.data(), static_cast<u32>(data.size()), Writes::cb, &writes_);
  }
  std::string read(u32 unit) {
    u32 length = kUnit;
    char* buffer = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    range_data_buffer node{range{unit, 1}, 0, length, buffer};
    Reads reads;
    const range r{unit, 1};
    const int ret = bt_read_tmp_file(&tmp_, &r, &node, Reads::cb, &reads);
    fm_->run();
    std::string out = ret != 0 ? "refused" : reads.done.size() != 1 ? "no answer" : reads.done[0].second;
    dm_free_buffer_to_data_buffer(length, &node._data_ptr);
    return out;
  }
  Ranges need() {
    range_list l;
    range_list_init(&l);
    bt_get_tmp_file_need_donwload_range_list(&tmp_, &l);
    Ranges out = ranges_of(&l);
    range_list_clear(&l);
    return out;
  }
  std::string state_path() const { return dir_path_ + kName + ".cfg"; }
  std::string data_path() const { return dir_path_ + kName; }
  std::string python_fields() {
    const std::string script = nbtest::source_dir() + "/tests/download_engine/src/bt_download/bt_data_manager/tmp_state_reader.py";
    int status = 0;
    return nbtest::run_command("/usr/bin/python3 '" + script + "' '" + state_path() + "' </dev/null", &status);
  }

  static constexpr const char* kName = "0123456789ABCDEF0123456789ABCDEF01234567.tmp";
  nbtest::TempDir dir_;
  std::string dir_path_;
  std::unique_ptr<fakefm::FakeFileManager> fm_;
  torrent_parser* tp_ = nullptr;
  bt_range_switch brs_{};
  bt_tmp_file tmp_{};
  bool live_ = false;
  Writes writes_;
};

// With the pool at its cap a copy is still taken, but only while few are queued: the same unit
// put again and again cannot grow the queue past the pool without end.
TEST_F(TmpFileTest, CopiesPastThePoolsCapAreTakenOnlyWhileFewAreQueued) {
  open();
  std::vector<char*> held;
  for (;;) {
    u32 length = kUnit;
    char* b = nullptr;
    if (dm_get_buffer_from_data_buffer(&length, &b) != 0) break;
    held.push_back(b);
  }
  int taken = 0;
  int ret = 0;
  while ((ret = write(2, 1, 'x')) == 0 && taken < 1000) ++taken;  // nothing written meanwhile
  EXPECT_EQ(taken, 64);
  EXPECT_EQ(ret, DATA_BUFFER_ALLOC_FULL);
  for (char*& b : held) dm_free_buffer_to_data_buffer(kUnit, &b);
  fm_->run();
  EXPECT_EQ(read(2), std::string(kUnit, 'x'));
}

TEST_F(TmpFileTest, TakesThePiecesThatStraddleASelectedFilesEnds) {
  struct Case {
    std::vector<u32> files;
    Ranges tmp;
  } cases[] = {
      {{1}, {{2, 3}, {8, 4}}},     // the middle file: its first and its last piece
      {{0, 1}, {{2, 3}, {8, 4}}},  // adjacent files share the piece between them
      {{0}, {{2, 3}}},             // the first file has no piece before it
      {{2}, {{8, 4}}},             // the last one none after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.files));
    open(c.files);
    EXPECT_EQ(ranges_of(&tmp_._tmp_ranges), c.tmp);
    EXPECT_EQ(need(), c.tmp);
  }
  const range inside{3, 2}, across{4, 5};
  EXPECT_EQ(bt_is_tmp_file_range(&tmp_, &inside), 0);
  open({1});
  EXPECT_EQ(bt_is_tmp_file_range(&tmp_, &inside), 1);
  EXPECT_EQ(bt_is_tmp_file_range(&tmp_, &across), 0);
  EXPECT_EQ(write(5, 1, 'x'), -1);  // not a tmp unit
}

TEST_F(TmpFileTest, StoresOneBlockPerUnitAndReusesIt) {
  open();
  ASSERT_EQ(write(8, 2, 'a'), 0);  // two units: two blocks and two nodes
  EXPECT_EQ(need(), (Ranges{{2, 3}, {10, 2}}));  // queued units are not needed again
  fm_->run();
  EXPECT_EQ(writes_.done, (std::vector<std::pair<u32, s32>>{{8, 0}, {9, 0}}));
  EXPECT_EQ(bt_tmp_file_block_count(&tmp_), 2u);
  EXPECT_EQ(bt_tmp_file_block_of(&tmp_, 8), 0);
  EXPECT_EQ(bt_tmp_file_block_of(&tmp_, 9), 1);
  ASSERT_EQ(write(2, 1, 'b'), 0);
  ASSERT_EQ(write(8, 1, 'c'), 0);  // again: the same block
  fm_->run();
  EXPECT_EQ(bt_tmp_file_block_count(&tmp_), 3u);
  EXPECT_EQ(bt_tmp_file_block_of(&tmp_, 8), 0);
  EXPECT_EQ(read(8), std::string(kUnit, 'c'));
  EXPECT_EQ(read(9), std::string(kUnit, 'a'));
  EXPECT_EQ(read(2), std::string(kUnit, 'b'));
  EXPECT_EQ(read(3), "refused");  // not stored
  EXPECT_EQ(ranges_of(&tmp_._valid_ranges), (Ranges{{2, 1}, {8, 2}}));
  EXPECT_EQ(need(), (Ranges{{3, 2}, {10, 2}}));

  // A short last unit (the torrent's end) is stored padded to the unit.
  ASSERT_EQ(write(11, 1, 'z', 100), 0);
  fm_->run();
  EXPECT_EQ(read(11), std::string(100, 'z') + std::string(kUnit - 100, '\0'));
}

TEST_F(TmpFileTest, TheStateFileRoundTripsAndAnIndependentReaderAgrees) {
  open();
  ASSERT_EQ(write(9, 3, 'p'), 0);
  ASSERT_EQ(write(3, 1, 'q'), 0);
  fm_->run();
  close();
  EXPECT_EQ(python_fields(),
            "version=2\nunit=16384\ntmp=2+3,8+4\nvalid=3+1,9+3\nblocks=4\nnodes=3:1:3,9:1:0,10:1:1,11:1:2\n");
  open({});  // nothing added: all of it comes from the state file
  EXPECT_EQ(ranges_of(&tmp_._tmp_ranges), (Ranges{{2, 3}, {8, 4}}));
  EXPECT_EQ(ranges_of(&tmp_._valid_ranges), (Ranges{{3, 1}, {9, 3}}));
  EXPECT_EQ(bt_tmp_file_block_count(&tmp_), 4u);
  EXPECT_EQ(bt_tmp_file_block_of(&tmp_, 3), 3);
  EXPECT_EQ(read(3), std::string(kUnit, 'q'));
  EXPECT_EQ(read(10), std::string(kUnit, 'p'));
  EXPECT_EQ(need(), (Ranges{{2, 1}, {4, 1}, {8, 1}}));

  // After the task's success both files go at tear-down, before the data file's close has
  // completed (the task's files are reported closed without waiting for it).
  bt_tmp_file_set_del_flag(&tmp_);
  bt_uninit_tmp_file(&tmp_);
  live_ = false;
  EXPECT_FALSE(ob_file_exist(state_path().c_str()));
  EXPECT_FALSE(ob_file_exist(data_path().c_str()));
  fm_->run();
  EXPECT_FALSE(ob_file_exist(data_path().c_str()));
}

TEST_F(TmpFileTest, AStateFileThatDoesNotDescribeTheDataIsIgnored) {
  // tmp 8+4, valid 8+2, two blocks, nodes 8 -> 0 and 9 -> 1.
  auto state = [](u32 unit, u32 blocks, u32 nodes, const std::string& node_fields, u32 valid_num = 2) {
    return le32(2) + le32(unit) + le32(1) + le32(8) + le32(4) + le32(1) + le32(8) + le32(valid_num) + le32(blocks) +
           le32(nodes) + node_fields;
  };
  const std::string good_nodes = le32(8) + le32(1) + le32(0) + le32(9) + le32(1) + le32(1);
  const std::string good = state(kUnit, 2, 2, good_nodes);
  struct Case {
    const char* what;
    std::string bytes;
    bool data_file;
    bool loaded;
  } cases[] = {
      {"good", good, true, true},
      {"another unit size", state(kUnit * 2, 2, 2, good_nodes), true, false},
      {"node count is not the block count", state(kUnit, 3, 2, good_nodes), true, false},
      {"a node outside the valid ranges", state(kUnit, 2, 2, le32(8) + le32(1) + le32(0) + le32(10) + le32(1) + le32(1)), true, false},
      {"a valid range not covered", state(kUnit, 2, 2, good_nodes, 3), true, false},
      {"a block past the block count", state(kUnit, 2, 2, le32(8) + le32(1) + le32(0) + le32(9) + le32(1) + le32(2)), true, false},
      {"a cut file", good.substr(0, good.size() - 1), true, false},
      {"another version", le32(3) + good.substr(4), true, false},
      {"no data file", good, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ob_delete_file(data_path().c_str());
    if (c.data_file) {
      ASSERT_TRUE(nbtest::write_file(data_path(), std::string(2 * kUnit, 'd')));
    }
    ASSERT_TRUE(nbtest::write_file(state_path(), c.bytes));
    open({});
    EXPECT_EQ(ranges_of(&tmp_._valid_ranges).empty(), !c.loaded);
    EXPECT_EQ(ranges_of(&tmp_._tmp_ranges).empty(), !c.loaded);
    EXPECT_EQ(bt_tmp_file_block_count(&tmp_), c.loaded ? 2u : 0u);
    bt_uninit_tmp_file(&tmp_);
    live_ = false;
    fm_->run();
  }
}

TEST_F(TmpFileTest, AFailedWriteLeavesItsUnitNeededAndAFailedCreateIsTriedAgain) {
  open();
  fm_->create_result = FILE_INFO_CREATE_FAILED;
  ASSERT_EQ(write(2, 1, 'a'), 0);
  fm_->run();
  EXPECT_EQ(writes_.done, (std::vector<std::pair<u32, s32>>{{2, FILE_INFO_CREATE_FAILED}}));
  EXPECT_EQ(bt_tmp_file_state_of(&tmp_), static_cast<u32>(BT_TMP_NOT_CREATED));
  EXPECT_EQ(need(), (Ranges{{2, 3}, {8, 4}}));
  EXPECT_FALSE(ob_file_exist(state_path().c_str()));

  fm_->create_result = 0;
  writes_.done.clear();
  ASSERT_EQ(write(2, 1, 'a'), 0);  // the next request creates the file
  fm_->run();
  EXPECT_EQ(bt_tmp_file_state_of(&tmp_), static_cast<u32>(BT_TMP_OPEN));
  EXPECT_EQ(writes_.done, (std::vector<std::pair<u32, s32>>{{2, 0}}));
  const std::string saved = nbtest::read_file(state_path());

  fm_->write_result = FM_ERR_SHORT_TRANSFER;
  ASSERT_EQ(write(3, 1, 'b'), 0);
  fm_->run();
  EXPECT_EQ(writes_.done.back(), (std::pair<u32, s32>{3, FM_ERR_SHORT_TRANSFER}));
  EXPECT_EQ(ranges_of(&tmp_._valid_ranges), (Ranges{{2, 1}}));
  EXPECT_EQ(need(), (Ranges{{3, 2}, {8, 4}}));
  EXPECT_EQ(bt_tmp_file_block_count(&tmp_), 1u);
  EXPECT_EQ(nbtest::read_file(state_path()), saved);  // not rewritten for it
}

TEST_F(TmpFileTest, TearDownWithRequestsQueuedFreesTheirBuffers) {
  open();
  ASSERT_EQ(write(8, 4, 'a'), 0);  // creating: all four wait
  close();
  EXPECT_TRUE(writes_.done.empty());  // no callback after tear-down
  open();
  ASSERT_EQ(write(8, 1, 'a'), 0);
  fm_->run_one();  // created; the write is in flight
  close();
  EXPECT_TRUE(writes_.done.empty());
}

}  // namespace
