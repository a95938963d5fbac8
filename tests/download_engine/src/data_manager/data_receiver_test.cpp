// Range data buffers, sorted buffer lists and the data receiver.
#include "data_manager/data_receiver.h"

#include <gtest/gtest.h>

#include <vector>

#include "../engine_test_env.h"
#include "data_manager/data_buffer.h"

namespace {

using enginetest::R;

// Checks how received data buffers are kept: in a list sorted by first unit, beside two range
// lists, one of the units received and one of those still cached. The tests feed pool buffers to a
// data_receiver through add, then compare its lists, flattened by ranges_of, with the expected
// pairs of first unit and count. Buffers have an owner throughout, the receiver, the test or the
// pool, and the fixture's TearDown checks that all are back in the pool. The unit size here has to
// match the engine's, since buffer lengths are worked out from it.
constexpr u32 kUnit = 16384;

using Ranges = std::vector<std::pair<u32, u32>>;

Ranges ranges_of(const range_list& l) {
  Ranges out;
  for (const range_list_node* n = l._head_node; n != nullptr; n = n->_next_node) {
    out.emplace_back(n->_range._index, n->_range._num);
  }
  return out;
}

// Gives one pair per buffer, so neighbours stay apart where a range_list would join them. The
// nodes must hold range_data_buffer records.
Ranges ranges_of(list* buffers) {
  Ranges out;
  for (list_node* it = list_begin(buffers); it != list_end(buffers); it = it->_next) {
    const range& r = static_cast<range_data_buffer*>(it->_data)->_range;
    out.emplace_back(r._index, r._num);
  }
  return out;
}

class DataReceiverTest : public enginetest::EngineTest {
 protected:
  // The buffer pool and the node slab must be up before the receiver takes its first buffer.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(dm_data_buffer_init(), 0);
    ASSERT_EQ(init_range_data_buffer_slab(), 0);
    data_receiver_init(&receiver_);
  }
  // The order matters: the receiver gives its buffers back first, and then every allocated byte
  // must be one the pool holds as cached. The pool has to be up for that count, so it goes last.
  void TearDown() override {
    data_receiver_unit(&receiver_);
    EXPECT_EQ(dm_data_buffer_allocated_bytes(), dm_data_buffer_cached_bytes()) << "a buffer leaked";
    destroy_range_data_buffer_slab();
    dm_data_buffer_unint();
    EngineTest::TearDown();
  }

  // A pool buffer for r, its first byte tagged with the first unit.
  char* buffer_for(const range& r) {
    u32 length = r._num * kUnit;
    char* buffer = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    buffer[0] = static_cast<char>(r._index);
    return buffer;
  }

  // On success the receiver owns the buffer, so the tests don't free it.
  void add(u32 index, u32 num) {
    const range r = R(index, num);
    ASSERT_EQ(data_receiver_add_buffer(&receiver_, &r, buffer_for(r), num * kUnit, num * kUnit), 0);
  }

  data_receiver receiver_;
};

TEST_F(DataReceiverTest, BuffersAreKeptInOrderOfFirstUnit) {
  add(8, 2);
  add(0, 1);
  add(4, 1);
  add(1, 3);
  // Units 0, 1 to 3 and 4 stay three buffers, but the range lists join them into {0, 5}.
  EXPECT_EQ(ranges_of(&receiver_._buffer_list), (Ranges{{0, 1}, {1, 3}, {4, 1}, {8, 2}}));
  EXPECT_EQ(ranges_of(receiver_._total_receive_range), (Ranges{{0, 5}, {8, 2}}));
  EXPECT_EQ(ranges_of(receiver_._cur_cache_range), (Ranges{{0, 5}, {8, 2}}));
  // Units 2 to 8: 5, 6 and 7 never came, so the range doesn't count as received, though both its
  // ends did.
  const range all = R(2, 7);
  EXPECT_EQ(data_receiver_range_is_recv(&receiver_, &all), 0);
  const range head = R(1, 4);
  EXPECT_EQ(data_receiver_range_is_recv(&receiver_, &head), 1);
}

TEST_F(DataReceiverTest, EqualFirstUnitsGoAfterTheOnesThere) {
  list buffers;
  buffer_list_init(&buffers);
  char tags[3] = {};
  const range r = R(5, 1);
  // The data pointers are addresses of local chars, used only to tell equal ranges apart.
  for (char& tag : tags) ASSERT_EQ(buffer_list_add(&buffers, &r, &tag, 1, 1), 0);
  const range first = R(2, 1);
  ASSERT_EQ(buffer_list_add(&buffers, &first, nullptr, 0, 0), 0);
  std::vector<char*> order;
  for (list_node* it = list_begin(&buffers); it != list_end(&buffers); it = it->_next) {
    order.push_back(static_cast<range_data_buffer*>(it->_data)->_data_ptr);
  }
  EXPECT_EQ(order, (std::vector<char*>{nullptr, &tags[0], &tags[1], &tags[2]}));
  // The pointers aren't from the pool, so only the nodes may be released.
  drop_buffer_list_without_buffer(&buffers);
  EXPECT_EQ(list_size(&buffers), 0u);
}

TEST_F(DataReceiverTest, CopyOutMovesTheCacheInOrderAndKeepsTheReceivedUnits) {
  add(3, 1);
  add(0, 2);
  list out;
  buffer_list_init(&out);
  ASSERT_EQ(data_receiver_cp_buffer(&receiver_, &out), 0);
  EXPECT_EQ(ranges_of(&out), (Ranges{{0, 2}, {3, 1}}));
  EXPECT_EQ(list_size(&receiver_._buffer_list), 0u);
  EXPECT_EQ(range_list_size(&receiver_._cur_cache_range), 0u);
  // Moving the buffers out empties the cache but doesn't forget that the units were received.
  EXPECT_EQ(ranges_of(receiver_._total_receive_range), (Ranges{{0, 2}, {3, 1}}));

  // Into a list that already holds later and earlier buffers: merged in order.
  add(2, 1);
  add(9, 1);
  ASSERT_EQ(data_receiver_cp_buffer(&receiver_, &out), 0);
  EXPECT_EQ(ranges_of(&out), (Ranges{{0, 2}, {2, 1}, {3, 1}, {9, 1}}));
  EXPECT_EQ(list_size(&receiver_._buffer_list), 0u);
  // The tag written by buffer_for shows that the data moved along with its range.
  EXPECT_EQ(static_cast<range_data_buffer*>(list_begin(&out)->_next->_data)->_data_ptr[0], 2);
  // The buffers are the test's since the copy; without this TearDown would count them as leaked.
  drop_buffer_list(&out);
}

TEST_F(DataReceiverTest, DeletingARangeDropsEveryBufferItTouches) {
  add(0, 2);
  add(2, 2);
  add(4, 2);
  add(8, 1);
  const u32 cached_before = dm_data_buffer_cached_bytes();
  // Units 3 and 4 touch the buffers {2, 2} and {4, 2}. Both go whole, so units 2 and 5 are
  // forgotten as well and four units return to the pool.
  const range r = R(3, 2);
  ASSERT_EQ(data_receiver_del_buffer(&receiver_, &r), 0);
  EXPECT_EQ(ranges_of(&receiver_._buffer_list), (Ranges{{0, 2}, {8, 1}}));
  EXPECT_EQ(ranges_of(receiver_._total_receive_range), (Ranges{{0, 2}, {8, 1}}));
  EXPECT_EQ(ranges_of(receiver_._cur_cache_range), (Ranges{{0, 2}, {8, 1}}));
  EXPECT_EQ(dm_data_buffer_cached_bytes(), cached_before + 4 * kUnit);  // back in the pool
}

TEST_F(DataReceiverTest, SynchronisingDropsBuffersNoLongerWhollyReceived) {
  add(0, 2);
  add(2, 2);
  add(6, 1);
  // Takes units 3 to 6 out of the received {0, 4} and {6, 1}, leaving {0, 3}. The buffers stay
  // until the synchronising call, which drops {2, 2} for its lost unit 3 and {6, 1} altogether.
  const range forget = R(3, 4);
  ASSERT_EQ(data_receiver_erase_range(&receiver_, &forget), 0);
  // Erasing an empty range succeeds and changes nothing.
  const range empty = R(0, 0);
  ASSERT_EQ(data_receiver_erase_range(&receiver_, &empty), 0);
  EXPECT_EQ(ranges_of(receiver_._total_receive_range), (Ranges{{0, 3}}));
  ASSERT_EQ(data_receiver_syn_data_buffer(&receiver_), 0);
  EXPECT_EQ(ranges_of(&receiver_._buffer_list), (Ranges{{0, 2}}));
  EXPECT_EQ(ranges_of(receiver_._cur_cache_range), (Ranges{{0, 2}}));
}

TEST_F(DataReceiverTest, RelatedBuffersAreListedAndStayTheReceivers) {
  add(0, 2);
  add(2, 2);
  add(5, 1);
  list related;
  buffer_list_init(&related);
  // Units 1 and 2 lie in the first two buffers; {5, 1} is not touched.
  const range r = R(1, 2);
  EXPECT_EQ(data_receiver_get_releate_data_buffer(nullptr, &r, &related), -1);
  EXPECT_EQ(data_receiver_get_releate_data_buffer(&receiver_, nullptr, &related), -1);
  EXPECT_EQ(data_receiver_get_releate_data_buffer(&receiver_, &r, nullptr), -1);
  ASSERT_EQ(data_receiver_get_releate_data_buffer(&receiver_, &r, &related), 0);
  EXPECT_EQ(ranges_of(&related), (Ranges{{0, 2}, {2, 2}}));
  // Clears the list alone: the records and their data are still the receiver's, and dropping them
  // here would free them twice.
  list_clear(&related);
  EXPECT_EQ(list_size(&receiver_._buffer_list), 3u);
}

TEST_F(DataReceiverTest, BufferRangesJoinAndLeaveARangeList) {
  list buffers;
  buffer_list_init(&buffers);
  for (const range& r : {R(0, 1), R(1, 2), R(7, 1), R(9, 3)}) {
    ASSERT_EQ(buffer_list_add(&buffers, &r, nullptr, 0, 0), 0);
  }
  range_list ranges;
  range_list_init(&ranges);
  const range wide = R(0, 20);
  ASSERT_EQ(range_list_add_range(&ranges, &wide, nullptr, nullptr), 0);
  ASSERT_EQ(range_list_erase_buffer_range_list(&ranges, &buffers), 0);
  // From units 0 to 19 go 0 to 2, 7 and 9 to 11, which leaves 3 to 6, 8 and 12 to 19.
  EXPECT_EQ(ranges_of(ranges), (Ranges{{3, 4}, {8, 1}, {12, 8}}));
  range_list_clear(&ranges);
  ASSERT_EQ(range_list_add_buffer_range_list(&ranges, &buffers), 0);
  EXPECT_EQ(ranges_of(ranges), (Ranges{{0, 3}, {7, 1}, {9, 3}}));
  range_list_clear(&ranges);
  drop_buffer_list_without_buffer(&buffers);
}

TEST_F(DataReceiverTest, WithoutNodesAnAddLeavesEverythingAsItWas) {
  add(0, 1);
  // With the slab gone no list node can be had, while the buffer pool still works, so the add
  // fails on the node alone.
  destroy_range_data_buffer_slab();
  const range r = R(4, 1);
  char* buffer = buffer_for(r);
  EXPECT_EQ(data_receiver_add_buffer(&receiver_, &r, buffer, kUnit, kUnit), OB_ERR_NO_MEMORY);
  EXPECT_EQ(ranges_of(&receiver_._buffer_list), (Ranges{{0, 1}}));
  EXPECT_EQ(ranges_of(receiver_._total_receive_range), (Ranges{{0, 1}}));
  EXPECT_EQ(dm_free_buffer_to_data_buffer(kUnit, &buffer), 0);  // still the caller's
  // TearDown destroys the slab again, so it has to be up.
  ASSERT_EQ(init_range_data_buffer_slab(), 0);
}

TEST_F(DataReceiverTest, FlushThresholdComesFromTheSettings) {
  EXPECT_EQ(get_max_flush_unit_num(), 128u);
  // The setting changes while the slab is down, so this shows the value after a fresh init, not
  // the effect on a running one.
  destroy_range_data_buffer_slab();
  ASSERT_EQ(settings_set_int_item("data_receiver.max_flush_unit_num", 64), 0);
  ASSERT_EQ(init_range_data_buffer_slab(), 0);
  EXPECT_EQ(get_max_flush_unit_num(), 64u);
}

}  // namespace
