/*
 * Runs the pointer set through inserts, erases and lookups, and checks its red-black tree after
 * them. Keys are small integers cast to pointers, ordered by compare_numbers. The fixture sets up
 * one set per test and clears it afterwards. After edits, tests call walk, which checks the header
 * links, sends the tree through check_subtree, and then returns the values in successor order for
 * comparison with an expected sorted list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "common/set.h"

namespace {

void* val(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t num(void* p) { return reinterpret_cast<uintptr_t>(p); }

s32 compare_numbers(void* a, void* b) {
  return num(a) < num(b) ? -1 : (num(a) > num(b) ? 1 : 0);
}

// Checks the red-black properties and every link of the subtree; answers its black height.
int check_subtree(set* s, set_node* n, set_node* parent) {
  set_node* nil = set_end(s);
  // The nil header counts as one black level, so a lone black root answers 2.
  if (n == nil) return 1;
  EXPECT_EQ(parent, n->_parent);
  if (n->_color == SET_RED) {
    EXPECT_FALSE(n->_left != nil && n->_left->_color == SET_RED);
    EXPECT_FALSE(n->_right != nil && n->_right->_color == SET_RED);
  }
  // Order is tested against direct children only; a value misplaced deeper down shows up when the
  // walk is compared with a sorted list.
  if (n->_left != nil) {
    EXPECT_LT(compare_numbers(n->_left->_data, n->_data), 0);
  }
  if (n->_right != nil) {
    EXPECT_GT(compare_numbers(n->_right->_data, n->_data), 0);
  }
  int left = check_subtree(s, n->_left, n);
  int right = check_subtree(s, n->_right, n);
  EXPECT_EQ(left, right);
  return left + (n->_color == SET_BLACK ? 1 : 0);
}

// The in-order walk through successor(), after checking the tree and the header links.
std::vector<uintptr_t> walk(set* s) {
  set_node* nil = set_end(s);
  EXPECT_EQ(SET_BLACK, nil->_color);
  EXPECT_EQ(nullptr, nil->_data);
  // The header doubles as nil: its _parent is the root and its _right the largest node, and in an
  // empty set all three links point back to itself.
  set_node* root = nil->_parent;
  if (root == nil) {
    EXPECT_EQ(nil, nil->_left);
    EXPECT_EQ(nil, nil->_right);
  } else {
    EXPECT_EQ(SET_BLACK, root->_color);
    check_subtree(s, root, nil);
  }
  std::vector<uintptr_t> out;
  set_node* last = nil;
  for (set_node* n = set_begin(s); n != nil; n = successor(s, n)) {
    out.push_back(num(n->_data));
    last = n;
    // Stops one element past the recorded size, so a cycle in the links ends in a failed size
    // check instead of an endless loop.
    if (out.size() > set_size(s)) break;
  }
  EXPECT_EQ(last, nil->_right);
  EXPECT_EQ(out.size(), set_size(s));
  return out;
}

class SetTest : public ::testing::Test {
 protected:
  void SetUp() override { set_init(&s_, compare_numbers); }
  void TearDown() override { set_clear(&s_); }
  set s_{};
};

TEST_F(SetTest, RandomInsertAndEraseMatchAnOrderedReference) {
  std::mt19937 rng(1234);
  std::set<uintptr_t> reference;
  for (int round = 0; round < 3000; ++round) {
    // Only 400 possible keys over 3000 rounds make duplicate inserts and erases of absent keys
    // frequent. Keys start at 1 because a value of 0 would be the null that the header carries.
    uintptr_t v = 1 + rng() % 400;
    if (rng() % 3 != 0) {
      s32 ret = set_insert_node(&s_, val(v));
      // The reference set is changed inside the expectation, so both sets take the same step and
      // its result decides the expected code.
      EXPECT_EQ(reference.insert(v).second ? 0 : CONTAINER_ALREADY_EXIST, ret);
    } else {
      s32 ret = set_erase_node(&s_, val(v));
      EXPECT_EQ(reference.erase(v) == 1 ? 0 : CONTAINER_NOT_FOUND, ret);
    }
    if (round % 100 == 0) {
      ASSERT_EQ(std::vector<uintptr_t>(reference.begin(), reference.end()), walk(&s_));
    }
  }
  ASSERT_EQ(std::vector<uintptr_t>(reference.begin(), reference.end()), walk(&s_));
  // Empty it completely, through both erase forms.
  while (set_size(&s_) > 0) {
    set_node* first = set_begin(&s_);
    ASSERT_EQ(0, set_erase_iterator(&s_, first));
    walk(&s_);
  }
  EXPECT_TRUE(walk(&s_).empty());
}

// Keeps the address of each node by value, then erases the root. The other nodes must still hold
// their own values, so the erase has to relink nodes rather than copy a neighbour's data into the
// erased one; iterators held by callers depend on that.
TEST_F(SetTest, ErasingANodeWithTwoChildrenKeepsEveryOtherNode) {
  for (uintptr_t v = 1; v <= 31; ++v) ASSERT_EQ(0, set_insert_node(&s_, val(v)));
  std::map<uintptr_t, set_node*> nodes;
  for (set_node* n = set_begin(&s_); n != set_end(&s_); n = successor(&s_, n)) nodes[num(n->_data)] = n;

  set_node* root = s_._set_nil._parent;
  ASSERT_NE(set_end(&s_), root->_left);
  ASSERT_NE(set_end(&s_), root->_right);
  uintptr_t erased = num(root->_data);
  ASSERT_EQ(0, set_erase_node(&s_, val(erased)));
  nodes.erase(erased);

  for (auto& [v, node] : nodes) EXPECT_EQ(val(v), node->_data);
  std::vector<uintptr_t> expected;
  for (auto& entry : nodes) expected.push_back(entry.first);
  EXPECT_EQ(expected, walk(&s_));
}

TEST_F(SetTest, DuplicatesAbsentKeysAndTheHeader) {
  for (uintptr_t v : {5, 3, 8}) ASSERT_EQ(0, set_insert_node(&s_, val(v)));
  EXPECT_EQ(CONTAINER_ALREADY_EXIST, set_insert_node(&s_, val(3)));
  EXPECT_EQ(3u, set_size(&s_));
  EXPECT_EQ(CONTAINER_NOT_FOUND, set_erase_node(&s_, val(4)));
  EXPECT_EQ(CONTAINER_END_POSITION, set_erase_iterator(&s_, set_end(&s_)));
  EXPECT_EQ((std::vector<uintptr_t>{3, 5, 8}), walk(&s_));

  void* found = nullptr;
  EXPECT_EQ(0, set_find_node(&s_, val(8), &found));
  EXPECT_EQ(val(8), found);
  // A missing key is not an error: the call answers 0 and overwrites the earlier result with null.
  EXPECT_EQ(0, set_find_node(&s_, val(9), &found));
  EXPECT_EQ(nullptr, found);
  set_node* it = nullptr;
  EXPECT_EQ(0, set_find_iterator(&s_, val(9), &it));
  EXPECT_EQ(set_end(&s_), it);
  EXPECT_EQ(0, set_find_iterator(&s_, val(5), &it));
  EXPECT_EQ(val(5), it->_data);
  EXPECT_EQ(set_end(&s_), successor(&s_, set_end(&s_)));

  // A node unlinked without freeing is the caller's to free.
  set_find_iterator(&s_, val(3), &it);
  EXPECT_EQ(0, set_erase_it_without_free(&s_, it));
  EXPECT_EQ((std::vector<uintptr_t>{5, 8}), walk(&s_));
  set_free_node(it);

  set_clear(&s_);
  EXPECT_TRUE(walk(&s_).empty());
}

TEST_F(SetTest, AscendingAndDescendingRunsStayBalanced) {
  for (uintptr_t v = 1; v <= 1000; ++v) ASSERT_EQ(0, set_insert_node(&s_, val(v)));
  for (uintptr_t v = 2000; v > 1000; --v) ASSERT_EQ(0, set_insert_node(&s_, val(v)));
  std::vector<uintptr_t> all = walk(&s_);
  ASSERT_EQ(2000u, all.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // Black height bounds the depth: 2000 nodes fit within 2 * log2(2001) + 1 levels.
  int depth = 0;
  // Follows the left edge only. The bound is 2 * 10.97 + 1 = 22.93, rounded up to 23.
  for (set_node* n = s_._set_nil._parent; n != set_end(&s_); n = n->_left) ++depth;
  EXPECT_LE(depth, 23);
}

}  // namespace
