// The eMule task's pipe function table: new ranges reach the P2P, HTTP, FTP and eMule pipes
// through their kind's change-ranges and no other pipe's; the slots stand in their fixed order.
#include <gtest/gtest.h>

#include <vector>

#include "connect_manager/cm_kind_table.h"
#include "connect_manager/data_pipe.h"
#include "emule/emule_pipe/emule_pipe_table.h"

namespace {

std::vector<u32> g_changed;  // the pipe types whose change-ranges ran

s32 record_change(data_pipe* pipe, const range* r, s32 reset) {
  EXPECT_EQ(r->_index, 7u);
  EXPECT_EQ(reset, 1);
  g_changed.push_back(pipe->_data_pipe_type);
  return 0;
}

TEST(EmulePipeTable, NewRangesGoToThePipesOfTheFourKindsOfAnEmuleTask) {
  cm_kind_ops ops{};
  ops.pipe_change_ranges = record_change;
  for (s32 kind = 0; kind < CM_KIND_COUNT; ++kind) cm_kind_register(kind, &ops);
  const range r{7, 3};
  for (u32 type : std::vector<u32>{P2P_PIPE, HTTP_PIPE, FTP_PIPE, BT_PIPE, EMULE_PIPE, 299}) {
    data_pipe pipe{};
    pipe._data_pipe_type = type;
    EXPECT_EQ(emule_get_pipe_function_table()->_change_range(&pipe, &r, 1), 0) << type;
  }
  for (s32 kind = 0; kind < CM_KIND_COUNT; ++kind) cm_kind_register(kind, nullptr);
  EXPECT_EQ(g_changed, (std::vector<u32>{P2P_PIPE, HTTP_PIPE, FTP_PIPE, EMULE_PIPE}));
  // A kind without change-ranges (the eMule pipe before it has one) is left alone.
  data_pipe pipe{};
  pipe._data_pipe_type = EMULE_PIPE;
  EXPECT_EQ(emule_pipe_change_range_interface(&pipe, &r, 1), 0);
  EXPECT_EQ(g_changed.size(), 4u);
}

TEST(EmulePipeTable, TheSlotsStandInTheirOrder) {
  const pipe_function_table* t = emule_get_pipe_function_table();
  EXPECT_EQ(t, &g_emule_pipe_function_table);
  EXPECT_EQ(t->_get_file_type, emule_pipe_get_file_type);
  EXPECT_EQ(t->_get_checked_range_list, emule_pipe_get_checked_range_list);
  EXPECT_EQ(t->_put_data, emule_pipe_put_data);
  data_pipe pipe{};
  EXPECT_EQ(t->_get_file_type(&pipe), 1);
  range in{4, 9}, out{};
  EXPECT_EQ(t->_get_dispatcher_range(&pipe, &in, &out), 0);
  EXPECT_EQ(out._index, 4u);
  EXPECT_EQ(out._num, 9u);
}

}  // namespace
