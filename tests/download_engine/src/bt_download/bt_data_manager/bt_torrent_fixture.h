// The set-up that the BitTorrent data-side tests share: the modules, the scripted file manager
// and a three-file torrent over random content with its true piece hashes.
//
// Files a (40000 bytes), b (100000) and c (30000) lie end to end in the stream: padded units 0-2,
// 3-9 and 10-11; pieces of 32768 bytes 0 to 5, of which 1 (units 2-4) and 4 (units 8-11) straddle
// a boundary.
#ifndef TESTS_BT_DATA_MANAGER_BT_TORRENT_FIXTURE_H
#define TESTS_BT_DATA_MANAGER_BT_TORRENT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../data_manager/file_info/fake_file_manager.h"
#include "../../data_manager/file_info/file_info_fixture.h"
#include "../../engine_test_env.h"
#include "../torrent_builder.h"
#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"
#include "data_manager/file_info.h"
#include "nb_test_support.h"

namespace bttest {

constexpr u32 kUnit = 16384;
constexpr u32 kPiece = 32768;
constexpr long long kSizes[3] = {40000, 100000, 30000};
constexpr u64 kOffsets[3] = {0, 40000, 140000};
constexpr u64 kStreamSize = 170000;

class BtTorrentFixture : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    settings_set_int_item("data_buffer.max_alloc_buffer_size", 16 << 20);
    ASSERT_EQ(init_tp_module(), 0);
    ASSERT_EQ(init_data_manager_module(), 0);
    ASSERT_EQ(init_file_info_slabs(), 0);
    ASSERT_EQ(brs_init_module(), 0);
    fm_ = std::make_unique<fakefm::FakeFileManager>();
    stream_ = fitest::random_bytes(kStreamSize, seed());
    for (u64 at = 0; at < stream_.size(); at += kPiece) hashes_ += fitest::sha1_of(stream_.substr(at, kPiece));
  }
  void TearDown() override {
    if (fm_) fm_->run();
    fm_.reset();
    if (tp_ != nullptr) tp_destroy(tp_);
    EXPECT_EQ(dm_data_buffer_allocated_bytes(), dm_data_buffer_cached_bytes()) << "a buffer leaked";
    brs_uninit_module();
    uninit_file_info_slabs();
    uninit_data_manager_module();
    uninit_tp_module();
    EngineTest::TearDown();
  }
  virtual u32 seed() const { return 11; }

  // Writes and parses the torrent ("t" with a, b and c); extra keys of the info dictionary
  // replace the built ones ("pieces" defaults to the true hashes).
  void parse_torrent(std::map<std::string, std::string> info = {}) {
    if (info.count("pieces") == 0) info["pieces"] = torrenttest::bs(hashes_);
    const std::string path = dir_.file("t.torrent");
    ASSERT_TRUE(nbtest::write_file(
        path, torrenttest::multi_torrent("t", {{{"a"}, kSizes[0]}, {{"b"}, kSizes[1]}, {{"c"}, kSizes[2]}}, kPiece,
                                         {}, info)));
    ASSERT_EQ(tp_create(&tp_, 0, nullptr), 0);
    tp_set_exist_seed_title_name(tp_, "t", 1);
    ASSERT_EQ(tp_task_parse_seed(tp_, path.c_str()), 0);
  }
  std::string file_bytes(u32 file) const {
    return stream_.substr(kOffsets[file], static_cast<size_t>(kSizes[file]));
  }
  // The bytes of unit u of a file (the last one short).
  std::string unit_bytes(u32 file, u32 u) const {
    const std::string content = file_bytes(file);
    const size_t at = static_cast<size_t>(u) * kUnit;
    return content.substr(at, std::min<size_t>(kUnit, content.size() - at));
  }
  // A pool buffer holding bytes.
  static char* pool_buffer(const std::string& bytes, u32* length) {
    *length = kUnit;
    char* buffer = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(length, &buffer), 0);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
  }
  std::string data_path() const { return dir_.path() + "/"; }

  nbtest::TempDir dir_;
  std::unique_ptr<fakefm::FakeFileManager> fm_;
  std::string stream_;
  std::string hashes_;
  torrent_parser* tp_ = nullptr;
};

}  // namespace bttest

#endif
