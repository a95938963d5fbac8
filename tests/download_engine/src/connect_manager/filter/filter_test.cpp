// The low-speed pipe filter on the test clock, with the connect manager's fake pipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../connect_manager/cm_fixture.h"
#include "connect_manager/connect_filter_manager.h"

namespace cmtest {
namespace {

struct PipeSpec {
  u32 speed;
  u32 max_speed;
  u32 age_ms;  // time since the pipe connected
};

class FilterTest : public CmTest {
 protected:
  // One server pipe per spec, all transferring, moved to the working list by a status update
  // (which sets their scores to their speeds and sums the server speed). Answers the pipes in
  // spec order.
  std::vector<data_pipe*> working(const std::vector<PipeSpec>& specs) {
    std::vector<resource*> res;
    for (size_t i = 0; i < specs.size(); ++i) {
      add_server("http://s" + std::to_string(i) + ".test/f.zip");
      res.push_back(static_cast<resource*>(list_end(&cm._idle_server_res_list)->_prev->_data));
    }
    cm_create_pipes(&cm);
    u32 now = 0;
    ob_time_ms(&now);
    std::vector<data_pipe*> pipes;
    for (size_t i = 0; i < specs.size(); ++i) {
      std::vector<data_pipe*> of = pipes_of(res[i]);
      EXPECT_EQ(of.size(), 1u);
      data_pipe* pipe = of.at(0);
      pipe->_pipe_state = PIPE_DOWNLOADING;
      pipe->_speed = specs[i].speed;
      pipe->_max_speed = specs[i].max_speed;
      pipe->_start_time = now - specs[i].age_ms;
      pipes.push_back(pipe);
    }
    cm_update_connect_status(&cm);
    EXPECT_EQ(list_size(&cm._working_server_pipe_list), specs.size());
    return pipes;
  }
  bool alive(data_pipe* pipe) { return fakes().pipes.count(pipe) != 0; }
};

constexpr u32 kOld = 30'000;  // past the 20 s test time

TEST_F(FilterTest, ManagerWithTwoPipesLosesNone) {
  std::vector<data_pipe*> p = working({{0, 0, kOld}, {0, 0, kOld}});
  cm_filter_pipes(&cm);
  EXPECT_TRUE(alive(p[0]) && alive(p[1]));
  EXPECT_EQ(cm._pipe_num, 2u);

  // A third pipe: the slowest goes, and the walk stops at the floor of two.
  restart(OB_NET_TYPE_WIFI);
  p = working({{0, 0, kOld}, {0, 0, kOld}, {0, 0, kOld}});
  cm_filter_pipes(&cm);
  EXPECT_EQ(cm._pipe_num, 2u);
  EXPECT_FALSE(alive(p[2]));
}

TEST_F(FilterTest, YoungPipeIsPassedOverEvenAtSpeedZero) {
  std::vector<data_pipe*> p =
      working({{50'000, 50'000, kOld}, {40'000, 40'000, kOld}, {100, 100, kOld}, {0, 0, 19'999}});
  cm_filter_pipes(&cm);
  EXPECT_TRUE(alive(p[3]));   // younger than the test time
  EXPECT_FALSE(alive(p[2]));  // below a tenth of the task speed: closed
  EXPECT_TRUE(alive(p[0]) && alive(p[1]));
  EXPECT_EQ(cm._server_speed, 90'000u);
}

TEST_F(FilterTest, FirstPipeThatIsNotLowProtectsTheFasterOnes) {
  // The slowest ran above 10240 B/s once: not low in its first low round, so the walk stops
  // there and the slow pipe above it survives this round.
  std::vector<data_pipe*> p = working(
      {{100'000, 100'000, kOld}, {100'000, 100'000, kOld}, {5'000, 5'000, kOld}, {1'000, 20'000, kOld}});
  cm_filter_pipes(&cm);
  for (data_pipe* pipe : p) EXPECT_TRUE(alive(pipe));
  EXPECT_EQ(p[3]->_low_speed_count, 1u);
  EXPECT_EQ(p[2]->_low_speed_count, 0u);
}

TEST_F(FilterTest, OnceFastPipeSurvivesThreeLowRoundsAndGoesOnTheFourth) {
  std::vector<data_pipe*> p = working(
      {{100'000, 100'000, kOld}, {100'000, 100'000, kOld}, {80'000, 80'000, kOld}, {1'000, 20'000, kOld}});
  for (u32 round = 1; round <= 3; ++round) {
    cm_filter_pipes(&cm);
    ASSERT_TRUE(alive(p[3])) << round;
    EXPECT_EQ(p[3]->_low_speed_count, round);
  }
  cm_filter_pipes(&cm);
  EXPECT_FALSE(alive(p[3]));

  // A pipe that is not a candidate any more starts counting afresh.
  restart(OB_NET_TYPE_WIFI);
  p = working({{100'000, 100'000, kOld}, {100'000, 100'000, kOld}, {1'000, 20'000, kOld}});
  cm_filter_pipes(&cm);
  cm_filter_pipes(&cm);
  ASSERT_EQ(p[2]->_low_speed_count, 2u);
  p[2]->_speed = 50'000;  // above the filter speed
  cm_filter_pipes(&cm);
  EXPECT_EQ(p[2]->_low_speed_count, 0u);
}

TEST_F(FilterTest, FilteredResourceIsTriedAgainBeforeTheRetryList) {
  // Five young pipes that show no speed yet, and an old one at speed 0 at the slow end.
  std::vector<data_pipe*> p = working(
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, kOld}});
  resource* filtered = p[5]->_p_resource;
  filtered->_new_units = 1;  // it delivered before: the close is no failed try
  add_server("http://retry.test/f.zip");
  resource* waiting = front(&cm._idle_server_res_list);
  ASSERT_EQ(cm_move_res(&cm._idle_server_res_list, &cm._retry_server_res_list, waiting), 1);

  cm_filter_pipes(&cm);
  EXPECT_FALSE(alive(p[5]));
  EXPECT_EQ(cm._pipe_num, 5u);
  EXPECT_TRUE(holds(&cm._candidate_server_res_list, filtered));
  EXPECT_FALSE(holds(&cm._using_server_res_list, filtered));

  cm_create_server_pipes(&cm);  // room for one pipe
  EXPECT_EQ(pipes_of(filtered).size(), 1u);
  EXPECT_TRUE(pipes_of(waiting).empty());
  EXPECT_TRUE(holds(&cm._using_server_res_list, filtered));
}

TEST_F(FilterTest, LowSpeedTest) {
  struct {
    u32 task_speed, speed, max_speed, low_count;
    s32 low;
    u32 count_after;
  } const cases[] = {
      {100'000, 0, 0, 0, 1, 0},           // no speed at all
      {100'000, 9'000, 9'000, 0, 1, 0},   // under a tenth, never fast
      {100'000, 11'000, 11'000, 0, 0, 0}, // more than a tenth of the task
      {200'000, 41'000, 41'000, 2, 0, 0}, // above the filter speed: count cleared
      {100'000, 500, 20'000, 2, 0, 3},    // once fast: counts its low rounds
      {100'000, 500, 20'000, 3, 1, 3},
      {1'000, 5'000, 5'000, 0, 1, 0},     // faster than the task figure: unsigned wrap
  };
  for (const auto& c : cases) {
    filter_para para{c.task_speed, c.task_speed * 90 / 100, 0};
    data_pipe pipe{};
    pipe._speed = c.speed;
    pipe._max_speed = c.max_speed;
    pipe._low_speed_count = c.low_count;
    EXPECT_EQ(cm_is_lower_speed_pipe(&para, &pipe), c.low) << c.speed << " of " << c.task_speed;
    EXPECT_EQ(pipe._low_speed_count, c.count_after) << c.speed << " of " << c.task_speed;
  }
}

}  // namespace
}  // namespace cmtest

namespace cmtest {
namespace {

// A server pipe filtered for its speed is a failed try, weighted by its age, unless its resource
// delivered new units since its last counted failure: a trickling server runs out of tries.
TEST_F(FilterTest, FilteredPipeThatBroughtNothingIsAFailedTry) {
  for (const bool delivered : {false, true}) {
    SCOPED_TRACE(delivered ? "delivered a unit" : "brought nothing");
    restart(OB_NET_TYPE_WIFI);
    std::vector<data_pipe*> p = working({{50'000, 50'000, kOld}, {40'000, 40'000, kOld}, {0, 0, kOld}});
    resource* slow = p[2]->_p_resource;
    slow->_new_units = delivered ? 1 : 0;
    cm_filter_pipes(&cm);
    ASSERT_FALSE(alive(p[2]));
    if (delivered) {
      EXPECT_EQ(slow->_retry_time, 0u);
      EXPECT_TRUE(holds(&cm._candidate_server_res_list, slow));
      EXPECT_EQ(cm._failed_res_num, 0u);
    } else {
      // 30 s at a try per 2 s: more than its three tries.
      EXPECT_EQ(slow->_retry_time, slow->_max_retry_time);
      EXPECT_TRUE(holds(&cm._discard_server_res_list, slow));
      EXPECT_EQ(cm._failed_res_num, 1u);
    }
  }
}

}  // namespace
}  // namespace cmtest
