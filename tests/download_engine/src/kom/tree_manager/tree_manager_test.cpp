// The tree manager's operations on real tree files (ids, order, moves, searches, deletes, the
// reading calls and their errors), then the kom_ tree calls through a running service.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kom/build_em/kom_api.h"
#include "tree_test_support.h"
#include "../kom_test_support.h"

namespace {

using treetest::Trees;

// Any failure of stat gives -1, which keeps a missing file apart from an empty one with size 0.
long long size_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1ll;
}

TEST_F(Trees, NewTreeFileRootRecordAndFirstId) {
  const u32 tree = open();
  EXPECT_GT(tree, 0x80000000u);
  const std::string b = bytes();
  // The record overlaps the last of those 77 bytes, so the total is 168, not 169.
  ASSERT_EQ(b.size(), 76u + 92u);  // the 77 bytes of a new file, then the root's record at 76
  EXPECT_EQ(treetest::le16(b, 2), 2u);
  // The word at 8 holds the last id given out: 1 with the root alone, 2 after the first node, and
  // the next node gets 3.
  EXPECT_EQ(treetest::le32(b, 8), 1u);
  const auto recs = treetest::records(b);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].offset, 76u);
  EXPECT_EQ(recs[0].root, 1u);
  EXPECT_EQ(add(tree, tree, "first"), 2u);
  EXPECT_EQ(treetest::le32(bytes(), 8), 2u);
  EXPECT_EQ(add(tree, tree, "second"), 3u);
}

TEST_F(Trees, ATreeOpenedTwiceStaysOpenUntilClosedTwice) {
  const u32 a = open();
  u32 b = 0;
  // Paths are resolved before they are compared, so this open adds a use to the tree already open
  // instead of loading the file a second time.
  ASSERT_EQ(trm_open_tree_impl(file().c_str(), 1, &b), 0);  // the same file by its full path
  EXPECT_EQ(a, b);
  u32 other = open("other.cof");
  EXPECT_NE(other, a);
  u32 upper = 0;
  ASSERT_EQ(trm_open_tree_impl("T.cof", 1, &upper), 0);  // another file on Linux
  EXPECT_NE(upper, a);
  EXPECT_EQ(trm_close_tree_by_id(a), 0);
  EXPECT_NE(trm_test_tree(a), nullptr);
  EXPECT_EQ(trm_close_tree_by_id(a), 0);
  EXPECT_EQ(trm_test_tree(a), nullptr);
  // Two opens were matched by two closes; a third close finds no tree and says so.
  EXPECT_EQ(trm_close_tree_by_id(a), TRM_ERR_NO_TREE);
}

TEST_F(Trees, OperationsTable) {
  struct Case {
    const char* what;
    std::function<void(u32 tree)> run;
  };
  const std::vector<Case> cases = {
      {"move up 1 and to the front",
       [this](u32 t) {
         add(t, t, "A");
         add(t, t, "B");
         const u32 c = add(t, t, "C");
         ASSERT_EQ(trm_move_up_impl(t, c, 1), 0);
         EXPECT_EQ(names(t, t), (std::vector<std::string>{"A", "C", "B"}));
         // The largest u32 stands for "to the front"; a step count is cut to the siblings ahead,
         // as the move by 7 below also shows.
         ASSERT_EQ(trm_move_up_impl(t, c, 0xFFFFFFFFu), 0);
         EXPECT_EQ(names(t, t), (std::vector<std::string>{"C", "A", "B"}));
         ASSERT_EQ(trm_move_up_impl(t, c, 5), 0);  // already first
         // The order is C, A, B here, so index 2 is B, with two siblings ahead of it.
         const u32 b = children(t, t)[2];
         ASSERT_EQ(trm_move_up_impl(t, b, 7), 0);  // more steps than siblings: the front
         EXPECT_EQ(names(t, t), (std::vector<std::string>{"B", "C", "A"}));
       }},
      {"a grandchild as new parent",
       [this](u32 t) {
         const u32 f = add(t, t, "folder");
         const u32 sub = add(t, f, "sub");
         const u32 leaf = add(t, sub, "leaf");
         const std::string before = bytes();
         // The leaf lies below the folder, so this move would close a loop and cut both off from
         // the root. It gets the same answer as a parent that does not exist.
         EXPECT_EQ(trm_set_parent_impl(t, f, leaf), TRM_ERR_NO_PARENT);
         EXPECT_EQ(trm_set_parent_impl(t, f, 999), TRM_ERR_NO_PARENT);
         // Equal bytes show that both refusals came before anything was written.
         EXPECT_EQ(bytes(), before);
         EXPECT_EQ(children(t, f), std::vector<u32>{sub});
         // A node with a new parent goes to the end of that parent's children, hence folder, then
         // leaf.
         ASSERT_EQ(trm_set_parent_impl(t, leaf, t), 0);
         EXPECT_EQ(children(t, t), (std::vector<u32>{f, leaf}));
         EXPECT_EQ(children(t, sub), std::vector<u32>{});
       }},
      {"stars in the searched name",
       [this](u32 t) {
         // Created first on purpose: if a star were a wildcard or a prefix were enough, "abc*" or
         // "abc" would find this node instead of the next one.
         add(t, t, "abcd");
         const u32 abc = add(t, t, "abc", "payload");
         u32 found = 0;
         for (const char* key : {"abc*", "*abc", "abc", "abc*zz"}) {
           // Reset so that a hit from the previous key cannot pass for this one. A leading star is
           // skipped and the text from a later star on is ignored: "abc*zz" is compared as "abc".
           found = 0;
           EXPECT_EQ(trm_find_first_node_impl(t, t, key, static_cast<u32>(std::strlen(key)), nullptr, 0, &found), 0)
               << key;
           EXPECT_EQ(found, abc) << key;
         }
         EXPECT_EQ(trm_find_first_node_impl(t, t, nullptr, 0, "payload", 7, &found), 0);
         EXPECT_EQ(found, abc);
         // Without its star this key has no text left, and it matches nothing rather than
         // everything.
         EXPECT_EQ(trm_find_first_node_impl(t, t, "*", 1, nullptr, 0, &found), TRM_ERR_NO_MATCH);
         EXPECT_EQ(trm_find_first_node_impl(t, t, "ab", 2, nullptr, 0, &found), TRM_ERR_NO_MATCH);
         EXPECT_EQ(trm_find_first_node_impl(t, 77, "ab", 2, nullptr, 0, &found), TRM_ERR_NO_PARENT);
       }},
      {"deleting a folder removes its descendants' records",
       [this](u32 t) {
         const u32 keep = add(t, t, "keep");
         const u32 f = add(t, t, "folder");
         const u32 sub = add(t, f, "sub");
         add(t, sub, "leaf1");
         add(t, sub, "leaf2");
         add(t, f, "sub2");
         // The root, keep, folder, sub, leaf1, leaf2 and sub2 make 7; deleting the folder takes
         // five of them and leaves the root and keep.
         EXPECT_EQ(treetest::valid_records(bytes()), 7u);
         ASSERT_EQ(trm_delete_node_impl(t, f), 0);
         EXPECT_EQ(treetest::valid_records(bytes()), 2u);
         EXPECT_EQ(children(t, t), std::vector<u32>{keep});
         // The descendants are gone from memory as well as from the file, so their old ids no
         // longer work.
         EXPECT_EQ(trm_delete_node_impl(t, sub), TRM_ERR_NO_NODE);
         EXPECT_EQ(trm_delete_node_impl(t, t), KOM_ERR_INVALID_ARGUMENT);
         EXPECT_EQ(check(t), 0);
       }},
      {"children with count 0 and no buffer",
       [this](u32 t) {
         const u32 f = add(t, t, "f");
         add(t, f, "x");
         add(t, f, "y");
         u32 count = 0;
         // count is the capacity going in and the number of children coming out, so a first call
         // with 0 tells the caller how large a buffer to bring.
         EXPECT_EQ(trm_get_children_impl(t, f, nullptr, &count), KOM_ERR_BUFFER_TOO_SMALL);
         EXPECT_EQ(count, 2u);
         const u32 empty = add(t, t, "e");
         count = 5;
         // With no children there is nothing to copy, so a null buffer is accepted even with a
         // capacity of 5, and count drops to 0.
         EXPECT_EQ(trm_get_children_impl(t, empty, nullptr, &count), 0);
         EXPECT_EQ(count, 0u);
       }},
      {"names and data: memory, limits, errors",
       [this](u32 t) {
         const u32 unnamed = add(t, t, "", "d");
         char buf[TRM_MAX_NAME_LEN + 1];
         // A node without a name answers an error, not an empty string; add passes a null name for
         // "".
         EXPECT_EQ(trm_get_name_impl(t, unnamed, buf), TRM_ERR_NO_NAME);
         EXPECT_EQ(name(t, t), file());  // the root's name is the path
         u32 id = 0;
         const std::string longest(TRM_MAX_NAME_LEN, 'n');
         // One over the limit. The string's closing NUL makes that extra byte readable, so only
         // the length is wrong.
         EXPECT_EQ(trm_create_node_impl(t, t, longest.data(), TRM_MAX_NAME_LEN + 1, nullptr, 0, &id),
                   KOM_ERR_INVALID_ARGUMENT);
         const u32 big = add(t, t, longest, std::string(1500, 'D'));
         EXPECT_EQ(name(t, big), longest);
         u32 len = 10;
         EXPECT_EQ(trm_get_data_impl(t, big, buf, &len), KOM_ERR_BUFFER_TOO_SMALL);
         // The size needed replaces the 10 passed in, so a caller can retry with a buffer that
         // fits.
         EXPECT_EQ(len, 1500u);
         EXPECT_EQ(trm_get_data_impl(t, 4242, buf, &len), TRM_ERR_NO_NODE);
         EXPECT_EQ(trm_create_node_impl(t, 4242, "x", 1, nullptr, 0, &id), TRM_ERR_NO_PARENT);
         EXPECT_EQ(trm_create_node_impl(0x80000000u + 999, t, "x", 1, nullptr, 0, &id), TRM_ERR_NO_TREE);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the file is removed: open() would otherwise return the tree still open from
    // the previous case, with its nodes and ids.
    trm_clear();
    ::unlink(file().c_str());
    const u32 t = open();
    c.run(t);
    // Refused calls are ordinary answers and must not raise the critical error.
    EXPECT_EQ(em_get_critical_error(), 0);
  }
}

TEST_F(Trees, NamesDataAndOrderSurviveARestart) {
  u32 t = open();
  const u32 a = add(t, t, "a", "data-a");
  const u32 b = add(t, t, "b");
  const u32 c = add(t, a, "c", std::string(600, 'x'));
  ASSERT_EQ(trm_move_up_impl(t, b, 1), 0);
  // Node ids are kept in the file, so a, b and c stay valid; the tree's own id is taken again from
  // the open.
  t = restart();
  EXPECT_EQ(names(t, t), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(children(t, a), std::vector<u32>{c});
  EXPECT_EQ(data(t, a), "data-a");
  EXPECT_EQ(data(t, c), std::string(600, 'x'));
  EXPECT_EQ(name(t, c), "c");
  u32 found = 0;
  EXPECT_EQ(trm_find_first_node_impl(t, a, "c*", 2, nullptr, 0, &found), 0);  // a name read from the file
  EXPECT_EQ(found, c);
  // a, b and c took 2, 3 and 4. Starting over after a load would give two nodes the same id.
  EXPECT_EQ(add(t, t, "d"), 5u);  // the counter went on
  EXPECT_EQ(check(t), 0);
}

TEST_F(Trees, ACreateAndAMoveReachTheFileBeforeTheCallReturns) {
  // Without a tick in between, what a fresh process reads of the file is the tree.
  u32 t = open();
  add(t, t, "A");
  add(t, t, "B");
  const u32 c = add(t, t, "C");
  ASSERT_EQ(trm_move_up_impl(t, c, 0xFFFFFFFFu), 0);
  // Opening t.cof again would return the tree in memory; a copy under another path has to be read
  // from disk.
  const std::string copy = dir_.file("copy.cof");
  nbtest::write_file(copy, bytes());
  u32 again = 0;
  ASSERT_EQ(trm_open_tree_impl(copy.c_str(), 1, &again), 0);
  EXPECT_EQ(names(again, again), (std::vector<std::string>{"C", "A", "B"}));
}

TEST_F(Trees, DestroyDeletesTheFileAndItsBackupAndPathsNeedASystemDirectory) {
  const u32 t = open();
  add(t, t, "x");
  nbtest::write_file(file() + ".bak", "b");
  // The tree is still open here, so destroying it must also drop it from memory.
  EXPECT_EQ(trm_destroy_tree_impl("t.cof"), 0);
  EXPECT_EQ(trm_test_tree(t), nullptr);
  EXPECT_EQ(size_of(file()), -1);
  EXPECT_EQ(size_of(file() + ".bak"), -1);
  EXPECT_NE(trm_destroy_tree_impl("t.cof"), 0);
  em_set_system_path("", 0);
  u32 id = 0;
  EXPECT_EQ(trm_open_tree_impl("bare.cof", 1, &id), KOM_ERR_BAD_PATH);
  // The leading slash makes this path independent of the system directory, so its 1,101 characters
  // are refused for their length and not as a bad path.
  EXPECT_EQ(trm_open_tree_impl(std::string(1100, 'p').insert(0, "/").c_str(), 1, &id), KOM_ERR_INVALID_ARGUMENT);
}

// ---- the kom_ calls ----

class KomTrees : public komtest::Service {};

TEST_F(KomTrees, CallsReachTheTreeManager) {
  s32 tree = 0;
  ASSERT_EQ(kom_open_tree("bookmarks.cof", 1, &tree), 0);
  // Tree ids lie above 0x80000000 and so are negative as s32. The same bits cast to u32 name the
  // root node, which is how the calls below address it.
  EXPECT_LT(tree, 0);
  u32 folder = 0, leaf = 0, unnamed = 0;
  ASSERT_EQ(kom_create_node(tree, static_cast<u32>(tree), "folder", 6, nullptr, 0, &folder), 0);
  ASSERT_EQ(kom_create_node(tree, folder, "leaf", 4, "http://x/", 9, &leaf), 0);
  ASSERT_EQ(kom_create_node(tree, folder, nullptr, 0, "d", 1, &unnamed), 0);
  EXPECT_STREQ(kom_get_node_name(tree, leaf), "leaf");
  EXPECT_EQ(kom_get_node_name(tree, unnamed), nullptr);
  // An unknown node and an unnamed one both give null, so this call cannot tell them apart.
  EXPECT_EQ(kom_get_node_name(tree, 999), nullptr);
  char data[32];
  u32 len = sizeof data;
  ASSERT_EQ(kom_get_node_data(tree, leaf, data, &len), 0);
  // The length comes from len, so the check does not count on a NUL after the data.
  EXPECT_EQ(std::string(data, len), "http://x/");
  u32 ids[4];
  u32 count = 4;
  ASSERT_EQ(kom_get_node_children(tree, folder, ids, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(kom_find_first_node_by_data(tree, folder, "http://x/", 9), leaf);
  // The find calls return the id itself, with 0 for no match; node ids start above 0.
  EXPECT_EQ(kom_find_first_node_by_name(tree, folder, "nope", 4), 0u);
  EXPECT_EQ(kom_node_move_up(tree, unnamed, 1), 0);
  // Moved out first, because deleting the folder takes its descendants with it.
  EXPECT_EQ(kom_set_node_parent(tree, leaf, static_cast<u32>(tree)), 0);
  EXPECT_EQ(kom_delete_node(tree, folder), 0);
  EXPECT_EQ(kom_create_node(1, 1, "n", 1, nullptr, 0, &leaf), KOM_ERR_INVALID_ARGUMENT);  // a non-negative tree id
  EXPECT_EQ(kom_destroy_tree("bookmarks.cof"), 0);
  // The handle kept from before the destroy is refused with an error.
  EXPECT_EQ(kom_get_node_children(tree, static_cast<u32>(tree), ids, &count), TRM_ERR_NO_TREE);
}

}  // namespace
