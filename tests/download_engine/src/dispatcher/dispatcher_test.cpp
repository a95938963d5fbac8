// Dispatch cycles and the per-pipe dispatch on fake pipe lists, and the two cycle timers
// through the timer seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "data_manager/correct_manager.h"
#include "dispatcher/dispatcher.h"
#include "../engine_test_env.h"
#include "fake_dispatch_env.h"

using namespace dstest;

namespace {

std::vector<range> offered(const FakePipe* p) {
  std::vector<range> out;
  for (const Offer& o : p->offers) out.push_back(o.r);
  return out;
}

MATCHER_P2(Range, index, num, "") { return arg._index == (u32)index && arg._num == (u32)num; }

std::vector<s32> g_rand_script;
s32 scripted_rand() {
  if (g_rand_script.empty()) return 0;
  s32 v = g_rand_script.front();
  g_rand_script.erase(g_rand_script.begin());
  return v;
}

struct TimerCall {
  msg_handler handler;
  s16 repeat;
  u32 interval;
  u32 tag;
  uintptr_t user;
  u32 id;
};
std::vector<TimerCall> g_started;
std::vector<u32> g_cancelled;
u32 g_next_id = 100;

const ds_timer_ops kRecordingTimers = {
    [](msg_handler h, s16 repeat, u32 interval, u32 tag, uintptr_t user, u32* id) {
      *id = g_next_id++;
      g_started.push_back(TimerCall{h, repeat, interval, tag, user, *id});
      return 0;
    },
    [](u32 id) {
      g_cancelled.push_back(id);
      return 0;
    }};

void fire(const TimerCall& t, s32 errcode = MSG_ERR_TIMEOUT) {
  msg_info info{};
  info.device_id = t.tag;
  info.user_data = t.user;
  t.handler(&info, errcode, t.repeat == 1 ? 0 : -1, t.interval, t.id);
}

class DispatcherTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_error_block_slab(), 0);
    ASSERT_EQ(get_correct_manager_cfg_parameter(), 0);
    ASSERT_EQ(init_dispatcher_module(), 0);
    ds_set_connect_manager_ops(fake_cm_ops());
    ds_set_timer_ops(&kRecordingTimers);
    ds_set_rand_func(scripted_rand);
    g_started.clear();
    g_cancelled.clear();
    g_rand_script.clear();
    dm_.file_size = 64ull * 16384;  // 64 units
    dispatcher_data_info info = dm_.info();
    ds_init_dispatcher(&ds_, &info, cm_.cm());
  }
  void TearDown() override {
    ds_unit_dispatcher(&ds_);
    ds_set_connect_manager_ops(nullptr);
    ds_set_timer_ops(nullptr);
    ds_set_rand_func(nullptr);
    uninit_dispatcher_module();
    destroy_error_block_slab();
    EngineTest::TearDown();
  }

  FakeDataManager dm_;
  FakeConnectManager cm_;
  PipeFactory pipes_;
  dispatcher ds_{};
};

TEST_F(DispatcherTest, WithoutFileSizeOnePipeIsAskedForEverything) {
  dm_.file_size = 0;
  FakePipe* failed = pipes_.make(RANGE_REUSE);
  failed->base._pipe_state = PIPE_FAILURE;
  FakePipe* first = pipes_.make(RANGE_REUSE);
  FakePipe* other = pipes_.make(RANGE_REUSE);
  for (FakePipe* p : {failed, first, other}) put(cm_, DS_WORKING_SERVER_PIPES, p);

  ds_do_dispatch(&ds_);
  EXPECT_EQ(cm_.rounds, 1);
  EXPECT_THAT(offered(first), ::testing::ElementsAre(Range(0, DS_NO_SIZE_RANGE_NUM)));
  EXPECT_TRUE(failed->offers.empty());
  EXPECT_TRUE(other->offers.empty());

  // Until the size is known, a pipe that still has ranges to fetch keeps everyone else waiting.
  range some{0, 4};
  dp_add_uncomplete_ranges(&first->base, &some);
  for (int i = 0; i < 3; ++i) ds_do_dispatch(&ds_);
  EXPECT_EQ(first->offers.size(), 1u);
  EXPECT_TRUE(other->offers.empty());
}

TEST_F(DispatcherTest, WithoutFileSizeConnectingPipesServeWhenNoneWorks) {
  dm_.file_size = 0;
  FakePipe* connecting = pipes_.make(RANGE_REUSE);
  connecting->base._pipe_state = PIPE_CONNECTING;
  put(cm_, DS_CONNECTING_SERVER_PIPES, connecting);
  ds_do_dispatch(&ds_);
  EXPECT_THAT(offered(connecting), ::testing::ElementsAre(Range(0, DS_NO_SIZE_RANGE_NUM)));
}

TEST_F(DispatcherTest, PipeWithoutRangeSupportGetsTheWholeFileBesideFewRangePipes) {
  struct Case {
    int range_pipes;
    bool busy_no_range;
    bool whole_given;
  } cases[] = {{0, false, true}, {3, false, true}, {4, false, false}, {1, true, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.range_pipes);
    FakeConnectManager cm;
    dispatcher ds{};
    dispatcher_data_info info = dm_.info();
    ds_init_dispatcher(&ds, &info, cm.cm());
    range_list_clear(&dm_.uncomplete);
    dm_.need(0, 64);
    FakePipe* idle_whole = pipes_.make(NO_RANGE);
    put(cm, DS_WORKING_SERVER_PIPES, idle_whole);
    for (int i = 0; i < k.range_pipes; ++i) put(cm, DS_WORKING_SERVER_PIPES, pipes_.make(RANGE_REUSE));
    if (k.busy_no_range) {
      FakePipe* b = pipes_.make(NO_RANGE);
      pipes_.busy(b, 0, 64);
      put(cm, DS_WORKING_SERVER_PIPES, b);
    }
    ds_do_dispatch(&ds);
    if (k.whole_given)
      EXPECT_THAT(offered(idle_whole), ::testing::ElementsAre(Range(0, 64)));
    else
      EXPECT_TRUE(idle_whole->offers.empty());
    ds_unit_dispatcher(&ds);
  }
}

TEST_F(DispatcherTest, TwoIdlePipesShareOneNeededRange) {
  dm_.need(0, 10);
  FakePipe* a = pipes_.make(RANGE_REUSE);
  FakePipe* b = pipes_.make(RANGE_REUSE);
  put(cm_, DS_WORKING_SERVER_PIPES, a);
  put(cm_, DS_WORKING_SERVER_PIPES, b);
  ds_do_dispatch(&ds_);
  EXPECT_THAT(offered(a), ::testing::ElementsAre(Range(0, 5)));
  EXPECT_THAT(offered(b), ::testing::ElementsAre(Range(5, 5)));
  EXPECT_EQ(ds_._head_pos, 0);
}

TEST_F(DispatcherTest, BusyPipeGoesOnAndIdlePipesTakeTheRestInChunks) {
  dm_.need(0, 100);
  FakePipe* busy = pipes_.make(RANGE_REUSE);
  pipes_.busy(busy, 0, 10);
  FakePipe* idle_slow = pipes_.make(RANGE_REUSE);
  idle_slow->base._speed = 0;  // tried after the pipes that move
  FakePipe* idle_once = pipes_.make(RANGE_ONCE);
  FakePipe* idle_peer = pipes_.make(RANGE_REUSE, pipes_.new_resource(P2P_RESOURCE), P2P_PIPE);
  put(cm_, DS_WORKING_SERVER_PIPES, busy);
  put(cm_, DS_WORKING_SERVER_PIPES, idle_slow);
  put(cm_, DS_WORKING_SERVER_PIPES, idle_once);
  put(cm_, DS_WORKING_PEER_PIPES, idle_peer);
  ds_do_dispatch(&ds_);
  // 4 range pipes: block 25. The busy pipe goes on from its end; the chunks go to the idle
  // server pipe, the idle peer, then the server pipe whose connection is not reused.
  EXPECT_THAT(offered(busy), ::testing::ElementsAre(Range(10, 25)));
  EXPECT_THAT(offered(idle_slow), ::testing::ElementsAre(Range(35, 25)));
  EXPECT_THAT(offered(idle_peer), ::testing::ElementsAre(Range(60, 25)));
  EXPECT_THAT(offered(idle_once), ::testing::ElementsAre(Range(85, 15)));
}

TEST_F(DispatcherTest, RefusingIdlePipeIsDroppedAndLeftoverPipesDoubleUp) {
  dm_.need(0, 8);
  FakePipe* a = pipes_.make(RANGE_REUSE);
  FakePipe* refuses = pipes_.make(RANGE_REUSE);
  refuses->otherwise = 1;
  FakePipe* c = pipes_.make(RANGE_REUSE);
  FakePipe* d = pipes_.make(RANGE_REUSE);
  for (FakePipe* p : {a, refuses, c, d}) put(cm_, DS_WORKING_SERVER_PIPES, p);
  ds_do_dispatch(&ds_);
  // Block 2: chunks 0-1 (a), 2-3 (refused, then c), 4-5 (d), then no pipe is left.
  EXPECT_THAT(offered(a), ::testing::ElementsAre(Range(0, 2)));
  EXPECT_THAT(offered(refuses), ::testing::ElementsAre(Range(2, 2)));
  EXPECT_THAT(offered(c), ::testing::ElementsAre(Range(2, 2)));
  EXPECT_THAT(offered(d), ::testing::ElementsAre(Range(4, 2)));

  // Two pipes for one unit left to fetch: one takes it, the other doubles up on its start.
  FakeConnectManager cm;
  dispatcher ds{};
  dispatcher_data_info info = dm_.info();
  ds_init_dispatcher(&ds, &info, cm.cm());
  range_list_clear(&dm_.uncomplete);
  dm_.need(7, 1);
  FakePipe* e = pipes_.make(RANGE_REUSE);
  FakePipe* f = pipes_.make(RANGE_REUSE);
  put(cm, DS_WORKING_SERVER_PIPES, e);
  put(cm, DS_WORKING_SERVER_PIPES, f);
  ds_do_dispatch(&ds);
  EXPECT_THAT(offered(e), ::testing::ElementsAre(Range(7, 1)));
  EXPECT_THAT(offered(f), ::testing::ElementsAre(Range(7, 1)));
  ds_unit_dispatcher(&ds);
}

class ErrorBlockTest : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    init_correct_manager(&correct_);
    dm_.error_blocks = &correct_._error_block_list;
  }
  void TearDown() override {
    unit_correct_manager(&correct_);
    DispatcherTest::TearDown();
  }
  void fail_block(u32 index, u32 num, resource* writer) {
    list writers;
    list_init(&writers);
    list_push(&writers, writer);
    range block{index, num};
    correct_manager_add_error_block(&correct_, &block, &writers);
    list_clear(&writers);
  }
  error_block* first_block() {
    return static_cast<error_block*>(list_begin(&correct_._error_block_list)->_data);
  }
  correct_manager correct_{};
};

TEST_F(ErrorBlockTest, BlockThatOnlyTheOriginMayFetchGoesToAnOriginPipe) {
  resource* origin = pipes_.new_resource();
  dm_.origin = origin;
  correct_manager_set_origin_res(&correct_, origin);
  fail_block(0, 4, origin);  // the origin itself wrote it: state 2
  ASSERT_EQ(first_block()->_state, (u32)ERROR_BLOCK_ESCALATED);
  dm_.need(0, 40);
  FakePipe* other = pipes_.make(RANGE_REUSE);
  FakePipe* at_origin = pipes_.make(RANGE_ONCE, origin);
  put(cm_, DS_WORKING_SERVER_PIPES, other);
  put(cm_, DS_WORKING_SERVER_PIPES, at_origin);
  ds_do_dispatch(&ds_);
  EXPECT_THAT(offered(at_origin), ::testing::ElementsAre(Range(0, 4)));
  EXPECT_EQ(at_origin->base._correct_range._num, 4u);
  // The other pipe gets work, but never the failed block.
  ASSERT_EQ(other->offers.size(), 1u);
  EXPECT_GE(other->offers[0].r._index, 4u);
}

TEST_F(ErrorBlockTest, BlocksNobodyCanTakeAreGivenUpAndStayInTheWork) {
  resource* writer = pipes_.new_resource();
  fail_block(0, 4, writer);
  ASSERT_EQ(first_block()->_error_count, 1u);
  dm_.need(0, 8);
  FakePipe* same_writer = pipes_.make(RANGE_REUSE, writer);
  put(cm_, DS_WORKING_SERVER_PIPES, same_writer);
  ds_do_dispatch(&ds_);
  // Told it cannot be corrected: its next failure gives it up.
  EXPECT_EQ(first_block()->_error_count, (u32)CORRECT_MANAGER_DEFAULT_MAX_CORRECT_TIMES + 1);
  // The block stays in the work, so the only pipe is offered it with the rest.
  EXPECT_THAT(offered(same_writer), ::testing::ElementsAre(Range(0, 8)));
}

TEST_F(ErrorBlockTest, BlocksNobodyTakesWaitWhileAnotherIsBeingCorrected) {
  resource* writer = pipes_.new_resource();
  fail_block(0, 4, writer);
  fail_block(10, 2, writer);
  dm_.need(0, 20);
  FakePipe* same_writer = pipes_.make(RANGE_REUSE, writer);
  FakePipe* correcting = pipes_.make(RANGE_REUSE);
  pipes_.busy(correcting, 0, 4);
  correcting->base._correct_range = range{0, 4};
  put(cm_, DS_WORKING_SERVER_PIPES, correcting);
  put(cm_, DS_WORKING_SERVER_PIPES, same_writer);
  ds_do_dispatch(&ds_);
  EXPECT_EQ(first_block()->_error_count, 1u);  // not given up
  // The work loses the block in correction (0-3) and the one nobody could take (10-11): the
  // correcting pipe goes on from its end to that block, the other pipe takes 12 on.
  EXPECT_THAT(offered(correcting), ::testing::ElementsAre(Range(4, 6)));
  EXPECT_THAT(offered(same_writer), ::testing::ElementsAre(Range(12, 7)));
}

TEST_F(DispatcherTest, FinishedPipeSplitsTheLargestFetchedRangeThenPicksARandomStart) {
  dm_.need(0, 10);
  FakePipe* a = pipes_.make(RANGE_REUSE);
  FakePipe* b = pipes_.make(RANGE_REUSE);
  put(cm_, DS_WORKING_SERVER_PIPES, a);
  put(cm_, DS_WORKING_SERVER_PIPES, b);
  ds_do_dispatch(&ds_);  // 0-4 and 5-9; start points 0 and 5
  FakePipe* done = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &done->base);
  // Left beside the start points: 1-4 and 6-9; the second half of the first of the largest.
  EXPECT_THAT(offered(done), ::testing::ElementsAre(Range(3, 2)));

  // Only start points remain to fetch: one unit at the random place.
  range_list_clear(&dm_.uncomplete);
  dm_.need(0, 1);
  dm_.need(5, 1);
  g_rand_script = {1, 0};  // the second start point, its only unit
  FakePipe* late = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &late->base);
  EXPECT_THAT(offered(late), ::testing::ElementsAre(Range(5, 1)));
  // Unit 5 has two pipes now: the next pipe's pick leaves it out, and once both units have two,
  // a pipe gets nothing rather than a third request for one of them.
  FakePipe* later = pipes_.make(RANGE_REUSE);
  g_rand_script = {1, 0};
  ds_dispatch_at_pipe(&ds_, &later->base);
  EXPECT_THAT(offered(later), ::testing::ElementsAre(Range(0, 1)));
  FakePipe* last = pipes_.make(RANGE_REUSE);
  g_rand_script = {0, 0};
  ds_dispatch_at_pipe(&ds_, &last->base);
  EXPECT_TRUE(last->offers.empty());
}

// What a pipe's request in flight on a kept connection will bring stays with that pipe: a
// finished pipe halves only what lies beyond the request (handing it a part inside would ask for
// those bytes twice and cut the other connection where the part begins) and takes that part out
// of what the other pipe asks for next, the head is not offered
// while it is in flight, and with everything in flight a pipe gets nothing, not a racing unit.
TEST_F(DispatcherTest, RequestsInFlightStayWithTheirPipes) {
  dm_.need(0, 40);
  FakePipe* a = pipes_.make(RANGE_REUSE);
  pipes_.busy(a, 0, 1);
  const range mine{0, 40};
  dp_add_uncomplete_ranges(&a->base, &mine);
  put(cm_, DS_WORKING_SERVER_PIPES, a);
  const range start{0, 1};  // a's start point, as a cycle leaves it
  range_list_add_range(&ds_._start_points, &start, nullptr, nullptr);
  const range asked{0, 30};
  dp_set_request_range(&a->base, &asked);

  FakePipe* done = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &done->base);  // the head is a's: only 30-39, which a asks for too
  EXPECT_THAT(offered(done), ::testing::ElementsAre(Range(35, 5)));
  // a's next request on its connection does not ask for the part again.
  const range given{35, 5};
  EXPECT_FALSE(range_list_is_relevant(&a->base._uncomplete_ranges, &given));

  // The whole work in flight: nothing for the next pipe, not even a unit beside a's start.
  const range all{0, 40};
  dp_set_request_range(&a->base, &all);
  FakePipe* idle = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &idle->base);
  EXPECT_TRUE(idle->offers.empty());

  // Once a's request has ended (its kind clears the range), the usual split holds: the second
  // half of 1-34, beside the start points 0 and 35.
  dp_clear_request_range(&a->base);
  ds_._head_pos = 0;
  FakePipe* later = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &later->base);
  EXPECT_THAT(offered(later), ::testing::ElementsAre(Range(18, 17)));
}

// The priority ranges come first only while one of them has no pipe on it: once each is asked
// for, a pipe that asks for work gets the other missing ranges, not one more request for a
// priority unit (a slow source of those units would otherwise hold every pipe).
TEST_F(DispatcherTest, PriorityRangesAllBeingFetchedLeaveThePipesTheOtherRanges) {
  const range parts[] = {{30, 2}, {62, 2}};
  for (const range& r : parts) range_list_add_range(&dm_.priority, &r, nullptr, nullptr);
  dm_.need(20, 44);
  ds_._head_pos = 20;  // a cycle has given the first range
  FakePipe* on_first = pipes_.make(RANGE_REUSE);
  dp_add_uncomplete_ranges(&on_first->base, &parts[0]);
  put(cm_, DS_WORKING_SERVER_PIPES, on_first);

  // The last part has no pipe: the priority ranges are the work (the second half of the first,
  // which a pipe asks for).
  FakePipe* first = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &first->base);
  EXPECT_THAT(offered(first), ::testing::ElementsAre(Range(31, 1)));

  // A failed pipe holds nothing; a pipe on the last part (connecting still) does.
  FakePipe* failed = pipes_.make(RANGE_REUSE);
  dp_add_uncomplete_ranges(&failed->base, &parts[1]);
  failed->base._pipe_state = PIPE_FAILURE;
  put(cm_, DS_WORKING_SERVER_PIPES, failed);
  FakePipe* second = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &second->base);
  EXPECT_THAT(offered(second), ::testing::ElementsAre(Range(62, 2)));  // asked by nobody: whole

  FakePipe* on_last = pipes_.make(RANGE_REUSE);
  dp_add_uncomplete_ranges(&on_last->base, &parts[1]);
  put(cm_, DS_CONNECTING_SERVER_PIPES, on_last);
  FakePipe* third = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &third->base);
  // Beside the start points 31 and 62 the largest missing piece is 32-61, which no pipe asks
  // for: it is taken from its start.
  EXPECT_THAT(offered(third), ::testing::ElementsAre(Range(32, 30)));
}

TEST_F(DispatcherTest, PerPipeDispatchCases) {
  dm_.need(0, 30);
  // A pipe whose connection is not reused goes on with the work range that follows its range.
  FakePipe* once = pipes_.make(RANGE_ONCE);
  pipes_.busy(once, 0, 10);
  range_list_clear(&dm_.uncomplete);
  dm_.need(10, 20);
  ds_dispatch_at_pipe(&ds_, &once->base);
  EXPECT_THAT(offered(once), ::testing::ElementsAre(Range(10, 20)));

  // A reusable pipe that still has a range, a pipe without range support, a failed pipe and a
  // pipe that can fetch nothing get nothing.
  FakePipe* reuse = pipes_.make(RANGE_REUSE);
  pipes_.busy(reuse, 0, 10);
  FakePipe* no_range = pipes_.make(NO_RANGE);
  FakePipe* failed = pipes_.make(RANGE_REUSE);
  failed->base._pipe_state = PIPE_FAILURE;
  FakePipe* nothing = pipes_.make(RANGE_REUSE);
  dp_clear_can_download_ranges_list(&nothing->base);
  for (FakePipe* p : {reuse, no_range, failed, nothing}) {
    ds_dispatch_at_pipe(&ds_, &p->base);
    EXPECT_TRUE(p->offers.empty());
  }
  EXPECT_TRUE(g_started.empty());

  // With no head yet, a pipe that can fetch the first work range whole is offered it.
  FakePipe* head = pipes_.make(RANGE_REUSE);
  ds_dispatch_at_pipe(&ds_, &head->base);
  EXPECT_THAT(offered(head), ::testing::ElementsAre(Range(10, 20)));
  EXPECT_EQ(ds_._head_pos, 10);
}

TEST_F(DispatcherTest, PerPipeDispatchAsksForACycleWhenThePrioritiesEnd) {
  dm_.priority_answer = 1;  // the last priority range has just arrived
  dm_.need(0, 8);
  FakePipe* p = pipes_.make(RANGE_REUSE);
  for (int i = 0; i < 3; ++i) ds_dispatch_at_pipe(&ds_, &p->base);
  ASSERT_EQ(g_started.size(), 1u);  // started once, however many pipes ask
  EXPECT_EQ(g_started[0].tag, DS_IMMEDIATE_TIMER_TAG);
  EXPECT_EQ(g_started[0].interval, 0u);
  EXPECT_EQ(g_started[0].repeat, 1);
}

TEST_F(DispatcherTest, CycleTimers) {
  for (int i = 0; i < 3; ++i) ds_start_dispatcher_immediate(&ds_);
  ASSERT_EQ(g_started.size(), 1u);
  fire(g_started[0]);
  EXPECT_EQ(cm_.rounds, 1);
  ds_start_dispatcher_immediate(&ds_);  // it has run: a new one may start
  ASSERT_EQ(g_started.size(), 2u);

  ds_start_dispatcher(&ds_);
  ASSERT_EQ(g_started.size(), 3u);
  EXPECT_EQ(g_started[2].tag, DS_CYCLE_TIMER_TAG);
  EXPECT_EQ(g_started[2].interval, 2000u);
  EXPECT_EQ(g_started[2].repeat, MSG_REPEAT_FOREVER);
  EXPECT_EQ(cm_.rounds, 2);  // one cycle at once
  fire(g_started[2]);
  EXPECT_EQ(cm_.rounds, 3);
  fire(g_started[2], MSG_ERR_CANCELLED);  // not a tick
  EXPECT_EQ(cm_.rounds, 3);

  ds_stop_dispatcher(&ds_);
  EXPECT_THAT(g_cancelled, ::testing::UnorderedElementsAre(g_started[1].id, g_started[2].id));
  ds_stop_dispatcher(&ds_);
  EXPECT_EQ(g_cancelled.size(), 2u);
}

TEST_F(DispatcherTest, OriginModeGoesOnFromBusyPipesAndStopsWithoutRangePipes) {
  resource* origin = pipes_.new_resource();
  dm_.origin = origin;
  dm_.origin_only = 1;
  dm_.need(0, 20);
  FakePipe* busy = pipes_.make(RANGE_REUSE, origin);
  pipes_.busy(busy, 0, 4);
  FakePipe* idle = pipes_.make(RANGE_REUSE, origin);
  FakePipe* not_origin = pipes_.make(RANGE_REUSE);
  for (FakePipe* p : {busy, idle, not_origin}) put(cm_, DS_WORKING_SERVER_PIPES, p);
  ds_do_dispatch(&ds_);
  // Two range pipes: block 10.
  EXPECT_THAT(offered(busy), ::testing::ElementsAre(Range(4, 10)));
  EXPECT_THAT(offered(idle), ::testing::ElementsAre(Range(14, 6)));
  EXPECT_TRUE(not_origin->offers.empty());
}

TEST_F(DispatcherTest, OriginModeWithoutRangePipeEndsCleanly) {
  resource* origin = pipes_.new_resource();
  dm_.origin = origin;
  dm_.origin_only = 1;
  dm_.need(0, 20);
  FakePipe* busy = pipes_.make(NO_RANGE, origin);
  pipes_.busy(busy, 0, 20);
  FakePipe* idle = pipes_.make(NO_RANGE, origin);
  put(cm_, DS_WORKING_SERVER_PIPES, busy);
  put(cm_, DS_WORKING_SERVER_PIPES, idle);
  ds_do_dispatch(&ds_);
  EXPECT_TRUE(busy->offers.empty());
  EXPECT_TRUE(idle->offers.empty());

  // Alone, the idle one is offered the whole file; refusing it ends the cycle as well.
  FakeConnectManager cm;
  dispatcher ds{};
  dispatcher_data_info info = dm_.info();
  ds_init_dispatcher(&ds, &info, cm.cm());
  idle->otherwise = 1;
  put(cm, DS_WORKING_SERVER_PIPES, idle);
  ds_do_dispatch(&ds);
  EXPECT_THAT(offered(idle), ::testing::ElementsAre(Range(0, 64)));
  ds_unit_dispatcher(&ds);
}

TEST_F(DispatcherTest, IdleP2pPipeThatLostItsRangeDropsIt) {
  dm_.need(10, 10);
  // Its range lies outside the work: idle, with the reset flag set and cleared by the drop.
  FakePipe* peer = pipes_.make(RANGE_REUSE, pipes_.new_resource(P2P_RESOURCE), P2P_PIPE);
  pipes_.busy(peer, 0, 4);
  range some{0, 4};
  dp_add_uncomplete_ranges(&peer->base, &some);
  FakePipe* server = pipes_.make(RANGE_REUSE);
  pipes_.busy(server, 40, 4);  // also idle: reset flag set, told at its next range
  put(cm_, DS_WORKING_PEER_PIPES, peer);
  put(cm_, DS_WORKING_SERVER_PIPES, server);
  ds_do_dispatch(&ds_);
  EXPECT_EQ(peer->base._dispatcher_reset_flag, 0u);
  EXPECT_EQ(dp_get_uncomplete_ranges_list_size(&peer->base), 0u);
  EXPECT_TRUE(peer->offers.empty());
  ASSERT_EQ(server->offers.size(), 1u);
  EXPECT_EQ(server->offers[0].reset, 1);
  EXPECT_EQ(server->base._dispatcher_reset_flag, 0u);
}

}  // namespace
