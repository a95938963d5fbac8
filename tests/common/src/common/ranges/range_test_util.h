// Helpers shared by the range-list tests: building a list from a table, reading it back, and the
// structural invariants that every operation must keep.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "common/ob_settings.h"
#include "common/range.h"

namespace rangetest {

// Range lists take their nodes from the module's slab, and the module reads its settings from
// the engine's store: every test program starts both.
class ModuleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(settings_initialize(), 0);
    ASSERT_EQ(init_range_module(), 0);
  }
  void TearDown() override {
    uninit_range_module();
    settings_uninitialize();
  }
};

using Spans = std::vector<std::pair<u32, u32>>;  // {index, num}

// A range_list that frees its nodes when it goes.
struct List {
  range_list l;
  List() { range_list_init(&l); }
  explicit List(const Spans& spans) {
    range_list_init(&l);
    for (auto [i, n] : spans) {
      range r{i, n};
      EXPECT_EQ(range_list_add_range(&l, &r, nullptr, nullptr), 0);
    }
  }
  ~List() { range_list_clear(&l); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  range_list* get() { return &l; }
  Spans spans() const {
    Spans out;
    for (const range_list_node* n = l._head_node; n != nullptr; n = n->_next_node) {
      out.emplace_back(n->_range._index, n->_range._num);
    }
    return out;
  }
};

// The search tree over the nodes: parent links that match, and an in-order walk that meets the
// nodes in list order, each once. Answers the next node expected after the subtree.
inline const range_list_node* tree_walk(const range_list_node* t, const range_list_node* parent,
                                        const range_list_node* expected, bool* ok) {
  if (t == nullptr || !*ok) return expected;
  if (t->_tree_parent != parent) *ok = false;
  expected = tree_walk(t->_tree_left, t, expected, ok);
  if (t != expected) *ok = false;
  if (!*ok) return expected;
  return tree_walk(t->_tree_right, t, expected->_next_node, ok);
}

// Links both ways, the count, the tail, ascending order, no empty node and no two nodes that
// overlap or touch; the tree holds the same nodes in the same order.
inline ::testing::AssertionResult well_formed(const range_list& l) {
  bool tree_ok = true;
  if (tree_walk(l._tree_root, nullptr, l._head_node, &tree_ok) != nullptr || !tree_ok) {
    return ::testing::AssertionFailure() << "the tree does not hold the list's nodes in order";
  }
  u32 count = 0;
  u32 units = 0;
  const range_list_node* prev = nullptr;
  for (const range_list_node* n = l._head_node; n != nullptr; n = n->_next_node) {
    units += n->_range._num;
    if (n->_prev_node != prev) return ::testing::AssertionFailure() << "bad prev link at " << count;
    if (n->_range._num == 0) return ::testing::AssertionFailure() << "empty node at " << count;
    if (prev != nullptr && prev->_range._index + prev->_range._num >= n->_range._index) {
      return ::testing::AssertionFailure() << "node " << count << " overlaps or touches the one before";
    }
    prev = n;
    ++count;
  }
  if (l._tail_node != prev) return ::testing::AssertionFailure() << "bad tail";
  if (l._node_size != count) {
    return ::testing::AssertionFailure() << "count " << l._node_size << " but " << count << " nodes";
  }
  if (l._unit_num != units) {
    return ::testing::AssertionFailure() << "unit count " << l._unit_num << " but " << units << " units";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace rangetest
