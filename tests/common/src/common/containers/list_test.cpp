/*
 * Checks the doubly linked list, a ring closed by a head node that is embedded in the list itself
 * and serves as the end position. The tests change the two fixture lists and compare them with
 * contents(), which walks the links both ways, so a wrong back link fails even when the forward
 * order is right. self_linked() does the same job for an empty list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/list.h"

namespace {

void* val(uintptr_t v) { return reinterpret_cast<void*>(v); }

// The elements in order, after checking that both directions of the ring agree and end at the
// head.
std::vector<uintptr_t> contents(list* l) {
  std::vector<uintptr_t> forward;
  for (list_node* n = list_begin(l); n != list_end(l); n = n->_next) {
    // For the last element _next is the head, so this also checks the head's _prev.
    EXPECT_EQ(n, n->_next->_prev);
    forward.push_back(reinterpret_cast<uintptr_t>(n->_data));
  }
  std::vector<uintptr_t> backward;
  for (list_node* n = l->_head._prev; n != list_end(l); n = n->_prev)
    backward.insert(backward.begin(), reinterpret_cast<uintptr_t>(n->_data));
  EXPECT_EQ(forward, backward);
  // The stored count must match the nodes found, since linking and counting are separate updates.
  EXPECT_EQ(forward.size(), list_size(l));
  return forward;
}

// An empty list's head must point to itself; a zero count alone would not reveal links still
// leading into another list.
bool self_linked(list* l) {
  return list_size(l) == 0 && l->_head._next == list_end(l) && l->_head._prev == list_end(l);
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list_init(&a_);
    list_init(&b_);
  }
  void TearDown() override {
    list_clear(&a_);
    list_clear(&b_);
  }
  // A failed ASSERT here leaves only fill(), not the test that called it.
  void fill(list* l, std::initializer_list<uintptr_t> values) {
    for (uintptr_t v : values) ASSERT_EQ(0, list_push(l, val(v)));
  }
  list a_{};
  list b_{};
};

TEST_F(ListTest, PushPopInsertAndEraseKeepOrder) {
  fill(&a_, {1, 2, 3});
  list_node* second = list_begin(&a_)->_next;
  // Inserts in front of the given node, so 9 lands before 2, and the end position appends.
  ASSERT_EQ(0, list_insert(&a_, val(9), second));
  ASSERT_EQ(0, list_insert(&a_, val(4), list_end(&a_)));
  EXPECT_EQ((std::vector<uintptr_t>{1, 9, 2, 3, 4}), contents(&a_));

  ASSERT_EQ(0, list_erase(&a_, second));
  EXPECT_EQ((std::vector<uintptr_t>{1, 9, 3, 4}), contents(&a_));

  void* out = nullptr;
  ASSERT_EQ(0, list_pop(&a_, &out));
  EXPECT_EQ(val(1), out);
  EXPECT_EQ((std::vector<uintptr_t>{9, 3, 4}), contents(&a_));
}

TEST_F(ListTest, EmptyAndEndPositionCases) {
  void* out = val(7);
  EXPECT_EQ(0, list_pop(&a_, &out));
  EXPECT_EQ(nullptr, out);

  fill(&a_, {5});
  // The end position is the head, which holds no element and must not be unlinked.
  EXPECT_EQ(CONTAINER_END_POSITION, list_erase(&a_, list_end(&a_)));
  EXPECT_EQ((std::vector<uintptr_t>{5}), contents(&a_));
  EXPECT_EQ(0u, list_size(nullptr));

  list_clear(&a_);
  EXPECT_TRUE(self_linked(&a_));
}

TEST_F(ListTest, SwapRepairsBothSentinels) {
  fill(&a_, {1, 2, 3});
  // The first and last nodes point at their list's head by address, so exchanging the head fields
  // is not enough: those nodes must be pointed at the new head, and the emptied list at itself.
  ASSERT_EQ(0, list_swap(&a_, &b_));
  EXPECT_TRUE(self_linked(&a_));
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3}), contents(&b_));

  ASSERT_EQ(0, list_swap(&a_, &b_));
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3}), contents(&a_));
  EXPECT_TRUE(self_linked(&b_));

  fill(&b_, {8, 9});
  ASSERT_EQ(0, list_swap(&a_, &b_));
  EXPECT_EQ((std::vector<uintptr_t>{8, 9}), contents(&a_));
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3}), contents(&b_));
  // Both lists keep working after the swap.
  fill(&a_, {10});
  EXPECT_EQ((std::vector<uintptr_t>{8, 9, 10}), contents(&a_));
}

TEST_F(ListTest, CatAndClearMovesNodesInOrder) {
  fill(&a_, {1, 2});
  // Appending an empty list must not link its head into the destination.
  ASSERT_EQ(0, list_cat_and_clear(&a_, &b_));
  EXPECT_EQ((std::vector<uintptr_t>{1, 2}), contents(&a_));
  EXPECT_TRUE(self_linked(&b_));

  fill(&b_, {3, 4, 5});
  ASSERT_EQ(0, list_cat_and_clear(&a_, &b_));
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4, 5}), contents(&a_));
  EXPECT_TRUE(self_linked(&b_));

  // Into an empty destination.
  ASSERT_EQ(0, list_cat_and_clear(&b_, &a_));
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4, 5}), contents(&b_));
  EXPECT_TRUE(self_linked(&a_));
}

}  // namespace
