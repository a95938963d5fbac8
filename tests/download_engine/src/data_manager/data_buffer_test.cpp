// The data buffer pool: size classes, the allocation cap and the bounded cache.
#include "data_manager/data_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "../engine_test_env.h"
#include "nb_engine.h"

namespace {

constexpr u32 kUnit = 16384;
constexpr u32 kMaxCache = 524288;
constexpr u32 kMaxAlloc = 2097152;

class DataBufferTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(dm_data_buffer_init(), 0);
  }
  void TearDown() override {
    for (Held& h : held_) dm_free_buffer_to_data_buffer(h.length, &h.buffer);
    dm_data_buffer_unint();
    EngineTest::TearDown();
  }

  struct Held {
    char* buffer;
    u32 length;
  };

  // Takes a buffer of the given size and keeps it until released or the test ends.
  int take(u32 wanted) {
    Held h{nullptr, wanted};
    const int ret = dm_get_buffer_from_data_buffer(&h.length, &h.buffer);
    if (ret == 0) held_.push_back(h);
    return ret;
  }

  void release_last() {
    Held h = held_.back();
    held_.pop_back();
    ASSERT_EQ(dm_free_buffer_to_data_buffer(h.length, &h.buffer), 0);
    EXPECT_EQ(h.buffer, nullptr);
  }

  std::vector<Held> held_;
};

TEST_F(DataBufferTest, LengthsRoundUpToWholeUnitsWithinTheClasses) {
  struct Case {
    u32 wanted;
    int answer;
    u32 length;
  };
  const Case cases[] = {
      {1, 0, kUnit},
      {kUnit, 0, kUnit},
      {kUnit + 1, 0, 2 * kUnit},
      {20000, 0, 32768},
      {5 * kUnit, 0, 81920},
      {5 * kUnit + 1, DATA_BUFFER_INVALID_LENGTH, 5 * kUnit + 1},
      {100000, DATA_BUFFER_INVALID_LENGTH, 100000},
      {0, DATA_BUFFER_INVALID_LENGTH, 0},
  };
  for (const Case& c : cases) {
    u32 length = c.wanted;
    char* buffer = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), c.answer) << c.wanted;
    EXPECT_EQ(length, c.length) << c.wanted;
    if (c.answer == 0) {
      buffer[0] = 1;
      buffer[length - 1] = 1;  // the whole class size is usable
      EXPECT_EQ(dm_free_buffer_to_data_buffer(length, &buffer), 0);
    } else {
      EXPECT_EQ(buffer, nullptr);
    }
  }
}

TEST_F(DataBufferTest, TheAllocationCapRefusesNewBuffersButNotCachedOnes) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(take(4 * kUnit), 0);  // 2 MiB
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), kMaxAlloc);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), 0u);
  EXPECT_EQ(take(kUnit), DATA_BUFFER_ALLOC_FULL);
  EXPECT_EQ(take(4 * kUnit), DATA_BUFFER_ALLOC_FULL);

  // Above the cache cap a free gives the memory back, and a new buffer can be had again.
  release_last();
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), kMaxAlloc - 4 * kUnit);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), 0u);
  EXPECT_EQ(take(kUnit), 0);
}

// A take past the cap allocates at the cap and counts as the pool's: ordinary takes stay refused
// until enough has come back.
TEST_F(DataBufferTest, ATakePastTheCapCountsAsThePoolsAndKeepsOrdinaryTakesRefused) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(take(4 * kUnit), 0);  // 2 MiB
  Held extra{nullptr, kUnit};
  ASSERT_EQ(dm_get_buffer_past_cap(&extra.length, &extra.buffer), 0);
  held_.push_back(extra);
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), kMaxAlloc + kUnit);
  EXPECT_EQ(take(kUnit), DATA_BUFFER_ALLOC_FULL);
  release_last();  // the extra unit: back at the cap, still refused
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), kMaxAlloc);
  EXPECT_EQ(take(kUnit), DATA_BUFFER_ALLOC_FULL);
  release_last();
  EXPECT_EQ(take(kUnit), 0);
}

TEST_F(DataBufferTest, AFreeAbove512KiBFreesAndBelowItCaches) {
  for (int i = 0; i < 38; ++i) ASSERT_EQ(take(kUnit), 0);  // 608 KiB
  release_last();
  EXPECT_EQ(dm_data_buffer_cached_bytes(), 0u);
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), 37 * kUnit);

  while (dm_data_buffer_allocated_bytes() >= kMaxCache) release_last();
  const u32 allocated = dm_data_buffer_allocated_bytes();
  char* cached = held_.back().buffer;
  release_last();
  EXPECT_EQ(dm_data_buffer_cached_bytes(), kUnit);
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), allocated);  // cached bytes still count

  // The cached buffer comes back for the same class, not for another one.
  ASSERT_EQ(take(2 * kUnit), 0);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), kUnit);
  ASSERT_EQ(take(kUnit), 0);
  EXPECT_EQ(held_.back().buffer, cached);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), 0u);
}

TEST_F(DataBufferTest, TheCacheNeverPasses512KiB) {
  const u32 sizes[] = {kUnit, 5 * kUnit, 2 * kUnit, 3 * kUnit, 4 * kUnit};
  for (int i = 0; take(sizes[i % 5]) == 0; ++i) {
  }
  EXPECT_GE(dm_data_buffer_allocated_bytes(), kMaxAlloc);
  while (!held_.empty()) {
    release_last();
    ASSERT_LT(dm_data_buffer_cached_bytes(), kMaxCache);
    ASSERT_LE(dm_data_buffer_cached_bytes(), dm_data_buffer_allocated_bytes());
  }
  EXPECT_GT(dm_data_buffer_cached_bytes(), 0u);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), dm_data_buffer_allocated_bytes());
}

// With a cache cap at or above the allocation cap every buffer that comes back is cached: a take
// of a class with nothing cached gets room from the cached buffers of the other classes (the
// pool used to refuse it for good, and a pipe waiting for room was never served).
TEST_F(DataBufferTest, CachedBuffersOfOtherClassesMakeRoomForANewOne) {
  dm_data_buffer_unint();
  ASSERT_EQ(initialize_data_buffer_pool(kUnit, 1, 5, 8 * kUnit, 6 * kUnit), 0);
  for (const u32 units : {1u, 1u, 2u, 2u}) ASSERT_EQ(take(units * kUnit), 0);
  while (!held_.empty()) release_last();
  EXPECT_EQ(dm_data_buffer_cached_bytes(), 6 * kUnit);
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), 6 * kUnit);

  // The two 2-unit buffers (the largest first) give room for 3 units and stay within the cap.
  ASSERT_EQ(take(3 * kUnit), 0);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), 2 * kUnit);
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), 5 * kUnit);
  ASSERT_EQ(take(kUnit), 0);  // a cached one of its own class
  EXPECT_EQ(dm_data_buffer_cached_bytes(), kUnit);
  ASSERT_EQ(take(2 * kUnit), 0);  // below the cap: allocated as before
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), 7 * kUnit);
  // When the handed-out buffers alone fill the cap, the pool is full and keeps its cache.
  EXPECT_EQ(take(2 * kUnit), DATA_BUFFER_ALLOC_FULL);
  EXPECT_EQ(dm_data_buffer_cached_bytes(), kUnit);
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), 7 * kUnit);
}

TEST_F(DataBufferTest, BadFreesLeaveTheBufferWithTheCaller) {
  ASSERT_EQ(take(kUnit), 0);
  Held& h = held_.back();
  EXPECT_EQ(dm_free_buffer_to_data_buffer(6 * kUnit, &h.buffer), DATA_BUFFER_INVALID_LENGTH);
  EXPECT_EQ(dm_free_buffer_to_data_buffer(0, &h.buffer), DATA_BUFFER_INVALID_LENGTH);
  EXPECT_NE(h.buffer, nullptr);
  char* none = nullptr;
  EXPECT_EQ(dm_free_buffer_to_data_buffer(kUnit, &none), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dm_free_buffer_to_data_buffer(kUnit, nullptr), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), kUnit);
}

TEST_F(DataBufferTest, TheSettingsShapeThePool) {
  dm_data_buffer_unint();
  EXPECT_EQ(dm_data_buffer_allocated_bytes(), 0u);
  ASSERT_EQ(settings_set_int_item("data_buffer.min_block", 2), 0);
  ASSERT_EQ(settings_set_int_item("data_buffer.max_block", 3), 0);
  ASSERT_EQ(settings_set_int_item("data_buffer.max_alloc_buffer_size", 3 * kUnit), 0);
  ASSERT_EQ(dm_data_buffer_init(), 0);
  EXPECT_EQ(take(kUnit), DATA_BUFFER_INVALID_LENGTH);
  EXPECT_EQ(take(4 * kUnit), DATA_BUFFER_INVALID_LENGTH);
  EXPECT_EQ(take(3 * kUnit), 0);
  EXPECT_EQ(take(2 * kUnit), DATA_BUFFER_ALLOC_FULL);

  dm_data_buffer_unint();
  ASSERT_EQ(settings_set_int_item("data_buffer.min_block", 4), 0);
  EXPECT_EQ(dm_data_buffer_init(), OB_ERR_INVALID_ARGUMENT);  // min above max: no pool
  u32 length = 3 * kUnit;
  char* buffer = nullptr;
  EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), DATA_BUFFER_INVALID_LENGTH);
}

// A pipe's take per receive never asks for more than one buffer of the pool can hold.
TEST_F(DataBufferTest, TakesAreCutToTheLargestBufferAndTheCap) {
  const struct {
    u32 max_block, max_alloc_units, take, fitted;
  } cases[] = {
      {5, 128, 1, 1}, {5, 128, 6, 5}, {5, 128, 64, 5}, {5, 128, 0, 1},
      {64, 1024, 64, 64}, {64, 16, 64, 16},  // the cap holds fewer units than the largest class
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_block << " " << c.max_alloc_units << " " << c.take);
    dm_data_buffer_unint();
    ASSERT_EQ(settings_set_int_item("data_buffer.max_block", static_cast<s32>(c.max_block)), 0);
    ASSERT_EQ(settings_set_int_item("data_buffer.max_alloc_buffer_size",
                                    static_cast<s32>(c.max_alloc_units * kUnit)), 0);
    ASSERT_EQ(dm_data_buffer_init(), 0);
    EXPECT_EQ(dm_data_buffer_fit_take(c.take), c.fitted);
    u32 length = dm_data_buffer_fit_take(c.take) * kUnit;
    char* buffer = nullptr;
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    dm_free_buffer_to_data_buffer(length, &buffer);
  }
  dm_data_buffer_unint();
  EXPECT_EQ(dm_data_buffer_fit_take(64), 64u);  // no pool: the take as given
}

// A pipe that found the pool dry is woken once room came back: on a later turn of the loop,
// never inside the free, once per wait however often it asked, and not after withdrawing (also
// when another pipe's wake withdraws it, or when the pool goes down first).
TEST(DataBufferRoom, AWaitIsWokenOnceOnALaterTurnAfterAFree) {
  nbtest::EngineHarness engine({nbtest::base_modules(), nbtest::device_ops(nullptr), nbtest::loop()});
  struct Waiter {
    int woken = 0;
    void* withdraws = nullptr;  // another waiter this one's wake withdraws
  };
  Waiter a, b, c, d;
  auto wake = [](void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    ++w->woken;
    if (w->withdraws != nullptr) dm_data_buffer_cancel_wait(w->withdraws);
  };
  char* held[2] = {nullptr, nullptr};
  u32 length = kUnit;
  int woken_inside_free = -1;
  engine.run([&] {
    ASSERT_EQ(initialize_data_buffer_pool(kUnit, 1, 5, kMaxCache, 2 * kUnit), 0);
    for (char*& h : held) {
      length = kUnit;
      ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &h), 0);
    }
    char* none = nullptr;
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &none), DATA_BUFFER_ALLOC_FULL);
    a.withdraws = &b;  // a is woken first and withdraws b's wait
    for (Waiter* w : {&a, &b, &a, &c}) ASSERT_EQ(dm_data_buffer_wait_room(wake, w), 0);
    dm_data_buffer_cancel_wait(&c);
    dm_free_buffer_to_data_buffer(kUnit, &held[0]);
    woken_inside_free = a.woken;
  });
  EXPECT_EQ(woken_inside_free, 0);
  EXPECT_TRUE(engine.wait_until([&] { return a.woken == 1; }));
  engine.run([&] {
    // A free with nobody waiting wakes nobody; the pool's teardown forgets a pending wake.
    ASSERT_EQ(dm_data_buffer_wait_room(wake, &d), 0);
    dm_free_buffer_to_data_buffer(kUnit, &held[1]);
    unintialize_data_buffer_pool();
  });
  engine.run([] {});
  engine.run([] {});
  EXPECT_EQ(a.woken, 1);
  EXPECT_EQ(b.woken, 0);
  EXPECT_EQ(c.woken, 0);
  EXPECT_EQ(d.woken, 0);
  engine.expect_nothing_left();
}

}  // namespace
