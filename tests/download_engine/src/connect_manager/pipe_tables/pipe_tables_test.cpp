// The global pipe function tables, filled by the data manager's and the BitTorrent module's
// builders: what each filler reaches for each kind of pipe, and the conversions of the speedup
// and BitTorrent tables through the range switch.
#include <gtest/gtest.h>

#include "bt_download/bt_define.h"
#include "bt_download/bt_pipe_tables.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_tables.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"
#include "data_manager/dm_pipe_table.h"
#include "../../engine_test_env.h"

namespace {

using enginetest::R;

// Checks the common, speedup and BitTorrent function tables, first slot by slot and then through
// the calls a pipe makes. The fixture builds the common table with the data manager module and the
// other two after it, and each test starts from full tables. Most tests tie a data_pipe to a
// pipe_interface that holds one table and perhaps a range switch. A pi_ call on the pipe then goes
// through that interface to the table's handler, and the test reads what came out. The tables are
// global, so TearDown empties them before the next test.
class PipeTablesTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_data_manager_module(), 0);  // builds the common table
    ASSERT_EQ(build_speedup_pipe_function_table(), 0);
    ASSERT_EQ(build_bt_pipe_function_table(), 0);
    init_resource_info(&res_, HTTP_RESOURCE);
  }
  void TearDown() override {
    clear_bt_pipe_function_tables();
    uninit_data_manager_module();
    EngineTest::TearDown();
  }
  resource res_{};
};

// Casting each function pointer to one plain pointer type lets a single loop compare them. A
// half-filled table gives false for either value of set, so the check for empty tables also
// catches one leftover pointer. A slot added to the struct has to be added here by hand.
bool all_slots(const pipe_function_table& t, bool set) {
  const void* slots[] = {reinterpret_cast<const void*>(t._change_range),
                         reinterpret_cast<const void*>(t._get_dispatcher_range),
                         reinterpret_cast<const void*>(t._set_dispatcher_range),
                         reinterpret_cast<const void*>(t._get_file_size),
                         reinterpret_cast<const void*>(t._set_file_size),
                         reinterpret_cast<const void*>(t._get_data_buffer),
                         reinterpret_cast<const void*>(t._free_data_buffer),
                         reinterpret_cast<const void*>(t._put_data),
                         reinterpret_cast<const void*>(t._read_data),
                         reinterpret_cast<const void*>(t._notify_dispatch_data_finish),
                         reinterpret_cast<const void*>(t._get_file_type),
                         reinterpret_cast<const void*>(t._get_checked_range_list)};
  for (const void* s : slots) {
    if ((s != nullptr) != set) return false;
  }
  return true;
}

TEST_F(PipeTablesTest, BuildFillsTwelveSlotsOfEachTableAndClearEmptiesThem) {
  pipe_function_table* tables[] = {pft_get_common_pipe_function_table(), pft_get_speedup_pipe_function_table(),
                                   pft_get_bt_pipe_function_table()};
  for (pipe_function_table* t : tables) EXPECT_TRUE(all_slots(*t, true));
  // Full slots alone could still hold another table's handlers, so one known handler is compared
  // for each table.
  EXPECT_EQ(pft_get_common_pipe_function_table()->_put_data, &common_pipe_put_data_handler);
  EXPECT_EQ(pft_get_speedup_pipe_function_table()->_put_data, &speedup_pipe_put_data_handler);
  EXPECT_EQ(pft_get_bt_pipe_function_table()->_get_file_type, &bt_pipe_notify_get_file_type_handler);
  clear_common_pipe_function_table();
  // This one call empties both the speedup and the BitTorrent table. TearDown makes it again, so
  // clearing tables that are already empty has to work.
  clear_bt_pipe_function_tables();
  for (pipe_function_table* t : tables) EXPECT_TRUE(all_slots(*t, false));
}

// A P2SP pipe reaches its data manager through the common table.
TEST_F(PipeTablesTest, CommonTableReachesTheP2spDataManager) {
  data_manager dm{};
  ASSERT_EQ(dm_init_data_manager(&dm, nullptr), 0);
  pipe_interface iface{};
  pi_init_pipe_interface(&iface, COMMON_PIPE_INTERFACE, -1, nullptr, pft_get_common_pipe_function_table());
  data_pipe pipe{};
  init_pipe_info(&pipe, HTTP_PIPE, &res_, &dm);
  dp_set_pipe_interface(&pipe, &iface);
  EXPECT_EQ(pi_set_file_size(&pipe, 1048576), 0);
  EXPECT_EQ(pi_get_file_size(&pipe), 1048576u);
  EXPECT_EQ(pi_get_file_type(&pipe), 0);
  // The addresses are compared: the handler gives out the manager's own list, not a copy.
  EXPECT_EQ(pft_get_common_pipe_function_table()->_get_checked_range_list(&pipe), &dm._file_info._done_check_range);
  // Record space and pipe space are one for a P2SP task.
  range out{9, 9};
  const range in{3, 4};
  // out starts as {9, 9}, so reading back {3, 4} proves that the handler wrote it.
  pi_pipe_get_dispatcher_range(&pipe, &in, &out);
  EXPECT_EQ(out._index, 3u);
  EXPECT_EQ(out._num, 4u);
  char* buffer = nullptr;
  // length goes in as the wish and comes out as the size given: 20000 rounds up to two units of
  // 16384, which is 32768. The free below needs that rounded value.
  u32 length = 20000;
  ASSERT_EQ(pi_get_data_buffer(&pipe, &buffer, &length), 0);
  EXPECT_EQ(length, 32768u);
  EXPECT_EQ(pi_free_data_buffer(&pipe, &buffer, length), 0);
  EXPECT_EQ(buffer, nullptr);
  // No temporary file yet: nothing to read back.
  EXPECT_EQ(pft_get_common_pipe_function_table()->_read_data(&pipe, nullptr, nullptr, nullptr), -1);
  // The pipe goes first because it points to dm. The manager's parts are then released one by one.
  uninit_pipe_info(&pipe);
  unit_file_info(&dm._file_info);
  unit_correct_manager(&dm._correct_manager);
  unit_range_manager(&dm._range_manager);
  range_list_clear(&dm._cid_range_list);
}

TEST_F(PipeTablesTest, CommonChangeRangeOfAPeerWirePipeAnswersZeroAndChangesNothing) {
  data_pipe pipe{};
  // The pipe has neither a data manager nor an interface, so the handler has to answer from the
  // pipe's type before it reaches for either.
  init_pipe_info(&pipe, BT_PIPE, &res_, nullptr);
  const range r{5, 2};
  EXPECT_EQ(common_pipe_change_range_handle(&pipe, &r, 1), 0);
  EXPECT_EQ(pipe._assigned_range._num, 0u);
  EXPECT_EQ(dp_get_uncomplete_ranges_list_size(&pipe), 0u);
  EXPECT_EQ(pipe._pipe_state, static_cast<u32>(PIPE_IDLE));
  uninit_pipe_info(&pipe);
}

// The speedup and BitTorrent tables convert through the task's range switch; the switch of this
// build maps nothing, so every conversion gives the empty range.
TEST_F(PipeTablesTest, SpeedupAndBitTorrentConversionsGiveTheEmptyRangeWhenNothingMaps) {
  // No switch object is constructed: zeroed, aligned bytes are passed under its pointer type. What
  // counts here is that the pointer is not null.
  alignas(8) char switch_storage[64] = {};
  auto* rs = reinterpret_cast<bt_range_switch*>(switch_storage);
  pipe_interface speedup{};
  pi_init_pipe_interface(&speedup, SPEEDUP_PIPE_INTERFACE, 2, rs, pft_get_speedup_pipe_function_table());
  data_pipe pipe{};
  init_pipe_info(&pipe, P2P_PIPE, &res_, nullptr);
  dp_set_pipe_interface(&pipe, &speedup);
  const range in{40, 8};
  // The start value {7, 7} tells an empty range that was written from an out that was never
  // touched. The return value cannot, as it is 0 in both cases.
  range out{7, 7};
  EXPECT_EQ(pi_pipe_get_dispatcher_range(&pipe, &in, &out), 0);
  EXPECT_EQ(out._index, 0u);
  EXPECT_EQ(out._num, 0u);
  EXPECT_EQ(pi_pipe_change_range(&pipe, &in, 0), 0);
  // Without a range switch nothing converts and out is left alone.
  pipe_interface no_switch{};
  pi_init_pipe_interface(&no_switch, SPEEDUP_PIPE_INTERFACE, 2, nullptr, pft_get_speedup_pipe_function_table());
  dp_set_pipe_interface(&pipe, &no_switch);
  out = range{7, 7};
  EXPECT_EQ(pi_pipe_get_dispatcher_range(&pipe, &in, &out), 0);
  EXPECT_EQ(out._index, 7u);
  EXPECT_EQ(pi_pipe_change_range(&pipe, &in, 1), 0);

  pipe_interface bt{};
  pi_init_pipe_interface(&bt, BT_PIPE_INTERFACE, -1, rs, pft_get_bt_pipe_function_table());
  data_pipe peer{};
  init_pipe_info(&peer, BT_PIPE, &res_, nullptr);
  dp_set_pipe_interface(&peer, &bt);
  // This is a range in bytes, not units: two units of 16384 starting at unit 4. It isn't empty, so
  // the empty result comes from the switch and not from the input.
  const bt_range bytes{65536, 32768};
  range padded{3, 3};
  EXPECT_EQ(pi_pipe_set_dispatcher_range(&peer, &bytes, &padded), 0);
  EXPECT_EQ(padded._num, 0u);
  EXPECT_EQ(pi_set_file_size(&peer, 12345), 0);
  EXPECT_EQ(pi_get_file_type(&peer), 0);
  EXPECT_EQ(pft_get_bt_pipe_function_table()->_get_checked_range_list(&peer), nullptr);
  // Data handed to the stubbed BitTorrent sink goes back to the pool.
  char* buffer = nullptr;
  u32 length = 16384;
  ASSERT_EQ(pi_get_data_buffer(&peer, &buffer, &length), 0);
  // Taken while the buffer is still out, so its bytes are included in the count.
  const u32 held = dm_data_buffer_allocated_bytes();
  const range one{0, 1};
  pi_put_data(&peer, &one, &buffer, 16384, length, &res_);
  EXPECT_EQ(buffer, nullptr);
  // Less or equal, because a buffer that comes back may be cached, and cached bytes still count as
  // allocated.
  EXPECT_LE(dm_data_buffer_allocated_bytes(), held);
  uninit_pipe_info(&peer);
  uninit_pipe_info(&pipe);
}

}  // namespace
