// The tree manager's save pass after one change (a move up by one: three heads rewritten, then
// the check of the whole file) on a tree of 10,000 bookmarks on tmpfs, beside reading the same
// file sequentially in 1 MiB blocks. The goal: the save pass at most 2 times the read. Every
// eleventh pass also copies the whole file to its backup; the second case leaves that out.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kom/em_common/em_common.h"
#include "kom/tree_manager/tree_manager.h"

namespace {

constexpr u32 kNodes = 10000;

std::string g_dir;
u32 g_tree = 0;
std::vector<u32> g_ids;

// Ten folders of a thousand bookmarks each, a name and a URL per bookmark.
void build() {
  if (g_tree != 0) return;
  char tmpl[] = "/dev/shm/nb_tree_store_XXXXXX";
  char* d = mkdtemp(tmpl);
  g_dir = d != nullptr ? d : "/tmp";
  em_set_system_path(g_dir.c_str(), static_cast<u32>(g_dir.size()));
  init_tree_manager_module();
  trm_open_tree_impl("bench.cof", 1, &g_tree);
  u32 folder = 0;
  for (u32 i = 0; i < kNodes; ++i) {
    u32 id = 0;
    if (i % 1000 == 0) {
      const std::string name = "folder " + std::to_string(i / 1000);
      trm_create_node_impl(g_tree, g_tree, name.data(), static_cast<u32>(name.size()), nullptr, 0, &folder);
    }
    const std::string name = "A bookmark named " + std::to_string(i);
    const std::string url = "http://www.example.org/some/path/to/a/page/number/" + std::to_string(i) + ".html";
    trm_create_node_impl(g_tree, folder, name.data(), static_cast<u32>(name.size()), url.data(),
                         static_cast<u32>(url.size()), &id);
    g_ids.push_back(id);
  }
  // A fresh load: names and data on disk, as in a later run.
  trm_clear();
  trm_open_tree_impl("bench.cof", 1, &g_tree);
  trm_scheduler();
}

void BM_SavePassAfterOneChange(benchmark::State& state) {
  build();
  size_t i = 1;
  for (auto _ : state) {
    // Moving a bookmark up and the next one up again keeps the folder's order cycling.
    benchmark::DoNotOptimize(trm_move_up_impl(g_tree, g_ids[500 + (i % 400)], 1));
    ++i;
  }
}
BENCHMARK(BM_SavePassAfterOneChange)->Unit(benchmark::kMicrosecond);

// The same without the backup copy that every eleventh pass makes: the share of the check.
void BM_SavePassWithoutTheBackupCopy(benchmark::State& state) {
  build();
  size_t i = 1;
  for (auto _ : state) {
    trm_test_tree(g_tree)->_backup_calls = 0;
    benchmark::DoNotOptimize(trm_move_up_impl(g_tree, g_ids[500 + (i % 400)], 1));
    ++i;
  }
}
BENCHMARK(BM_SavePassWithoutTheBackupCopy)->Unit(benchmark::kMicrosecond);

void BM_ReadTheFileIn1MiBBlocks(benchmark::State& state) {
  build();
  const std::string path = g_dir + "/bench.cof";
  std::vector<char> block(1u << 20);
  size_t total = 0;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = 0;
    off_t at = 0;
    while ((n = pread(fd, block.data(), block.size(), at)) > 0) at += n;
    close(fd);
    total = static_cast<size_t>(at);
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["file_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_ReadTheFileIn1MiBBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
