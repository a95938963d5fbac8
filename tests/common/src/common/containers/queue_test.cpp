/*
 * Checks a queue for one producer and one consumer, kept as a ring of nodes in which popped nodes
 * can stay as spares for later pushes. A plain push allocates when no spare is left, while the
 * variant without allocation refuses. The ring is resized by two checks that act on their twelfth
 * call: the consumer's queue_check_full can grow it or lower its target size, and the producer's
 * queue_check_empty frees spares. The tests follow the node count through extra() and confirm that
 * elements keep their order across each resize.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "common/queue.h"

namespace {

void* val(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Nodes added since queue_init and not yet freed, whether they hold an element or are spare.
s32 extra(const queue& q) { return static_cast<s32>(q._nodes_made - q._nodes_freed); }

class QueueTest : public ::testing::Test {
 protected:
  void TearDown() override { queue_uninit(&q_); }
  queue q_{};
};

TEST_F(QueueTest, SmallCapacityIsTwoAndNonAllocatingPushStopsWhenNoSpareIsLeft) {
  for (u32 n : {0u, 1u}) {
    ASSERT_EQ(0, queue_init(&q_, n));
    EXPECT_EQ(2, static_cast<s32>(q_._capacity_top - q_._capacity_base));
    // queue_init sets a target size but provides no spare, so this push fails until nodes are
    // reserved.
    EXPECT_EQ(QUEUE_NO_FREE_NODE, queue_push_without_alloc(&q_, val(1)));
    queue_uninit(&q_);
  }
  ASSERT_EQ(0, queue_init(&q_, 3));
  ASSERT_EQ(0, queue_reserved(&q_, 3));
  EXPECT_EQ(3, extra(q_));
  for (uintptr_t v = 1; v <= 3; ++v) EXPECT_EQ(0, queue_push_without_alloc(&q_, val(v)));
  EXPECT_EQ(QUEUE_NO_FREE_NODE, queue_push_without_alloc(&q_, val(4)));
  EXPECT_EQ(3, queue_size(&q_));

  void* out = nullptr;
  for (uintptr_t v = 1; v <= 3; ++v) {
    // Keeps each node in the ring, which is what lets the push at the end succeed without memory.
    ASSERT_EQ(0, queue_pop_without_dealloc(&q_, &out));
    EXPECT_EQ(val(v), out);
  }
  EXPECT_EQ(0, queue_pop(&q_, &out));
  EXPECT_EQ(nullptr, out);
  // The popped nodes are spares again.
  EXPECT_EQ(0, queue_push_without_alloc(&q_, val(5)));
}

TEST_F(QueueTest, AllocatingPushGrowsAndPopsShrinkBackToTheTarget) {
  ASSERT_EQ(0, queue_init(&q_, 2));
  for (uintptr_t v = 1; v <= 10; ++v) ASSERT_EQ(0, queue_push(&q_, val(v)));
  // No spare existed, so each of the ten pushes made a node.
  EXPECT_EQ(10, extra(q_));
  queue_node* tail = nullptr;
  queue_get_tail_ptr(&q_, &tail);
  EXPECT_EQ(val(10), tail->_data);
  void* out = nullptr;
  for (uintptr_t v = 1; v <= 10; ++v) {
    ASSERT_EQ(0, queue_pop(&q_, &out));
    EXPECT_EQ(val(v), out);
  }
  // The pops free nodes only down to the target of 2, so eight of the ten are gone.
  EXPECT_EQ(2, extra(q_));
  EXPECT_EQ(0, queue_pop(&q_, &out));
  EXPECT_EQ(nullptr, out);
}

TEST_F(QueueTest, TwelveNearlyFullChecksGrowTheRingByHalfElevenDoNot) {
  ASSERT_EQ(0, queue_init(&q_, 4));
  ASSERT_EQ(0, queue_reserved(&q_, 4));
  for (uintptr_t v = 1; v <= 3; ++v) ASSERT_EQ(0, queue_push_without_alloc(&q_, val(v)));
  // Three of four nodes are in use, which counts as nearly full, but eleven checks change nothing.
  // The twelfth grows the ring to 4 * 3 / 2 = 6.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(0, queue_check_full(&q_));
  EXPECT_EQ(4, extra(q_));
  ASSERT_EQ(0, queue_check_full(&q_));
  EXPECT_EQ(6, extra(q_));
  // The ring grew at head: the waiting elements come out in order, the new spares take pushes.
  for (uintptr_t v = 4; v <= 6; ++v) ASSERT_EQ(0, queue_push_without_alloc(&q_, val(v)));
  void* out = nullptr;
  for (uintptr_t v = 1; v <= 6; ++v) {
    ASSERT_EQ(0, queue_pop_without_dealloc(&q_, &out));
    EXPECT_EQ(val(v), out);
  }
}

TEST_F(QueueTest, GrowthOfAnEmptyRingAddsAtLeastOneNode) {
  ASSERT_EQ(0, queue_init(&q_, 2));
  // No node has been added yet, so growing by half would add nothing; the ring still has to get
  // larger.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(0, queue_check_full(&q_));
  EXPECT_EQ(2, extra(q_));
  // The ring already has 2 nodes and this reserve adds none, since it tops up to the number given.
  ASSERT_EQ(0, queue_reserved(&q_, 2));
  for (uintptr_t v = 1; v <= 1; ++v) ASSERT_EQ(0, queue_push_without_alloc(&q_, val(v)));
  for (int i = 0; i < 12; ++i) ASSERT_EQ(0, queue_check_full(&q_));
  EXPECT_EQ(3, extra(q_));  // 2 * 3 / 2 = 3
}

TEST_F(QueueTest, UnderUsedRingShrinksAfterTwelveChecks) {
  ASSERT_EQ(0, queue_init(&q_, 20));
  ASSERT_EQ(0, queue_reserved(&q_, 20));
  ASSERT_EQ(0, queue_push_without_alloc(&q_, val(1)));

  // Producer side: recycle frees spares down to max(waiting, 20 / 2).
  for (int i = 0; i < 11; ++i) ASSERT_EQ(0, queue_check_empty(&q_));
  EXPECT_EQ(20, extra(q_));
  ASSERT_EQ(0, queue_check_empty(&q_));
  // One element waits, so the limit is max(1, 10) = 10.
  EXPECT_EQ(10, extra(q_));

  // Consumer side: the target drops to max(2, 10 / 2) and the next pops free nodes.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(0, queue_check_full(&q_));
  // Only the target has changed here; the ten nodes stay until pops free them.
  EXPECT_EQ(5, static_cast<s32>(q_._capacity_top - q_._capacity_base));
  for (uintptr_t v = 2; v <= 8; ++v) ASSERT_EQ(0, queue_push_without_alloc(&q_, val(v)));
  void* out = nullptr;
  for (uintptr_t v = 1; v <= 8; ++v) {
    ASSERT_EQ(0, queue_pop(&q_, &out));
    EXPECT_EQ(val(v), out);
  }
  // Eight elements waited in ten nodes, so five of the eight pops freed a node and the others left
  // theirs as spares.
  EXPECT_EQ(5, extra(q_));
}

// More than 32,767 waiting elements: the counts must not wrap into negative numbers, or the
// producer would take a waiting element's node for a spare and the sizing checks would misjudge
// the ring.
TEST_F(QueueTest, TensOfThousandsWaitingKeepOrderAndSizeByTrueCounts) {
  constexpr uintptr_t kMany = 40000;
  ASSERT_EQ(0, queue_init(&q_, 2));
  for (uintptr_t v = 1; v <= kMany; ++v) ASSERT_EQ(0, queue_push(&q_, val(v)));
  EXPECT_EQ(static_cast<s32>(kMany), queue_size(&q_));
  EXPECT_EQ(static_cast<s32>(kMany), extra(q_));
  for (int i = 0; i < 12; ++i) ASSERT_EQ(0, queue_check_full(&q_));
  // 40000 * 3 / 2, a count that a 16-bit number could not hold.
  EXPECT_EQ(60000, extra(q_));
  void* out = nullptr;
  for (uintptr_t v = 1; v <= kMany; ++v) {
    ASSERT_EQ(0, queue_pop(&q_, &out));
    ASSERT_EQ(val(v), out);
  }
  for (int i = 0; i < 12; ++i) ASSERT_EQ(0, queue_check_empty(&q_));
  // Nothing waits any more, so the spares go down to max(0, 60000 / 2).
  EXPECT_EQ(30000, extra(q_));
}

// One producer and one consumer on their own threads, with the ring resized from both sides
// while elements flow. Every element arrives once and in order.
void run_spsc(bool allocating) {
  constexpr uintptr_t kCount = 200000;
  queue q;
  ASSERT_EQ(0, queue_init(&q, 4));
  ASSERT_EQ(0, queue_reserved(&q, 4));
  // Written by the producer and read by the consumer loop, which would otherwise wait forever for
  // an element that was not pushed.
  std::atomic<bool> failed{false};
  // This thread alone pushes and calls queue_check_empty, while the main thread alone pops and
  // calls queue_check_full. The queue relies on that split.
  std::thread producer([&] {
    for (uintptr_t v = 1; v <= kCount; ++v) {
      if (allocating) {
        if (queue_push(&q, val(v)) != 0) failed = true;
      } else {
        while (queue_push_without_alloc(&q, val(v)) == QUEUE_NO_FREE_NODE) std::this_thread::yield();
      }
      if (v % 64 == 0) queue_check_empty(&q);
    }
  });
  uintptr_t expected = 1;
  uintptr_t polls = 0;
  while (expected <= kCount && !failed) {
    void* out = nullptr;
    // Each third element is popped without freeing, which mixes both kinds of pop. The choice
    // depends on the expected value, so polling again after an empty answer uses the same kind.
    ASSERT_EQ(0, (expected % 3 == 0) ? queue_pop_without_dealloc(&q, &out) : queue_pop(&q, &out));
    if (out == nullptr) {
      std::this_thread::yield();
    } else {
      ASSERT_EQ(val(expected), out);
      ++expected;
    }
    // Empty polls count too, so the check also runs while the consumer is waiting.
    if (++polls % 16 == 0) queue_check_full(&q);
  }
  // The producer uses the local queue by reference, so it must end before queue_uninit.
  producer.join();
  EXPECT_FALSE(failed);
  void* out = val(1);
  // Starting from a non-null value, a null answer shows that no element was left over or delivered
  // twice.
  queue_pop(&q, &out);
  EXPECT_EQ(nullptr, out);
  queue_uninit(&q);
}

TEST(QueueThreads, SingleProducerSingleConsumerWithAllocatingPush) { run_spsc(true); }
// These pushes add no nodes, so the ring grows only through the consumer's queue_check_full.
TEST(QueueThreads, SingleProducerSingleConsumerWithReservedNodes) { run_spsc(false); }

}  // namespace
