// The magnet task's metadata collectors and .torrent writer, fed directly as the metadata pipes
// feed them: pieces in any order, refused pieces, metadata of another torrent, the file names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "bt_download/bt_magnet/bt_magnet_data_manager.h"
#include "bt_download/bt_magnet/bt_magnet_task.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "interface/ob_fs.h"
#include "magnet_metadata.h"
#include "nb_test_support.h"

namespace {

using magnettest::expected_torrent;
using magnettest::info_dict;
using magnettest::sha1_of;
using magnettest::upper_hex;

constexpr u32 kPiece = 16384;
const std::vector<std::string> kTrackers = {"http://127.0.0.1:1/announce", "http://127.0.0.1:2/a"};

class MagnetCollector : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_tp_module(), 0);
    metadata_ = info_dict(40000);
    ASSERT_EQ(metadata_.size(), 40000u);
    const std::vector<u8> hash = sha1_of(metadata_);
    std::memcpy(task_._info_hash, hash.data(), 20);
    hex_ = upper_hex(hash);
    task_._kind = BT_MAGNET_REQUESTER_KIND;
    task_._tracker_urls = kTrackers;
    task_._seed_name = "movie.torrent";
    // The directory as a user may give it: without its "/".
    ASSERT_EQ(bt_magnet_data_manager_init(&dm_, &task_, dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
  }
  void TearDown() override {
    bt_magnet_data_manager_uninit(&dm_);
    uninit_tp_module();
    EngineTest::TearDown();
  }

  int size(void* pipe, u32 bytes) { return bt_magnet_data_manager_set_metadata_size(&dm_, pipe, bytes, (bytes - 1) / kPiece + 1); }
  int write(void* pipe, u32 index, const std::string& from, u32 length = 0) {
    const std::string piece = from.substr(index * kPiece, length != 0 ? length : kPiece);
    return bt_magnet_data_manager_write_data(&dm_, pipe, index, piece.data(), static_cast<u32>(piece.size()));
  }
  std::string piece_file(u32 id) const { return dir_.file(hex_ + ".meta." + std::to_string(id)); }
  std::string seed() const { return dir_.file("movie.torrent"); }

  nbtest::TempDir dir_;
  std::string metadata_;
  std::string hex_;
  bt_magnet_task task_{};
  bt_magnet_data_manager& dm_ = task_._data_manager;
  int pipe_a_ = 0;
  int pipe_b_ = 0;
};

class PieceOrders : public MagnetCollector, public ::testing::WithParamInterface<std::vector<u32>> {};

// 40,000 bytes come as 16,384, 16,384 and 7,232 in any order: the .torrent is written after the
// third, the piece file (named after the info hash) is there until then, and a user's file "0"
// in the directory is left alone.
TEST_P(PieceOrders, TorrentIsWrittenAfterTheLastPiece) {
  ASSERT_TRUE(nbtest::write_file(dir_.file("0"), "the user's own file"));
  ASSERT_EQ(size(&pipe_a_, 40000), 0);
  const std::vector<u32>& order = GetParam();
  for (size_t k = 0; k < order.size(); ++k) {
    ASSERT_EQ(ob_file_exist(seed().c_str()), 0) << k;
    ASSERT_EQ(write(&pipe_a_, order[k], metadata_), 0) << k;
    if (k + 1 < order.size()) {
      EXPECT_EQ(ob_file_exist(piece_file(0).c_str()), 1) << k;
      EXPECT_EQ(task_._status, static_cast<u32>(BM_FETCHING));
    }
  }
  EXPECT_EQ(nbtest::read_file(seed()), expected_torrent(metadata_, kTrackers));
  EXPECT_EQ(task_._status, static_cast<u32>(BM_TORRENT_OK));
  EXPECT_EQ(ob_file_exist(piece_file(0).c_str()), 0);
  EXPECT_EQ(nbtest::read_file(dir_.file("0")), "the user's own file");
  tp_seed_info* info = nullptr;
  ASSERT_EQ(tp_get_seed_info(seed().c_str(), 5, &info), 0);
  EXPECT_EQ(std::memcmp(info->_info_hash, task_._info_hash, 20), 0);
  tp_release_seed_info(info);
}

INSTANTIATE_TEST_SUITE_P(Orders, PieceOrders,
                         ::testing::Values(std::vector<u32>{0, 1, 2}, std::vector<u32>{2, 0, 1},
                                           std::vector<u32>{1, 2, 0}));

struct Refusal {
  const char* name;
  u32 index;
  u32 length;
};

class RefusedPieces : public MagnetCollector, public ::testing::WithParamInterface<Refusal> {};

// A piece past the end, or of a length other than 16 KiB (the remainder for the last), is
// refused before anything is written; the collector still takes the right pieces afterwards.
TEST_P(RefusedPieces, NothingIsWritten) {
  ASSERT_EQ(size(&pipe_a_, 40000), 0);
  const std::string junk(kPiece + 1, 'j');
  EXPECT_EQ(bt_magnet_data_manager_write_data(&dm_, &pipe_a_, GetParam().index, junk.data(), GetParam().length),
            BT_ERR_CMD_TOO_LONG);
  EXPECT_EQ(ob_file_exist(piece_file(0).c_str()), 0);
  for (u32 i = 0; i < 3; ++i) ASSERT_EQ(write(&pipe_a_, i, metadata_), 0);
  EXPECT_EQ(task_._status, static_cast<u32>(BM_TORRENT_OK));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPieces,
                         ::testing::Values(Refusal{"IndexOfThePieceCount", 3, kPiece},
                                           Refusal{"FirstPieceOneShort", 0, kPiece - 1},
                                           Refusal{"MiddlePieceOneLong", 1, kPiece + 1},
                                           Refusal{"LastPieceOneLong", 2, 7233},
                                           Refusal{"LastPieceAsAWholePiece", 2, kPiece}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Metadata whose SHA-1 is not the info hash is not written: the piece file goes, the collector's
// pieces are cleared (so they are asked again), and an honest pipe's pieces make the .torrent.
TEST_F(MagnetCollector, MetadataOfAnotherTorrentIsDropped) {
  const std::string other = info_dict(40000, "other.bin");
  ASSERT_EQ(other.size(), 40000u);
  ASSERT_EQ(size(&pipe_a_, 40000), 0);
  EXPECT_EQ(write(&pipe_a_, 0, other), 0);
  EXPECT_EQ(write(&pipe_a_, 1, other), 0);
  EXPECT_EQ(write(&pipe_a_, 2, other, 7232), BT_ERR_METADATA_HASH);
  EXPECT_EQ(ob_file_exist(seed().c_str()), 0);
  EXPECT_EQ(ob_file_exist(piece_file(0).c_str()), 0);
  EXPECT_EQ(task_._status, static_cast<u32>(BM_FETCHING));
  // The same collector needs all three again: two right pieces do not complete it.
  EXPECT_EQ(write(&pipe_a_, 0, metadata_), 0);
  EXPECT_EQ(write(&pipe_a_, 1, metadata_), 0);
  EXPECT_EQ(ob_file_exist(seed().c_str()), 0);
  ASSERT_EQ(size(&pipe_b_, 40000), 0);
  for (u32 i = 0; i < 3; ++i) ASSERT_EQ(write(&pipe_b_, i, metadata_, i == 2 ? 7232 : 0), 0);
  EXPECT_EQ(nbtest::read_file(seed()), expected_torrent(metadata_, kTrackers));
  EXPECT_EQ(task_._status, static_cast<u32>(BM_TORRENT_OK));
  // The first pipe's collector goes with its pipe, and its piece file with it.
  EXPECT_EQ(ob_file_exist(piece_file(0).c_str()), 1);
  EXPECT_EQ(bt_magnet_data_manager_remove_pipe(&dm_, &pipe_a_), 0);
  EXPECT_EQ(ob_file_exist(piece_file(0).c_str()), 0);
}

// Sizes, types and paths: the peer's number is kept per collector; the data path gains its "/";
// a room too small for the path is refused.
TEST_F(MagnetCollector, TypesAndPaths) {
  u32 type = 0;
  EXPECT_EQ(bt_magnet_logic_set_metadata_type(&dm_, &pipe_a_, 7), -1);  // no collector yet
  EXPECT_EQ(bt_magnet_data_manager_set_metadata_size(&dm_, &pipe_a_, 0, 1), BT_ERR_CMD_TOO_LONG);
  ASSERT_EQ(size(&pipe_a_, 1), 0);
  ASSERT_EQ(size(&pipe_b_, 16384), 0);
  EXPECT_EQ(bt_magnet_logic_set_metadata_type(&dm_, &pipe_a_, 7), 0);
  EXPECT_EQ(bt_magnet_logic_set_metadata_type(&dm_, &pipe_b_, 2), 0);
  EXPECT_EQ(bt_magnet_logic_get_metadata_type(&dm_, &pipe_a_, &type), 0);
  EXPECT_EQ(type, 7u);
  const u8* hash = nullptr;
  EXPECT_EQ(bt_magnet_data_manager_get_infohash(&dm_, &hash), 0);
  EXPECT_EQ(hash, task_._info_hash);
  char path[1016];
  ASSERT_EQ(bm_get_data_path(&task_, path, sizeof path), 0);
  EXPECT_EQ(std::string(path), dir_.path() + "/");
  ASSERT_EQ(bm_get_seed_full_path(&task_, path, sizeof path), 0);
  EXPECT_EQ(std::string(path), seed());
  EXPECT_EQ(bm_get_seed_full_path(&task_, path, static_cast<u32>(dir_.path().size() + 2)), -1);
  EXPECT_EQ(bm_get_data_path(&task_, path, static_cast<u32>(dir_.path().size() + 1)), -1);
}

}  // namespace
