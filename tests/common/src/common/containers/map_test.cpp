/*
 * Checks the map, an ordered tree whose nodes are set nodes carrying a key and value pair. The
 * fixture tests insert through put() and read the whole map back with entries(), which walks from
 * map_begin by successor and so shows order and content together. The last test runs two maps with
 * opposite comparators in parallel.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "common/map.h"

namespace {

void* val(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t num(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Compares instead of subtracting, because the difference of two uintptr_t values may not fit in
// s32.
s32 ascending(void* a, void* b) { return num(a) < num(b) ? -1 : (num(a) > num(b) ? 1 : 0); }
s32 descending(void* a, void* b) { return ascending(b, a); }

std::vector<std::pair<uintptr_t, uintptr_t>> entries(map* m) {
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  for (set_node* n = map_begin(m); n != map_end(m); n = successor(m, n))
    out.emplace_back(num(map_node_pair(n)->_key), num(map_node_pair(n)->_value));
  return out;
}

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override { map_init(&m_, ascending); }
  void TearDown() override { map_clear(&m_); }
  // The pair ends with this call, so the map has to keep its own copy of it.
  s32 put(uintptr_t k, uintptr_t v) {
    pair p{val(k), val(v)};
    return map_insert_node(&m_, &p);
  }
  map m_{};
};

TEST_F(MapTest, InsertFindEraseAndWalkInKeyOrder) {
  ASSERT_EQ(0, put(30, 300));
  ASSERT_EQ(0, put(10, 100));
  ASSERT_EQ(0, put(20, 200));
  EXPECT_EQ(3u, map_size(&m_));
  EXPECT_EQ((std::vector<std::pair<uintptr_t, uintptr_t>>{{10, 100}, {20, 200}, {30, 300}}),
            entries(&m_));

  void* value = nullptr;
  EXPECT_EQ(0, map_find_node(&m_, val(20), &value));
  EXPECT_EQ(val(200), value);
  // An absent key also answers 0, so a caller has to look at the value, which is set to null.
  EXPECT_EQ(0, map_find_node(&m_, val(25), &value));
  EXPECT_EQ(nullptr, value);

  set_node* it = nullptr;
  EXPECT_EQ(0, map_find_iterator(&m_, val(10), &it));
  // Stops here if the key is missing, since the end position has no pair to read.
  ASSERT_NE(map_end(&m_), it);
  EXPECT_EQ(val(100), map_node_pair(it)->_value);
  EXPECT_EQ(0, map_erase_iterator(&m_, it));
  EXPECT_EQ(0, map_erase_node(&m_, val(30)));
  EXPECT_EQ((std::vector<std::pair<uintptr_t, uintptr_t>>{{20, 200}}), entries(&m_));
}

TEST_F(MapTest, DuplicateAbsentAndEndCasesChangeNothing) {
  ASSERT_EQ(0, put(1, 11));
  // The first value stays: the final walk still finds 11 and not 99.
  EXPECT_EQ(CONTAINER_ALREADY_EXIST, put(1, 99));
  EXPECT_EQ(CONTAINER_NOT_FOUND, map_erase_node(&m_, val(2)));
  EXPECT_EQ(CONTAINER_END_POSITION, map_erase_iterator(&m_, map_end(&m_)));
  set_node* it = nullptr;
  map_find_iterator(&m_, val(2), &it);
  EXPECT_EQ(map_end(&m_), it);
  EXPECT_EQ((std::vector<std::pair<uintptr_t, uintptr_t>>{{1, 11}}), entries(&m_));
}

// Two maps with opposite key orders, used at the same moment from two threads, each keep
// their own order: the shared key-comparator slot never leaks one map's comparator into the
// other's walk.
TEST(MapThreads, TwoMapsOnTwoThreadsUseTheirOwnComparators) {
  // Static, so the lambda can use it without a capture, even where EXPECT_EQ binds it to a
  // reference.
  static constexpr uintptr_t kKeys = 2000;
  auto work = [](data_comparator comp, bool ascending_order) {
    map m;
    map_init(&m, comp);
    for (uintptr_t k = 1; k <= kKeys; ++k) {
      // 7919 shares no factor with 2000, so no key repeats; k = 1 gives 1919 + 1 = 1920.
      uintptr_t key = (k * 7919) % kKeys + 1;  // a permutation of 1..kKeys
      pair p{val(key), val(key * 2)};
      EXPECT_EQ(0, map_insert_node(&m, &p));
      void* found = nullptr;
      map_find_node(&m, val(key), &found);
      EXPECT_EQ(val(key * 2), found);
    }
    std::vector<std::pair<uintptr_t, uintptr_t>> got = entries(&m);
    EXPECT_EQ(kKeys, got.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(ascending_order ? i + 1 : kKeys - i, got[i].first);
    // Erases the 1000 odd keys and leaves the 1000 even ones.
    for (uintptr_t k = 1; k <= kKeys; k += 2) EXPECT_EQ(0, map_erase_node(&m, val(k)));
    EXPECT_EQ(kKeys / 2, map_size(&m));
    map_clear(&m);
  };
  std::thread up(work, ascending, true);
  std::thread down(work, descending, false);
  up.join();
  down.join();
}

}  // namespace
