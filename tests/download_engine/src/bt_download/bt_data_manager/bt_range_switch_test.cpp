// The range switch over parsed torrents: the worked cases, empty files, the piece look-ups, and
// properties over random torrents (round trips, read items adding up, covering ranges).
#include "bt_download/bt_data_manager/bt_range_switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "../torrent_builder.h"
#include "nb_test_support.h"

namespace {

using enginetest::ptr;
using enginetest::R;
using namespace torrenttest;

// Checks the conversions between byte ranges of the torrent's stream, ranges of padded 16 KiB
// units (each file begins on a fresh unit), ranges inside one file, and pieces. A test first calls
// build, which writes a torrent, parses it and sets up the range switch from the parser; a further
// call replaces both. The queries then go to that switch directly, or through read_items and
// file_items, which share one list and empty it again after copying it out. Expected values are
// worked out by hand for small torrents and stated as properties for random ones.
constexpr u32 U = 16384;

// A copy of one read item by value, so that whole results compare with == and outlive the release
// of the list they came from.
struct Item {
  u32 file, first_unit, unit_num, span;
  u64 pos, length;
  u32 unselected;
  bool operator==(const Item&) const = default;
};

class RangeSwitchTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_tp_module(), 0);
    ASSERT_EQ(brs_init_module(), 0);
    // The expected numbers below are worked out for this unit size, so another size stops the test
    // here.
    ASSERT_EQ(get_data_unit_size(), U);
    list_init(&items_);
  }
  void TearDown() override {
    brs_uninit_struct(&rs_);
    tp_destroy(tp_);
    brs_uninit_module();
    uninit_tp_module();
    EngineTest::TearDown();
  }

  // A torrent of files with these sizes; the selected ones by index.
  int build(const std::vector<long long>& sizes, long long piece_size,
            const std::vector<u32>& selected) {
    // The switch is released before the parser it was built from. On the first call both are still
    // empty (a zeroed struct and a null pointer).
    brs_uninit_struct(&rs_);
    tp_destroy(tp_);
    tp_ = nullptr;
    std::vector<FileSpec> files;
    for (size_t i = 0; i < sizes.size(); ++i) files.push_back({{"f" + std::to_string(i)}, sizes[i]});
    const std::string path = dir_.file("t" + std::to_string(count_++));
    EXPECT_TRUE(nbtest::write_file(path, multi_torrent("t", files, piece_size)));
    EXPECT_EQ(tp_create(&tp_, 0, nullptr), 0);
    tp_set_exist_seed_title_name(tp_, "t", 1);
    EXPECT_EQ(tp_task_parse_seed(tp_, path.c_str()), 0);
    // Returned instead of asserted, so that a test can expect a refusal, as with the torrent
    // without files.
    return brs_init_struct(&rs_, tp_, selected.data(), static_cast<u32>(selected.size()));
  }

  std::vector<Item> read_items(u64 pos, u64 length, int* ret) {
    const bt_range r{pos, length};
    *ret = brs_bt_range_to_read_range_info_list(&rs_, &r, &items_);
    std::vector<Item> out;
    for (list_node* n = list_begin(&items_); n != list_end(&items_); n = n->_next) {
      const auto* i = static_cast<read_range_info*>(n->_data);
      out.push_back({i->_file_index, i->_first_unit, i->_unit_num, i->_padding_exact_range_len,
                     i->_file_pos, i->_length, i->_is_unselected});
    }
    brs_release_read_range_info_list(&items_);
    return out;
  }

  std::vector<std::vector<u32>> file_items(const range& r, int* ret) {
    *ret = brs_get_padding_range_file_index_list(&rs_, &r, &items_);
    // Each row is {file, first unit in the padded space, number of units}; the second value does
    // not count from the file's own start.
    std::vector<std::vector<u32>> out;
    for (list_node* n = list_begin(&items_); n != list_end(&items_); n = n->_next) {
      const auto* i = static_cast<sub_file_padding_range_info*>(n->_data);
      out.push_back({i->_file_index, i->_padding_range_index, i->_padding_range_num});
    }
    brs_release_padding_range_file_index_list(&items_);
    return out;
  }

  nbtest::TempDir dir_;
  int count_ = 0;
  torrent_parser* tp_ = nullptr;
  bt_range_switch rs_{};
  list items_{};
};

// Files of 10,000 and 30,000 bytes at 16 KiB units and pieces.
TEST_F(RangeSwitchTest, TwoFileConversions) {
  ASSERT_EQ(build({10000, 30000}, 16384, {1}), 0);
  // 10,000 bytes take one unit and leave 16,384 - 10,000 = 6,384 bytes of padding, so file 1
  // starts at unit 1. Its 30,000 bytes take two units and leave 2,768.
  EXPECT_EQ(rs_._file_array[0]._padding_bytes, 6384u);
  EXPECT_EQ(rs_._file_array[1]._padding_start_index, 1u);
  EXPECT_EQ(rs_._file_array[1]._padding_unit_num, 2u);
  EXPECT_EQ(rs_._file_array[1]._padding_bytes, 2768u);
  // Pieces ignore the padding: they cut the plain 40,000 bytes into two full pieces and a last one
  // of 7,232.
  EXPECT_EQ(brs_get_piece_num(&rs_), 3u);
  EXPECT_EQ(rs_._last_piece_size, 40000u - 32768u);

  bt_range bt{};
  ASSERT_EQ(brs_padding_range_to_bt_range(&rs_, ptr(R(0, 3)), &bt), 0);
  // Padding drops out on the way to the stream: three units give 40,000 bytes, not 49,152.
  EXPECT_EQ(bt._pos, 0u);
  EXPECT_EQ(bt._length, 40000u);
  ASSERT_EQ(brs_padding_range_to_bt_range(&rs_, ptr(R(2, 1)), &bt), 0);
  EXPECT_EQ(bt._pos, 10000u + U);
  EXPECT_EQ(bt._length, 30000u - U);
  EXPECT_EQ(brs_padding_range_to_bt_range(&rs_, ptr(R(2, 2)), &bt), BT_ERR_RANGE_SWITCH);

  // The inner conversion keeps the units covered whole, the extra one each unit touched. Bytes
  // 5,000 to 24,999 hold half of file 0 and 15,000 bytes of file 1's first unit: no whole unit,
  // but units 0 and 1 are touched. R(9, 9) is the value loaded before each call, so it marks an
  // output left alone; an empty range sets only the inner count to 0. The position ~0 with length
  // 2 would wrap round to 1 if simply added, and must still be refused.
  const struct {
    u64 pos, length;
    int inner;
    range inner_range;
    int extra;
    range extra_range;
  } cases[] = {
      {10000, 30000, 0, R(1, 2), 0, R(1, 2)},  // exactly file 1: its tail unit counts as whole
      {5000, 20000, BT_ERR_NO_WHOLE_UNIT, R(9, 9), 0, R(0, 2)},
      {0, 10000, 0, R(0, 1), 0, R(0, 1)},
      {0, 9999, BT_ERR_NO_WHOLE_UNIT, R(9, 9), 0, R(0, 1)},
      {10000, U, 0, R(1, 1), 0, R(1, 1)},
      {10001, U, BT_ERR_NO_WHOLE_UNIT, R(9, 9), 0, R(1, 2)},
      {0, 40000, 0, R(0, 3), 0, R(0, 3)},
      {30000, 10001, BT_ERR_RANGE_PAST_END, R(9, 9), BT_ERR_RANGE_PAST_END, R(9, 9)},
      {40000, 1, BT_ERR_RANGE_PAST_END, R(9, 9), BT_ERR_RANGE_PAST_END, R(9, 9)},
      {~0ull, 2, BT_ERR_RANGE_PAST_END, R(9, 9), BT_ERR_RANGE_PAST_END, R(9, 9)},
      {100, 0, BT_ERR_NO_WHOLE_UNIT, R(9, 0), BT_ERR_NO_WHOLE_UNIT, R(9, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.length));
    const bt_range in{c.pos, c.length};
    range out = R(9, 9);
    EXPECT_EQ(brs_bt_range_to_padding_range(&rs_, &in, &out), c.inner);
    EXPECT_EQ(out._index, c.inner_range._index);
    EXPECT_EQ(out._num, c.inner_range._num);
    out = R(9, 9);
    EXPECT_EQ(brs_bt_range_to_extra_padding_range(&rs_, &in, &out), c.extra);
    EXPECT_EQ(out._index, c.extra_range._index);
    EXPECT_EQ(out._num, c.extra_range._num);
  }

  // A range over both files: refused as one sub-file range, split in two by the file list.
  u32 file = 9;
  range in_file{};
  EXPECT_EQ(brs_padding_range_to_sub_file_range(&rs_, ptr(R(0, 2)), &file, &in_file),
            BT_ERR_RANGE_SWITCH);
  ASSERT_EQ(brs_padding_range_to_sub_file_range(&rs_, ptr(R(1, 2)), &file, &in_file), 0);
  EXPECT_EQ(file, 1u);
  EXPECT_EQ(in_file._index, 0u);
  EXPECT_EQ(in_file._num, 2u);
  int ret = -1;
  EXPECT_EQ(file_items(R(0, 2), &ret), (std::vector<std::vector<u32>>{{0, 0, 1}, {1, 1, 1}}));
  EXPECT_EQ(ret, 0);
  EXPECT_TRUE(file_items(R(1, 3), &ret).empty());  // past the padded space: list emptied
  EXPECT_EQ(ret, BT_ERR_RANGE_SWITCH);

  // Unit 0 belongs to file 0 and is refused for file 1; unit 2 is file 1's unit 2 - 1 = 1.
  EXPECT_EQ(brs_padding_range_to_file_range(&rs_, 1, ptr(R(0, 1)), &in_file), BT_ERR_RANGE_SWITCH);
  ASSERT_EQ(brs_padding_range_to_file_range(&rs_, 1, ptr(R(2, 1)), &in_file), 0);
  EXPECT_EQ(in_file._index, 1u);
  range padded{};
  ASSERT_EQ(brs_file_range_to_padding_range(&rs_, 1, ptr(R(1, 1)), &padded), 0);
  EXPECT_EQ(padded._index, 2u);

  // Read items: one per file touched, with spans up to the file's end on its last unit.
  EXPECT_EQ(read_items(5000, 20000, &ret),
            (std::vector<Item>{{0, 0, 1, 10000, 5000, 5000, 1}, {1, 0, 1, U, 0, 15000, 0}}));
  // This is byte 5 of file 1's second unit. The span is that unit's real size, 30,000 - 16,384 =
  // 13,616 bytes, while the length stays the 100 bytes asked for.
  EXPECT_EQ(read_items(10000 + U + 5, 100, &ret),
            (std::vector<Item>{{1, 1, 1, 30000 - U, U + 5, 100, 0}}));
  EXPECT_TRUE(read_items(30000, 10001, &ret).empty());
  EXPECT_EQ(ret, BT_ERR_RANGE_PAST_END);

  // Pieces: the last one has the last piece size; piece look-ups by file.
  ASSERT_EQ(brs_piece_to_extra_padding_range(&rs_, 2, &padded), 0);
  // Piece 2 starts at stream byte 32,768, which is byte 22,768 of file 1 and so lies in its second
  // unit, padded unit 2.
  EXPECT_EQ(padded._index, 2u);
  EXPECT_EQ(padded._num, 1u);
  ASSERT_EQ(brs_piece_to_extra_padding_range(&rs_, 0, &padded), 0);
  // Piece 0 holds all of file 0 and the first 6,384 bytes of file 1, hence two units.
  EXPECT_EQ(padded._index, 0u);
  EXPECT_EQ(padded._num, 2u);
  EXPECT_EQ(brs_piece_to_extra_padding_range(&rs_, 3, &padded), BT_ERR_RANGE_SWITCH);
  u32 first = 0, last = 0;
  ASSERT_EQ(brs_range_to_extra_piece(&rs_, ptr(R(0, 3)), &first, &last), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 2u);
  ASSERT_EQ(brs_get_piece_range_from_file_index(&rs_, 1, &first, &last), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 2u);
  // An inner piece lies wholly inside the file. File 0 shares its only piece with file 1, so it
  // has none, though piece 0 counts for both files in the plain look-up.
  EXPECT_EQ(brs_get_inner_piece_range_from_file_index(&rs_, 0, &first, &last),
            BT_ERR_NO_PIECE_IN_FILE);
  ASSERT_EQ(brs_get_inner_piece_range_from_file_index(&rs_, 1, &first, &last), 0);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(last, 1u);  // the short last piece is never inner
  EXPECT_EQ(brs_get_piece_range_from_file_index(&rs_, 2, &first, &last), BT_ERR_RANGE_SWITCH);

  const bt_range exact{5, 10};
  ASSERT_EQ(brs_sub_file_exact_range_to_bt_range(&rs_, 1, &exact, &bt), 0);
  EXPECT_EQ(bt._pos, 10005u);
  u64 size = 0;
  ASSERT_EQ(brs_get_file_size(&rs_, 1, &size), 0);
  EXPECT_EQ(size, 30000u);
  EXPECT_EQ(brs_get_file_size(&rs_, 2, &size), BT_ERR_FILE_INDEX);
  ASSERT_EQ(brs_get_padding_range_from_file_index(&rs_, 1, &padded), 0);
  EXPECT_EQ(padded._index, 1u);
  EXPECT_EQ(padded._num, 2u);
}

TEST_F(RangeSwitchTest, EmptyFilesTakeNoUnitsAndNeverStopARange) {
  ASSERT_EQ(build({0, 10000, 0, 0, 30000, 0}, 32768, {0, 1, 2, 3, 4, 5}), 0);
  for (u32 k : {0u, 2u, 3u, 5u}) EXPECT_EQ(rs_._file_array[k]._padding_unit_num, 0u);
  EXPECT_EQ(rs_._file_array[4]._padding_start_index, 1u);
  // An empty file gets the index where the next unit would begin; for the last file that is 3, the
  // end of the padded space.
  EXPECT_EQ(rs_._file_array[5]._padding_start_index, 3u);
  bt_range bt{};
  ASSERT_EQ(brs_padding_range_to_bt_range(&rs_, ptr(R(0, 3)), &bt), 0);
  EXPECT_EQ(bt._length, 40000u);
  int ret = -1;
  const std::vector<Item> items = read_items(0, 40000, &ret);
  ASSERT_EQ(ret, 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].file, 1u);
  EXPECT_EQ(items[1].file, 4u);
  // Empty files between two touched files are listed with 0 units, those at either end are not. A
  // user of this list has to expect a count of 0, whereas the read items above leave empty files
  // out.
  EXPECT_EQ(file_items(R(0, 3), &ret),
            (std::vector<std::vector<u32>>{{1, 0, 1}, {2, 1, 0}, {3, 1, 0}, {4, 1, 2}}));
  range padded{};
  const bt_range file4{10000, 30000};
  ASSERT_EQ(brs_bt_range_to_padding_range(&rs_, &file4, &padded), 0);
  EXPECT_EQ(padded._index, 1u);
  EXPECT_EQ(padded._num, 2u);
  u32 first = 0, last = 0;
  EXPECT_EQ(brs_get_piece_range_from_file_index(&rs_, 2, &first, &last), BT_ERR_NO_PIECE_IN_FILE);
  EXPECT_EQ(brs_get_inner_piece_range_from_file_index(&rs_, 3, &first, &last),
            BT_ERR_NO_PIECE_IN_FILE);

  EXPECT_EQ(build({}, 16384, {}), BT_ERR_NO_FILES);
  // The refused build leaves a switch without files; conversions on it fail just as they do on a
  // null switch.
  EXPECT_EQ(brs_padding_range_to_bt_range(&rs_, ptr(R(0, 1)), &bt), BT_ERR_RANGE_SWITCH);
  EXPECT_EQ(brs_padding_range_to_bt_range(nullptr, ptr(R(0, 1)), &bt), BT_ERR_RANGE_SWITCH);
  EXPECT_EQ(file_items(R(0, 1), &ret), std::vector<std::vector<u32>>{});
  EXPECT_EQ(ret, BT_ERR_NO_FILES);
}

// Random torrents: whole-unit padding ranges survive the trip to BT ranges and back, the read
// items of any BT range add up to it, and covering ranges hold the inner ones.
TEST_F(RangeSwitchTest, PropertiesOverRandomTorrents) {
  // The fixed seed gives the same torrents on each run, so a failure can be repeated from its
  // trace.
  std::mt19937_64 rng(20260101);
  for (int t = 0; t < 120; ++t) {
    const u32 files = 1 + static_cast<u32>(rng() % 7);
    std::vector<long long> sizes;
    std::vector<u32> selected;
    long long total = 0;
    for (u32 i = 0; i < files; ++i) {
      // One file in four is empty, one fills 1 to 3 units exactly, and the other two have any size
      // from 0 to 3 units, so file ends fall both on and off unit borders.
      const u64 kind = rng() % 4;
      const long long size = kind == 0 ? 0 : kind == 1 ? U * (1 + rng() % 3)
                                                       : static_cast<long long>(rng() % (3 * U + 1));
      sizes.push_back(size);
      total += size;
      if (rng() % 2) selected.push_back(i);
    }
    // With no bytes there is no unit or position to draw, and the remainders below would divide by
    // zero.
    if (total == 0) continue;
    const long long piece = 8192ll << (rng() % 8);  // 8 KiB to 1 MiB
    SCOPED_TRACE("torrent " + std::to_string(t));
    ASSERT_EQ(build(sizes, piece, selected), 0);
    // The last file's start plus its count is the number of padded units, even when that file is
    // empty.
    const u32 units = rs_._file_array[files - 1]._padding_start_index +
                      rs_._file_array[files - 1]._padding_unit_num;
    for (int k = 0; k < 40; ++k) {
      const u32 s = static_cast<u32>(rng() % units);
      const u32 n = 1 + static_cast<u32>(rng() % (units - s));
      bt_range bt{};
      ASSERT_EQ(brs_padding_range_to_bt_range(&rs_, ptr(R(s, n)), &bt), 0);
      range back = R(0, 0);
      // The trip back is exact because a file's short tail unit counts as whole once the range
      // reaches the file's end.
      ASSERT_EQ(brs_bt_range_to_padding_range(&rs_, &bt, &back), 0) << s << "+" << n;
      EXPECT_EQ(back._index, s);
      EXPECT_EQ(back._num, n);

      const u64 pos = rng() % static_cast<u64>(total);
      const u64 length = 1 + rng() % (static_cast<u64>(total) - pos);
      int ret = -1;
      const std::vector<Item> items = read_items(pos, length, &ret);
      ASSERT_EQ(ret, 0);
      u64 sum = 0;
      for (const Item& i : items) {
        EXPECT_NE(sizes[i.file], 0);
        EXPECT_EQ(i.unselected, std::find(selected.begin(), selected.end(), i.file) == selected.end());
        EXPECT_EQ(i.first_unit, i.pos / U);
        EXPECT_LE(i.pos + i.length, static_cast<u64>(sizes[i.file]));
        sum += i.length;
      }
      EXPECT_EQ(sum, length);

      const bt_range in{pos, length};
      range inner{}, cover{};
      ASSERT_EQ(brs_bt_range_to_extra_padding_range(&rs_, &in, &cover), 0);
      // A short range may hold no whole unit; then there is nothing to compare with the cover.
      if (brs_bt_range_to_padding_range(&rs_, &in, &inner) == 0) {
        EXPECT_LE(cover._index, inner._index);
        EXPECT_GE(cover._index + cover._num, inner._index + inner._num);
      }
    }
  }
}

}  // namespace
