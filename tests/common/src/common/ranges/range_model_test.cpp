// Every range-list operation against a plain bit-set model of the units, over random sequences,
// with the list's invariants checked after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <random>
#include <vector>

#include "common/range.h"
#include "range_test_util.h"

namespace {

using rangetest::List;
using rangetest::well_formed;

// Size of the model, one bit per unit. Ranges must end at or below it, since bitset::set throws
// beyond it.
constexpr u32 kUnits = 160;
using Model = std::bitset<kUnits>;

// Sets a bit for each unit covered by a node. Overlapping or touching nodes would look the same as
// one merged node here, which is why well_formed is checked separately.
Model model_of(const range_list& l) {
  Model m;
  for (const range_list_node* n = l._head_node; n != nullptr; n = n->_next_node) {
    for (u32 i = 0; i < n->_range._num; ++i) m.set(n->_range._index + i);
  }
  return m;
}

Model model_of(const range& r) {
  Model m;
  for (u32 i = 0; i < r._num; ++i) m.set(r._index + i);
  return m;
}

// Source of the random choices. A fixed seed repeats the whole sequence, so the seed and step in a
// failure trace are enough to replay it.
class Fuzzer {
 public:
  explicit Fuzzer(u32 seed) : rng_(seed) {}

  // Answers 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest u32.
  u32 below(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng_); }

  range any_range() {
    // The index is at most 139 and the length at most 19, so a range ends by 158, inside the 160
    // units. One range in four is empty.
    const u32 index = below(kUnits - 20);
    return range{index, below(4) == 0 ? 0 : 1 + below(19)};
  }

  // A sorted list of random ranges, built through adds.
  void fill(range_list* l) {
    const u32 count = below(6);
    for (u32 i = 0; i < count; ++i) {
      range r = any_range();
      ASSERT_EQ(range_list_add_range(l, &r, nullptr, nullptr), 0);
    }
  }

  // Null, a random node of the list, or one lying past where the range belongs.
  range_list_node* any_hint(const range_list& l) {
    if (l._node_size == 0 || below(3) == 0) return nullptr;
    u32 pick = below(l._node_size);
    range_list_node* n = l._head_node;
    while (pick-- > 0) n = n->_next_node;
    return n;
  }

 private:
  std::mt19937 rng_;
};

TEST(RangeListModel, RandomOperationsMatchABitSet) {
  for (u32 seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Fuzzer f(seed);
    List l;
    Model m;
    for (int step = 0; step < 400; ++step) {
      // Twelve values for ten cases: add and delete get two each, and 10 and 11 change nothing, so
      // those steps only repeat the checks and queries.
      const u32 op = f.below(12);
      SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
      range r = f.any_range();
      const Model mr = model_of(r);
      switch (op) {
        case 0:
        case 1: {
          range_list_node* out = nullptr;
          ASSERT_EQ(range_list_add_range(l.get(), &r, f.any_hint(l.l), &out), 0);
          m |= mr;
          if (r._num != 0) {
            ASSERT_NE(out, nullptr);
            // The node handed back is the one left after merging, so it may be larger than the
            // range but must cover all of it.
            EXPECT_TRUE((model_of(out->_range) & mr) == mr);
          }
          break;
        }
        case 2:
        case 3: {
          ASSERT_EQ(range_list_delete_range(l.get(), &r, f.any_hint(l.l), nullptr), 0);
          m &= ~mr;
          break;
        }
        case 4: {
          List src;
          f.fill(src.get());
          ASSERT_EQ(range_list_add_range_list(l.get(), src.get()), 0);
          m |= model_of(src.l);
          break;
        }
        case 5: {
          List src;
          f.fill(src.get());
          ASSERT_EQ(range_list_delete_range_list(l.get(), src.get()), 0);
          m &= ~model_of(src.l);
          break;
        }
        case 6: {
          List limit;
          f.fill(limit.get());
          ASSERT_EQ(range_list_adjust(l.get(), limit.get()), 0);
          // An empty limit list leaves the list as it was; it does not clear it.
          if (limit.l._node_size != 0) m &= model_of(limit.l);
          break;
        }
        case 7: {
          List other, out;
          f.fill(other.get());
          ASSERT_EQ(get_range_list_overlap_list(l.get(), other.get(), out.get()), 0);
          EXPECT_TRUE(well_formed(out.l));
          EXPECT_EQ(model_of(out.l), m & model_of(other.l));
          break;
        }
        case 8: {
          List copy;
          ASSERT_EQ(range_list_cp_range_list(l.get(), copy.get()), 0);
          EXPECT_TRUE(well_formed(copy.l));
          // Compares the spans themselves and not just the units, so the copy must have the same
          // node boundaries.
          EXPECT_EQ(copy.spans(), l.spans());
          break;
        }
        case 9: {
          // A sub list drawn from the model itself is contained; with one foreign unit it is not.
          List sub;
          f.fill(sub.get());
          const Model ms = model_of(sub.l);
          // An empty sub list counts as contained.
          const int expected = (ms & ~m).none() ? 1 : 0;
          EXPECT_EQ(range_list_is_contained(l.get(), sub.get()), expected);
          EXPECT_EQ(range_list_is_contained2(l.get(), sub.get()), expected);
          // The overlap of two lists lies within both, so this gives a contained sub list even
          // when the random one is not.
          List inside;
          ASSERT_EQ(get_range_list_overlap_list(l.get(), sub.get(), inside.get()), 0);
          EXPECT_EQ(range_list_is_contained2(l.get(), inside.get()), 1);
          break;
        }
        default:
          break;
      }
      ASSERT_TRUE(well_formed(l.l));
      ASSERT_EQ(model_of(l.l), m);
      ASSERT_EQ(range_list_get_total_num(l.get()), m.count());

      // The queries, for a fresh range, against the model.
      const range q = f.any_range();
      const Model mq = model_of(q);
      EXPECT_EQ(range_list_is_relevant(l.get(), &q), (m & mq).any() ? 1 : 0);
      // Included in one node: every unit is set and (the list being merged) that is one node.
      EXPECT_EQ(range_list_is_include(l.get(), &q), q._num != 0 && (mq & ~m).none() ? 1 : 0);
      if (q._num != 0) {
        // Expected answer: 2 when the first unit of q is not in the list, 1 when the run from
        // there ends within q, 0 when it goes on past q. With units 10 to 19 set, index 15 and
        // length 5 give 1, length 4 gives 0, and index 9 gives 2.
        int head = 2;
        if (m.test(q._index)) {
          u32 end = q._index;
          while (end < kUnits && m.test(end)) ++end;
          head = end <= q._index + q._num ? 1 : 0;
        }
        EXPECT_EQ(range_list_is_head_relevant(l.get(), &q), head);
        range first{};
        range_list_get_first_overlap_range(&first, l.get(), &q);
        // Takes the first run of set units inside q and cuts it at q's end. Without any overlap
        // the model stays empty, so the call must leave a range of length 0.
        Model expected_first;
        for (u32 i = q._index; i < q._index + q._num; ++i) {
          if (m.test(i)) {
            for (u32 j = i; j < q._index + q._num && m.test(j); ++j) expected_first.set(j);
            break;
          }
        }
        EXPECT_EQ(model_of(first), expected_first);
      }
    }
  }
}

// Lists of thousands of nodes (every other unit, then edits at random places, with and without
// hints far from the place): the searches that no longer walk from an end answer as the model.
TEST(RangeListModel, LongListsAnswerAsAVectorOfUnits) {
  constexpr u32 kLong = 12000;
  std::mt19937 rng(11);
  auto below = [&rng](u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng); };
  std::vector<bool> m(kLong, false);
  List l;
  std::vector<u32> order;
  // Even units never touch each other, so each add stays a node of its own and the list reaches
  // 6000 nodes. Shuffling makes the adds land all over the list instead of at its tail.
  for (u32 i = 0; i < kLong; i += 2) order.push_back(i);
  std::shuffle(order.begin(), order.end(), rng);
  for (u32 i : order) {
    range r{i, 1};
    ASSERT_EQ(range_list_add_range(l.get(), &r, nullptr, nullptr), 0);
    m[i] = true;
  }
  ASSERT_TRUE(well_formed(l.l));
  ASSERT_EQ(l.l._node_size, kLong / 2);
  // Stops at the last node if k is too large. The list must not be empty, since the head is read
  // without a check.
  auto nth = [&l](u32 k) {
    range_list_node* n = l.l._head_node;
    while (k-- > 0 && n->_next_node != nullptr) n = n->_next_node;
    return n;
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    // At most 11,991 + 7 = 11,998, so neither the edit nor the query below leaves the vector.
    const range r{below(kLong - 8), 1 + below(7)};
    range_list_node* hint = below(2) == 0 || l.l._node_size == 0 ? nullptr : nth(below(l.l._node_size));
    if (below(2) == 0) {
      ASSERT_EQ(range_list_add_range(l.get(), &r, hint, nullptr), 0);
      for (u32 i = 0; i < r._num; ++i) m[r._index + i] = true;
    } else {
      ASSERT_EQ(range_list_delete_range(l.get(), &r, hint, nullptr), 0);
      for (u32 i = 0; i < r._num; ++i) m[r._index + i] = false;
    }
    // The full checks walk the whole list and vector, so they run on every hundredth step, while
    // the queries run on each.
    if (step % 100 == 0) {
      ASSERT_TRUE(well_formed(l.l));
      u32 total = 0;
      for (bool b : m) total += b ? 1 : 0;
      ASSERT_EQ(range_list_get_total_num(l.get()), total);
    }
    const range q{below(kLong - 8), 1 + below(7)};
    bool any = false, all = true;
    for (u32 i = q._index; i < q._index + q._num; ++i) {
      any = any || m[i];
      all = all && m[i];
    }
    EXPECT_EQ(range_list_is_relevant(l.get(), &q), any ? 1 : 0);
    EXPECT_EQ(range_list_is_include(l.get(), &q), all ? 1 : 0);
    range first{};
    range_list_get_first_overlap_range(&first, l.get(), &q);
    u32 lo = q._index;
    while (lo < q._index + q._num && !m[lo]) ++lo;
    u32 hi = lo;
    while (hi < q._index + q._num && m[hi]) ++hi;
    // Without an overlap both fields are expected to be 0, not an empty range placed at q.
    EXPECT_EQ(first._index, lo < hi ? lo : 0u);
    EXPECT_EQ(first._num, hi - lo);
    range_list_node* lasted = nullptr;
    range_list_get_lasted_node(l.get(), q._index, &lasted);
    u32 at = q._index;
    // The expected node is the first that starts at or after the index. With nodes 10 to 12 and
    // 20, index 10 gives the node at 10, but 11 is inside it and gives 20. When nothing starts
    // later, the answer is null.
    if (at > 0 && m[at] && m[at - 1]) {
      while (at < kLong && m[at]) ++at;  // inside a node: the next node starts past it
    }
    while (at < kLong && !m[at]) ++at;
    if (at == kLong) {
      EXPECT_EQ(lasted, nullptr);
    } else {
      ASSERT_NE(lasted, nullptr);
      EXPECT_EQ(lasted->_range._index, at);
    }
  }
  ASSERT_TRUE(well_formed(l.l));
}

}  // namespace
