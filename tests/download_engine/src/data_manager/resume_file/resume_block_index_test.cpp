// A download kept in the block-index layout on the real file manager and its workers: the save
// writes version 6 with the file manager's block index array after the fields, and a load reads
// the array back into the reopened file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../../engine_test_env.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"
#include "data_manager/file_info_io.h"
#include "data_manager/file_manager.h"
#include "data_manager/resume_file.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"
#include "resume_test_util.h"
#include "tests/common/src/asyn_frame/workers/loop_harness.h"

namespace {

using enginetest::ptr;
using enginetest::R;

// Drives one download through its whole life: a record is created and sized, half its blocks are
// written, it is dropped, and a second record is loaded from the resume file left behind. The
// fixture routes the record's file operations to the file manager and hands engine calls to the
// loop through run. File work finishes later on the workers, so each create, flush, close and load
// is followed by a wait in eventually before the next step relies on it. A block here is 16 units
// of 16384 bytes.
constexpr u32 kBlock = 262144;

class BlockIndexResumeTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    loop_ = std::make_unique<nbloop::Loop>();
    run([] {
      ASSERT_EQ(dm_data_buffer_init(), 0);
      ASSERT_EQ(init_range_data_buffer_slab(), 0);
      ASSERT_EQ(init_file_manager_module(), 0);
      file_info_set_io_ops(nullptr);
      // Copied after the reset to null, so operations not replaced below keep the entries of the
      // table in force then.
      file_info_io_ops ops = *file_info_io();
      ops.create = fm_create_file_struct;
      ops.init_file_info = fm_init_file_info;
      ops.change_file_size = fm_change_file_size;
      ops.write_buffer_list = fm_file_write_buffer_list;
      ops.asyn_read_buffer = fm_file_asyn_read_buffer;
      ops.syn_read_buffer = fm_file_syn_read_buffer;
      ops.close = fm_close;
      ops.is_created = [](tmp_file* f) -> s32 { return fm_file_is_created(f); };
      file_info_set_io_ops(&ops);
    });
    // Ends in a slash because file names are appended to it directly.
    dir_ = tmp_.path() + "/";
  }
  void TearDown() override {
    loop_->settle();
    // Modules go down in the reverse of their SetUp order, and on the loop, so this must come
    // before the loop is destroyed.
    run([] {
      file_info_set_io_ops(nullptr);
      uninit_file_manager_module();
      destroy_range_data_buffer_slab();
      dm_data_buffer_unint();
    });
    loop_.reset();
    EngineTest::TearDown();
  }
  void run(std::function<void()> f) { loop_->run(std::move(f)); }
  // Asks pred on the loop until it holds (file work completes on the workers).
  bool eventually(const std::function<bool()>& pred) {
    // Up to 2000 tries with 5 ms sleeps give about ten seconds. The sleep is on the test's thread,
    // outside run.
    for (int i = 0; i < 2000; ++i) {
      bool ok = false;
      run([&] { ok = pred(); });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void init_record(file_info* fi) {
    init_file_info(fi, this);
    file_info_set_user_name(fi, nullptr, dir_.c_str());
  }
  // Closes the record's temporary file and tears it down.
  void drop(file_info* fi) {
    run([fi] { file_info_close_tmp_file(fi); });
    // The close completes later; a null _tmp_file shows that it has, and only then is the record
    // torn down.
    ASSERT_TRUE(eventually([fi] { return fi->_tmp_file == nullptr; }));
    run([fi] { unit_file_info(fi); });
  }

  std::unique_ptr<nbloop::Loop> loop_;
  nbtest::TempDir tmp_;
  std::string dir_;
};

TEST_F(BlockIndexResumeTest, VersionSixCarriesTheBlockIndexArrayAcrossAResume) {
  file_info fi{};
  run([&] {
    init_record(&fi);
    file_info_set_final_file_name(&fi, "blocks.bin.bv");
    file_info_set_bv_flag(&fi);
    fi._block_index_variant = 1;
    file_info_set_is_calc_bcid(&fi, 0);  // nothing to hash here
    // Four blocks make 1048576 bytes, or 64 units.
    ASSERT_EQ(file_info_set_filesize(&fi, 4 * kBlock), 0);
    ASSERT_EQ(file_info_try_create_file(&fi), 0);
  });
  ASSERT_TRUE(eventually([&] { return fm_file_is_created(fi._tmp_file) == 1; }));
  // Blocks 2 and 0 arrive, in that order, and are written.
  run([&] {
    for (u32 block : {2u, 0u}) {
      for (u32 u = 0; u < 16; u += 4) {
        char* data = nullptr;
        u32 length = 4 * 16384;
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &data), 0);
        std::memset(data, static_cast<int>('a' + block), length);
        // Block 2 with u = 4 gives units 36 to 39; four such pieces fill units 32 to 47.
        const range r{block * 16 + u, 4};
        ASSERT_EQ(file_info_put_data(&fi, &r, &data, 4 * 16384, length), 0);
      }
    }
    file_info_flush_data_to_file(&fi, 1);
  });
  ASSERT_TRUE(eventually([&] {
    return file_info_range_is_write(&fi, ptr(R(0, 16))) && file_info_range_is_write(&fi, ptr(R(32, 16)));
  }));
  drop(&fi);

  const std::string cfg = dir_ + "blocks.bin.bv.cfg";
  const std::string text = resumetest::python_read(cfg);
  ASSERT_NE(text.find("version=6\n"), std::string::npos) << text;
  // Ranges are listed by position, not by arrival: block 0 first, then block 2.
  EXPECT_NE(text.find("ranges=0:16,32:16\n"), std::string::npos) << text;
  EXPECT_NE(text.find("bi_flag=1\n"), std::string::npos) << text;
  // The array follows the fields: four slots of 8 bytes behind a 16-byte head.
  const std::string bytes = nbtest::read_file(cfg);
  const size_t end = std::stoul(text.substr(text.find("end=") + 4));
  // With 48 bytes after the fields, all four blocks have a slot although only two were written.
  ASSERT_EQ(bytes.size(), end + 16 + 4 * 8);
  EXPECT_EQ(bytes.substr(end, 8), resumetest::le32(4) + resumetest::le32(2));

  file_info back{};
  s32 loaded = 0;
  run([&] {
    init_record(&back);
    loaded = file_info_load_from_cfg_file(&back, cfg.c_str());
  });
  ASSERT_EQ(loaded, 1);
  // The pointer is tested first because the temporary file may not be attached yet.
  ASSERT_TRUE(eventually([&] { return back._tmp_file != nullptr && fm_file_is_created(back._tmp_file) == 1; }));
  run([&] {
    EXPECT_EQ(back._block_index_variant, 1u);
    EXPECT_EQ(back._tmp_file->_index._used_slots, 2u);
    EXPECT_TRUE(file_info_range_is_write(&back, ptr(R(32, 16))));
    // Only 32 of the 64 units were written.
    EXPECT_EQ(back._complete_at_load, 0u);
  });
  drop(&back);
}

}  // namespace
