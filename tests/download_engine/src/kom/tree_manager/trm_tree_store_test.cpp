// The tree file under the tree manager: versions and short files, the version-1 conversion,
// damage and a last record cut short, the compaction on the test clock, the backup, and a kill
// at every write or rename of appends, head rewrites, a conversion and a compaction.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tree_test_support.h"

namespace {

using treetest::put16;
using treetest::put32;
using treetest::Trees;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A version-1 file: root 1 with the children 2 ("a", data "d") and 3 ("b"), counter 3, and a
// disabled record between them.
std::string version1_file() {
  std::string f;
  put16(&f, 7);  // reserved, carried over
  put16(&f, 1);
  put32(&f, 0);
  put32(&f, 3);
  auto record = [&f](u16 valid, u32 id, u32 parent, u32 prev, u32 next, u32 first, u32 last, u32 count,
                     const std::string& data, const std::string& name) {
    put16(&f, valid);
    f.append(6, '\0');
    for (u32 w : {id, parent, prev, next, first, last, count, static_cast<u32>(data.size()),
                  static_cast<u32>(name.size())})
      put32(&f, w);
    f += data + name;
  };
  record(1, 1, 0, 0, 0, 2, 3, 2, "", "");
  record(1, 2, 1, 0, 3, 0, 0, 0, "d", "a");
  record(0, 9, 1, 0, 0, 0, 0, 0, "gone", "x");
  record(1, 3, 1, 2, 0, 0, 0, 0, "", "b");
  return f;
}

// A version-2 (or later) file of the given version holding only the header.
std::string empty_file(u16 version) {
  std::string f;
  put16(&f, 0);
  put16(&f, version);
  put32(&f, 0);
  put32(&f, 1);
  f.append(64, '\0');
  f.push_back('\0');
  return f;
}

TEST_F(Trees, VersionsAndShortFilesTable) {
  struct Case {
    const char* what;
    std::string content;
    bool backup;               // a ".bak" holding a tree with the node "saved"
    s32 open_result;
    std::vector<std::string> names;
    bool set_aside;            // the file now at ".old"
  };
  // The backup: a tree with one node, made in a file of its own.
  u32 b = open("b.cof");
  add(b, b, "saved");
  trm_clear();
  const std::string backup = bytes("b.cof");
  const std::vector<Case> cases = {
      {"version 3", empty_file(3), false, 0, {}, false},
      {"version 1", version1_file(), false, 0, {"a", "b"}, false},
      {"version 0", empty_file(0), false, -1, {}, true},
      {"7 bytes, no backup", empty_file(2).substr(0, 7), false, 0, {}, true},
      {"11 bytes, with a backup", empty_file(2).substr(0, 11), true, 0, {"saved"}, true},
      {"no file but a backup", "", true, 0, {"saved"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trm_clear();
    for (const char* s : {"", ".bak", ".old", ".cur"}) ::unlink((file() + s).c_str());
    if (!c.content.empty()) write("t.cof", c.content);
    if (c.backup) write("t.cof.bak", backup);
    u32 t = 0;
    ASSERT_EQ(trm_open_tree_impl("t.cof", 1, &t), c.open_result);
    EXPECT_EQ(exists(file() + ".old"), c.set_aside);
    if (c.open_result != 0) {
      // A later open of the same path works: the file that no conversion reads stays aside.
      ASSERT_EQ(trm_open_tree_impl("t.cof", 1, &t), 0);
      EXPECT_EQ(names(t, t), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(names(t, t), c.names);
    EXPECT_EQ(check(t), 0);
    if (std::string(c.what) == "version 3") {
      EXPECT_EQ(treetest::le16(bytes(), 2), 3u);
    }
  }
}

TEST_F(Trees, AVersion1FileConvertsOnceWithTheRootAndTheCounter) {
  write("t.cof", version1_file());
  const u32 t = open();
  const std::string f = bytes();
  EXPECT_EQ(treetest::le16(f, 0), 7u);
  EXPECT_EQ(treetest::le16(f, 2), 2u);
  EXPECT_EQ(treetest::le32(f, 8), 3u);
  const auto recs = treetest::records(f);
  ASSERT_EQ(recs.size(), 3u);  // the disabled record is left behind
  EXPECT_EQ(recs[0].id, 1u);
  EXPECT_EQ(recs[0].root, 1u);
  EXPECT_EQ(recs[0].first, 2u);
  for (int i : {1, 2}) {
    EXPECT_EQ(recs[i].parent, 0x80000001u);
    EXPECT_EQ(recs[i].root, 0u);
  }
  EXPECT_EQ(recs[1].data, "d");
  EXPECT_EQ(recs[1].name, "a");
  EXPECT_EQ(data(t, 2), "d");
  EXPECT_EQ(add(t, t, "c"), 4u);
  EXPECT_EQ(check(t), 0);
  EXPECT_FALSE(exists(file() + ".cur"));
  // A failed conversion keeps the version-1 file for the next open.
  trm_clear();
  write("t.cof", version1_file());
  komtest::kill_switch::arm(2);
  u32 id = 0;
  EXPECT_NE(trm_open_tree_impl("t.cof", 1, &id), 0);
  komtest::kill_switch::disarm();
  EXPECT_EQ(bytes(), version1_file());
  EXPECT_EQ(names(open(), open()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Trees, ALastRecordCutShortLosesOnlyItsNode) {
  u32 t = open();
  add(t, t, "A");
  add(t, t, "B");
  const std::string before = bytes();
  add(t, t, "C", "cccc");
  trm_test_forget_all();
  const std::string after = bytes();
  ASSERT_GT(after.size(), before.size());
  // A kill during C's append: the heads as they were (the counter already saved), C's record
  // begun. Cut within its head (under 8 bytes), within its information and within its name.
  for (size_t keep : {size_t{3}, size_t{40}, after.size() - before.size() - 1}) {
    SCOPED_TRACE("bytes of the record kept: " + std::to_string(keep));
    trm_test_forget_all();
    ::unlink((file() + ".old").c_str());
    std::string cut = before + after.substr(before.size(), keep);
    cut.replace(8, 4, after.substr(8, 4));
    write("t.cof", cut);
    t = open();
    EXPECT_EQ(names(t, t), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(check(t), 0);
    EXPECT_EQ(nbtest::read_file(file() + ".old"), cut);
    EXPECT_EQ(add(t, t, "D"), 5u);  // the counter had moved: no id is given twice
    EXPECT_EQ(names(t, t), (std::vector<std::string>{"A", "B", "D"}));
    EXPECT_EQ(trm_scheduler(), 0);
    EXPECT_EQ(em_get_critical_error(), 0);
  }
}

TEST_F(Trees, DamageRestoresTheBackupOrStartsAnEmptyTree) {
  u32 t = open();
  const u32 a = add(t, t, "A");
  add(t, t, "B");
  trm_clear();
  const std::string good = bytes();
  std::string bad = good;
  const auto recs = treetest::records(good);
  ASSERT_EQ(recs.size(), 3u);
  bad[recs[1].offset] = 2;  // A's valid flag
  {
    trm_tree probe;
    probe._path = file();
    write("t.cof", bad);
    ASSERT_EQ(trm_create_tree_file(&probe), 0);
    s32 err = 0;
    EXPECT_NE(trm_get_node_from_file(&probe, &err), nullptr);  // the root's record
    EXPECT_EQ(trm_get_node_from_file(&probe, &err), nullptr);
    EXPECT_EQ(err, TRM_ERR_DAMAGED);
    trm_close_file(&probe, 1);
  }
  // With a backup: its tree, and the damaged file at ".old".
  write("t.cof.bak", good);
  t = open();
  EXPECT_EQ(names(t, t), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(data(t, a), "");
  EXPECT_EQ(nbtest::read_file(file() + ".old"), bad);
  EXPECT_FALSE(exists(file() + ".bak"));
  // Without one: an empty tree in a new file.
  trm_clear();
  write("t.cof", bad);
  t = open();
  EXPECT_EQ(names(t, t), std::vector<std::string>{});
  EXPECT_EQ(add(t, t, "new"), 2u);
  EXPECT_EQ(check(t), 0);
  // A link to a node that is not there is damage too.
  trm_clear();
  std::string dangling = good;
  dangling.replace(recs[2].offset + 8 + 4, 4, std::string("\x63\0\0\0", 4));  // B's parent: 99
  write("t.cof", dangling);
  t = open();
  EXPECT_EQ(names(t, t), std::vector<std::string>{});
}

// A version-2 file of the root (first, last, count) and nodes {id, parent, prev, next, first,
// last, count}, each named by its id, counter 9.
struct Links {
  u32 id, parent, prev, next, first, last, count;
};
std::string linked_file(u32 first, u32 last, u32 count, const std::vector<Links>& nodes) {
  std::string f;
  put16(&f, 0);
  put16(&f, 2);
  put32(&f, 0);
  put32(&f, 9);
  f.append(64, '\0');
  auto record = [&f](const Links& l, u32 root, const std::string& name) {
    put16(&f, 1);
    put16(&f, 0xFFFF);
    put32(&f, 84 + static_cast<u32>(name.size()));
    for (u32 w : {l.id, l.parent, l.prev, l.next, l.first, l.last, l.count, 0u, static_cast<u32>(name.size()), root})
      put32(&f, w);
    f.append(44, '\0');  // hashes, times, reserved words, extra flag and length
    f += name;
  };
  record({0x80000001u, 0, 0, 0, first, last, count}, 1, "");
  for (const Links& l : nodes) record(l, 0, std::to_string(l.id));
  return f;
}

// Records that are sound one by one but do not make a tree: a delete would free a node that
// another list still holds, a move or a save would go round a loop. The open refuses the file
// with its own code and leaves it, and its backup, as they are.
TEST_F(Trees, AFileThatListsANodeTwiceIsRefusedAndLeftAsItIs) {
  constexpr u32 R = 0x80000001u;
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"one node under two parents",
       linked_file(2, 3, 2, {{2, R, 0, 3, 4, 4, 1}, {3, R, 2, 0, 4, 4, 1}, {4, 2, 0, 0, 0, 0, 0}})},
      {"one node twice in a list", linked_file(2, 3, 3, {{2, R, 0, 3, 0, 0, 0}, {3, R, 2, 2, 0, 0, 0}})},
      {"a node inside its own subtree", linked_file(2, 2, 1, {{2, R, 0, 0, 3, 3, 1}, {3, 2, 0, 0, 2, 2, 1}})},
      {"the root as a child", linked_file(2, 2, 1, {{2, R, 0, 0, R, R, 1}})},
  };
  const std::string backup = linked_file(2, 2, 1, {{2, R, 0, 0, 0, 0, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* s : {"", ".bak", ".old"}) ::unlink((file() + s).c_str());
    write("t.cof", c.file);
    write("t.cof.bak", backup);
    for (int round = 0; round < 2; ++round) {
      u32 t = 0;
      EXPECT_EQ(trm_open_tree_impl("t.cof", 1, &t), TRM_ERR_NOT_A_TREE);
      EXPECT_EQ(trm_test_open_tree_count(), 0u);
      EXPECT_EQ(bytes(), c.file);
      EXPECT_EQ(nbtest::read_file(file() + ".bak"), backup);
      EXPECT_FALSE(exists(file() + ".old"));
    }
    EXPECT_EQ(em_get_critical_error(), 0);
  }
  // The same records as one tree open, and its nodes delete, move and save.
  write("t.cof", linked_file(2, 3, 2, {{2, R, 0, 3, 4, 4, 1}, {3, R, 2, 0, 0, 0, 0}, {4, 2, 0, 0, 0, 0, 0}}));
  const u32 t = open();
  EXPECT_EQ(names(t, t), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(names(t, 2), std::vector<std::string>{"4"});
  EXPECT_EQ(trm_set_parent_impl(t, 4, 3), 0);
  EXPECT_EQ(trm_delete_node_impl(t, 2), 0);
  EXPECT_EQ(names(restart(), 3), std::vector<std::string>{"4"});
  EXPECT_EQ(em_get_critical_error(), 0);
}

// A kill inside a move of the root's first child X (of X, B, Q) under Q, after X's head and
// B's were rewritten and before the root's and Q's: the root still lists X (its list now ends
// there) while X's parent link names Q. The listings are what the tree is: deleting X takes it
// out of the root's list, leaves Q and its child C as they are, and the file passes its check.
TEST_F(Trees, AKillInsideAMoveLeavesLinksThatTheListingsOverrule) {
  constexpr u32 R = 0x80000001u;
  write("t.cof", linked_file(2, 4, 3,
                             {{2, 4, 5, 0, 0, 0, 0}, {3, R, 0, 4, 0, 0, 0}, {4, R, 3, 0, 5, 5, 1}, {5, 4, 0, 0, 0, 0, 0}}));
  u32 t = open();
  EXPECT_EQ(names(t, t), std::vector<std::string>{"2"});
  EXPECT_EQ(names(t, 4), std::vector<std::string>{"5"});
  ASSERT_EQ(trm_delete_node_impl(t, 2), 0);
  EXPECT_EQ(em_get_critical_error(), 0);
  EXPECT_EQ(names(t, t), std::vector<std::string>{});
  EXPECT_EQ(names(t, 4), std::vector<std::string>{"5"});
  EXPECT_EQ(check(t), 0);
  t = restart();
  EXPECT_EQ(names(t, t), std::vector<std::string>{});
  EXPECT_EQ(names(t, 4), std::vector<std::string>{"5"});
  EXPECT_EQ(add(t, t, "new"), 10u);
  EXPECT_EQ(names(t, t), std::vector<std::string>{"new"});
  EXPECT_EQ(check(t), 0);
  EXPECT_EQ(em_get_critical_error(), 0);
}

// A kill inside a create, after the new node N's record and before any head: N is listed
// nowhere, its parent and previous-sibling links name listed nodes. Deleting what N names
// leaves no link to a disabled record: the check passes, and so does the next load (which
// would otherwise take the file for damaged and fall back to the backup or an empty tree).
TEST_F(Trees, ADeleteTakesOrUntiesTheRecordsAKillLeftOutOfEveryList) {
  constexpr u32 R = 0x80000001u;
  struct Case {
    const char* what;
    std::string file;
    u32 deleted;
    std::vector<std::string> root_after;
    bool stray_stays;  // N (id 4) still has a valid record
  };
  const Case cases[] = {
      {"N's previous sibling deleted",
       linked_file(2, 3, 2, {{2, R, 0, 3, 0, 0, 0}, {3, R, 2, 0, 0, 0, 0}, {4, R, 3, 0, 0, 0, 0}}), 3, {"2"}, true},
      {"N's parent deleted",
       linked_file(2, 2, 1, {{2, R, 0, 0, 3, 3, 1}, {3, 2, 0, 0, 0, 0, 0}, {4, 2, 3, 0, 0, 0, 0}}), 2, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trm_clear();
    for (const char* sfx : {"", ".bak", ".old"}) ::unlink((file() + sfx).c_str());
    write("t.cof", c.file);
    u32 t = open();
    ASSERT_EQ(trm_delete_node_impl(t, c.deleted), 0);
    EXPECT_EQ(em_get_critical_error(), 0);
    EXPECT_EQ(names(t, t), c.root_after);
    EXPECT_EQ(check(t), 0);
    bool stray = false;
    for (const treetest::Record& r : treetest::records(bytes())) {
      if (r.id != 4 || r.valid != 1) continue;
      stray = true;
      EXPECT_EQ(r.prev, 0u);
    }
    EXPECT_EQ(stray, c.stray_stays);
    t = restart();
    EXPECT_EQ(names(t, t), c.root_after);
    EXPECT_FALSE(exists(file() + ".old")) << "the load took the file for damaged";
    EXPECT_EQ(check(t), 0);
    EXPECT_EQ(em_get_critical_error(), 0);
  }
  em_set_critical_error(0);
}

TEST_F(Trees, AFileThatNoLongerMatchesTheTreeFailsTheCheckAsACriticalError) {
  struct Case {
    const char* what;
    size_t field;  // offset in A's record
    std::string bytes;
  };
  const Case cases[] = {
      {"A's record disabled", 0, std::string("\0\0", 2)},
      {"A's valid flag 2 (the check's 103435)", 0, std::string("\x02\0", 2)},
      {"A's parent a stranger", 8 + 4, std::string("\x63\0\0\0", 4)},
      {"A's id another", 8, std::string("\x09\0\0\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trm_clear();
    ::unlink(file().c_str());
    em_set_critical_error(0);
    const u32 t = open();
    add(t, t, "A");
    add(t, t, "B");
    const auto recs = treetest::records(bytes());
    ASSERT_EQ(recs.size(), 3u);
    // Behind the tree manager's back.
    trm_tree* tree = trm_test_tree(t);
    u32 n = 0;
    ASSERT_EQ(ob_pwrite(tree->_file, c.bytes.data(), static_cast<u32>(c.bytes.size()), recs[1].offset + c.field, &n),
              0);
    u32 id = 0;
    EXPECT_EQ(trm_create_node_impl(t, t, "C", 1, nullptr, 0, &id), TRM_ERR_CHECK_FAILED);
    EXPECT_EQ(em_get_critical_error(), TRM_ERR_CHECK_FAILED);
  }
  em_set_critical_error(0);
}

TEST_F(Trees, FiftyDisabledRecordsAreCompactedAfterTheIdleClose) {
  u32 t = open();
  std::vector<u32> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(add(t, t, "n" + std::to_string(i), "data"));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(trm_delete_node_impl(t, ids[i]), 0);
  t = restart();
  trm_tree* tree = trm_test_tree(t);
  ASSERT_TRUE(tree->_need_compaction);
  const size_t before = bytes().size();
  trm_scheduler();  // the first save pass after the open
  ob_test_clock_advance(TRM_IDLE_CLOSE_MS);
  trm_scheduler();
  EXPECT_NE(tree->_file, OB_INVALID_FILE);  // not idle long enough yet
  ob_test_clock_advance(1);
  trm_scheduler();
  EXPECT_EQ(tree->_file, OB_INVALID_FILE);
  ob_test_clock_advance(TRM_COMPACT_AFTER_MS);
  trm_scheduler();
  EXPECT_EQ(bytes().size(), before);
  ob_test_clock_advance(1);
  trm_scheduler();
  const std::string f = bytes();
  EXPECT_LT(f.size(), before);
  EXPECT_EQ(treetest::records(f).size(), 11u);
  EXPECT_EQ(treetest::valid_records(f), 11u);
  EXPECT_FALSE(tree->_need_compaction);
  EXPECT_EQ(names(t, t).size(), 10u);
  EXPECT_EQ(name(t, ids[55]), "n55");
  EXPECT_EQ(check(t), 0);
  EXPECT_FALSE(exists(file() + ".tmp"));
}

TEST_F(Trees, OnlyTheEleventhBackupCallCopies) {
  const u32 t = open();
  add(t, t, "x");
  trm_tree* tree = trm_test_tree(t);
  tree->_backup_calls = 0;
  ::unlink((file() + ".bak").c_str());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(trm_backup_file(tree), 0);
  EXPECT_FALSE(exists(file() + ".bak"));
  ASSERT_EQ(trm_backup_file(tree), 0);
  EXPECT_EQ(nbtest::read_file(file() + ".bak"), bytes());
  EXPECT_FALSE(exists(file() + ".bak.tmp"));
  for (int i = 0; i < 10; ++i) trm_backup_file(tree);
  add(t, t, "y");  // its save pass is the eleventh call
  EXPECT_EQ(nbtest::read_file(file() + ".bak"), bytes());
}

// The tree as a text: names with their children in brackets; listings are bounded.
class KilledTrees : public Trees {
 public:
  std::string list(u32 tree, u32 node, int depth = 0) {
    if (depth > 8) return "...";
    std::string out;
    for (u32 c : children(tree, node)) {
      if (!out.empty()) out += ",";
      out += name(tree, c);
      const std::string inner = list(tree, c, depth + 1);
      if (!inner.empty()) out += "(" + inner + ")";
    }
    return out;
  }
  // The names of every node loaded, reached by a listing or not.
  std::set<std::string> loaded(u32 tree) {
    std::set<std::string> out;
    for (auto& [id, n] : trm_test_tree(tree)->_nodes) out.insert(name(tree, id));
    return out;
  }
  // A create that a kill may fail: no expectations of its own.
  u32 make(u32 t, u32 parent, const std::string& n, const std::string& d = "") {
    u32 id = 0;
    trm_create_node_impl(t, parent, n.data(), static_cast<u32>(n.size()), d.empty() ? nullptr : d.data(),
                         static_cast<u32>(d.size()), &id);
    return id;
  }
};

TEST_F(KilledTrees, AKillAtAnyWriteOrRenameLeavesTheOldOrTheNewTree) {
  struct Step {
    const char* what;
    bool atomic;  // a move rewrites several heads: a kill between them may leave a mix
    std::function<void(u32 t)> run;
  };
  std::vector<u32> ids;  // by creation
  auto node = [&ids](size_t i) { return i < ids.size() ? ids[i] : 4242u; };
  const std::vector<Step> steps = {
      {"add A", true, [&](u32 t) { ids.push_back(make(t, t, "A", "a")); }},
      {"add B", true, [&](u32 t) { ids.push_back(make(t, t, "B")); }},
      {"add C under A", true, [&](u32 t) { ids.push_back(make(t, node(0), "C", std::string(700, 'c'))); }},
      {"add D", true, [&](u32 t) { ids.push_back(make(t, t, "D")); }},
      {"move D to the front", false, [&](u32 t) { trm_move_up_impl(t, node(3), 0xFFFFFFFFu); }},
      {"B under A", false, [&](u32 t) { trm_set_parent_impl(t, node(1), node(0)); }},
      {"add E", true, [&](u32 t) { ids.push_back(make(t, t, "E")); }},
      {"delete B", true, [&](u32 t) { trm_delete_node_impl(t, node(1)); }},
      {"add F", true, [&](u32 t) { ids.push_back(make(t, t, "F")); }},
      {"add G", true, [&](u32 t) { ids.push_back(make(t, t, "G")); }},
      {"add H", true, [&](u32 t) { ids.push_back(make(t, t, "H")); }},
      {"delete A", true, [&](u32 t) { trm_delete_node_impl(t, node(0)); }},
      {"compaction", true,
       [&](u32 t) {
         trm_test_tree(t)->_need_compaction = true;
         ob_test_clock_advance(TRM_IDLE_CLOSE_MS + 1);
         trm_scheduler();
         ob_test_clock_advance(TRM_COMPACT_AFTER_MS + 1);
         trm_scheduler();
       }},
      {"add I", true, [&](u32 t) { ids.push_back(make(t, t, "I")); }},
  };
  // The tree after each step, from a run without a kill.
  std::vector<std::string> expected;
  std::vector<std::set<std::string>> alive;
  {
    ids.clear();
    u32 t = open();
    expected.push_back(list(t, t));
    alive.push_back({});
    for (const Step& s : steps) {
      s.run(t);
      expected.push_back(list(t, t));
      alive.push_back(loaded(t));
    }
    ASSERT_EQ(expected.back(), "D,E,F,G,H,I");
    trm_test_forget_all();
  }
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("kill at mutating call " + std::to_string(kill_at));
    for (const char* s : {"", ".bak", ".old", ".tmp", ".bak.tmp"}) ::unlink((file() + s).c_str());
    ids.clear();
    u32 t = open();
    komtest::kill_switch::arm(kill_at);
    size_t died = steps.size();
    for (size_t i = 0; i < steps.size() && died == steps.size(); ++i) {
      steps[i].run(t);
      if (komtest::kill_switch::fired) died = i;
    }
    komtest::kill_switch::disarm();
    trm_test_forget_all();
    em_set_critical_error(0);
    if (died == steps.size()) break;  // every call of the scenario has had its kill
    SCOPED_TRACE(steps[died].what);
    t = open();
    const std::string now = list(t, t);
    if (steps[died].atomic) {
      EXPECT_TRUE(now == expected[died] || now == expected[died + 1])
          << now << " is neither " << expected[died] << " nor " << expected[died + 1];
    } else {
      // No record lost: every node of the tree before the move is still loaded.
      const std::set<std::string> have = loaded(t);
      for (const std::string& n : alive[died]) EXPECT_TRUE(have.count(n)) << n << " lost";
    }
    EXPECT_EQ(check(t), 0);
    trm_test_forget_all();
  }
}

}  // namespace
