// The range manager: who delivered which units.
#include "data_manager/range_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "../engine_test_env.h"

namespace {

using enginetest::ptr;
using enginetest::R;

// Each test starts with an empty range manager, records deliveries with put(), and asks both ways:
// which resources wrote a range, and how many units a resource wrote.
class RangeManagerTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_range_manager(&rm_), 0);
  }
  void TearDown() override {
    unit_range_manager(&rm_);
    EngineTest::TearDown();
  }

  void put(resource* res, u32 index, u32 num) {
    ASSERT_EQ(put_range_record(&rm_, res, ptr(R(index, num))), 0);
  }

  // Keeps the order of the returned list, so tests can check that order as well as the members.
  std::vector<resource*> writers_of(const range& r) {
    list out;
    list_init(&out);
    EXPECT_EQ(get_res_from_range(&rm_, &r, &out), 0);
    std::vector<resource*> found;
    for (list_node* it = list_begin(&out); it != list_end(&out); it = it->_next) {
      found.push_back(static_cast<resource*>(it->_data));
    }
    list_clear(&out);
    return found;
  }

  u32 units_of(resource* res) {
    range_list l;
    range_list_init(&l);
    // A resource without an entry must also answer 0 and leave the list empty; the erase test
    // relies on that.
    EXPECT_EQ(get_range_from_res(&rm_, res, &l), 0);
    const u32 units = range_list_get_total_num(&l);
    range_list_clear(&l);
    return units;
  }

  range_manager rm_;
  // Three resources at rising addresses, put in another order.
  resource* res_[3] = {reinterpret_cast<resource*>(&storage_[0]),
                       reinterpret_cast<resource*>(&storage_[1]),
                       reinterpret_cast<resource*>(&storage_[2])};
  // Serves only to give three distinct, rising addresses; the tests use the resources as keys and
  // never fill them in.
  alignas(8) char storage_[3][64] = {};
};

TEST_F(RangeManagerTest, WritersOfARangeComeInAddressOrder) {
  put(res_[2], 0, 4);
  put(res_[0], 2, 4);
  put(res_[1], 10, 2);
  put(res_[1], 3, 1);
  EXPECT_EQ(writers_of(R(3, 1)), (std::vector<resource*>{res_[0], res_[1], res_[2]}));
  // Units 4 to 9: res_[2] ends at unit 3 and res_[1] resumes at 10, so only res_[0], with units 2
  // to 5, overlaps.
  EXPECT_EQ(writers_of(R(4, 6)), (std::vector<resource*>{res_[0]}));
  EXPECT_EQ(writers_of(R(20, 6)), (std::vector<resource*>{}));
  EXPECT_EQ(units_of(res_[1]), 3u);
}

TEST_F(RangeManagerTest, WholeDeliveryIsOnlyAnsweredForTheOneWriter) {
  put(res_[0], 0, 4);
  put(res_[0], 4, 2);  // merges with the first
  put(res_[1], 8, 2);
  struct Case {
    resource* res;
    range r;
    s32 answer;
  };
  // R(0, 6) spans both merged records; R(5, 2) fails because unit 6 was never delivered. An empty
  // range, a null resource and one without records all answer 0.
  const Case cases[] = {
      {res_[0], R(0, 6), 1}, {res_[0], R(5, 2), 0}, {res_[0], R(0, 0), 0},
      {nullptr, R(0, 1), 0}, {res_[2], R(0, 1), 0}, {res_[1], R(8, 2), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(range_is_all_from_res(&rm_, c.res, &c.r), c.answer) << c.r._index << "," << c.r._num;
  }
}

TEST_F(RangeManagerTest, ErasingARangeKeepsTheOriginWholeAndDropsEmptiedWriters) {
  resource* origin = res_[1];
  put(origin, 0, 16);
  put(res_[0], 4, 4);
  put(res_[2], 6, 4);
  // Units 0 to 7 go from everyone but the origin: res_[0] loses all of 4 to 7, while res_[2] had 6
  // to 9 and keeps 8 and 9.
  ASSERT_EQ(range_manager_erase_range(&rm_, ptr(R(0, 8)), origin), 0);
  EXPECT_EQ(units_of(origin), 16u);
  EXPECT_EQ(units_of(res_[0]), 0u);
  EXPECT_EQ(units_of(res_[2]), 2u);
  EXPECT_EQ(map_size(&rm_._res_range_map), 2u);  // res_[0]'s entry is gone

  // With no origin nobody is spared, and units 0 to 15 cover all that is left.
  ASSERT_EQ(range_manager_erase_range(&rm_, ptr(R(0, 16)), nullptr), 0);
  EXPECT_EQ(map_size(&rm_._res_range_map), 0u);
}

TEST_F(RangeManagerTest, ErasingAResourceDropsItsEntry) {
  put(res_[0], 0, 2);
  put(res_[1], 0, 2);
  ASSERT_EQ(range_manager_erase_resource(&rm_, res_[0]), 0);
  ASSERT_EQ(range_manager_erase_resource(&rm_, res_[2]), 0);  // unknown: nothing
  EXPECT_EQ(writers_of(R(0, 1)), (std::vector<resource*>{res_[1]}));
  // A null list is accepted and answers 0.
  EXPECT_EQ(out_put_res_list(nullptr), 0);
}

}  // namespace
