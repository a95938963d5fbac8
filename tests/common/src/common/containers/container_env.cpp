// The containers' allocators, started once for the whole test program as the library start-up
// would start them.
#include <gtest/gtest.h>

#include "common/list.h"
#include "common/map.h"
#include "common/mempool.h"
#include "common/queue.h"
#include "common/set.h"

namespace {

class ContainerAllocators : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(0, default_mpool_init());
    ASSERT_EQ(0, queue_alloctor_init());
    ASSERT_EQ(0, list_alloctor_init());
    ASSERT_EQ(0, set_alloctor_init());
    ASSERT_EQ(0, map_alloctor_init());
    ASSERT_EQ(0, crosslink_alloctor_init());
  }
  void TearDown() override {
    map_alloctor_uninit();
    set_alloctor_uninit();
    list_alloctor_uninit();
    queue_alloctor_uninit();
    crosslink_alloctor_uninit();
    default_mpool_uninit();
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ContainerAllocators);

}  // namespace
