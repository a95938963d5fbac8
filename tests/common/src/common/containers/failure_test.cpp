// Allocation failures leave every container as it was (a partial reserve keeps what it added).
#include <gtest/gtest.h>

#include <cstdint>

#include "common/list.h"
#include "common/map.h"
#include "common/mempool.h"
#include "common/queue.h"
#include "common/set.h"

namespace {

// Makes allocations fail on demand and checks what the containers look like afterwards. The number
// given to mpool_test_fail_allocations is how many allocations still succeed before the next ones
// fail; -1 lifts the limit. Each test sets it right before the call under test and lifts it before
// it needs memory again.
void* val(uintptr_t v) { return reinterpret_cast<void*>(v); }
s32 compare_numbers(void* a, void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
// Counts nodes added by pushes and reserves and not yet freed. What queue_init allocates is not
// included.
s32 extra(const queue& q) { return static_cast<s32>(q._nodes_made - q._nodes_freed); }

// Lifts the limit even when an ASSERT ends a test early, since it would otherwise carry over into
// later tests.
class AllocationFailure : public ::testing::Test {
 protected:
  void TearDown() override { mpool_test_fail_allocations(-1); }
};

TEST_F(AllocationFailure, MallocAndSlabsAnswerNoMemory) {
  mpool_test_fail_allocations(0);
  // Starts non-null, so the null found afterwards must come from the failed call.
  void* block = val(1);
  EXPECT_EQ(OB_ERR_NO_MEMORY, ob_malloc(16, &block));
  EXPECT_EQ(nullptr, block);
  slab* pool = nullptr;
  EXPECT_EQ(OB_ERR_NO_MEMORY, mpool_create_slab(8, 1, 0, &pool));
  EXPECT_EQ(nullptr, pool);
}

TEST_F(AllocationFailure, ListAndSetInsertionsChangeNothing) {
  list l;
  list_init(&l);
  ASSERT_EQ(0, list_push(&l, val(1)));
  mpool_test_fail_allocations(0);
  EXPECT_EQ(OB_ERR_NO_MEMORY, list_push(&l, val(2)));
  EXPECT_EQ(OB_ERR_NO_MEMORY, list_insert(&l, val(3), list_begin(&l)));
  EXPECT_EQ(1u, list_size(&l));
  EXPECT_EQ(val(1), list_begin(&l)->_data);
  // With one element left, the ring must close through the head on both sides; a half-linked new
  // node would show here.
  EXPECT_EQ(list_end(&l), list_begin(&l)->_next);
  EXPECT_EQ(list_begin(&l), l._head._prev);
  mpool_test_fail_allocations(-1);
  list_clear(&l);

  set s;
  set_init(&s, compare_numbers);
  ASSERT_EQ(0, set_insert_node(&s, val(5)));
  mpool_test_fail_allocations(0);
  EXPECT_EQ(OB_ERR_NO_MEMORY, set_insert_node(&s, val(6)));
  EXPECT_EQ(1u, set_size(&s));
  EXPECT_EQ(set_begin(&s), s._set_nil._right);
  EXPECT_EQ(set_end(&s), successor(&s, set_begin(&s)));
  mpool_test_fail_allocations(-1);
  set_clear(&s);
}

TEST_F(AllocationFailure, MapInsertFreesItsPairCopyWhenNoNodeIsLeft) {
  map m;
  map_init(&m, compare_numbers);
  pair p{val(1), val(10)};
  mpool_test_fail_allocations(0);  // no pair copy
  EXPECT_EQ(OB_ERR_NO_MEMORY, map_insert_node(&m, &p));
  mpool_test_fail_allocations(1);  // a pair copy but no node
  EXPECT_EQ(OB_ERR_NO_MEMORY, map_insert_node(&m, &p));
  EXPECT_EQ(0u, map_size(&m));
  mpool_test_fail_allocations(-1);
  // The same key goes in now, which would answer CONTAINER_ALREADY_EXIST if a failed try had left
  // it behind.
  EXPECT_EQ(0, map_insert_node(&m, &p));
  EXPECT_EQ(1u, map_size(&m));
  map_clear(&m);
}

TEST_F(AllocationFailure, QueueKeepsItsElementsAndPartialReserve) {
  queue q;
  // One allocation is granted and queue_init still fails, so it needs more than one.
  mpool_test_fail_allocations(1);
  EXPECT_EQ(OB_ERR_NO_MEMORY, queue_init(&q, 2));
  mpool_test_fail_allocations(-1);

  ASSERT_EQ(0, queue_init(&q, 2));
  ASSERT_EQ(0, queue_push(&q, val(1)));
  mpool_test_fail_allocations(0);
  EXPECT_EQ(OB_ERR_NO_MEMORY, queue_push(&q, val(2)));
  EXPECT_EQ(1, queue_size(&q));

  mpool_test_fail_allocations(2);
  EXPECT_EQ(OB_ERR_NO_MEMORY, queue_reserved(&q, 6));
  EXPECT_EQ(3, extra(q));  // one from the push, two from the reserve
  mpool_test_fail_allocations(-1);
  // The two nodes from the partial reserve take 2 and 3; nothing is left for 4.
  EXPECT_EQ(0, queue_push_without_alloc(&q, val(2)));
  EXPECT_EQ(0, queue_push_without_alloc(&q, val(3)));
  EXPECT_EQ(QUEUE_NO_FREE_NODE, queue_push_without_alloc(&q, val(4)));
  void* out = nullptr;
  for (uintptr_t v = 1; v <= 3; ++v) {
    ASSERT_EQ(0, queue_pop(&q, &out));
    EXPECT_EQ(val(v), out);
  }
  queue_uninit(&q);
}

}  // namespace
