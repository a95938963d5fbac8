// What the tree tests share: a tree manager on a private system directory with the test clock,
// and small readers of the tree file that know its layout independently of the store's code.
#ifndef TESTS_KOM_TREE_TEST_SUPPORT_H
#define TESTS_KOM_TREE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "interface/ob_customed_interface.h"
#include "interface/ob_os.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/em_common.h"
#include "kom/tree_manager/tree_manager.h"
#include "kom/tree_manager/trm_tree_store.h"
#include "../fs_kill_switch.h"
#include "nb_test_support.h"

namespace treetest {

inline u32 le32(const std::string& b, size_t at) {
  return static_cast<u32>(static_cast<u8>(b[at])) | (static_cast<u32>(static_cast<u8>(b[at + 1])) << 8) |
         (static_cast<u32>(static_cast<u8>(b[at + 2])) << 16) | (static_cast<u32>(static_cast<u8>(b[at + 3])) << 24);
}
inline u16 le16(const std::string& b, size_t at) {
  return static_cast<u16>(static_cast<u8>(b[at]) | (static_cast<u8>(b[at + 1]) << 8));
}
inline void put32(std::string* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put16(std::string* b, u16 v) {
  b->push_back(static_cast<char>(v & 0xFF));
  b->push_back(static_cast<char>(v >> 8));
}

// A record of the file as its layout reads: offset, valid flag, the node information's words.
struct Record {
  u32 offset;
  u16 valid;
  u32 id, parent, prev, next, first, last, count, data_len, name_len, root;
  std::string data, name;
};

inline std::vector<Record> records(const std::string& file) {
  std::vector<Record> out;
  for (size_t at = 76; at + 92 <= file.size();) {
    Record r{};
    r.offset = static_cast<u32>(at);
    r.valid = le16(file, at);
    const u32 length = le32(file, at + 4);
    const size_t info = at + 8;
    u32* words[] = {&r.id, &r.parent, &r.prev, &r.next, &r.first, &r.last, &r.count, &r.data_len, &r.name_len, &r.root};
    for (int i = 0; i < 10; ++i) *words[i] = le32(file, info + 4 * i);
    if (at + 92 + r.data_len + r.name_len <= file.size()) {
      r.data = file.substr(at + 92, r.data_len);
      r.name = file.substr(at + 92 + r.data_len, r.name_len);
    }
    out.push_back(r);
    at += 8 + static_cast<size_t>(length);
  }
  return out;
}

inline size_t valid_records(const std::string& file) {
  size_t n = 0;
  for (const Record& r : records(file)) n += r.valid == 1 ? 1 : 0;
  return n;
}

// A tree file of the root and one child per blob (its data, no name), in order.
inline std::string flat_tree(const std::vector<std::string>& datas) {
  const u32 n = static_cast<u32>(datas.size());
  std::string f;
  put16(&f, 0);
  put16(&f, 2);
  put32(&f, 0);
  put32(&f, n + 1);
  f.append(64, '\0');
  auto record = [&f](u32 id, u32 parent, u32 prev, u32 next, u32 first, u32 last, u32 count, u32 root,
                     const std::string& data) {
    put16(&f, 1);
    put16(&f, 0xFFFF);
    put32(&f, 84 + static_cast<u32>(data.size()));
    for (u32 w : {id, parent, prev, next, first, last, count, static_cast<u32>(data.size()), 0u, root}) put32(&f, w);
    f.append(16, '\0');  // the hashes
    f.append(28, '\0');  // times, reserved words, extra flag and length
    f += data;
  };
  record(0x80000001u, 0, 0, 0, n > 0 ? 2 : 0, n > 0 ? n + 1 : 0, n, 1, "");
  for (u32 i = 0; i < n; ++i)
    record(i + 2, 0x80000001u, i > 0 ? i + 1 : 0, i + 1 < n ? i + 3 : 0, 0, 0, 0, 0, datas[i]);
  return f;
}

// The tree manager on the test's own system directory, the test clock on.
class Trees : public ::testing::Test {
 protected:
  void SetUp() override {
    em_set_system_path(dir_.path().c_str(), static_cast<u32>(dir_.path().size()));
    em_set_critical_error(0);
    ob_test_clock_enable(5000000);
    ASSERT_EQ(init_tree_manager_module(), 0);
  }
  void TearDown() override {
    komtest::kill_switch::disarm();
    for (u32 slot : {CI_FS_PREAD, CI_FS_OPEN}) ci_set(slot, nullptr);
    uninit_tree_manager_module();
    em_set_critical_error(0);
    ob_test_clock_disable();
  }

  std::string file(const std::string& name = "t.cof") const { return dir_.file(name); }
  std::string bytes(const std::string& name = "t.cof") const { return nbtest::read_file(file(name)); }
  void write(const std::string& name, const std::string& content) const { nbtest::write_file(file(name), content); }

  u32 open(const std::string& name = "t.cof") {
    u32 id = 0;
    EXPECT_EQ(trm_open_tree_impl(name.c_str(), 1, &id), 0);
    return id;
  }
  u32 add(u32 tree, u32 parent, const std::string& name, const std::string& data = "") {
    u32 id = 0;
    EXPECT_EQ(trm_create_node_impl(tree, parent, name.empty() ? nullptr : name.data(), static_cast<u32>(name.size()),
                                   data.empty() ? nullptr : data.data(), static_cast<u32>(data.size()), &id),
              0)
        << name;
    return id;
  }
  std::vector<u32> children(u32 tree, u32 node) {
    u32 ids[64];
    u32 count = 64;
    EXPECT_EQ(trm_get_children_impl(tree, node, ids, &count), 0);
    return std::vector<u32>(ids, ids + count);
  }
  std::string name(u32 tree, u32 node) {
    char buf[TRM_MAX_NAME_LEN + 1];
    return trm_get_name_impl(tree, node, buf) == 0 ? std::string(buf) : std::string("<none>");
  }
  std::string data(u32 tree, u32 node) {
    char buf[2048];
    u32 len = sizeof buf;
    return trm_get_data_impl(tree, node, buf, &len) == 0 ? std::string(buf, len) : std::string("<none>");
  }
  std::vector<std::string> names(u32 tree, u32 node) {
    std::vector<std::string> out;
    for (u32 c : children(tree, node)) out.push_back(name(tree, c));
    return out;
  }
  // A process restart: every tree closed and forgotten, then opened again.
  u32 restart(const std::string& name = "t.cof") {
    trm_clear();
    return open(name);
  }
  // The file check as the save pass runs it.
  s32 check(u32 tree) {
    trm_tree* t = trm_test_tree(tree);
    return t == nullptr ? -1 : trm_check_node_file(t, static_cast<u32>(t->_nodes.size() + 1));
  }

  nbtest::TempDir dir_;
};

}  // namespace treetest

#endif
