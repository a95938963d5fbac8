// The tree manager's open over arbitrary tree files (the loader, the conversion of version-1
// files, the recovery paths), then every listing, name and data read, moves, a new parent and a
// delete of loaded nodes, the listings again and a save pass. No crash, no read outside a
// buffer, no freed node reached, every walk ends.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "interface/ob_fs.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/em_common.h"
#include "kom/tree_manager/tree_manager.h"

namespace {

constexpr size_t k_max_input = 64 * 1024;

const std::string& work_dir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string d = std::string(base && *base ? base : "/tmp") + "/fuzz_tree_store." + std::to_string(getpid());
    ob_mkdir(d.c_str());
    return d;
  }();
  return dir;
}

// Each node is read once, in listing order into *order: the loader refuses a file that lists a
// node twice, and should one slip through, a walk that followed every path would take
// exponential time.
void walk(u32 tree, u32 node, int depth, std::set<u32>& seen, std::vector<u32>* order) {
  if (depth > 64) return;
  u32 ids[256];
  u32 count = 256;
  if (trm_get_children_impl(tree, node, ids, &count) != 0) return;
  for (u32 i = 0; i < count; ++i) {
    if (!seen.insert(ids[i]).second) continue;
    static char name[TRM_MAX_NAME_LEN + 1];
    trm_get_name_impl(tree, ids[i], name);
    static char data[4096];
    u32 len = sizeof data;
    trm_get_data_impl(tree, ids[i], data, &len);
    order->push_back(ids[i]);
    walk(tree, ids[i], depth + 1, seen, order);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > k_max_input) return 0;
  const std::string& dir = work_dir();
  em_set_system_path(dir.c_str(), static_cast<u32>(dir.size()));
  const std::string file = dir + "/tree.cof";
  for (const char* suffix : {"", ".bak", ".old", ".tmp", ".cur", ".bak.tmp", ".old.tmp"})
    unlink((file + suffix).c_str());
  FILE* f = fopen(file.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  init_tree_manager_module();
  u32 tree = 0;
  if (trm_open_tree_impl("tree.cof", 1, &tree) == 0) {
    std::set<u32> seen{tree};
    std::vector<u32> order;
    walk(tree, tree, 0, seen, &order);
    // The structural calls on the listed nodes, chosen by the input's last bytes.
    const size_t n = order.size();
    if (n > 0) {
      const u8 a = data[size - 1], b = size > 1 ? data[size - 2] : 0;
      trm_move_up_impl(tree, order[a % n], 1);
      trm_set_parent_impl(tree, order[b % n], n > 1 ? order[(a + 1) % n] : tree);
      trm_delete_node_impl(tree, order[(a + b) % n]);
      std::set<u32> again{tree};
      std::vector<u32> after;
      walk(tree, tree, 0, again, &after);
    }
    u32 found = 0;
    trm_find_first_node_impl(tree, tree, "a*", 2, nullptr, 0, &found);
    u32 id = 0;
    trm_create_node_impl(tree, tree, "n", 1, "d", 1, &id);
    trm_scheduler();
  }
  uninit_tree_manager_module();
  em_set_critical_error(0);
  return 0;
}
