// What an engine module's tests need up: the settings store, the container node slabs and the
// range module (the pieces that the engine's start brings up before its modules).
#ifndef TESTS_ENGINE_TEST_ENV_H
#define TESTS_ENGINE_TEST_ENV_H

#include <gtest/gtest.h>

#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"

namespace enginetest {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(settings_initialize(), 0);
    ASSERT_EQ(list_alloctor_init(), 0);
    ASSERT_EQ(set_alloctor_init(), 0);
    ASSERT_EQ(map_alloctor_init(), 0);
    ASSERT_EQ(init_range_module(), 0);
  }
  void TearDown() override {
    uninit_range_module();
    map_alloctor_uninit();
    set_alloctor_uninit();
    list_alloctor_uninit();
    settings_uninitialize();
  }
};

inline range R(u32 index, u32 num) { return range{index, num}; }
// The address of a range for the length of the call that takes it.
inline const range* ptr(const range& r) { return &r; }

}  // namespace enginetest

#endif
