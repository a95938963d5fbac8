// The correct manager: answers to repeated block failures, blame and escalation.
#include "data_manager/correct_manager.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "../engine_test_env.h"
#include "connect_manager/resource.h"

namespace {

using enginetest::ptr;
using enginetest::R;

// Feeds failed blocks to the correct manager and checks how it answers, whom it blames and when it
// gives up. Each call of fail() passes a block and its writers to correct_manager_add_error_block;
// the tests then read the answer, the block's record in the manager's list, and the writers' error
// counts and states. In these tests -2 means the block is to be fetched again, and -4 that it is
// given up. The records point to resources on the test's stack, which are gone by the time
// TearDown releases the manager.
resource make_resource(u32 kind) {
  resource res{};
  res._level = 0;
  init_resource_info(&res, kind);
  return res;
}

class CorrectManagerTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The slab and the settings come before the manager, and TearDown destroys the slab only after
    // the manager has let go of its records.
    ASSERT_EQ(init_error_block_slab(), 0);
    ASSERT_EQ(get_correct_manager_cfg_parameter(), 0);
    init_correct_manager(&cm_);
    list_init(&writers_);
  }
  void TearDown() override {
    list_clear(&writers_);
    unit_correct_manager(&cm_);
    destroy_error_block_slab();
    EngineTest::TearDown();
  }

  // Refills the shared list at each call, so no writer carries over from the failure before. The
  // manager has to keep its own list of writers, since this one is cleared while the block's
  // record lives on.
  int fail(const range& block, std::initializer_list<resource*> writers) {
    list_clear(&writers_);
    for (resource* w : writers) list_push(&writers_, w);
    return correct_manager_add_error_block(&cm_, &block, &writers_);
  }

  // The manager keeps its blocks sorted by start, so this is the one with the lowest index, not
  // the latest to fail. An empty list has no data node to read, hence the null.
  error_block* first_block() {
    if (list_size(&cm_._error_block_list) == 0) return nullptr;
    return static_cast<error_block*>(list_begin(&cm_._error_block_list)->_data);
  }

  correct_manager cm_;
  list writers_;
};

TEST_F(CorrectManagerTest, OneServerFailingTheSameBlockIsBlamedThenEscalatedThenGivenUp) {
  resource origin = make_resource(HTTP_RESOURCE);
  resource server = make_resource(HTTP_RESOURCE);
  correct_manager_set_origin_res(&cm_, &origin);
  const range block = R(16, 16);
  struct Step {
    int answer;
    u32 block_state;
    u32 server_state;
  };
  // One row for each failure. The fourth escalates the block while the server stays idle; the
  // fifth changes the answer to -3 and abandons the server.
  const Step steps[] = {
      {-2, ERROR_BLOCK_ONE_WRITER, RESOURCE_IDLE},   {-2, ERROR_BLOCK_ONE_WRITER, RESOURCE_IDLE},
      {-2, ERROR_BLOCK_ONE_WRITER, RESOURCE_IDLE},   {-2, ERROR_BLOCK_ESCALATED, RESOURCE_IDLE},
      {-3, ERROR_BLOCK_ESCALATED, RESOURCE_ABANDON},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(fail(block, {&server}), steps[i].answer) << "failure " << i + 1;
    ASSERT_NE(first_block(), nullptr);
    EXPECT_EQ(first_block()->_error_count, i + 1);
    EXPECT_EQ(first_block()->_state, steps[i].block_state) << "failure " << i + 1;
    EXPECT_EQ(server._resource_state, steps[i].server_state) << "failure " << i + 1;
    // The same writer is recorded once, however often it fails.
    EXPECT_EQ(list_size(&first_block()->_res_list), 1u);
  }
  EXPECT_EQ(server._error_blocks, 5);
  // The sixth failure drops the block's record, so a later one would start counting afresh.
  EXPECT_EQ(fail(block, {&server}), -4);
  EXPECT_EQ(first_block(), nullptr);
  EXPECT_EQ(server._error_blocks, 5);  // the sixth failure blames nobody
  EXPECT_EQ(origin._error_blocks, 0);
}

TEST_F(CorrectManagerTest, WithoutAHealthyOriginASingleWriterIsNeverEscalated) {
  resource server = make_resource(HTTP_RESOURCE);
  resource origin = make_resource(HTTP_RESOURCE);
  for (resource* set_origin : {static_cast<resource*>(nullptr), &origin}) {
    correct_manager_set_origin_res(&cm_, set_origin);
    // The state changes after the origin was set, so the manager has to look at it when a block
    // fails. In the first round no origin is set and this has no effect.
    set_resource_state(&origin, RESOURCE_ABANDON);
    const range block = R(0, 4);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(block, {&server}), -2);
    EXPECT_EQ(first_block()->_state, ERROR_BLOCK_ONE_WRITER);
    // Giving up removes the record, which lets the second round begin again with five answers of
    // -2.
    EXPECT_EQ(fail(block, {&server}), -4);
  }
}

TEST_F(CorrectManagerTest, TwoWritersAtAFirstFailureAreNeitherKeptNorBlamed) {
  resource a = make_resource(P2P_RESOURCE);
  resource b = make_resource(HTTP_RESOURCE);
  const range block = R(4, 4);
  EXPECT_EQ(fail(block, {&a, &b}), -1);
  EXPECT_EQ(first_block()->_state, ERROR_BLOCK_MULTI_WRITERS);
  EXPECT_EQ(list_size(&first_block()->_res_list), 0u);
  EXPECT_EQ(a._error_blocks + b._error_blocks, 0);
  // The second failure moves the record to ERROR_BLOCK_ONE_WRITER although two writers are passed
  // again, and still neither is listed.
  EXPECT_EQ(fail(block, {&a, &b}), -2);
  EXPECT_EQ(first_block()->_state, ERROR_BLOCK_ONE_WRITER);
  EXPECT_EQ(list_size(&first_block()->_res_list), 0u);
  // A single writer later on joins the list once.
  EXPECT_EQ(fail(block, {&a}), -2);
  EXPECT_EQ(fail(block, {&a}), -2);
  EXPECT_EQ(list_size(&first_block()->_res_list), 1u);
  // Only the two failures where a was the sole writer count against it.
  EXPECT_EQ(a._error_blocks, 2);
}

TEST_F(CorrectManagerTest, TheOriginIsTrustedAloneAndNeverBlamed) {
  resource origin = make_resource(HTTP_RESOURCE);
  correct_manager_set_origin_res(&cm_, &origin);
  const range block = R(0, 16);
  // With the origin as sole writer the block is escalated at its first failure, without the
  // repeats another server gets.
  EXPECT_EQ(fail(block, {&origin}), -3);
  EXPECT_EQ(first_block()->_state, ERROR_BLOCK_ESCALATED);
  EXPECT_EQ(fail(block, {&origin}), -3);
  EXPECT_EQ(origin._error_blocks, 0);
  // No writer known: fetch again.
  const range other = R(32, 16);
  EXPECT_EQ(fail(other, {}), -2);
  EXPECT_EQ(fail(other, {}), -2);
  // A null writer list counts as no writer known, while a null block is an invalid argument.
  EXPECT_EQ(correct_manager_add_error_block(&cm_, &other, nullptr), -2);
  EXPECT_EQ(correct_manager_add_error_block(&cm_, nullptr, nullptr), OB_ERR_INVALID_ARGUMENT);
}

TEST_F(CorrectManagerTest, BlameMarksPeersFailedAtFourAndServersAtFive) {
  resource peer = make_resource(P2P_RESOURCE);
  resource server = make_resource(FTP_RESOURCE);
  for (int i = 1; i <= 5; ++i) {
    // Called directly, without any block. Turn 4 tells the two limits apart: the peer is abandoned
    // while the server is still idle.
    correct_manager_inc_res_error_times(&peer);
    correct_manager_inc_res_error_times(&server);
    EXPECT_EQ(peer._resource_state, i >= 4 ? RESOURCE_ABANDON : RESOURCE_IDLE) << i;
    EXPECT_EQ(server._resource_state, i >= 5 ? RESOURCE_ABANDON : RESOURCE_IDLE) << i;
  }
}

TEST_F(CorrectManagerTest, BlocksGivenUpAnswerMinusFourAtTheirNextFailure) {
  resource w = make_resource(HTTP_RESOURCE);
  EXPECT_EQ(fail(R(0, 4), {&w}), -2);
  EXPECT_EQ(fail(R(4, 4), {&w}), -2);
  EXPECT_EQ(fail(R(6, 4), {&w}), -2);  // reaches past the range given up
  EXPECT_EQ(fail(R(20, 4), {&w}), -2);
  // Covers units 2 to 8. Only the block of units 4 to 7 lies wholly inside; 0 to 3 begins too
  // early and 6 to 9 ends one unit too late.
  set_cannot_correct_error_block(&cm_, ptr(R(2, 7)));
  EXPECT_EQ(fail(R(4, 4), {&w}), -4);
  EXPECT_EQ(fail(R(0, 4), {&w}), -2);   // began before the range
  EXPECT_EQ(fail(R(6, 4), {&w}), -2);

  range_list ranges;
  range_list_init(&ranges);
  for (const range& r : {R(0, 4), R(20, 4)}) range_list_add_range(&ranges, &r, nullptr, nullptr);
  set_cannot_correct_error_block_list(&cm_, &ranges);
  // The list is cleared before the next failures, so the manager must have marked its blocks
  // during the call.
  range_list_clear(&ranges);
  EXPECT_EQ(fail(R(0, 4), {&w}), -4);
  EXPECT_EQ(fail(R(20, 4), {&w}), -4);
  EXPECT_EQ(fail(R(6, 4), {&w}), -2);
}

TEST_F(CorrectManagerTest, BlocksAreListedFoundErasedAndForgetAbandonedWriters) {
  resource a = make_resource(HTTP_RESOURCE);
  resource b = make_resource(P2P_RESOURCE);
  fail(R(8, 4), {&a});
  fail(R(0, 4), {&b});
  fail(R(20, 2), {&a});
  std::vector<u32> order;
  for (list_node* it = list_begin(&cm_._error_block_list); it != list_end(&cm_._error_block_list);
       it = it->_next) {
    order.push_back(static_cast<error_block*>(it->_data)->_range._index);
  }
  EXPECT_EQ(order, (std::vector<u32>{0, 8, 20}));

  range_list ranges;
  range_list_init(&ranges);
  ASSERT_EQ(get_error_block_range_list(&cm_, &ranges), 0);
  // Blocks of 4, 4 and 2 units that don't overlap.
  EXPECT_EQ(range_list_get_total_num(&ranges), 10u);
  range_list_clear(&ranges);

  // Units 11 to 15 share unit 11 with the block at 8. Units 12 to 19 just fit the gap before the
  // block at 20.
  EXPECT_EQ(correct_manager_is_relate_error_block(&cm_, ptr(R(11, 5))), 1);
  EXPECT_EQ(correct_manager_is_relate_error_block(&cm_, ptr(R(12, 8))), 0);

  // Only the writer is taken out: the blocks at 8 and 20 keep their records with empty lists, and
  // b stays listed at block 0.
  correct_manager_erase_abandon_res(&cm_, &a);
  for (list_node* it = list_begin(&cm_._error_block_list); it != list_end(&cm_._error_block_list);
       it = it->_next) {
    list* w = &static_cast<error_block*>(it->_data)->_res_list;
    EXPECT_EQ(list_size(w), static_cast<error_block*>(it->_data)->_range._index == 0 ? 1u : 0u);
  }

  correct_manager_erase_error_block(&cm_, ptr(R(8, 3)));  // not exactly a block
  EXPECT_EQ(list_size(&cm_._error_block_list), 3u);
  correct_manager_erase_error_block(&cm_, ptr(R(8, 4)));
  EXPECT_EQ(list_size(&cm_._error_block_list), 2u);
  // The erased block is recorded anew and sorted in behind the block at 0.
  EXPECT_EQ(fail(R(8, 4), {&a}), -2);
  EXPECT_EQ(first_block()->_range._index, 0u);
}

TEST_F(CorrectManagerTest, PriorityRangesAddUpAndClear) {
  range_list ranges;
  range_list_init(&ranges);
  for (const range& r : {R(0, 2), R(10, 2)}) range_list_add_range(&ranges, &r, nullptr, nullptr);
  correct_manager_add_prority_range_list(&cm_, &ranges);
  // Adding the same ranges again leaves 4 units, not 8, because the ranges are merged. The
  // caller's list stays its own and is cleared at the end.
  correct_manager_add_prority_range_list(&cm_, &ranges);
  EXPECT_EQ(range_list_get_total_num(&cm_._prority_range_list), 4u);
  correct_manager_clear_prority_range_list(&cm_);
  EXPECT_EQ(range_list_size(&cm_._prority_range_list), 0u);
  range_list_clear(&ranges);
}

}  // namespace
