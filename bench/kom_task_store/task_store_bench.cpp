// The task store's save pass (the check of the whole file, then one rewrite in place) on stores
// of 1,000, 10,000 and 65,535 tasks on tmpfs, beside reading the same file sequentially in 1 MiB
// blocks. The goal: the save pass at most 2 times the read of the same store.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <unordered_map>
#include <string>
#include <vector>

#include "interface/ob_fs.h"
#include "kom/download_manager/dt_task_store.h"
#include "kom/em_common/em_common.h"

namespace {

std::unordered_map<u32, dt_task> g_tasks;  // the task map, as the registry keeps it: by id
const dt_store_task_map kMap = {
    [] { return static_cast<u32>(g_tasks.size()); },
    [](u32 id) -> dt_task* {
      auto it = g_tasks.find(id);
      return it == g_tasks.end() ? nullptr : &it->second;
    },
    nullptr,
    nullptr,
};

std::string g_dir;
u32 g_built = 0;

// A store of count tasks, written through the store itself.
void build(u32 count) {
  if (g_built == count) return;
  if (g_dir.empty()) {
    char tmpl[] = "/dev/shm/nb_task_store_XXXXXX";
    char* d = mkdtemp(tmpl);
    g_dir = d != nullptr ? d : "/tmp";
  }
  em_set_system_path(g_dir.c_str(), static_cast<u32>(g_dir.size()));
  dt_store_test_reset();
  dt_store_set_task_map(&kMap);
  g_tasks.clear();
  unlink((g_dir + "/" DT_TASK_STORE_FILE_NAME).c_str());
  dt_create_task_file();
  for (u32 id = 1; id <= count; ++id) {
    dt_task t{};
    dt_task_parts parts;
    parts._path = "/data/downloads";
    parts._name = "file" + std::to_string(id) + ".bin";
    parts._url = "http://127.0.0.1/files/file" + std::to_string(id) + ".bin";
    t._info._task_id = id;
    t._info._flags = DT_FLAG_FULL;
    t._parts = &parts;
    dt_add_task_to_file(&t);
    t._parts = nullptr;
    t._info._flags = 0;
    g_tasks[id] = t;
  }
  g_built = count;
}

void BM_SequentialRead(benchmark::State& state) {
  const u32 count = static_cast<u32>(state.range(0));
  build(count);
  const std::string path = g_dir + "/" DT_TASK_STORE_FILE_NAME;
  std::vector<char> block(1 << 20);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) benchmark::DoNotOptimize(n);
    close(fd);
  }
}

void BM_SavePass(benchmark::State& state) {
  const u32 count = static_cast<u32>(state.range(0));
  build(count);
  dt_task& one = g_tasks[count / 2 + 1];
  for (auto _ : state) {
    if (dt_check_task_file(count) != 0) state.SkipWithError("the check failed");
    one._info._downloaded_size += 1;
    one._change_flags = 1;
    if (dt_save_task_to_file(&one) != 0) state.SkipWithError("the rewrite failed");
  }
}

}  // namespace

BENCHMARK(BM_SequentialRead)->Arg(1000)->Arg(10000)->Arg(65535)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SavePass)->Arg(1000)->Arg(10000)->Arg(65535)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dt_store_test_reset();
  if (!g_dir.empty() && g_dir != "/tmp") {
    for (const char* suffix : {"", ".bak", ".old", ".tmp"})
      unlink((g_dir + "/" DT_TASK_STORE_FILE_NAME + suffix).c_str());
    rmdir(g_dir.c_str());
  }
  return 0;
}
