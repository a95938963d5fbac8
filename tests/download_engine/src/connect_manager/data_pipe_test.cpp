// The pipe and resource bases, the pipe interface and the pipe function table.
#include "connect_manager/data_pipe.h"

#include <gtest/gtest.h>

#include <vector>

#include "../engine_test_env.h"
#include "bt_download/bt_define.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"

namespace {

using enginetest::ptr;
using enginetest::R;

// Bytes in one range unit. Buffer sizes are whole multiples of it: a request for 20000 bytes
// yields 32768.
constexpr u32 kUnit = 16384;
// The fake table's pipe space lies this many units above the record space.
constexpr u32 kShift = 100;

// The fakes are plain functions without state of their own, so they log here. SetUp empties the
// log, and a test that clears it midway sees only the calls made after that point.
std::vector<int> g_calls;  // slots called, in order

// The comma expression logs the slot number first and then yields the result. Most fakes answer
// their slot number plus 10, so the returned value alone tells which one ran.
s32 fake_change_range(data_pipe*, const range*, s32) { return g_calls.push_back(0), 10; }
// Converts from record space to pipe space by adding kShift to the index: unit 4 becomes 104, and
// the count is unchanged. It returns 0 because the dp_ calls are expected to succeed through it.
s32 fake_get_dispatcher_range(data_pipe*, const void* in, void* out) {
  g_calls.push_back(1);
  const range* r = static_cast<const range*>(in);
  *static_cast<range*>(out) = range{r->_index + kShift, r->_num};
  return 0;
}
// The inverse of fake_get_dispatcher_range: pipe unit 104 becomes record unit 4.
s32 fake_set_dispatcher_range(data_pipe*, const void* in, void* out) {
  g_calls.push_back(2);
  const range* r = static_cast<const range*>(in);
  *static_cast<range*>(out) = range{r->_index - kShift, r->_num};
  return 0;
}
u64 fake_get_file_size(data_pipe*) { return g_calls.push_back(3), 13; }
s32 fake_set_file_size(data_pipe*, u64) { return g_calls.push_back(4), 14; }
s32 fake_get_data_buffer(data_pipe*, char**, u32*) { return g_calls.push_back(5), 15; }
s32 fake_free_data_buffer(data_pipe*, char**, u32) { return g_calls.push_back(6), 16; }
s32 fake_put_data(data_pipe*, const range*, char**, u32, u32, resource*) {
  return g_calls.push_back(7), 17;
}
s32 fake_read_data(data_pipe*, range_data_buffer*, pipe_read_data_callback, void*) {
  return g_calls.push_back(8), 18;
}
s32 fake_notify(data_pipe*) { return g_calls.push_back(9), 19; }
s32 fake_get_file_type(data_pipe*) { return g_calls.push_back(10), 20; }
range_list* fake_checked(data_pipe*) { return g_calls.push_back(11), nullptr; }

// Starts from a zeroed table and registers the fakes in the order of their slot numbers, so a slot
// left out here would stay null.
pipe_function_table full_table() {
  pipe_function_table t{};
  pft_register_change_range_handler(&t, fake_change_range);
  pft_register_get_dispatcher_range_handler(&t, fake_get_dispatcher_range);
  pft_register_set_dispatcher_range_handler(&t, fake_set_dispatcher_range);
  pft_register_get_file_size_handler(&t, fake_get_file_size);
  pft_register_set_file_size_handler(&t, fake_set_file_size);
  pft_register_get_data_buffer_handler(&t, fake_get_data_buffer);
  pft_register_free_data_buffer_handler(&t, fake_free_data_buffer);
  pft_register_put_data_handler(&t, fake_put_data);
  pft_register_read_data_handler(&t, fake_read_data);
  pft_register_notify_dispatch_data_finish_handler(&t, fake_notify);
  pft_register_get_file_type_handler(&t, fake_get_file_type);
  pft_register_get_checked_range_list_handler(&t, fake_checked);
  return t;
}

// Holds one HTTP resource, one pipe on it and an interface that stays unattached until a test
// calls attach. Without attach, the tests exercise the fallback answers.
class DataPipeTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The data-buffer pool comes with the data manager, the sink that registers it.
    ASSERT_EQ(init_data_manager_module(), 0);
    // The level is set before init_resource_info, which leaves it alone;
    // NewRecordsStartAsDescribed checks that it survives.
    res_._level = RESOURCE_MAX_LEVEL;
    ASSERT_EQ(init_resource_info(&res_, HTTP_RESOURCE), 0);
    // The pipe keeps the address of res_, so the resource is set up first and has to outlive the
    // pipe.
    ASSERT_EQ(init_pipe_info(&pipe_, HTTP_PIPE, &res_, nullptr), 0);
    g_calls.clear();
  }
  // Undoes SetUp in reverse: the pipe is released while the data manager is still up, and the base
  // environment goes last.
  void TearDown() override {
    uninit_pipe_info(&pipe_);
    uninit_data_manager_module();
    EngineTest::TearDown();
  }

  // The interface refers to the caller's table rather than a copy, so the table must stay alive
  // while calls go through the pipe, and later changes to it take effect at once. The 3 is the
  // file index that dp_get_pipe_file_index answers. A failed ASSERT here leaves only this helper,
  // not the calling test.
  void attach(pipe_function_table* table, u32 type = COMMON_PIPE_INTERFACE) {
    ASSERT_EQ(pi_init_pipe_interface(&iface_, type, 3, nullptr, table), 0);
    dp_set_pipe_interface(&pipe_, &iface_);
  }

  resource res_{};
  data_pipe pipe_{};
  pipe_interface iface_{};
};

TEST_F(DataPipeTest, NewRecordsStartAsDescribed) {
  EXPECT_EQ(pipe_._data_pipe_type, static_cast<u32>(HTTP_PIPE));
  EXPECT_EQ(pipe_._is_support_range, 1u);
  EXPECT_EQ(pipe_._is_support_long_connect, 1u);
  EXPECT_EQ(pipe_._pipe_state, static_cast<u32>(PIPE_IDLE));
  EXPECT_EQ(pipe_._last_data_time, -1);
  EXPECT_EQ(pipe_._p_resource, &res_);
  EXPECT_EQ(pipe_._p_pipe_interface, nullptr);
  EXPECT_EQ(dp_get_can_download_ranges_list_size(&pipe_), 0u);
  EXPECT_EQ(dp_get_uncomplete_ranges_list_size(&pipe_), 0u);

  EXPECT_EQ(get_resource_type(&res_), static_cast<u32>(HTTP_RESOURCE));
  EXPECT_EQ(get_resource_state(&res_), static_cast<u32>(RESOURCE_IDLE));
  EXPECT_EQ(res_._max_retry_time, 3u);
  EXPECT_EQ(get_resource_level(&res_), static_cast<u32>(RESOURCE_MAX_LEVEL));  // the creator's
  // The call answers the count after the increment, hence 1 and then 2.
  EXPECT_EQ(inc_resource_error_times(&res_), 1);
  EXPECT_EQ(inc_resource_error_times(&res_), 2);
  set_resource_err_code(&res_, RES_ERR_HTTP_SERVER_BUSY);
  EXPECT_EQ(res_._err_code, static_cast<u32>(RES_ERR_HTTP_SERVER_BUSY));
}

TEST_F(DataPipeTest, APipeWithoutInterfaceUsesThePoolAndAnswersZeroElsewhere) {
  EXPECT_EQ(pi_get_pipe_interface_type(&pipe_), 6u);
  EXPECT_EQ(dp_get_pipe_file_index(&pipe_), -1);
  EXPECT_EQ(pi_get_file_index(nullptr), -1);

  // The length goes in as the wanted size and comes back as the size handed out, 2 * 16384 here.
  // That rounded length is what must be passed when freeing. The freed buffer is cached by the
  // pool, and the caller's pointer is reset to null.
  u32 length = 20000;
  char* buffer = nullptr;
  ASSERT_EQ(pi_get_data_buffer(&pipe_, &buffer, &length), 0);
  EXPECT_EQ(length, 2 * kUnit);
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), 2 * kUnit);
  ASSERT_EQ(pi_free_data_buffer(&pipe_, &buffer, length), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), 2 * kUnit);

  range r = R(1, 1);
  // Filled with 7 beforehand, so that an unchanged index proves that neither conversion wrote to
  // it.
  range out = R(7, 7);
  EXPECT_EQ(pi_pipe_change_range(&pipe_, &r, 1), 0);
  EXPECT_EQ(pi_pipe_get_dispatcher_range(&pipe_, &r, &out), 0);
  EXPECT_EQ(pi_pipe_set_dispatcher_range(&pipe_, &r, &out), 0);
  EXPECT_EQ(out._index, 7u);  // nothing converts
  EXPECT_EQ(pi_get_file_size(&pipe_), 0u);
  EXPECT_EQ(pi_set_file_size(&pipe_, 5), 0);
  EXPECT_EQ(pi_notify_dispatch_data_finish(&pipe_), 0);
  EXPECT_EQ(pi_get_file_type(&pipe_), 0);

  // Data without a sink: the buffer goes back to the pool instead of leaking.
  length = kUnit;
  ASSERT_EQ(pi_get_data_buffer(&pipe_, &buffer, &length), 0);
  // The call takes over the buffer and nulls the pointer. The cache then holds three units: the
  // two freed earlier and this one.
  EXPECT_EQ(pi_put_data(&pipe_, &r, &buffer, kUnit, length, &res_), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), 3 * kUnit);
  EXPECT_EQ(dp_get_task_ptr(&pipe_), nullptr);
}

TEST_F(DataPipeTest, EverySlotIsReachedThroughItsOwnCall) {
  pipe_function_table table = full_table();
  attach(&table);
  EXPECT_EQ(pi_get_pipe_interface_type(&pipe_), static_cast<u32>(COMMON_PIPE_INTERFACE));
  EXPECT_EQ(dp_get_pipe_file_index(&pipe_), 3);
  // Starting at kShift keeps the result of the subtracting conversion at 0 rather than below it.
  range r = R(kShift, 1);
  range out{};
  char* buffer = nullptr;
  u32 length = kUnit;
  EXPECT_EQ(pi_pipe_change_range(&pipe_, &r, 0), 10);
  EXPECT_EQ(pi_pipe_get_dispatcher_range(&pipe_, &r, &out), 0);
  EXPECT_EQ(pi_pipe_set_dispatcher_range(&pipe_, &r, &out), 0);
  EXPECT_EQ(pi_get_file_size(&pipe_), 13u);
  EXPECT_EQ(pi_set_file_size(&pipe_, 1), 14);
  EXPECT_EQ(pi_get_data_buffer(&pipe_, &buffer, &length), 15);
  EXPECT_EQ(pi_free_data_buffer(&pipe_, &buffer, length), 16);
  EXPECT_EQ(pi_put_data(&pipe_, &r, &buffer, 1, 1, &res_), 17);
  // This slot and the checked-range slot are called straight from the table, the others through
  // their pi_ functions.
  EXPECT_EQ(table._read_data(&pipe_, nullptr, nullptr, nullptr), 18);
  EXPECT_EQ(pi_notify_dispatch_data_finish(&pipe_), 19);
  EXPECT_EQ(pi_get_file_type(&pipe_), 20);
  EXPECT_EQ(table._get_checked_range_list(&pipe_), nullptr);
  // The exact sequence shows that each call reached its own slot once and no other.
  EXPECT_EQ(g_calls, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // An interface whose table lacks the buffer slots still gets its buffers from the pool.
  pft_register_get_data_buffer_handler(&table, nullptr);
  pft_register_free_data_buffer_handler(&table, nullptr);
  ASSERT_EQ(pi_get_data_buffer(&pipe_, &buffer, &length), 0);
  ASSERT_EQ(pi_free_data_buffer(&pipe_, &buffer, length), 0);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), kUnit);

  // With the slots cleared, the interface is still attached but the answers are the zeros of a
  // pipe without one, and no fake runs.
  ASSERT_EQ(pft_clear_func_table(&table), 0);
  g_calls.clear();
  EXPECT_EQ(pi_pipe_change_range(&pipe_, &r, 0), 0);
  EXPECT_EQ(pi_get_file_size(&pipe_), 0u);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(pft_clear_func_table(nullptr), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(pft_register_put_data_handler(nullptr, fake_put_data), OB_ERR_INVALID_ARGUMENT);
}

// Callers pass and receive pipe units, while the pipe's own lists hold record units, which lie
// kShift lower. The checks look at both sides.
TEST_F(DataPipeTest, RangesAreKeptInRecordSpaceAndReadInPipeSpace) {
  pipe_function_table table = full_table();
  attach(&table);

  // Nothing assigned: the empty range, without asking the table.
  range out = R(9, 9);
  ASSERT_EQ(dp_get_download_range(&pipe_, &out), 0);
  EXPECT_EQ(out._num, 0u);
  EXPECT_EQ(out._index, 0u);
  EXPECT_TRUE(g_calls.empty());

  // Setting 104 stores 4, and reading it back gives 104 again. The bt variants below skip the
  // conversion and work on the stored 4 directly.
  ASSERT_EQ(dp_set_download_range(&pipe_, ptr(R(kShift + 4, 2))), 0);
  EXPECT_EQ(pipe_._assigned_range._index, 4u);
  ASSERT_EQ(dp_get_download_range(&pipe_, &out), 0);
  EXPECT_EQ(out._index, kShift + 4);
  dp_get_bt_download_range(&pipe_, &out);
  EXPECT_EQ(out._index, 4u);
  dp_set_bt_download_range(&pipe_, ptr(R(8, 1)));
  EXPECT_EQ(pipe_._assigned_range._index, 8u);
  dp_clear_bt_download_range(&pipe_);
  EXPECT_EQ(pipe_._assigned_range._num, 0u);

  ASSERT_EQ(dp_add_uncomplete_ranges(&pipe_, ptr(R(kShift + 10, 6))), 0);
  ASSERT_EQ(dp_add_uncomplete_ranges(&pipe_, ptr(R(kShift + 30, 2))), 0);
  // Records 10 to 15 lose their first unit, leaving 11 to 15. The head is therefore stored at 11
  // with five units and reported as 111.
  ASSERT_EQ(dp_delete_uncomplete_ranges(&pipe_, ptr(R(kShift + 10, 1))), 0);
  EXPECT_EQ(pipe_._uncomplete_ranges._head_node->_range._index, 11u);
  ASSERT_EQ(dp_get_uncomplete_ranges_head_range(&pipe_, &out), 0);
  EXPECT_EQ(out._index, kShift + 11);
  EXPECT_EQ(out._num, 5u);

  ASSERT_EQ(dp_add_can_download_ranges(&pipe_, ptr(R(kShift + 12, 20))), 0);
  EXPECT_EQ(dp_get_can_download_ranges_list_size(&pipe_), 1u);
  // Keeps only the uncomplete units that can also be downloaded. Records 12 to 31 are available,
  // so 11 is dropped, leaving 12 to 15 and 30 to 31, six units in all.
  ASSERT_EQ(dp_adjust_uncomplete_2_can_download_ranges(&pipe_), 0);
  EXPECT_EQ(range_list_get_total_num(&pipe_._uncomplete_ranges), 4u + 2u);
  EXPECT_EQ(pipe_._uncomplete_ranges._head_node->_range._index, 12u);

  dp_clear_uncomplete_ranges_list(&pipe_);
  // An empty list is no error: the call succeeds and answers a range of zero units.
  ASSERT_EQ(dp_get_uncomplete_ranges_head_range(&pipe_, &out), 0);
  EXPECT_EQ(out._num, 0u);
  dp_clear_can_download_ranges_list(&pipe_);
  EXPECT_EQ(dp_get_can_download_ranges_list_size(&pipe_), 0u);

  // Earlier conversions are cleared from the log so that the single 2 can come only from
  // dp_clear_download_range.
  g_calls.clear();
  ASSERT_EQ(dp_clear_download_range(&pipe_), 0);
  EXPECT_EQ(g_calls, (std::vector<int>{2}));  // the empty range goes through the conversion

  pipe_set_err_get_buffer(&pipe_, 1);
  EXPECT_EQ(pipe_is_err_get_buffer(&pipe_), 1u);
}

TEST_F(DataPipeTest, WithoutConversionRangesStayAsGiven) {
  ASSERT_EQ(dp_set_download_range(&pipe_, ptr(R(4, 2))), 0);
  range out{};
  dp_get_download_range(&pipe_, &out);
  EXPECT_EQ(out._index, 4u);
  EXPECT_EQ(out._num, 2u);
  // Starts at 1 and 1 so that the zeros below show the output being reset, not left untouched,
  // when there is no conversion.
  bt_range bt{1, 1};
  dp_switch_range_2_bt_range(&pipe_, ptr(R(4, 2)), &bt);
  EXPECT_EQ(bt._pos, 0u);
  EXPECT_EQ(bt._length, 0u);
}

TEST_F(DataPipeTest, BitTorrentRangesNoLongerNeededAreDropped) {
  pipe_function_table table = full_table();
  attach(&table, BT_PIPE_INTERFACE);
  // The sink of this build needs nothing.
  const bt_range wanted{(kShift + 2) * static_cast<u64>(kUnit), kUnit};
  // The request starts as a bt_range in bytes, whereas fake_set_dispatcher_range reads its input
  // as a range in units. This handler ignores the input and answers record unit 2, which is pipe
  // unit 102 less kShift.
  pft_register_set_dispatcher_range_handler(&table, [](data_pipe*, const void*, void* out) -> s32 {
    *static_cast<range*>(out) = range{2, 1};
    return 0;
  });
  // Dropping the range still counts as success: the result is 0 and the list stays empty.
  EXPECT_EQ(dp_add_bt_can_download_ranges(&pipe_, &wanted), 0);
  EXPECT_EQ(dp_get_can_download_ranges_list_size(&pipe_), 0u);
  EXPECT_EQ(dp_get_task_ptr(&pipe_), nullptr);
}

}  // namespace
