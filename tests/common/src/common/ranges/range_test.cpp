/*
 * Checks the unit arithmetic on ranges and the editing, set operations and queries on range lists,
 * largely by running tables of inputs against expected results. A list is built from index and
 * count pairs, changed by the call under test, then read back as pairs and often checked for sound
 * links, counters and search tree. Nodes come from a module that must be running, so a global
 * environment starts the settings store and then the module before the first test. The last tests
 * stop and restart that module to change its unit size or to make node allocation fail, and they
 * start it again at the default size before they end.
 */
#include <gtest/gtest.h>

#include "common/ob_settings.h"
#include "common/range.h"
#include "range_test_util.h"

namespace {

using rangetest::List;
using rangetest::Spans;
using rangetest::well_formed;

// The unit size that the expected values are built from. It is 64 bits wide so that products such
// as U * 0xFFFFFFFF do not wrap.
constexpr u64 U = 16384;

// Registration has to happen before the tests run, so it is done in the initialiser of a namespace
// variable. GoogleTest takes ownership of the environment and deletes it itself.
const auto* const kModule = ::testing::AddGlobalTestEnvironment(new rangetest::ModuleEnvironment);

TEST(RangeUnits, ConversionsAtTheDefaultUnitSize) {
  // The numbers below hold for this unit size alone, so a different one ends the test here.
  ASSERT_EQ(get_data_unit_size(), U);
  EXPECT_EQ(compute_unit_num(0), 0u);
  EXPECT_EQ(compute_unit_num(1), 1u);
  EXPECT_EQ(compute_unit_num(U), 1u);
  EXPECT_EQ(compute_unit_num(U + 1), 2u);
  // The largest count that fits the 32-bit result: exactly 4294967295 full units, with no
  // remainder to round up.
  EXPECT_EQ(compute_unit_num(U * 0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_EQ(get_data_pos_from_index(0), 0u);
  EXPECT_EQ(get_data_pos_from_index(0xFFFFFFFFu), U * 0xFFFFFFFFull);

  struct {
    range r;
    u64 file_size;
    u64 length;
  } lengths[] = {
      {{1, 1}, 20000, 3616},   // the file's partial last unit
      {{1, 1}, 0, U},          // unknown size
      {{0, 2}, 20000, 20000},  // reaches past the end
      {{0, 1}, 20000, U},      // ends inside the file
      {{3, 1}, 20000, 0},      // starts past the end
      {{0, 0}, 20000, 0},
  };
  for (const auto& c : lengths) {
    // The length is what the file really has inside the range. With 20000 bytes, unit 1 starts at
    // 16384 and holds 20000 - 16384 = 3616 of them, while a size of 0 means unknown and gives full
    // units.
    EXPECT_EQ(range_to_length(&c.r, c.file_size), c.length) << c.r._index << "," << c.r._num;
  }
}

// The outer range takes in each unit the bytes touch, the inner one just the units they fill.
// Bytes 16380 to 16479 touch units 0 and 1 but fill neither, so outer is {0,2} and inner is {1,0},
// whose index is the start rounded up. Bytes from 5U+1 up to 8U+1 touch units 5 to 8 and fill 6
// and 7.
TEST(RangeUnits, BytesToUnits) {
  struct {
    u64 pos, len, file_size;
    range outer, inner;
  } cases[] = {
      {16380, 100, 1 << 20, {0, 2}, {1, 0}},
      {16384, 3616, 20000, {1, 1}, {1, 1}},   // ends at the file's end: its last unit counts
      {16384, 9000, 20000, {1, 1}, {1, 1}},   // cut at the file's end
      {0, 20000, 20000, {0, 2}, {0, 2}},
      {0, 16384, 20000, {0, 1}, {0, 1}},
      {1, 16383, 20000, {0, 1}, {1, 0}},
      {0, 0, 20000, {0, 0}, {0, 0}},          // length 0 at a unit boundary
      {16384, 0, 20000, {1, 0}, {1, 0}},
      {100, 0, 20000, {0, 1}, {1, 0}},        // length 0 inside a unit
      {20000, 10, 20000, {0, 0}, {0, 0}},     // at the end of the file
      {30000, 10, 20000, {0, 0}, {0, 0}},     // past it
      {5 * U, 3 * U, 0, {5, 3}, {5, 3}},      // unknown size cuts nothing
      {5 * U + 1, 3 * U, 0, {5, 4}, {6, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << "+" << c.len << " of " << c.file_size);
    // Values that no row expects, so a call that skips writing an empty result would show.
    range o{9, 9}, i{9, 9};
    EXPECT_EQ(pos_length_to_range(&o, c.pos, c.len, c.file_size), 0);
    EXPECT_EQ(pos_length_to_range2(&i, c.pos, c.len, c.file_size), 0);
    EXPECT_EQ(o._index, c.outer._index);
    EXPECT_EQ(o._num, c.outer._num);
    EXPECT_EQ(i._index, c.inner._index);
    EXPECT_EQ(i._num, c.inner._num);
  }
}

// Ranges are half open: {10,5} covers units 10 to 14. It shares unit 14 with {14,1} but merely
// touches {15,1}, which is no overlap. Pairs are also given in swapped order, since the answer
// must not depend on which comes first.
TEST(RangeUnits, Overlap) {
  struct {
    range a, b;
    int expected;
  } cases[] = {
      {{10, 5}, {14, 1}, 1}, {{10, 5}, {15, 1}, 0}, {{14, 3}, {10, 5}, 1},
      {{15, 3}, {10, 5}, 0}, {{10, 5}, {10, 1}, 1}, {{0, 100}, {50, 1}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(range_is_overlap(&c.a, &c.b), c.expected) << c.a._index << "," << c.b._index;
  }
}

// One edit of a list: its content before, the range added or deleted, and the content expected
// after. The name goes into the trace of a failing row.
struct EditCase {
  const char* name;
  Spans start;
  range r;
  Spans after;
};

// Adding must leave neighbours separated by at least one missing unit, so touching ranges join as
// overlapping ones do. In "reaches into the next", {12,10} covers 12 to 21, overlaps both {10,5}
// and {20,5}, and the three become 10 to 24, that is {10,15}.
TEST(RangeList, AddMergesOverlappingAndTouchingRanges) {
  const EditCase cases[] = {
      {"touching after", {{10, 5}}, {15, 3}, {{10, 8}}},
      {"touching before", {{10, 5}}, {5, 5}, {{5, 10}}},
      {"covers several", {{10, 5}, {20, 5}}, {0, 100}, {{0, 100}}},
      {"bridges two", {{10, 5}, {20, 5}}, {15, 5}, {{10, 15}}},
      {"inside a node", {{10, 10}}, {12, 3}, {{10, 10}}},
      {"in a gap", {{10, 5}, {30, 5}}, {20, 2}, {{10, 5}, {20, 2}, {30, 5}}},
      {"before the head", {{10, 5}}, {0, 3}, {{0, 3}, {10, 5}}},
      {"after the tail", {{10, 5}}, {16, 3}, {{10, 5}, {16, 3}}},
      {"into empty", {}, {4, 4}, {{4, 4}}},
      {"reaches into the next", {{10, 5}, {20, 5}}, {12, 10}, {{10, 15}}},
      {"empty range", {{10, 5}}, {12, 0}, {{10, 5}}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    List l(c.start);
    // A non-null marker that is not a real node. The empty range must overwrite it with null, so a
    // call that leaves the output alone is caught.
    range_list_node* out = reinterpret_cast<range_list_node*>(1);
    ASSERT_EQ(range_list_add_range(l.get(), &c.r, nullptr, &out), 0);
    EXPECT_EQ(l.spans(), c.after);
    // Comparing spans follows the forward links alone. This also covers the back links, the tail,
    // the node and unit counters and the search tree.
    EXPECT_TRUE(well_formed(l.l));
    if (c.r._num == 0) {
      EXPECT_EQ(out, nullptr);
    } else {
      // The node given back is the one holding the range.
      ASSERT_NE(out, nullptr);
      // Containment rather than equality, because a merge can make the node larger than the range
      // that was added.
      EXPECT_LE(out->_range._index, c.r._index);
      EXPECT_GE(out->_range._index + out->_range._num, c.r._index + c.r._num);
    }
  }
}

TEST(RangeList, AddAfterTheTailAppendsAndInsideGivesTheNode) {
  List l({{10, 5}, {20, 5}});
  // Units 21 and 22 already lie in {20,5}, so no node is made and the existing tail is given back.
  range inside{21, 2};
  range_list_node* out = nullptr;
  ASSERT_EQ(range_list_add_range(l.get(), &inside, nullptr, &out), 0);
  EXPECT_EQ(out, l.l._tail_node);
  range after{40, 1};
  // Starting from the head node, the add must still get past {20,5} and append, because unit 40
  // lies beyond the tail.
  ASSERT_EQ(range_list_add_range(l.get(), &after, l.l._head_node, &out), 0);
  EXPECT_EQ(out, l.l._tail_node);
  EXPECT_EQ(l.spans(), (Spans{{10, 5}, {20, 5}, {40, 1}}));
  // A null range changes nothing.
  ASSERT_EQ(range_list_add_range(l.get(), nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  // Nor does one whose end wraps past the last unit; the edits refuse it.
  range wraps{0xFFFFFFF0u, 0x20};
  // 0xFFFFFFF0 + 0x20 comes to 0x10 in 32 bits, so the end would lie before the start.
  EXPECT_EQ(range_list_add_range(l.get(), &wraps, nullptr, &out), OB_ERR_INVALID_ARGUMENT);
  range cut{5, 0xFFFFFFFFu};
  EXPECT_EQ(range_list_delete_range(l.get(), &cut, nullptr, &out), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(l.spans(), (Spans{{10, 5}, {20, 5}, {40, 1}}));
  List empty;
  // The refusal must not depend on meeting a node, so an empty list is tried too.
  EXPECT_EQ(range_list_add_range(empty.get(), &cut, nullptr, &out), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(range_list_delete_range(empty.get(), &cut, nullptr, &out), OB_ERR_INVALID_ARGUMENT);
  // The largest end that is accepted: 0xFFFFFFF0 + 0xF is 0xFFFFFFFF, which still fits in 32 bits.
  range last{0xFFFFFFF0u, 0xF};
  EXPECT_EQ(range_list_add_range(l.get(), &last, nullptr, &out), 0);
  EXPECT_EQ(l.l._tail_node, out);
}

// A delete can drop nodes, trim them at either end or split one in two. In "across nodes", {3,19}
// covers 3 to 21: the first node keeps {0,3}, the middle one goes, and the last keeps 22 to 24,
// that is {22,3}. Touching is not enough to change a node.
TEST(RangeList, DeleteCutsAndSplits) {
  const EditCase cases[] = {
      {"split", {{10, 10}}, {12, 2}, {{10, 2}, {14, 6}}},
      {"whole node", {{10, 10}}, {10, 10}, {}},
      {"before the head", {{10, 10}}, {0, 5}, {{10, 10}}},
      {"touching the head", {{10, 10}}, {5, 5}, {{10, 10}}},
      {"head part", {{10, 10}}, {5, 10}, {{15, 5}}},
      {"tail part", {{10, 10}}, {15, 10}, {{10, 5}}},
      {"exact tail part", {{10, 10}}, {15, 5}, {{10, 5}}},
      {"same start", {{10, 10}}, {10, 3}, {{13, 7}}},
      {"across nodes", {{0, 5}, {10, 5}, {20, 5}}, {3, 19}, {{0, 3}, {22, 3}}},
      {"covers all", {{0, 5}, {10, 5}}, {0, 100}, {}},
      {"past the tail", {{0, 5}}, {5, 5}, {{0, 5}}},
      {"gap only", {{0, 5}, {10, 5}}, {5, 5}, {{0, 5}, {10, 5}}},
      {"empty range", {{0, 5}}, {2, 0}, {{0, 5}}},
      {"empty list", {}, {2, 2}, {}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    List l(c.start);
    // The output pointer is optional, so null is passed for it here.
    ASSERT_EQ(range_list_delete_range(l.get(), &c.r, nullptr, nullptr), 0);
    EXPECT_EQ(l.spans(), c.after);
    EXPECT_TRUE(well_formed(l.l));
  }
}

TEST(RangeList, BatchesChainTheirHints) {
  List l({{0, 100}});
  List holes({{10, 2}, {20, 2}, {30, 2}, {99, 5}});
  // The last hole, {99,5}, runs past the end of the list, and just unit 99 is there to remove.
  // What remains after unit 31 is 32 to 98, which is 67 units.
  ASSERT_EQ(range_list_delete_range_list(l.get(), holes.get()), 0);
  EXPECT_EQ(l.spans(), (Spans{{0, 10}, {12, 8}, {22, 8}, {32, 67}}));
  List more({{5, 10}, {21, 1}, {40, 1}, {200, 3}});
  // {5,10} fills the hole at 10 and 11 and joins its neighbours into {0,20}. {21,1} touches {22,8}
  // and gives {21,9}, but unit 20 is still missing, so these two stay apart. {40,1} is already
  // present and {200,3} is appended.
  ASSERT_EQ(range_list_add_range_list(l.get(), more.get()), 0);
  EXPECT_EQ(l.spans(), (Spans{{0, 20}, {21, 9}, {32, 67}, {200, 3}}));
  EXPECT_TRUE(well_formed(l.l));

  // A list may be both source and target. Adding or copying it onto itself must leave it
  // unchanged, not walk nodes that it is changing or has freed.
  ASSERT_EQ(range_list_add_range_list(l.get(), l.get()), 0);
  ASSERT_EQ(range_list_cp_range_list(l.get(), l.get()), 0);
  EXPECT_EQ(l.spans(), (Spans{{0, 20}, {21, 9}, {32, 67}, {200, 3}}));

  // Old content that must vanish, which shows that a copy replaces the target and does not merge
  // into it.
  List copy({{1000, 1}});
  ASSERT_EQ(range_list_cp_range_list(l.get(), copy.get()), 0);
  EXPECT_EQ(copy.spans(), l.spans());
  EXPECT_EQ(range_list_get_total_num(copy.get()), 20u + 9 + 67 + 3);
  // Deleting a list from itself removes the very nodes being read, and must end with an empty
  // list.
  ASSERT_EQ(range_list_delete_range_list(copy.get(), copy.get()), 0);
  EXPECT_EQ(copy.spans(), Spans{});
}

// Two ways to intersect: one writes the common units to an output list, the other cuts the first
// list in place. In "limit inside nodes", {8,6} covers 8 to 13 and meets the first node in 8 and 9
// and the second in 12 and 13, giving {8,2} and {12,2}.
TEST(RangeList, IntersectAndAdjust) {
  struct {
    const char* name;
    Spans a, b, common;
  } cases[] = {
      {"two parts", {{0, 10}, {20, 10}}, {{5, 20}}, {{5, 5}, {20, 5}}},
      {"one node cut by many", {{0, 100}}, {{5, 5}, {20, 5}, {50, 60}}, {{5, 5}, {20, 5}, {50, 50}}},
      {"disjoint", {{0, 5}, {20, 5}}, {{5, 15}, {30, 1}}, {}},
      {"equal", {{3, 4}, {9, 9}}, {{3, 4}, {9, 9}}, {{3, 4}, {9, 9}}},
      {"limit inside nodes", {{0, 10}, {12, 10}}, {{2, 2}, {8, 6}, {15, 1}, {30, 3}}, {{2, 2}, {8, 2}, {12, 2}, {15, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts with an unrelated node, which has to be discarded even when the lists are
    // disjoint.
    List a(c.a), b(c.b), out({{7, 7}});
    ASSERT_EQ(get_range_list_overlap_list(a.get(), b.get(), out.get()), 0);
    EXPECT_EQ(out.spans(), c.common);
    EXPECT_TRUE(well_formed(out.l));
    ASSERT_EQ(get_range_list_overlap_list(b.get(), a.get(), out.get()), 0);
    EXPECT_EQ(out.spans(), c.common);
    // This comes after both overlap calls because it overwrites the first list, which they still
    // read.
    ASSERT_EQ(range_list_adjust(a.get(), b.get()), 0);
    EXPECT_EQ(a.spans(), c.common);
    EXPECT_TRUE(well_formed(a.l));
  }
  List a({{0, 10}}), none;
  // An empty limit means no limit here: the list stays whole, although its intersection with an
  // empty list would be empty.
  EXPECT_EQ(range_list_adjust(a.get(), none.get()), 0);
  EXPECT_EQ(a.spans(), (Spans{{0, 10}}));
  List x({{0, 10}, {20, 10}}), y({{5, 20}});
  // The output may be either input, so the inputs must not be cleared before they have been read.
  ASSERT_EQ(get_range_list_overlap_list(x.get(), y.get(), x.get()), 0);
  EXPECT_EQ(x.spans(), (Spans{{5, 5}, {20, 5}}));
  ASSERT_EQ(get_range_list_overlap_list(x.get(), y.get(), y.get()), 0);
  EXPECT_EQ(y.spans(), (Spans{{5, 5}, {20, 5}}));
  EXPECT_EQ(get_range_list_overlap_list(nullptr, a.get(), none.get()), -1);
  EXPECT_EQ(get_range_list_overlap_list(a.get(), nullptr, none.get()), -1);
  EXPECT_EQ(get_range_list_overlap_list(a.get(), none.get(), nullptr), -1);
}

// The head query has three answers: 0 when the range starts in a node and ends before that node
// does, 1 when it starts in a node and reaches or passes its end, 2 when its first unit is absent.
// So {8,5} overlaps the list yet gives 2. An empty range gives 0 throughout.
TEST(RangeList, Queries) {
  List l({{10, 10}, {30, 5}});
  struct {
    range r;
    int relevant, head_relevant, include;
    range first_overlap;
  } cases[] = {
      {{12, 3}, 1, 0, 1, {12, 3}},
      {{8, 5}, 1, 2, 0, {10, 3}},
      {{15, 5}, 1, 1, 1, {15, 5}},
      {{12, 2}, 1, 0, 1, {12, 2}},
      {{18, 15}, 1, 1, 0, {18, 2}},
      {{20, 10}, 0, 2, 0, {0, 0}},
      {{0, 10}, 0, 2, 0, {0, 0}},
      {{34, 9}, 1, 1, 0, {34, 1}},
      {{35, 1}, 0, 2, 0, {0, 0}},
      {{12, 0}, 0, 0, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r._index << "," << c.r._num);
    EXPECT_EQ(range_list_is_relevant(l.get(), &c.r), c.relevant);
    EXPECT_EQ(range_list_is_head_relevant(l.get(), &c.r), c.head_relevant);
    EXPECT_EQ(range_list_is_include(l.get(), &c.r), c.include);
    range got{9, 9};
    // No overlap is not an error: the call returns 0 and writes {0,0}. For {18,15} the answer is
    // {18,2}, the part in the first node, though units 30 to 32 overlap as well.
    EXPECT_EQ(range_list_get_first_overlap_range(&got, l.get(), &c.r), 0);
    EXPECT_EQ(got._index, c.first_overlap._index);
    EXPECT_EQ(got._num, c.first_overlap._num);
  }
  EXPECT_EQ(range_list_is_relevant(l.get(), nullptr), 0);
  EXPECT_EQ(range_list_is_head_relevant(l.get(), nullptr), 0);
  EXPECT_EQ(range_list_is_include(l.get(), nullptr), 0);
}

// Each unit of the second list must be in the first. {19,2} fails because unit 20 lies past
// {10,10}, and {50,51} fails by the single unit 100. An empty second list is contained even in an
// empty first one.
TEST(RangeList, Containment) {
  struct {
    Spans list, sub;
    int expected;
  } cases[] = {
      {{{10, 10}, {30, 5}}, {{10, 2}, {15, 5}, {31, 4}}, 1},
      {{{10, 10}, {30, 5}}, {{10, 2}, {19, 2}}, 0},
      {{{10, 10}, {30, 5}}, {{25, 1}}, 0},
      {{{10, 10}, {30, 5}}, {}, 1},
      {{}, {}, 1},
      {{}, {{1, 1}}, 0},
      {{{0, 100}}, {{0, 1}, {50, 50}}, 1},
      {{{0, 100}}, {{0, 1}, {50, 51}}, 0},
      {{{10, 10}}, {{9, 2}}, 0},
  };
  for (const auto& c : cases) {
    List l(c.list), s(c.sub);
    EXPECT_EQ(range_list_is_contained(l.get(), s.get()), c.expected);
    // Both functions must give the same answer for each row.
    EXPECT_EQ(range_list_is_contained2(l.get(), s.get()), c.expected);
  }
}

TEST(RangeList, WalkingAndPicking) {
  List l({{10, 3}, {20, 7}, {40, 7}, {60, 1}});
  range_list_node* n = nullptr;
  EXPECT_EQ(range_list_get_max_node(l.get(), &n), 7u);
  EXPECT_EQ(n->_range._index, 20u);  // the first of equals
  // This looks for the first node that starts at or after the index, not for the node that holds
  // it. Index 21 lies inside {20,7}, yet the answer is the node at 40. Past the last start the
  // call still returns 0, with a null node.
  EXPECT_EQ(range_list_get_lasted_node(l.get(), 20, &n), 0);
  EXPECT_EQ(n->_range._index, 20u);
  EXPECT_EQ(range_list_get_lasted_node(l.get(), 21, &n), 0);
  EXPECT_EQ(n->_range._index, 40u);
  EXPECT_EQ(range_list_get_lasted_node(l.get(), 61, &n), 0);
  EXPECT_EQ(n, nullptr);
  range_list_get_head_node(l.get(), &n);
  EXPECT_EQ(n->_range._index, 10u);
  // The same variable is the current node and the output, so the current node must be read before
  // the output is written.
  range_list_get_next_node(l.get(), n, &n);
  EXPECT_EQ(n->_range._index, 20u);
  range_list_get_next_node(l.get(), nullptr, &n);
  EXPECT_EQ(n, nullptr);
  range_list_get_tail_node(l.get(), &n);
  EXPECT_EQ(n->_range._index, 60u);
  // The pick is random, so the checks cover what holds for any node: it exists and its size is the
  // number returned.
  for (int i = 0; i < 20; ++i) {
    const u32 num = range_list_get_rand_node(l.get(), &n);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(num, n->_range._num);
  }
  range_list_erase(l.get(), l.l._head_node);
  EXPECT_EQ(l.spans(), (Spans{{20, 7}, {40, 7}, {60, 1}}));
  EXPECT_TRUE(well_formed(l.l));

  List empty;
  EXPECT_EQ(range_list_get_max_node(empty.get(), &n), 0u);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(range_list_get_rand_node(empty.get(), &n), 0u);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(range_list_size(empty.get()), 0u);
  EXPECT_EQ(out_put_range_list(empty.get()), 0);
}

TEST(RangeModule, ListRecordsAndRestart) {
  ASSERT_EQ(init_range_module(), 0);  // a second start finds its slabs
  EXPECT_EQ(get_data_unit_size(), U);
  range_list* l = nullptr;
  ASSERT_EQ(alloc_range_list(&l), 0);
  range_list_init(l);
  range r{1, 2};
  EXPECT_EQ(range_list_add_range(l, &r, nullptr, nullptr), 0);
  // Clearing first gives the node back before the list record itself is freed.
  range_list_clear(l);
  EXPECT_EQ(free_range_list(l), 0);
}

// The unit size is the setting's, read when the module starts; the store keeps the defaults it
// was asked for.
TEST(RangeModule, ReadsItsSettings) {
  // A read stores the passed value when the key is missing. Starting at 0 means that an item the
  // module had not stored would come back as 0 and fail.
  u32 stored = 0;
  ASSERT_EQ(settings_get_int_item("range.data_unit_size", &stored), 0);
  EXPECT_EQ(stored, U);
  ASSERT_EQ(settings_get_int_item("range.min_range_node_num", &stored), 0);
  EXPECT_EQ(stored, 1024u);
  ASSERT_EQ(settings_get_int_item("range.min_range_list_num", &stored), 0);
  EXPECT_EQ(stored, 128u);

  // The unit size is read at start, so the module has to be stopped before a new setting can take
  // effect.
  ASSERT_EQ(uninit_range_module(), 0);
  ASSERT_EQ(settings_set_int_item("range.data_unit_size", 1000), 0);
  ASSERT_EQ(init_range_module(), 0);
  EXPECT_EQ(get_data_unit_size(), 1000u);
  EXPECT_EQ(compute_unit_num(2001), 3u);
  range r{};
  // Bytes 999 to 2000 fill just unit 1, which is 1000 to 1999.
  pos_length_to_range2(&r, 999, 1002, 0);
  EXPECT_EQ(r._index, 1u);
  EXPECT_EQ(r._num, 1u);

  // A unit size of 0 is refused and the module stays down.
  ASSERT_EQ(uninit_range_module(), 0);
  ASSERT_EQ(settings_set_int_item("range.data_unit_size", 0), 0);
  EXPECT_EQ(init_range_module(), OB_ERR_INVALID_ARGUMENT);
  range_list* rec = nullptr;
  EXPECT_EQ(alloc_range_list(&rec), OB_ERR_NO_MEMORY);
  // The refused start leaves the previous unit size in place.
  EXPECT_EQ(get_data_unit_size(), 1000u);

  // Puts the default back and restarts the module, which the tests that follow depend on.
  ASSERT_EQ(settings_set_int_item("range.data_unit_size", static_cast<s32>(U)), 0);
  ASSERT_EQ(init_range_module(), 0);
  EXPECT_EQ(get_data_unit_size(), U);
}

// With the module stopped no node can be had: every operation that needs one answers 1025 and
// leaves its list as it was.
TEST(RangeModule, NoNodeLeavesTheListAsItWas) {
  // Both lists are built before the module stops, because building them takes nodes.
  List l({{10, 10}, {30, 5}});
  List limit({{12, 2}, {15, 20}});
  ASSERT_EQ(uninit_range_module(), 0);
  const Spans before = l.spans();
  struct {
    const char* name;
    range r;
    bool add;
  } cases[] = {
      {"append", {50, 1}, true},
      {"insert in a gap", {22, 2}, true},
      {"insert before the head", {0, 2}, true},
      {"split", {12, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    range_list_node* out = reinterpret_cast<range_list_node*>(1);
    const int ret = c.add ? range_list_add_range(l.get(), &c.r, nullptr, &out)
                          : range_list_delete_range(l.get(), &c.r, nullptr, &out);
    EXPECT_EQ(ret, OB_ERR_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(l.spans(), before);
    EXPECT_TRUE(well_formed(l.l));
  }
  // Merges and cuts need no node and still work.
  range merge{20, 2};
  // {20,2} touches {10,10} and widens it to {10,12}. The cut below then trims its first two units,
  // leaving {12,10}.
  EXPECT_EQ(range_list_add_range(l.get(), &merge, nullptr, nullptr), 0);
  range cut{10, 2};
  EXPECT_EQ(range_list_delete_range(l.get(), &cut, nullptr, nullptr), 0);
  EXPECT_EQ(l.spans(), (Spans{{12, 10}, {30, 5}}));
  range_list* rec = nullptr;
  EXPECT_EQ(alloc_range_list(&rec), OB_ERR_NO_MEMORY);
  // Adjusting {12,10},{30,5} to {12,2},{15,20} must split the first node: 1025, still valid.
  EXPECT_EQ(range_list_adjust(l.get(), limit.get()), OB_ERR_NO_MEMORY);
  // A failed adjust may have done part of its work, so the structure is checked here but not the
  // content.
  EXPECT_TRUE(well_formed(l.l));
  ASSERT_EQ(init_range_module(), 0);
  // With nodes available again the same call finishes. The limit {15,20} covers 15 to 34, so it
  // keeps 15 to 21 of the first node, that is {15,7}, and the whole of {30,5}.
  EXPECT_EQ(range_list_adjust(l.get(), limit.get()), 0);
  EXPECT_EQ(l.spans(), (Spans{{12, 2}, {15, 7}, {30, 5}}));
}

}  // namespace
